// Points inside the library where a test runs code of its own, on the thread
// that reaches them, to hold that thread at the one moment a race needs.
//
// Built in only where the tests are built (QMX_TEST_POINTS, set by
// src/CMakeLists.txt); elsewhere reach() is an empty inline function and
// the library carries nothing of it.
#pragma once

namespace qmx::test_point {

enum class Point : int {
    // A playback command's PLAY or PAUSE went out and cmd_lock is free
    // again: the session thread may read the reply before the command goes
    // on to wait for it. Reached on the command's thread.
    kCommandRequestSent = 1,
    // A request was refused without a send, as its connection is broken (a
    // send on it stopped half way). Reached on the requesting thread, under
    // cmd_lock.
    kRequestRefused = 2,
    // The session thread stops reading the stream: the queue is over its
    // high mark. Reached on the session thread.
    kStreamReadingHeld = 3,
    // The session thread begins a connect: `ready` of the connection before
    // (if any) is still set, a PLAY may still go out on it. Reached on the
    // session thread, no lock held.
    kConnectBegins = 4,
};

// Runs on the thread that reaches `point`; it may block that thread.
using Handler = void (*)(Point point, void* ctx);

#if defined(QMX_TEST_POINTS)
// One handler for the whole process (null: none). Set it while no thread
// can reach a point, or accept that a point reached meanwhile may be missed.
void set_handler(Handler handler, void* ctx);
void reach(Point point);
#else
inline void reach(Point) {}
#endif

}  // namespace qmx::test_point
