// Counts, per tagged thread, the heap allocations and the system calls a
// thread makes through libc, by interposing malloc and friends and the
// socket, poll, sleep and condition-variable calls in the executable that
// links call_count.cpp. Only threads created while the creating thread had
// tagging switched on are counted (so the library's threads, not a test
// server's). Not available in sanitizer builds, whose runtimes own these
// symbols.
#pragma once

#include <cstdint>
#include <string>

namespace qmxtest {

struct CallCounts {
    uint64_t allocs = 0;
    uint64_t syscalls = 0;  // all counted calls below
    uint64_t recv = 0;      // recv, recvfrom, recvmsg, read
    uint64_t send = 0;      // send, sendto, sendmsg, write, writev
    uint64_t wait = 0;      // poll, ppoll, select, epoll_wait
    uint64_t sleep = 0;     // usleep, nanosleep, clock_nanosleep
    uint64_t futex = 0;     // condition-variable waits, signals and broadcasts
    uint64_t other = 0;     // setsockopt, getsockopt
};

bool call_counting_available();
CallCounts call_counts();  // totals of the counted threads so far
std::string to_string(const CallCounts& c);

// While set on a thread, the threads it creates are counted.
void tag_new_threads(bool on);

}  // namespace qmxtest
