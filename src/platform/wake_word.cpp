// The futex calls of wake_word.h.
#include "platform/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qmx::platform {

namespace {

// A 32-bit system with a 64-bit time_t passes its time-out to the futex call
// that takes one; every other system has one futex call for its timespec.
#if defined(SYS_futex_time64) && !defined(__LP64__)
constexpr long kFutexCall = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
constexpr long kFutexCall = SYS_futex;
#endif

constexpr int64_t kNsPerS = 1000000000;

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

}  // namespace

void wake_word_wait(const uint32_t* word, uint32_t seen, int64_t timeout_ns) {
    int64_t left = timeout_ns;
    int64_t end = 0;  // set at the first signal
    while (left > 0) {
        // Relative: FUTEX_WAIT measures it on the monotonic clock.
        const timespec rel{static_cast<time_t>(left / kNsPerS), static_cast<long>(left % kNsPerS)};
        if (syscall(kFutexCall, word, FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0) == 0 || errno != EINTR) return;
        // A signal is no wake (an emulator such as qemu-user sends its
        // threads many): sleep on for the rest of the time-out, counted from
        // the first signal (so at most twice the time-out in all), the clock
        // read only then.
        const int64_t now = monotonic_ns();
        if (end == 0) end = now + left;
        left = end - now;
    }
}

void wake_word_wake(const uint32_t* word) {
    (void)syscall(kFutexCall, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace qmx::platform
