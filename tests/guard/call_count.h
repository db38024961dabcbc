// Counts, per tagged thread, the heap allocations, the system calls and the
// clock reads a thread makes through libc, by interposing malloc and friends,
// the socket, poll, sleep and condition-variable calls, the futex calls made
// through syscall() and clock_gettime,
// time and gettimeofday in the executable that links call_count.cpp. Only threads created while the creating thread had
// tagging switched on are counted (so the library's threads, not a test
// server's). Not available in sanitizer builds, whose runtimes own these
// symbols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmxtest {

struct CallCounts {
    uint64_t allocs = 0;
    uint64_t syscalls = 0;  // all counted calls below
    uint64_t recv = 0;      // recv, recvfrom, recvmsg, read
    uint64_t send = 0;      // send, sendto, sendmsg, write, writev
    uint64_t wait = 0;      // poll, ppoll, select, epoll_wait
    uint64_t sleep = 0;     // usleep, nanosleep, clock_nanosleep
    uint64_t futex = 0;     // condition-variable waits, signals and broadcasts; futex calls through syscall()
    uint64_t other = 0;     // setsockopt, getsockopt
    // clock_gettime, time, gettimeofday: not in `syscalls` (the vDSO answers
    // them here), but a system call each on a kernel without a vDSO clock.
    uint64_t clock = 0;
};

bool call_counting_available();
CallCounts call_counts();  // totals of the counted threads so far

// What one counted thread did so far: its receives and its clock reads.
struct ThreadCounts {
    uint64_t recv = 0;
    uint64_t clock = 0;
};
// Every counted thread so far, in the order they started (the first few).
std::vector<ThreadCounts> thread_counts();
std::string to_string(const CallCounts& c);

// While set on a thread, the threads it creates are counted.
void tag_new_threads(bool on);
// While set, the calling thread's own calls are counted too.
void count_this_thread(bool on);

}  // namespace qmxtest
