// The session thread: connect, OPTIONS, DESCRIBE, SETUP, then the streaming
// loop that tells replies from interleaved frames. It is the only reader of
// the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "buffer/queue_consumer.h"
#include "engine/error_detail.h"
#include "engine/keepalive.h"
#include "engine/player_private.h"
#include "engine/session_input.h"
#include "qmxrtsp/vdp_client.h"
#include "support/log_lines.h"
#include "support/test_point.h"

namespace {

using namespace qmx::engine;

constexpr uint8_t kPublicDefault = 31;     // OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY
constexpr uint8_t kPublicPause = 0x20;
constexpr int kUsPerMs = 1000;
constexpr int64_t kMsPerS = 1000;

// What a pass tells the loop.
enum class Pass { kGoOn, kExit };

// The session thread's loop state, kept across passes: the command a pass
// took, the set-up history, the input buffer and the keep-alive schedule.
// Only the session thread touches it.
struct SessionLoop {
    explicit SessionLoop(qmxrtsp_player* player) : p(player) {}
    qmxrtsp_player* p;
    qmxrtsp_cmd* cmd = nullptr;   // pending command taken by this pass
    bool dollar_known = false;    // a '$' ended the last reply head
    int setup_attempts = 0;       // connects since the session was last set up
    // A SETUP was answered once: the caller has had a running session, and a
    // reconnect that never succeeds is a lost connection (105), not a set-up
    // that failed (101). The PLAY that sends the thread back to reconnect may
    // come before the thread has run a single streaming pass.
    bool was_set_up = false;
    SessionInput in;              // the receive buffer and its reader
    KeepAlive keepalive;
};

void raise(qmxrtsp_player* p, int event, char* data, int len) {
    if (p->param.callback) p->param.callback(event, data, len, p->param.user_data);
}

uint32_t matched_method(const SessionLoop& s) {
    return s.cmd ? static_cast<uint32_t>(s.cmd->method) : static_cast<uint32_t>(qmx::aload(s.p->last_method));
}

// `detail` is of the kind that detail_kind(result) names (error_detail.h).
int push_matched(SessionLoop& s, int result, int detail, int type) {
    return _qmxrtsp_player_push_event(s.p, s.cmd, result, detail, type);
}
int push_last(SessionLoop& s, int result, int detail, int type) {
    return _qmxrtsp_player_push_event(s.p, nullptr, result, detail, type);
}
// The error events whose detail is the last reply's status.
int push_status(SessionLoop& s, int result) {
    return push_matched(s, result, qmx::aload(s.p->reply.code), QMX_EVENT_ERROR);
}

void drop_session_id(qmxrtsp_player* p) {
    CmdLock g(p);
    std::free(p->session_id);
    p->session_id = nullptr;
}

bool last_was_teardown(const qmxrtsp_player* p) { return qmx::aload(p->last_method) == QMX_METHOD_TEARDOWN; }

// Takes up the state the last PLAY asked for, if one did since the last
// look. The state is written before the request is cleared (proto_state
// relies on it); a request raised in between stays for the next look.
void take_state_request(qmxrtsp_player* p) {
    std::atomic_ref<StateRequest> request(state_of(p)->state_request);
    StateRequest r = request.load();
    while (r != StateRequest::kNone) {
        set_session_state(p, requested_state(r));
        if (request.compare_exchange_strong(r, StateRequest::kNone)) return;
    }
}

// Whether the thread still streams, a PLAY's request taken up first.
bool still_streaming(qmxrtsp_player* p) {
    take_state_request(p);
    return session_state(p) == SessionState::kStreaming;
}

// Sleeps up to ms in short steps; false when a stop came meanwhile.
bool pause_unless_stopped(qmxrtsp_player* p, int ms) {
    for (int waited = 0; waited < ms; waited += kReconnectSliceMs) {
        if (!th_running(p)) return false;
        usleep(kReconnectSliceMs * kUsPerMs);
    }
    return th_running(p);
}

Pass state_connect(SessionLoop& s) {
    qmxrtsp_player* p = s.p;
    // Every request of a torn-down session is refused: a new connection
    // could never be set up.
    if (last_was_teardown(p)) return Pass::kExit;
    qmx::test_point::reach(qmx::test_point::Point::kConnectBegins);
    {
        // Under cmd_lock, before the old socket goes: a request already
        // under way finishes on the old connection first, and every later
        // one finds the session not ready (see _qmxrtsp_player_play).
        CmdLock g(p);
        qmx::afetch_and(p->sess_flags, static_cast<uint8_t>(~QMX_SESS_READY));
        // A PLAY that went out on the old connection meanwhile asked for a
        // state that the new set-up must not take up; none can come later.
        qmx::astore(state_of(p)->state_request, StateRequest::kNone);
    }
    // A command waiting for its reply, or for data, gives up now.
    session_changed();
    qmx::buffer::queue_wake_consumer(p->queue);
    drop_session_id(p);
    p->sr_time = 0;
    p->rtp_seq = 0;
    p->rtp_cycles = 0;
    p->sr_lsr = 0;

    // A server that keeps refusing the set-up must not keep vdp_Setup
    // waiting: pause between attempts and give up after a few.
    // The event reads as a lost connection, not as the server's last status:
    // a 451 or 457 there would start a recovery seek on a session that is
    // gone. The status goes to the log.
    if (s.setup_attempts >= kMaxSetupAttempts) {
        vxlog(qmx::log_lines::kSessionGivesUp, s.setup_attempts, qmx::aload(p->reply.code));
        // The detail repeats the result: 105 the library's code, 101 in
        // the place of a connect's errno (every connect went through).
        const int code = s.was_set_up ? QMX_ERR_SOCKET : QMX_ERR_SETUP;
        push_last(s, code, code, QMX_EVENT_ERROR);
        return Pass::kExit;
    }
    if (s.setup_attempts > 0 && !pause_unless_stopped(p, kReconnectDelayMs)) return Pass::kExit;
    ++s.setup_attempts;
    s.in.clear();
    s.dollar_known = false;

    if (connect_watch(p, true) == QMX_OK) {
        vxlog(qmx::log_lines::kSessionConnected);
        s.keepalive.reset(qmx::mono_ms());
        raise(p, QMX_PLAYER_EVENT_CONNECTED, nullptr, 0);
        set_session_state(p, SessionState::kSendOptions);
        CmdLock g(p);
        _qmxrtsp_player_reset_cmd(p);
        return Pass::kGoOn;
    }
    if (!th_running(p)) return Pass::kExit;  // the wait was cut short by a stop
    vxlog(qmx::log_lines::kSessionConnectError);
    push_last(s, QMX_ERR_SETUP, connect_errno(p), QMX_EVENT_ERROR);
    return Pass::kExit;
}

Pass state_send(SessionLoop& s, SessionState state) {
    qmxrtsp_player* p = s.p;
    int method;
    SessionState next;
    int r = QMX_OK;
    CmdLock g(p);
    switch (state) {
        case SessionState::kSendOptions:
            method = QMX_METHOD_OPTIONS;
            next = SessionState::kReadOptions;
            break;
        case SessionState::kSendDescribe:
            method = QMX_METHOD_DESCRIBE;
            next = SessionState::kReadDescribe;
            r = _qmxrtsp_player_add_header(p, "Accept", "application/sdp");
            break;
        default:
            method = QMX_METHOD_SETUP;
            next = SessionState::kReadSetup;
            r = _qmxrtsp_player_add_header(p, "Transport", "RTP/AVP/TCP;interleaved=0-1");
            break;
    }
    (void)r;  // a header that could not be queued is left out, as for PLAY
    r = _qmxrtsp_player_send_request(p, method);
    set_session_state(p, r == QMX_OK ? next : SessionState::kConnect);
    return Pass::kGoOn;
}

Pass state_read(SessionLoop& s, SessionState state) {
    qmxrtsp_player* p = s.p;
    int r = read_reply(p, s.in, &s.cmd, false);
    if (!th_running(p)) return Pass::kExit;
    if (r == QMX_OK) {
        if (state == SessionState::kReadOptions) {
            if (qmx::aload(p->public_mask) == 0) qmx::astore(p->public_mask, kPublicDefault);
            qmx::afetch_or(p->public_mask, kPublicPause);
            set_session_state(p, SessionState::kSendDescribe);
        } else if (state == SessionState::kReadDescribe) {
            // Read before the client layer's reader cuts the body into lines.
            s.keepalive.set_sdp(sdp_keepalive_s(p->rx_buf, p->rx_len));
            raise(p, QMX_PLAYER_EVENT_DESCRIBED, p->rx_buf, static_cast<int>(p->rx_len));
            set_session_state(p, SessionState::kSendSetup);
        } else {
            p->client_ssrc = static_cast<uint32_t>(qmx::now_us());
            p->server_ssrc = 0;
            p->rr_time = now_s();
            s.setup_attempts = 0;
            s.was_set_up = true;
            s.keepalive.start(p);
            // Both at once for the senders on other threads: a PLAY that
            // finds `ready` also finds state 9, so its request comes after
            // this thread's "set up" and is taken up next.
            CmdLock g(p);
            qmx::afetch_or(p->sess_flags, QMX_SESS_READY);
            set_session_state(p, SessionState::kReady);
        }
        return Pass::kGoOn;
    }
    if (r == QMX_ERR_BAD_REPLY) {
        push_status(s, QMX_ERR_BAD_REPLY);
        return Pass::kExit;
    }
    if (r == QMX_ERR_SOCKET) {
        push_matched(s, QMX_ERR_SOCKET, QMX_ERR_BAD_REPLY, QMX_EVENT_ERROR);  // the library's 103: no set-up reply
        return Pass::kExit;
    }
    set_session_state(p, SessionState::kConnect);
    return Pass::kGoOn;
}

// `now_ms`: the session thread's last clock read (SessionInput::read_ms).
// `silent`: the stream has been silent for a second while playing.
void periodic_work(SessionLoop& s, bool silent, int64_t now_ms) {
    qmxrtsp_player* p = s.p;
    const time_t now = static_cast<time_t>(now_ms / kMsPerS);  // now_s()
    if (p->server_ssrc != 0 && p->param.rr_interval != 0 && now - p->rr_time >= p->param.rr_interval) {
        _qmxrtsp_player_send_rr(p);
        p->rr_time = now;
        vxlog(qmx::log_lines::kSessionPausedReport, "_qmxrtsp_player_recvSync", qmx::aload(p->pause_state));
    }
    if (qmx::aload(p->pause_state) != 0 && p->param.pause_timeout != 0 &&
        now - qmx::aload(p->pause_time) >= p->param.pause_timeout) {
        vdp_client* c = p->client;
        if (c && c->OnPlayReturn) c->OnPlayReturn(c, VDP_RET_SOCKET);
        vxlog(qmx::log_lines::kSessionPauseTimeout, "_qmxrtsp_player_recvSync");
    }
    s.keepalive.tick(p, now_ms, silent);
}

// Silence that is no outage: paused, after the server's BYE, or stream data
// left in the socket on purpose.
bool playing_and_silent(const SessionLoop& s) {
    return qmx::aload(s.p->pause_state) == 0 && qmx::aload(s.p->is_bof) == 0 && !s.in.holding();
}

void silent_second(void* loop) {
    SessionLoop& s = *static_cast<SessionLoop*>(loop);
    if (still_streaming(s.p) && playing_and_silent(s)) s.keepalive.tick(s.p, qmx::mono_ms(), true);
}

// What the wait for an item's first byte found.
enum class Wait {
    kByte,          // a byte is buffered
    kStopped,       // a stop was asked for
    kStateChanged,  // a PLAY that was not sent asked for a reconnect
    kFailed,        // socket error or silence past soc_timeout (105)
};

// First byte of the next item. An item already buffered is taken at once:
// the clock is read once per receive (in fill), not once per item. Silence
// is measured from last_io, which every receive that brings bytes and every
// request composed meanwhile move on.
Wait wait_first_byte(SessionLoop& s) {
    qmxrtsp_player* p = s.p;
    SessionInput& in = s.in;
    if (in.avail() > 0 && th_running(p) && still_streaming(p) && !in.update_backpressure(p))
        return Wait::kByte;
    errno = 0;
    // The receive that brought the items just taken read the clock; the
    // stream stopped (or a reply was read) since.
    periodic_work(s, false, in.read_ms());
    int64_t step_start = in.read_ms();
    for (;;) {
        if (!th_running(p)) {
            in.end_batch();
            return Wait::kStopped;
        }
        if (!still_streaming(p)) {
            in.end_batch();  // a reconnect may first pause
            return Wait::kStateChanged;
        }
        const int64_t stepped = in.read_ms() - step_start;
        int left = kStepMs - static_cast<int>(stepped);
        if (left <= 0 || stepped < 0) {
            // Once a second: receiver report and pause report, as when a
            // receive times out.
            periodic_work(s, playing_and_silent(s), in.read_ms());
            step_start = in.read_ms();
            left = kStepMs;
        }
        // Held back at an item's start: what is buffered stays there too.
        if (in.update_backpressure(p)) {
            usleep(kHeldBackStepMs * kUsPerMs);
            in.refresh_clock();
            continue;
        }
        if (in.avail() > 0) return Wait::kByte;
        const bool batch = in.active && in.prepare_batch(p);
        const SessionInput::Fill f = in.fill(p, batch && left > kBatchWaitMs ? kBatchWaitMs : left, batch);
        if (f == SessionInput::Fill::kGot) return Wait::kByte;
        if (f == SessionInput::Fill::kError) {
            vxlog(qmx::log_lines::kRecvError, "_qmxrtsp_player_recvSync", in.error(), std::strerror(in.error()));
            return Wait::kFailed;
        }
        in.active = false;
        const long elapsed = static_cast<long>(in.read_s() - qmx::aload(p->last_io));
        if (qmx::aload(p->pause_state) != 0 || qmx::aload(p->is_bof) != 0 || elapsed < p->param.soc_timeout) {
            // A closed peer answers at once; do not spin on it.
            if (f == SessionInput::Fill::kClosed) usleep(kClosedPeerRetryUs);
            continue;
        }
        vxlog(qmx::log_lines::kSessionSilent, "_qmxrtsp_player_recvSync", static_cast<int>(elapsed));
        return Wait::kFailed;
    }
}

Pass stream_failure(SessionLoop& s) {
    if (!th_running(s.p)) return Pass::kExit;  // our own stop closed the connection
    if (last_was_teardown(s.p)) {
        vxlog(qmx::log_lines::kSessionTeardownReconnect);
        return Pass::kExit;
    }
    // A PLAY on another thread that could not be sent has asked for a new
    // connection; the failure here is the old one breaking.
    if (!still_streaming(s.p)) return Pass::kGoOn;
    vxlog(qmx::log_lines::kSessionSocketErrorEnd);
    push_last(s, QMX_ERR_SOCKET, QMX_ERR_SOCKET, QMX_EVENT_ERROR);
    return Pass::kExit;
}

// An interleaved frame whose '$' was taken, read where it lies in the input
// buffer once all of it is there: header, then payload, each with its own
// deadline. Its payload goes from there to the queue, the one copy.
Pass read_frame(SessionLoop& s) {
    using Status = StreamReader::Status;
    qmxrtsp_player* p = s.p;
    SessionInput& in = s.in;
    in.reader.expect_frame_header();
    Status st;
    if (feed_until_item(p, in, true, &st) != QMX_OK || st != Status::kFrame) return stream_failure(s);
    const uint8_t channel = in.reader.channel();
    const uint32_t length = in.reader.length();
    const uint8_t* payload = in.reader.payload();
    // The frame's bytes stay valid until the next fill: consumed, not moved.
    if (last_was_teardown(p)) return Pass::kGoOn;
    const int r = parse_frame(p, channel, payload, length, in.read_us());
    if (r != QMX_OK) {
        push_last(s, r, kNoDetail, QMX_EVENT_ERROR);
        return Pass::kExit;
    }
    return Pass::kGoOn;
}

Pass reply_accepted(SessionLoop& s) {
    qmxrtsp_player* p = s.p;
    const uint32_t method = matched_method(s);
    const uint32_t cseq = s.cmd ? s.cmd->cseq : qmx::aload(p->last_cseq);
    // A reply that matched no pending command has no send time: 0 ms.
    const uint64_t ms = s.cmd ? (static_cast<uint64_t>(qmx::mono_us()) - s.cmd->sent_us) / 1000 : 0;
    vxlog(qmx::log_lines::kSessionReplyReceived, method_name(static_cast<int>(method)), cseq,
          static_cast<unsigned>(ms));
    switch (method) {
        case QMX_METHOD_PLAY:
            raise(p, QMX_PLAYER_EVENT_PLAY_REPLY, nullptr, 0);
            if (p->pause_acked == 1) {
                push_matched(s, QMX_OK, kNoDetail, QMX_EVENT_RESUMED);
                p->pause_acked = 0;
            } else if (qmx::aload(p->range_sent) == 0) {
                push_matched(s, QMX_OK, kNoDetail, QMX_EVENT_PLAYING);
            }
            break;
        case QMX_METHOD_PAUSE:
            push_matched(s, QMX_OK, kNoDetail, QMX_EVENT_PAUSED);
            p->pause_acked = 1;
            break;
        case QMX_METHOD_TEARDOWN:
            return Pass::kExit;
        default:
            break;
    }
    return Pass::kGoOn;
}

// While streaming, OPTIONS and GET_PARAMETER are sent only as keep-alives.
bool answers_keepalive(const SessionLoop& s) {
    return s.cmd != nullptr && (s.cmd->method == QMX_METHOD_OPTIONS || s.cmd->method == QMX_METHOD_GET_PARAMETER);
}

Pass state_streaming(SessionLoop& s) {
    qmxrtsp_player* p = s.p;
    if (!s.dollar_known) {
        const Wait w = wait_first_byte(s);
        if (w == Wait::kStopped) return Pass::kExit;
        if (w == Wait::kStateChanged) return Pass::kGoOn;
        if (w == Wait::kFailed) return stream_failure(s);
        if (s.in.data()[0] == '$') {
            s.in.consume(1);
            return read_frame(s);
        }
    } else {
        s.dollar_known = false;
        return read_frame(s);
    }

    const int r = read_reply(p, s.in, &s.cmd, true);
    if (!th_running(p)) return Pass::kExit;
    if (r == QMX_OK) return reply_accepted(s);
    vxlog(qmx::log_lines::kSessionReplyWarning, r, qmx::aload(p->pause_state), qmx::aload(p->is_bof));
    if (answers_keepalive(s)) {
        vxlog("QMXRTSP/RTSP: keep-alive %s (CSeq=%u) answered %d, result %d\n", method_name(s.cmd->method), s.cmd->cseq,
              qmx::aload(p->reply.code), r);
        // A status that would start a recovery PLAY: the keep-alive carried
        // no position or rate to recover, and a PLAY would undo a pause.
        if (r == QMX_ERR_PARAM_NOT_UNDERSTOOD || r == QMX_ERR_INVALID_RANGE) return Pass::kGoOn;
    }
    switch (r) {
        case QMX_ERR_BAD_REPLY:
        case QMX_ERR_NOMEM:
            push_status(s, r);
            return Pass::kExit;
        case QMX_ERR_SOCKET:
            vxlog(qmx::log_lines::kSessionSocketErrorEvent);
            push_matched(s, QMX_ERR_SOCKET, QMX_ERR_SOCKET, QMX_EVENT_ERROR);
            return Pass::kExit;
        case QMX_ERR_PARAM_NOT_UNDERSTOOD:
        case QMX_ERR_INVALID_RANGE:
            push_status(s, r);
            return Pass::kGoOn;
        case QMX_ERR_INTERLEAVED:
            s.dollar_known = true;
            return Pass::kGoOn;
        default:  // 201: not a reply; ignored
            return Pass::kGoOn;
    }
}

// State 9: until the client layer's first PLAY asks for a state, or a stop;
// the pass ends at least once a second.
void wait_for_play(qmxrtsp_player* p) {
    wait_session_change(mono_ms() + kReadyWaitMs, [p] {
        return qmx::aload(state_of(p)->state_request) != StateRequest::kNone || !th_running(p);
    });
}

Pass run_pass(SessionLoop& s) {
    take_state_request(s.p);
    const SessionState state = session_state(s.p);
    switch (state) {
        case SessionState::kConnect:
            return state_connect(s);
        case SessionState::kSendOptions:
        case SessionState::kSendDescribe:
        case SessionState::kSendSetup:
            return state_send(s, state);
        case SessionState::kReadOptions:
        case SessionState::kReadDescribe:
        case SessionState::kReadSetup:
            return state_read(s, state);
        case SessionState::kReady:
            // A keep-alive may be due while the first PLAY is awaited.
            s.keepalive.tick(s.p, qmx::mono_ms(), false);
            wait_for_play(s.p);
            return Pass::kGoOn;
        case SessionState::kStreaming:
            return state_streaming(s);
        default:
            wait_for_play(s.p);
            return Pass::kGoOn;
    }
}

}  // namespace

