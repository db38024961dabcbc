// Reads of a player's state bits for any thread: the protocol state and the
// session thread's running bit in run_state, the ready flag in sess_flags.
// Only the engine writes them (engine.h, session.cpp, stop.cpp).
#pragma once

#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"
#include "engine/player_private.h"
#include "support/util.h"

namespace qmx::engine {

// The protocol state, the value of run_state's high four bits. Written by
// the session thread alone (set_session_state, engine.h); other threads ask
// for a change through a StateRequest (request_state, engine.h).
enum class SessionState : uint8_t {
    kConnect = 0,
    kSendOptions = 3,
    kReadOptions = 4,
    kSendDescribe = 5,
    kReadDescribe = 6,
    kSendSetup = 7,
    kReadSetup = 8,
    kReady = QMX_STATE_READY,  // set up, `ready` set: waits for the first PLAY
    kStreaming = QMX_STATE_STREAMING,
};

// The state the session thread is in: what it has taken up so far.
inline SessionState session_state(const qmxrtsp_player* p) {
    return static_cast<SessionState>(qmx::aload(p->run_state) >> QMX_STATE_SHIFT);
}

inline SessionState requested_state(StateRequest r) {
    return r == StateRequest::kStream ? SessionState::kStreaming : SessionState::kConnect;
}

// The state as the last PLAY left it: the one it asked for while the session
// thread has not taken the request up yet, else the thread's own. This is
// what a thread other than the session thread goes by (stop's TEARDOWN, the
// refusal of a method the server does not offer while streaming): right
// after a PLAY returns it reads as that PLAY made it. The request is read
// first: the session thread writes the state before it clears the request,
// so no moment reads as neither.
inline SessionState proto_state(const qmxrtsp_player* p) {
    const StateRequest r = qmx::aload(state_of(p)->state_request);
    return r != StateRequest::kNone ? requested_state(r) : session_state(p);
}

// th_running: set by _qmxrtsp_player_start, cleared by the session thread
// when it ends and by _qmxrtsp_player_stop to ask it to end (qmxrtsp.h).
inline bool th_running(const qmxrtsp_player* p) { return (qmx::aload(p->run_state) & QMX_RUN_TH_RUNNING) != 0; }
// `ready`: the session thread's own, set when SETUP is answered and cleared
// when a connect starts, both under cmd_lock.
inline bool session_ready(const qmxrtsp_player* p) { return (qmx::aload(p->sess_flags) & QMX_SESS_READY) != 0; }

}  // namespace qmx::engine
