// Keeps a session's player alive while a playback command (or the delivery
// thread's recovery seek) works on it, so that a teardown on another thread
// can never free the player under a command.
//
// A session is registered by vdp_Setup once its player exists. Commands take
// a SessionRef before they read `player`; a teardown first closes the entry
// (new refs are refused, so the command answers 1008), waits until the refs
// held have been given back, and only then releases the player. The registry
// is process-wide and keyed by the client record's address; one small mutex
// guards it, held only for a few instructions at a time.
#pragma once

#include "qmxrtsp/vdp_client.h"

namespace qmx::client {

// Makes the session of `c` usable by commands (vdp_Setup, player allocated).
// False only when memory is short.
bool guard_open(vdp_client* c);

// Claims the right to tear the session down: true when the session exists
// and nobody is closing it yet. Refs are refused from then on.
bool guard_claim_close(vdp_client* c);

// Gives a claim back without releasing (the session stays as it was).
void guard_unclaim_close(vdp_client* c);

// Starts the release of the session of `c`: closes the entry (if any) and
// waits until no ref is held. Returns false when another thread is already
// releasing this record, after that release has finished; the caller must
// then leave the record alone.
bool guard_begin_release(vdp_client* c);

// Ends the release: the record has no session any more.
void guard_end_release(vdp_client* c);

// How many caller commands the session of `c` has seen (0 without a
// session); the delivery thread's error recovery starts again after one.
unsigned guard_commands(const vdp_client* c);

// A counted use of the session; false when there is none or it is closing.
// `caller_command`: the use is a caller's playback command (guard_commands).
class SessionRef {
public:
    explicit SessionRef(vdp_client* c, bool caller_command = false);
    ~SessionRef();
    SessionRef(const SessionRef&) = delete;
    SessionRef& operator=(const SessionRef&) = delete;
    explicit operator bool() const { return held_; }

private:
    vdp_client* c_;
    bool held_;
};

}  // namespace qmx::client
