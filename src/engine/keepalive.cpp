// Keep-alive requests of the session thread (keepalive.h).
#include "engine/keepalive.h"

#include <poll.h>
#include <strings.h>

#include <atomic>
#include <cstring>

#include "engine/connection_health.h"
#include "engine/engine.h"
#include "support/parse_int.h"

namespace qmx::engine {

namespace {

constexpr int64_t kMsPerS = 1000;
constexpr int64_t kMarginMs = 5000;        // as long a margin as a time-out of 10 s or more allows
constexpr int64_t kShortestIntervalMs = 1000;
constexpr int kLongestServerS = 86400;     // a larger figure is a broken header, not a time-out
constexpr char kSdpKeepAlive[] = "a=keepalive:";

std::atomic<int> g_setting{kKeepAliveAuto};

int bounded_seconds(int64_t v) {
    if (v <= 0) return 0;
    return v > kLongestServerS ? kLongestServerS : static_cast<int>(v);
}

// The socket takes a request at once: the session thread, the only reader,
// must never wait in a send of its own behind a server that stopped reading.
bool send_would_not_wait(const qmxrtsp_player* p) {
    pollfd pfd{};
    pfd.fd = player_sock(p);
    pfd.events = POLLOUT;
    return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT) != 0;
}

}  // namespace

void set_keepalive_setting(int seconds) { g_setting.store(seconds < 0 ? kKeepAliveAuto : seconds); }
int keepalive_setting() { return g_setting.load(); }

int session_timeout_s(const char* v) {
    if (v == nullptr) return 0;
    for (const char* semi = std::strchr(v, ';'); semi != nullptr; semi = std::strchr(semi + 1, ';')) {
        const char* q = semi + 1;
        while (*q == ' ') ++q;
        if (strncasecmp(q, "timeout", 7) != 0) continue;
        q += 7;
        while (*q == ' ') ++q;
        if (*q != '=') continue;
        ++q;
        while (*q == ' ') ++q;
        if (*q < '0' || *q > '9') return 0;
        return bounded_seconds(qmx::parse_leading_int(q));
    }
    return 0;
}

int sdp_keepalive_s(const char* body, size_t len) {
    constexpr size_t kPrefix = sizeof kSdpKeepAlive - 1;
    size_t line = 0;
    while (line < len) {
        size_t end = line;
        while (end < len && body[end] != '\n' && body[end] != '\r' && body[end] != '\0') ++end;
        if (end - line > kPrefix && std::memcmp(body + line, kSdpKeepAlive, kPrefix) == 0) {
            // The value stops at the line's end, whatever follows in the buffer.
            char digits[16] = {};
            size_t i = line + kPrefix;
            while (i < end && body[i] == ' ') ++i;
            size_t n = 0;
            while (i < end && n + 1 < sizeof digits) digits[n++] = body[i++];
            return bounded_seconds(qmx::parse_leading_int(digits));
        }
        line = end + 1;
    }
    return 0;
}

int64_t keepalive_interval_ms(int setting, int session_timeout, int sdp_keepalive) {
    if (setting == 0) return 0;
    if (setting > 0) return static_cast<int64_t>(setting) * kMsPerS;
    const int server_s = session_timeout > 0 ? session_timeout : sdp_keepalive;
    if (server_s <= 0) return static_cast<int64_t>(kDefaultKeepAliveS) * kMsPerS;
    const int64_t ms = static_cast<int64_t>(server_s) * kMsPerS;
    const int64_t margin = ms / 2 < kMarginMs ? ms / 2 : kMarginMs;
    return ms - margin < kShortestIntervalMs ? kShortestIntervalMs : ms - margin;
}

void KeepAlive::reset(int64_t now_ms) {
    interval_ms_ = 0;
    seen_cseq_ = 0;
    last_request_ms_ = now_ms;
    sdp_s_ = 0;
}

void KeepAlive::start(const qmxrtsp_player* p) {
    const int setting = keepalive_setting();
    // session_id is written by this thread only.
    const int from_session = session_timeout_s(p->session_id);
    interval_ms_ = keepalive_interval_ms(setting, from_session, sdp_s_);
    const char* source = setting == 0   ? "switched off"
                         : setting > 0  ? "KeepAlive setting"
                         : from_session ? "Session timeout"
                         : sdp_s_ > 0   ? "a=keepalive"
                                        : "default";
    vxlog("QMXRTSP/RTSP: keep-alive every %lld ms (%s)\n", static_cast<long long>(interval_ms_), source);
}

void KeepAlive::tick(qmxrtsp_player* p, int64_t now_ms, bool silent) {
    // A request that went out since the last look restarts the interval: read
    // without the lock first, since this runs for every item of the stream.
    const uint32_t cseq = qmx::aload(p->last_cseq);
    if (cseq != seen_cseq_) {
        seen_cseq_ = cseq;
        last_request_ms_ = now_ms;
        return;
    }
    const int64_t interval = interval_ms_;
    if (interval == 0) return;
    const int64_t due = silent && kSilentKeepAliveMs < interval ? kSilentKeepAliveMs : interval;
    if (now_ms - last_request_ms_ < due) return;
    if (qmx::aload(p->last_method) == QMX_METHOD_TEARDOWN) return;

    if (connection_broken(p)) return;  // no request can go out on it; the commands say so
    if (!send_would_not_wait(p)) return;  // this thread must go on reading: try when due next

    const bool get_parameter = (qmx::aload(p->public_mask) & qmxrtsp_methods[QMX_METHOD_GET_PARAMETER].mask) != 0;
    const int method = get_parameter ? QMX_METHOD_GET_PARAMETER : QMX_METHOD_OPTIONS;
    // A busy lock is a request going out right now: it keeps the session alive.
    TryCmdLock g(p);
    if (!g.held() || qmx::aload(p->last_cseq) != seen_cseq_) return;
    // The silence of the stream is counted from the last request composed or
    // item read; a request of the library's own must not hold it off.
    const time_t io = qmx::aload(p->last_io);
    const int r = _qmxrtsp_player_send_request(p, method);
    qmx::astore(p->last_io, io);
    seen_cseq_ = qmx::aload(p->last_cseq);
    last_request_ms_ = now_ms;
    if (r != QMX_OK) vxlog("QMXRTSP/RTSP: keep-alive %s not sent (%d)\n", method_name(method), r);
}

}  // namespace qmx::engine
