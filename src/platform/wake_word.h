// A word of memory that one thread sleeps on and another wakes it through
// (a Linux futex, private to the process). The sleeper reads the word, makes
// sure under its own lock that there is nothing to do, gives the lock back
// and sleeps "while the word still holds what it read"; the waker changes the
// word under the same lock, gives the lock back and wakes. A change between
// the sleeper's read and its sleep ends the sleep at once, so no wake is
// lost, and the sleeper takes the lock again without anyone to wake when it
// gives it back (a condition variable's sleeper cannot know that, and its
// C library wakes the lock's sleepers at every first unlock after a wait).
#pragma once

#include <cstdint>

namespace qmx::platform {

// Sleeps while *word == seen, for at most timeout_ns on the monotonic clock,
// or until wake_word_wake; may return early (a wake meant for an earlier
// sleep). A signal does not end the sleep: it goes on, for at most twice the
// time-out in all. Reads the clock only after a signal.
void wake_word_wait(const uint32_t* word, uint32_t seen, int64_t timeout_ns);

// Wakes the thread sleeping on *word, if any (one system call either way;
// call it only when a sleeper may be there).
void wake_word_wake(const uint32_t* word);

}  // namespace qmx::platform
