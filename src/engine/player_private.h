// The player record as the engine allocates it: the public record first,
// then what the engine keeps for itself about the session. Every player
// comes from _qmxrtsp_player_alloc, so a qmxrtsp_player pointer that the
// engine's send path is given always points at the start of one of these.
#pragma once

#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace qmx::engine {

// How the last send on the player's current connection ended.
enum class SendMark : unsigned char {
    kClear,    // went out whole, or nothing sent since the socket was opened
    kStalled,  // put out nothing for `soc_timeout`: the next send is tried without a wait
    kBroken,   // a request went out in part: the server's next bytes would be the rest of it
};

// What a PLAY asks of the session thread's protocol state. Only the
// session thread writes that state (run_state's high four bits); a PLAY,
// sent from a caller's thread or from the session thread's throttle, leaves
// one of these in `state_request` and wakes the thread, which takes it up at
// its next look.
enum class StateRequest : unsigned char {
    kNone,       // nothing asked since the session thread last looked
    kStream,     // a PLAY went out: stream (state 10)
    kReconnect,  // a PLAY could not be sent: connect again (state 0)
};

// Plain data: allocated zeroed.
struct PlayerState {
    qmxrtsp_player pub;  // must stay first
    // See connection_broken (connection_health.h). Written by whichever
    // thread sends (a caller's command, the session thread's keep-alive,
    // report or throttle PLAY) and by the socket's close; read by every send.
    // Guarded by the transport's socket lock (g_sock_mu in transport.cpp);
    // set back to kClear whenever the socket is closed.
    SendMark send_mark;
    // The system error number of the last connect: 0 from the start of each
    // connect, then errno of a socket that could not be made, of a connect
    // that failed (EINPROGRESS when it never finished), or the socket's
    // pending error. Kept apart from pub.reply.code, which the record lets
    // hold a reply status too: the detail of the set-up error event is read
    // from here. (reply.code still receives the number as well, for callers
    // of the exported connect.) Written by the thread that connects (the
    // session thread, or a caller of _qmxrtsp_player_connect); read by the
    // session thread; qmx::aload/astore.
    int connect_errno;
    // The request of the last PLAY that the session thread has not taken up
    // yet; the later of two replaces the earlier, as the state always
    // follows the PLAY sent last. Written, atomically and with cmd_lock
    // held, by whichever thread sends a PLAY (request_state, engine.h);
    // cleared by the session thread when it takes the request up, and under
    // cmd_lock when a connect starts over (a request of the old connection
    // is moot). Read atomically by every thread (proto_state, state_bits.h).
    StateRequest state_request;
};

inline PlayerState* state_of(qmxrtsp_player* p) { return reinterpret_cast<PlayerState*>(p); }
inline const PlayerState* state_of(const qmxrtsp_player* p) { return reinterpret_cast<const PlayerState*>(p); }

inline int connect_errno(const qmxrtsp_player* p) { return qmx::aload(state_of(p)->connect_errno); }

}  // namespace qmx::engine
