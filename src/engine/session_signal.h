// What a thread waits for: the protocol state and thread bits of a player
// (vdp_Setup's wait), a PLAY's state request and a stop (the session
// thread's own wait in state 9), the CSeq of the last reply and the
// session's `ready` flag (a command's wait for its reply). Whoever changes
// one of them calls session_changed(); a waiter sleeps until it is called
// or its deadline passes, instead of polling. One condition variable for
// the process: a change of one player also wakes the waiters of another,
// which look at their own condition again and sleep on.
#pragma once

#include <cstdint>

namespace qmx::engine {

// Wakes every waiter. Cheap without one (no system call); takes a leaf lock.
void session_changed();

// Waits until done(arg) is true or until `deadline_ms` (mono_ms) has passed;
// done is evaluated under the signal's lock, so a change made before the
// matching session_changed() is never missed. Returns done(arg).
bool wait_session_change(bool (*done)(const void* arg), const void* arg, int64_t deadline_ms);

// The same for a lambda or any callable `bool()`.
template <class F>
bool wait_session_change(int64_t deadline_ms, const F& done) {
    return wait_session_change([](const void* a) { return (*static_cast<const F*>(a))(); }, &done, deadline_ms);
}

// Longest wait of a caller's command (vdp_Pause, vdp_Continue) for its
// reply. The session thread's idea of a request awaiting its reply
// (kCommandWaitUs, session_input.cpp) is derived from it.
inline constexpr int64_t kLongReplyWaitMs = 1000;

}  // namespace qmx::engine
