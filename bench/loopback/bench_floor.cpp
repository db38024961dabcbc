// The floor of the benchmark: what any receiver of this stream must do and
// nothing more. The design-limit receiver's set-up (DESCRIBE, SETUP, PLAY),
// then: poll with SO_RCVLOWAT 64 KiB and a 40 ms cap, one non-blocking recv
// into a 256 KiB buffer, the interleaved frames walked where they lie (RTP
// header lengths, RTCP BYE), the payload bytes counted. Nothing is copied
// (but the start of a frame that a recv brought only in part, moved to the
// front of the buffer), no queue, no second thread, no clock read while
// streaming.
//
//   bench_floor [--lowat BYTES] URL      (rtsp://127.0.0.1:PORT/name)
// Prints bytes=N secs=S (TS payload bytes, PLAY to the server's BYE).
// --lowat: another SO_RCVLOWAT (the library's own mark, to compare the cost
// of the same reads).
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtsp_setup.h"

namespace {

constexpr size_t kBufferBytes = 256 * 1024;
constexpr int kLowatBytes = 64 * 1024;
constexpr int kWaitCapMs = 40;
constexpr size_t kRtpHeader = 12;
constexpr unsigned char kRtcpBye = 203;

// Payload bytes of an RTP packet: after the fixed header, the CSRC list and
// the extension.
size_t rtp_payload(const unsigned char* f, size_t len) {
    if (len < kRtpHeader) return 0;
    size_t hdr = kRtpHeader + 4u * (f[0] & 0x0F);
    if ((f[0] & 0x10) && hdr + 4 <= len) hdr += 4 + 4u * ((static_cast<size_t>(f[hdr + 2]) << 8) | f[hdr + 3]);
    return hdr < len ? len - hdr : 0;
}

bool has_bye(const unsigned char* f, size_t len) {
    for (size_t at = 0; at + 4 <= len;) {
        if (f[at + 1] == kRtcpBye) return true;
        at += 4 * (((static_cast<size_t>(f[at + 2]) << 8) | f[at + 3]) + 1);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int lowat = kLowatBytes;
    if (argc == 4 && std::strcmp(argv[1], "--lowat") == 0) {
        lowat = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc != 2 || lowat <= 0) {
        std::fprintf(stderr, "usage: bench_floor [--lowat BYTES] rtsp://127.0.0.1:PORT/name\n");
        return 2;
    }
    bench::RtspLink link;
    if (!link.open(argv[1])) return 1;
    const int fd = link.fd;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    const auto t0 = std::chrono::steady_clock::now();
    link.play();

    static unsigned char buf[kBufferBytes];
    size_t have = 0;
    uint64_t bytes = 0;
    bool bye = false;
    bool closed = false;
    while (!bye && !closed) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kWaitCapMs) < 0 && errno != EINTR) break;  // the benchmark's signals interrupt it
        const ssize_t n = ::recv(fd, buf + have, sizeof buf - have, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == 0) closed = true;
        if (n <= 0) continue;
        have += static_cast<size_t>(n);
        size_t at = 0;
        while (!bye && have - at >= 4) {
            const unsigned char* f = buf + at;
            if (f[0] != '$') {
                // A reply (to the PLAY): skipped once its head is here.
                const void* end = memmem(f, have - at, "\r\n\r\n", 4);
                if (end == nullptr) break;
                at = static_cast<size_t>(static_cast<const unsigned char*>(end) - buf) + 4;
                continue;
            }
            const size_t len = (static_cast<size_t>(f[2]) << 8) | f[3];
            if (have - at < 4 + len) break;
            if (f[1] == 0) bytes += rtp_payload(f + 4, len);
            else bye = has_bye(f + 4, len);
            at += 4 + len;
        }
        have -= at;
        if (have > 0 && at > 0) std::memmove(buf, buf + at, have);
    }
    return link.finish(t0, bytes, bye);
}
