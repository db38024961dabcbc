/*
 * Serves packet runs from a 448-packet cache, which read() refills with pread at the first packet
 * it misses.
 */
#include "packet_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "rtp_packets.h"
#include "ts_packet.h"

namespace qmxvod {

namespace {

using qmxtools::kTsPacketBytes;

constexpr std::size_t kReadAheadPackets = kTsPerRtp * 64;

}  // namespace

void PacketReader::reset(int fd) {
    close();
    fd_ = fd;
}

void PacketReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    cache_count_ = 0;
}

bool PacketReader::read(uint64_t first, std::size_t n, std::string& out) {
    out.clear();
    while (n > 0) {
        // With cache_count_ at 0 this test holds for any packet, which is how close() empties the
        // cache.
        if (first < cache_first_ || first >= cache_first_ + cache_count_) {
            cache_.resize(kReadAheadPackets * kTsPacketBytes);
            ssize_t r;
            do {
                r = ::pread(fd_, cache_.data(), cache_.size(), static_cast<off_t>(first * kTsPacketBytes));
            } while (r < 0 && errno == EINTR);
            if (r <= 0) return false;
            cache_first_ = first;
            // The division drops a packet cut short at the end of the file.
            cache_count_ = static_cast<std::size_t>(r) / kTsPacketBytes;
            if (cache_count_ == 0) return false;
        }
        std::size_t off = static_cast<std::size_t>(first - cache_first_);
        // A run may cross the cache's end: with packets 0 to 447 cached, seven from 445 take 3,
        // then 4 after a refill.
        std::size_t k = std::min(n, cache_count_ - off);
        out.append(reinterpret_cast<const char*>(cache_.data() + off * kTsPacketBytes), k * kTsPacketBytes);
        first += k;
        n -= k;
    }
    return true;
}

}  // namespace qmxvod
