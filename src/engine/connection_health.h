// What the send path knows about the player's connection, shared with the
// client layer's commands: whether the connection is known to be broken,
// and the sends that take a command's bound as a parameter.
#pragma once

#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace qmx::engine {

// Milliseconds of the monotonic clock: the clock of every bound below.
using qmx::mono_ms;

// True once a send on the player's current connection left a request half
// sent: the server would take the next request for the rest of that one, so
// no request can go out on that connection any more. A send that put out
// nothing does not count (the next one is tried; while the socket still
// takes nothing it fails at once). The mark goes with the socket: closing it
// (every reconnect does so first) clears it.
bool connection_broken(const qmxrtsp_player* p);

// The sends of the player's request buffer (req_buf, req_len) and of the
// requests a caller's command makes. Each also ends at `deadline_ms`
// (mono_ms; 0: no bound but the socket time-out). A send cut short before
// any byte went out leaves the connection usable; one cut short half way
// marks it broken. The exported _qmxrtsp_player_send, _send_request, _play
// and _pause are these without a bound.
int send_buffered(qmxrtsp_player* p, int64_t deadline_ms);
int send_request(qmxrtsp_player* p, int method, int64_t deadline_ms);
int play_request(qmxrtsp_player* p, float npt, float speed, float scale, int type, int64_t deadline_ms);
int pause_request(qmxrtsp_player* p, int64_t deadline_ms);

}  // namespace qmx::engine
