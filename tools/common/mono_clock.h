// The clocks of the desk tools: a monotonic one for time-outs, pacing and
// rates, and the wall clock where a time goes on the wire (RTCP).
#pragma once

#include <cstdint>
#include <ctime>

namespace qmxtools {

inline int64_t clock_us(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Microseconds of CLOCK_MONOTONIC.
inline int64_t mono_us() { return clock_us(CLOCK_MONOTONIC); }
inline int64_t mono_ms() { return mono_us() / 1000; }
// Microseconds since the Unix epoch.
inline int64_t wall_us() { return clock_us(CLOCK_REALTIME); }

}  // namespace qmxtools
