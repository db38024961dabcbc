#include "ts_clock.h"

#include "ts_packet.h"

namespace qmxplay {

void TsClock::feed(const unsigned char* data, std::size_t len) {
    using qmxtools::kTsPacketBytes;
    const int pid = pid_.load();
    const int64_t first_pts = first_pts_.load();
    if (pid < 0) return;
    std::size_t off = 0;
    while (off < len && data[off] != qmxtools::kTsSync) ++off;
    for (; off + kTsPacketBytes <= len; off += kTsPacketBytes) {
        qmxtools::TsHeader h = qmxtools::parse_ts_header(data + off);
        if (!h.ok || !h.unit_start || h.pid != pid || h.payload_off >= kTsPacketBytes) continue;
        int64_t pts = qmxtools::parse_pes_pts(data + off + h.payload_off, kTsPacketBytes - h.payload_off);
        if (pts < 0) continue;
        int64_t rel = (pts - first_pts) & kMask33;
        // Slightly before the first PTS (B-frames, audio ahead) wraps to near
        // 2^33: show it as the start rather than 26 hours in.
        if (rel > (kMask33 >> 1)) rel = 0;
        last_.store(rel);
    }
}

}  // namespace qmxplay
