/*
 * Stores the address of the caller's flag in a global atomic pointer, then routes SIGINT and
 * SIGTERM to one handler that sets that flag.
 */
#include "stop_signals.h"

#include <csignal>

namespace qmxtools {

namespace {

// Written before the handlers are installed; the handler only loads it.
std::atomic<std::atomic<bool>*> g_stop_flag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

void on_stop_signal(int) {
    if (std::atomic<bool>* f = g_stop_flag.load()) f->store(true);
}

}  // namespace

void install_stop_signals(std::atomic<bool>& flag) {
    g_stop_flag.store(&flag);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    // sa_flags stays zero, so a signal makes a blocking poll return early instead of restarting
    // it.
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qmxtools
