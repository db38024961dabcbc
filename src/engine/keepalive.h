// Keep-alive requests: servers forget a session that has sent no request for
// their session time-out (receiver reports do not count), so the session
// thread sends GET_PARAMETER (or OPTIONS when the server does not offer it)
// with the Session header whenever no request has gone out for the
// keep-alive interval. While playing, a stream that has been silent for a
// second also gets one, at most once a second: after an outage of the path
// the server's TCP, backing off its retransmissions, learns at once from the
// request's arrival that the path is back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"

namespace qmx::engine {

// The [Gloval] KeepAlive setting: seconds between keep-alives, 0 none, and
// kKeepAliveAuto (any negative value, the default) for the server's figure.
inline constexpr int kKeepAliveAuto = -1;
inline constexpr int kDefaultKeepAliveS = 30;  // neither the server nor the SDP named one
inline constexpr int64_t kSilentKeepAliveMs = 1000;

void set_keepalive_setting(int seconds);
int keepalive_setting();

// N of a Session header value "id;timeout=N" (0 when there is none).
int session_timeout_s(const char* session_value);
// N of the first "a=keepalive:N" line of a session description (0 when none).
int sdp_keepalive_s(const char* body, size_t len);
// The interval in milliseconds (0: no keep-alives). A server's figure, from
// the Session header or else the SDP, is a time-out: the interval is that less
// a margin (5 s, or half of a short one). A positive setting is the interval.
int64_t keepalive_interval_ms(int setting, int session_timeout, int sdp_keepalive);

// The session thread's keep-alive state; every field is its own.
class KeepAlive {
public:
    // A new connection: nothing sent on it yet.
    void reset(int64_t now_ms);
    void set_sdp(int seconds) { sdp_s_ = seconds; }
    // The SETUP reply is in: fixes and logs the interval of this session.
    void start(const qmxrtsp_player* p);
    // Looks whether a keep-alive is due at `now_ms` and sends it. `silent`:
    // playing, and the stream has been silent for a second or more.
    void tick(qmxrtsp_player* p, int64_t now_ms, bool silent);

private:
    int64_t interval_ms_ = 0;       // 0 until the session is set up, or when switched off
    uint32_t seen_cseq_ = 0;        // last_cseq when a request was last noticed
    int64_t last_request_ms_ = 0;   // when it was noticed (or the keep-alive sent)
    int sdp_s_ = 0;
};

}  // namespace qmx::engine
