#include "ts_clock.h"

namespace qmxplay {

namespace {
constexpr std::size_t kPacket = 188;
constexpr unsigned char kSync = 0x47;
}  // namespace

void TsClock::feed(const unsigned char* data, std::size_t len) {
    if (pid_ < 0) return;
    std::size_t off = 0;
    while (off < len && data[off] != kSync) ++off;
    for (; off + kPacket <= len; off += kPacket) {
        const unsigned char* p = data + off;
        if (p[0] != kSync || !(p[1] & 0x40)) continue;  // not a unit start
        int pid = ((p[1] & 0x1f) << 8) | p[2];
        if (pid != pid_) continue;
        int afc = (p[3] >> 4) & 3;
        std::size_t h = 4;
        if (afc & 2) h = 5 + std::size_t{p[4]};
        if (!(afc & 1) || h + 14 > kPacket) continue;
        const unsigned char* e = p + h;
        if (e[0] != 0 || e[1] != 0 || e[2] != 1 || (e[6] & 0xc0) != 0x80 || !(e[7] & 0x80)) continue;
        const unsigned char* t = e + 9;
        int64_t pts = (int64_t{(t[0] >> 1) & 7} << 30) | (int64_t{t[1]} << 22) | (int64_t{t[2] >> 1} << 15) |
                      (int64_t{t[3]} << 7) | (t[4] >> 1);
        int64_t rel = (pts - first_pts_) & kMask33;
        // Slightly before the first PTS (B-frames, audio ahead) wraps to near
        // 2^33: show it as the start rather than 26 hours in.
        if (rel > (kMask33 >> 1)) rel = 0;
        last_.store(rel);
    }
}

}  // namespace qmxplay
