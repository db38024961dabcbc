// The session change signal of session_signal.h.
#include "engine/session_signal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/locks.h"

namespace qmx::engine {

namespace {

std::mutex g_mu;
std::condition_variable g_cv;  // waits on the steady clock: a wall clock set meanwhile moves no deadline

}  // namespace

void session_changed() {
    {
        qmx::LeafLock g(g_mu);
    }
    // The change is made before the lock is taken, and a waiter looks at it
    // under the lock: a waiter that missed it is asleep by now.
    g_cv.notify_all();
}

bool wait_session_change(bool (*done)(const void* arg), const void* arg, int64_t deadline_ms) {
    const auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline_ms));
    qmx::LeafLock g(g_mu);
    while (!done(arg)) {
        if (g_cv.wait_until(g.get(), until) == std::cv_status::timeout) return done(arg);
    }
    return true;
}

}  // namespace qmx::engine
