#include "ts_health.h"

#include <algorithm>
#include <cstring>

#include "ts_packet.h"

namespace qmxplay {

using qmxtools::kTsPacketBytes;

void TsHealth::packet(const unsigned char* p) {
    qmxtools::TsHeader h = qmxtools::parse_ts_header(p);
    if (!h.ok) return;
    packets_.fetch_add(1, std::memory_order_relaxed);
    if (h.pid == qmxtools::kTsPidNull) return;  // stuffing carries no counter
    bool payload = h.payload_off < kTsPacketBytes;
    int8_t& last = last_cc_[static_cast<std::size_t>(h.pid)];
    // Only packets with payload advance the counter; one repeated packet is
    // allowed.
    if (last != kUnseen && !h.discontinuity && !trick_.load(std::memory_order_relaxed)) {
        int want = payload ? (last + 1) & 0x0f : last;
        bool dup = payload && h.cc == last && !dup_seen_[static_cast<std::size_t>(h.pid)];
        if (h.cc != want && !dup) {
            if (forgive_[static_cast<std::size_t>(h.pid)])
                forgive_[static_cast<std::size_t>(h.pid)] = false;
            else
                errors_.fetch_add(1, std::memory_order_relaxed);
        }
        dup_seen_[static_cast<std::size_t>(h.pid)] = dup;
    }
    last = static_cast<int8_t>(h.cc);
}

void TsHealth::feed(const unsigned char* data, std::size_t len) {
    uint32_t j = jumps_.load();
    if (j != jumps_seen_) {
        jumps_seen_ = j;
        forgive_.fill(true);
    }
    std::size_t off = 0;
    if (carry_len_ > 0) {
        std::size_t take = std::min(len, kTsPacketBytes - carry_len_);
        std::memcpy(carry_ + carry_len_, data, take);
        carry_len_ += take;
        off = take;
        if (carry_len_ < kTsPacketBytes) return;
        packet(carry_);
        carry_len_ = 0;
    }
    while (off < len && data[off] != qmxtools::kTsSync) ++off;
    for (; off + kTsPacketBytes <= len; off += kTsPacketBytes) {
        if (data[off] != qmxtools::kTsSync) {  // lost sync: look for it again
            while (off < len && data[off] != qmxtools::kTsSync) ++off;
            if (off + kTsPacketBytes > len) break;
        }
        packet(data + off);
    }
    if (off < len) {
        carry_len_ = len - off;
        std::memcpy(carry_, data + off, carry_len_);
    }
}

}  // namespace qmxplay
