// Transport-stream state of a player: keeps the stream's time base and
// declares breaks (which reset the queue). It parses nothing on the way in:
// "demux" only forwards each RTP payload to the queue as it stands.
#include <cstdint>
#include <cstdlib>

#include "qmxrtsp/qmxrtsp.h"
#include "support/log_lines.h"
#include "support/util.h"
#include "support/media_clock.h"

namespace {

using qmx::kTicksPerSecond;

// Marks stream_base and first_ts as not yet known. Zero can't serve, since a timestamp of 0 is a
// valid start.
constexpr int64_t kUnset = -1;
constexpr int64_t kTicksPerMinute = kTicksPerSecond * 60;
constexpr int64_t kTicksPerHour = kTicksPerSecond * 3600;
constexpr int64_t kTicksPerMs = kTicksPerSecond / 1000;
// PTS/DTS are 33-bit counters; a position that went negative has wrapped.
constexpr int64_t kTimestampWrap = int64_t{1} << 33;

constexpr uint8_t kStateBit0 = 0x01;
constexpr uint8_t kStateBit1 = 0x02;
constexpr uint8_t kCcBit0 = 0x01;

// Sum in two's complement, so that absurd values from a server cannot make
// signed overflow (undefined behaviour) out of a diagnostic.
int64_t wrap_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

extern "C" {

QMXRTSP_API int _qmxrtsp_tsdmxr_alloc(qmxrtsp_tsdmxr** out, qmxrtsp_queue* queue, qmxrtsp_tsdmxr_cb event_cb,
                                      void* event_user) {
    // A null `out` gives the same code as a failed allocation. In the latter case the caller's
    // pointer has already been set to null.
    if (!out) return QMX_ERR_NOMEM;
    *out = nullptr;
    auto* t = static_cast<qmxrtsp_tsdmxr*>(std::calloc(1, sizeof(qmxrtsp_tsdmxr)));
    if (!t) return QMX_ERR_NOMEM;
    // calloc leaves zeros, which would read as a known time base, so both halves are marked unset
    // by hand. Until both are set, the position reads 0 and no base is logged.
    t->stream_base = kUnset;
    t->first_ts = kUnset;
    t->queue = queue;
    t->event_cb = event_cb;
    t->event_user = event_user;
    *out = t;
    return QMX_OK;
}

QMXRTSP_API void _qmxrtsp_tsdmxr_release(qmxrtsp_tsdmxr** pt) {
    if (!pt || !*pt) return;
    std::free(*pt);  // the queue belongs to the client layer
    *pt = nullptr;
}

QMXRTSP_API int _qmxrtsp_tsdmxr_demux(qmxrtsp_tsdmxr* t, const unsigned char* src, uint32_t len) {
    // Tested before `t`, so a null payload counts as success even without a demuxer.
    if (!src) return QMX_OK;
    if (!t) return QMX_ERR_NO_SESSION;
    // The push's result goes back to the caller unchanged.
    return _qmxrtsp_queue_push(t->queue, RTSP_DATA_TS, src, len);
}

// The switch only picks the log line. What follows it runs for every type, unknown ones included,
// and leaves stream_base, first_ts and last_ts as they were.
QMXRTSP_API void _qmxrtsp_tsdmxr_break(qmxrtsp_tsdmxr* t, unsigned type, int64_t value) {
    if (!t) return;
    const unsigned pid = t->pid;
    const unsigned st = t->stream_type;
    switch (type) {
        case BREAK_PROGRAM:
            vxlog(qmx::log_lines::kTsBrokenProgramRemoved, pid, st);
            break;
        case BREAK_COUNTER:
            // Logs the low byte of `value` beside the counter kept in the upper four bits of
            // cc_bits.
            vxlog(qmx::log_lines::kTsBrokenCounter, pid, st,
                  static_cast<unsigned>(value & 0xFF), static_cast<unsigned>(t->cc_bits >> 4));
            break;
        case BREAK_TIMESTAMP:
            vxlog(qmx::log_lines::kTsBrokenTimestamp, pid, st,
                  static_cast<long long>(t->last_ts), static_cast<long long>(value));
            break;
        case BREAK_NEW_PLAY:
            // Without a complete time base there is no earlier play to report, so the line is
            // skipped, but the reset below still happens.
            if (qmx::aload(t->stream_base) != kUnset && t->first_ts != kUnset)
                vxlog(qmx::log_lines::kTsBrokenNewPlay);
            break;
        default:
            break;
    }
    // Only the low bit goes; the counter in the upper bits stays.
    t->cc_bits = static_cast<uint8_t>(t->cc_bits & ~kCcBit0);
    uint8_t clear = kStateBit0;
    // The second state bit survives every break except a new play.
    if (type == BREAK_NEW_PLAY) clear |= kStateBit1;
    t->state_bits = static_cast<uint8_t>(t->state_bits & ~clear);
    // If the consumer is holding the queue across a callback, the queued items are dropped only
    // when that hold ends.
    _qmxrtsp_queue_reset(t->queue);
}

QMXRTSP_API int64_t _qmxrtsp_tsdmxr_last_position(const qmxrtsp_tsdmxr* t) {
    if (!t) return 0;
    // Read once, so that the test and the sum use the same value.
    const int64_t base = qmx::aload(t->stream_base);
    if (t->first_ts == kUnset || base == kUnset) return 0;
    int64_t d = wrap_sub(t->last_ts, wrap_add(base, t->first_ts));
    // With base 0, first_ts 8589933592 and last_ts 500, the difference is -8589933092; adding 2^33
    // gives 1500 ticks.
    if (d < 0) d = wrap_add(d, kTimestampWrap);
    return d;
}

QMXRTSP_API void _qmxrtsp_tsdmxr_log_base(const qmxrtsp_tsdmxr* t) {
    if (!t) return;
    const int64_t base = qmx::aload(t->stream_base);
    if (base == kUnset || t->first_ts == kUnset) return;
    const int64_t v = wrap_add(base, t->first_ts);
    // Splits the sum by whole units: 3725.5 seconds' worth of ticks gives 1 h, 2 min, 5 s and 500
    // ms.
    const int64_t hours = v / kTicksPerHour;
    const int64_t minutes = (v - hours * kTicksPerHour) / kTicksPerMinute;
    const int64_t seconds = (v % kTicksPerMinute) / kTicksPerSecond;
    const int64_t ms = (v % kTicksPerSecond) / kTicksPerMs;
    vxlog(qmx::log_lines::kTsBase, static_cast<int>(hours),
          static_cast<int>(minutes), static_cast<int>(seconds), static_cast<int>(ms), static_cast<long long>(v));
}

}  // extern "C"
