// The futex calls of wake_word.h.
#include "platform/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace

void wake_word_wait(const uint32_t* word, uint32_t seen, int64_t timeout_ns) {
    if (timeout_ns <= 0) return;
    // Relative: FUTEX_WAIT measures it on the monotonic clock.
    const timespec rel{static_cast<time_t>(timeout_ns / kNsPerS), static_cast<long>(timeout_ns % kNsPerS)};
    (void)syscall(kFutexCall, word, FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0);
}

void wake_word_wake(const uint32_t* word) {
    (void)syscall(kFutexCall, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace qmx::platform
