#include "ts_clock.h"

namespace qmxplay {

using qmxtools::kMask33;

void TsClock::packet(const unsigned char* p, int pid, int64_t first_pts) {
    qmxtools::TsHeader h = qmxtools::parse_ts_header(p);
    if (h.pid != pid) return;
    int64_t pts = qmxtools::packet_pes_pts(p, h);
    if (pts < 0) return;
    int64_t rel = (pts - first_pts) & kMask33;
    // Slightly before the first PTS (B-frames, audio ahead) wraps to near
    // 2^33: show it as the start rather than 26 hours in.
    if (rel > (kMask33 >> 1)) rel = 0;
    last_.store(rel);
}

void TsClock::feed(const unsigned char* data, std::size_t len) {
    const int pid = pid_.load();
    const int64_t first_pts = first_pts_.load();
    if (pid < 0) return;
    splitter_.feed(data, len, [&](const unsigned char* p) { packet(p, pid, first_pts); });
}

}  // namespace qmxplay