namespace qmx::engine {

void* session_thread(void* arg) {
    _qmxrtsp_player_recvSync(static_cast<qmxrtsp_player*>(arg));
    return nullptr;
}

}  // namespace qmx::engine

extern "C" {

void _qmxrtsp_player_recvSync(qmxrtsp_player* p) {
    SessionLoop s(p);
    s.in.set_silence_hook(silent_second, &s);
    if (!s.in.ok() && th_running(p)) {
        vxlog("QMXRTSP/RTSP: no memory for the receive buffer\n");
        push_last(s, QMX_ERR_NOMEM, kNoDetail, QMX_EVENT_ERROR);
    }
    while (s.in.ok() && th_running(p)) {
        const Pass r = run_pass(s);
        std::free(s.cmd);
        s.cmd = nullptr;
        if (r == Pass::kExit) break;
    }
    s.in.end_batch();
    drop_session_id(p);
    std::free(s.cmd);
    qmx::aupdate_bits(p->run_state, static_cast<uint8_t>(QMX_RUN_TH_RUNNING | QMX_RUN_EXITED),
                      static_cast<uint8_t>(QMX_RUN_EXITED));
    session_changed();
}

QMXRTSP_API int _qmxrtsp_player_start(qmxrtsp_player* p) {
    qmx::aupdate_bits(p->run_state, static_cast<uint8_t>(QMX_RUN_JOINABLE | QMX_RUN_TH_RUNNING | QMX_RUN_EXITED),
                      static_cast<uint8_t>(QMX_RUN_JOINABLE | QMX_RUN_TH_RUNNING));
    const int err = pthread_create(&p->thread, nullptr, qmx::engine::session_thread, p);
    if (err == 0) return QMX_OK;
    vxlog("-------------------%s: session thread not created: %s\n", "_qmxrtsp_player_start", std::strerror(err));
    qmx::aupdate_bits(p->run_state, static_cast<uint8_t>(QMX_RUN_JOINABLE | QMX_RUN_TH_RUNNING | QMX_RUN_EXITED),
                      static_cast<uint8_t>(QMX_RUN_EXITED));
    session_changed();
    return QMX_ERR_NOMEM;
}

}  // extern "C"
