// PLAY and PAUSE requests.
#include <cstdio>

#include "engine/connection_health.h"
#include "engine/engine.h"
#include "engine/session_input.h"
#include "support/log_lines.h"
#include "support/media_clock.h"

namespace {

using qmx::kTicksPerSecond;

constexpr float kMinSpeed = 0.1f;  // a server is never asked for a speed of 0 or below
constexpr size_t kValueBytes = 64;

using namespace qmx::engine;

// A PLAY with cmd_lock held. Looked at again under the lock: a reconnect
// clears `ready` under it before it closes the old socket, and sets it again
// only once SETUP is answered on the new one. So a request that finds
// `ready` here goes out, whole, on the connection that was checked, and none
// can reach a new connection ahead of its OPTIONS.
int play_locked(qmxrtsp_player* p, float npt, float speed, float scale, int type, int64_t deadline_ms) {
    if (!session_ready(p)) return QMX_ERR_NO_SESSION;
    if (type == QMX_PLAY_RESUME) {
        npt = static_cast<float>(static_cast<double>(_qmxrtsp_tsdmxr_last_position(p->tsdmxr)) / kTicksPerSecond);
        speed = qmx::aload(p->speed);
        scale = qmx::aload(p->scale);
    }
    qmx::astore(p->throttled, type == QMX_PLAY_THROTTLE ? 1 : 0);

    char value[kValueBytes];
    // A header that cannot be queued for lack of memory is left out; the
    // PLAY still goes.
    if (npt >= 0) {
        std::snprintf(value, sizeof value, "npt=%.3f-", static_cast<double>(npt));
        (void)_qmxrtsp_player_add_header(p, "Range", value);
    } else if (npt < 0 && type == QMX_PLAY_POSITION && speed == 1.0f && scale == 1.0f) {
        // Only a negative position says "no position"; a NaN sends no
        // "Range" either but is not logged as such.
        vxlog(qmx::log_lines::kPlayWithoutRange);
    }
    std::snprintf(value, sizeof value, "%.1f", static_cast<double>(speed > 0 ? speed : kMinSpeed));
    (void)_qmxrtsp_player_add_header(p, "Speed", value);
    if (scale != 1.0f) {
        std::snprintf(value, sizeof value, "%.1f", static_cast<double>(scale));
        (void)_qmxrtsp_player_add_header(p, "Scale", value);
    }
    // The stream bytes of the old position go before the request does.
    if (npt >= 0) _qmxrtsp_tsdmxr_break(p->tsdmxr, BREAK_NEW_PLAY, 0);

    const int r = send_request(p, QMX_METHOD_PLAY, deadline_ms);
    if (r == QMX_OK) qmx::astore(p->range_sent, npt >= 0 ? 1 : 0);
    // Under the lock too, so that the state always follows the request
    // that was sent last: a reconnect asked for here is never undone by
    // another sender's late "streaming". The session thread, woken, moves
    // to the state asked for; a sender reads it at once (proto_state).
    request_state(p, r == QMX_OK ? StateRequest::kStream : StateRequest::kReconnect);
    return r;
}

}  // namespace

namespace qmx::engine {

int play_throttle(qmxrtsp_player* p) {
    if (!session_ready(p)) return QMX_ERR_NO_SESSION;
    // Never behind a caller's command: a sender holding cmd_lock right now,
    // a request whose reply is awaited, or a session the caller paused (the
    // last request went out as a PAUSE; a PAUSE was answered and no PLAY
    // since, whatever keep-alive went out meanwhile; or vdp_Pause is about to
    // record it). The next RTP packet asks again. pause_acked is this
    // thread's own: the throttle runs on the session thread.
    TryCmdLock g(p);
    if (!g.held() || reply_awaited_locked(p) || qmx::aload(p->last_method) == QMX_METHOD_PAUSE ||
        qmx::aload(p->pause_acked) == 1 || qmx::aload(p->pause_state) != 0)
        return QMX_ERR_NO_SESSION;
    return play_locked(p, -1.0f, 1.0f, 1.0f, QMX_PLAY_THROTTLE, 0);
}

int play_request(qmxrtsp_player* p, float npt, float speed, float scale, int type, int64_t deadline_ms) {
    if (!session_ready(p)) return QMX_ERR_NO_SESSION;
    CmdLock g(p);
    return play_locked(p, npt, speed, scale, type, deadline_ms);
}

int pause_request(qmxrtsp_player* p, int64_t deadline_ms) {
    if (!session_ready(p)) return QMX_ERR_NO_SESSION;
    CmdLock g(p);
    if (!session_ready(p)) return QMX_ERR_NO_SESSION;  // see play_locked
    return send_request(p, QMX_METHOD_PAUSE, deadline_ms);
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API int _qmxrtsp_player_play(qmxrtsp_player* p, float npt, float speed, float scale, int type) {
    return qmx::engine::play_request(p, npt, speed, scale, type, 0);
}

QMXRTSP_API int _qmxrtsp_player_pause(qmxrtsp_player* p) { return qmx::engine::pause_request(p, 0); }

}  // extern "C"
