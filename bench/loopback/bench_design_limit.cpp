// The design limit of the benchmark: a minimal receiver that reads the
// interleaved stream exactly the way the library's session thread was
// designed to (one recv of 1 byte for '$', one of 3 bytes for channel and
// length, one for the frame, each with MSG_WAITALL), and does nothing else
// with the bytes but count them. It shows what that read pattern costs on
// its own: the library cannot beat it without reading differently.
//
//   bench_design_limit URL      (rtsp://127.0.0.1:PORT/name)
// Prints bytes=N secs=S (TS payload bytes, PLAY to the server's BYE).
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "rtsp_setup.h"

namespace {

constexpr size_t kRtpHeader = 12;
constexpr unsigned char kRtcpBye = 203;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_design_limit rtsp://127.0.0.1:PORT/name\n");
        return 2;
    }
    bench::RtspLink link;
    if (!link.open(argv[1])) return 1;
    const int fd = link.fd;
    const auto t0 = std::chrono::steady_clock::now();
    link.play();

    static unsigned char frame[65536];
    uint64_t bytes = 0;
    bool bye = false;
    unsigned char b = 0;
    while (!bye && bench::recv_n(fd, &b, 1)) {
        if (b != '$') {
            // A reply (to the PLAY): read the rest of its head.
            std::string head(1, static_cast<char>(b));
            while (bench::recv_n(fd, &b, 1)) {
                head.push_back(static_cast<char>(b));
                if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
            }
            continue;
        }
        unsigned char h[3];
        if (!bench::recv_n(fd, h, 3)) break;
        const size_t len = (static_cast<size_t>(h[1]) << 8) | h[2];
        if (len && !bench::recv_n(fd, frame, len)) break;
        if (h[0] == 0) {
            if (len > kRtpHeader) bytes += len - kRtpHeader;
        } else {
            // RTCP compound: look for a BYE.
            for (size_t at = 0; at + 4 <= len;) {
                if (frame[at + 1] == kRtcpBye) bye = true;
                at += 4 * (((static_cast<size_t>(frame[at + 2]) << 8) | frame[at + 3]) + 1);
            }
        }
    }
    return link.finish(t0, bytes, bye);
}
