// What the send path knows about the player's connection, shared with the
// client layer's commands: whether the connection is known to be broken,
// and a bound that a command puts on the sends made on its own thread.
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

// While one of these lives, every send on this thread also ends at
// `deadline_ms` (mono_ms). A send cut short before any byte went out leaves
// the connection usable; one cut short half way marks it broken. Nests: an
// inner bound never extends an outer one.
class SendDeadline {
public:
    explicit SendDeadline(int64_t deadline_ms);
    ~SendDeadline();
    SendDeadline(const SendDeadline&) = delete;
    SendDeadline& operator=(const SendDeadline&) = delete;

private:
    int64_t outer_;
};

}  // namespace qmx::engine
