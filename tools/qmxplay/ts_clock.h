// Playback position from the transport stream the player receives: the PTS
// of the PES headers on one PID, relative to the programme's first PTS.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ts_packet.h"
#include "ts_splitter.h"

namespace qmxplay {

class TsClock {
public:
    // Main thread, once set-up has named the PID (the delivery thread may
    // already run).
    void reset(int pid, int64_t first_pts) {
        first_pts_.store(first_pts & qmxtools::kMask33);
        pid_.store(pid);
        last_.store(-1);
    }
    // Forgets the last PTS, so the position is unknown until new data comes
    // (after a jump, the old position is wrong).
    void forget() { last_.store(-1); }
    // Delivery thread: the whole packets of `data` (see TsPacketSplitter).
    void feed(const unsigned char* data, std::size_t len);
    // Seconds into the programme of the last PTS seen; negative before any.
    double position_s() const {
        int64_t v = last_.load();
        return v < 0 ? -1.0 : static_cast<double>(v) / qmxtools::kTicksPerSecond;
    }

private:
    void packet(const unsigned char* p, int pid, int64_t first_pts);

    qmxtools::TsPacketSplitter splitter_;  // delivery thread only
    std::atomic<int> pid_{-1};
    std::atomic<int64_t> first_pts_{0};
    std::atomic<int64_t> last_{-1};  // ticks after first_pts_, modulo 2^33; read by the status line
};

}  // namespace qmxplay
