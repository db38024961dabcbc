/*
 * Stands in front of libc: a call from the program lands in a wrapper here, which passes its kind
 * to one counting function and then forwards the call unchanged. Whether it counts depends on
 * flags private to the calling thread. A thread switches tagging on before it creates others, and
 * the thread-creation wrapper then starts those through a trampoline that gives them a slot and
 * sets their flag. Totals are shared atomics that are not reset here, so a caller measures a
 * stretch of work by subtracting two readings. In sanitizer builds the wrappers are left out and
 * the readings stay zero.
 */
#include "call_count.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros; the branch below asks Clang through
// __has_feature.
#define QMX_NO_CALL_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QMX_NO_CALL_COUNT 1
#endif
#endif

namespace {

// kKinds must stay last, since it sizes the array of totals.
enum Kind { kAlloc, kRecv, kSend, kWait, kSleep, kFutex, kOther, kClock, kKinds };
std::atomic<uint64_t> g_counts[kKinds];

// Off by default, so a thread nobody tagged passes through the wrappers without touching a
// counter.
thread_local bool t_counted = false;
thread_local bool t_tag_children = false;

// Per counted thread, by the order of their start: receives and clock reads.
constexpr int kMaxThreads = 16;
// Keeps rising past kMaxThreads, so readers have to clamp it before using it as a length.
std::atomic<int> g_threads{0};
std::atomic<uint64_t> g_thread_recv[kMaxThreads];
std::atomic<uint64_t> g_thread_clock[kMaxThreads];
// Index into the two arrays above, or -1 for a thread that has no slot and adds to the totals
// only.
thread_local int t_slot = -1;

// Runs inside malloc, so it must not allocate or call a wrapped function: on a counted thread that
// would recurse. Relaxed order is enough because the counters publish no other data.
inline void count(Kind k) {
    if (!t_counted) return;
    g_counts[k].fetch_add(1, std::memory_order_relaxed);
    if (t_slot < 0) return;
    if (k == kRecv) g_thread_recv[t_slot].fetch_add(1, std::memory_order_relaxed);
    if (k == kClock) g_thread_clock[t_slot].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace qmxtest {

#ifdef QMX_NO_CALL_COUNT
bool call_counting_available() { return false; }
#else
bool call_counting_available() { return true; }
#endif

// Loads the counters one after another, so threads still running can move some of them between the
// loads; the result is not one instant's snapshot.
CallCounts call_counts() {
    CallCounts c;
    c.allocs = g_counts[kAlloc].load();
    c.recv = g_counts[kRecv].load();
    c.send = g_counts[kSend].load();
    c.wait = g_counts[kWait].load();
    c.sleep = g_counts[kSleep].load();
    c.futex = g_counts[kFutex].load();
    c.other = g_counts[kOther].load();
    c.clock = g_counts[kClock].load();
    // Summed from the copies just taken, so the total always agrees with its parts. Allocations
    // and clock reads stay out of it.
    c.syscalls = c.recv + c.send + c.wait + c.sleep + c.futex + c.other;
    return c;
}

std::string to_string(const CallCounts& c) {
    // Nine numbers of at most 20 digits, 78 characters of text and the terminator come to 259
    // bytes, so nothing is cut off.
    char b[320];
    std::snprintf(b, sizeof b, "allocs %llu, syscalls %llu (recv %llu, send %llu, poll %llu, sleep %llu, futex %llu, other %llu), clock reads %llu",
                  static_cast<unsigned long long>(c.allocs), static_cast<unsigned long long>(c.syscalls),
                  static_cast<unsigned long long>(c.recv), static_cast<unsigned long long>(c.send),
                  static_cast<unsigned long long>(c.wait), static_cast<unsigned long long>(c.sleep),
                  static_cast<unsigned long long>(c.futex), static_cast<unsigned long long>(c.other),
                  static_cast<unsigned long long>(c.clock));
    return b;
}

std::vector<ThreadCounts> thread_counts() {
    std::vector<ThreadCounts> v;
    // With 18 threads started this gives 16 entries; the last two show up in the totals alone.
    const int n = g_threads.load() < kMaxThreads ? g_threads.load() : kMaxThreads;
    for (int i = 0; i < n; ++i) v.push_back({g_thread_recv[i].load(), g_thread_clock[i].load()});
    return v;
}

void tag_new_threads(bool on) { t_tag_children = on; }

// Gives no slot: a thread that was not started through counted_start adds to the totals but gets
// no entry in thread_counts().
void count_this_thread(bool on) { t_counted = on; }

}  // namespace qmxtest

#ifndef QMX_NO_CALL_COUNT

// The next definition of `name` (libc's), looked up once.
#define QMX_NEXT(type, name)                                                   \
    static type next_fn = nullptr;                                             \
    if (next_fn == nullptr) next_fn = reinterpret_cast<type>(dlsym(RTLD_NEXT, name))

extern "C" {
// glibc's own entry points, called directly because a dlsym() lookup may itself allocate and would
// come back into malloc.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    // Counted before the attempt, so a failed allocation counts as well.
    count(kAlloc);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    count(kAlloc);
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    count(kAlloc);
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
    count(kAlloc);
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    count(kAlloc);
    void* p = __libc_memalign(a, n);
    // The error is the return value, as POSIX has it, and *out is left untouched.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}

// Threads: a thread created by a tagging thread is counted from its start.
struct Start {
    void* (*fn)(void*);
    void* arg;
};
// Runs first on the new thread. It copies the record to its own stack and frees it before calling
// fn, which may run for long or leave through pthread_exit().
static void* counted_start(void* p) {
    Start s = *static_cast<Start*>(p);
    __libc_free(p);
    const int slot = g_threads.fetch_add(1);
    // The 17th thread draws number 16, which is past the arrays, and gets -1.
    t_slot = slot < kMaxThreads ? slot : -1;
    t_counted = true;
    return s.fn(s.arg);
}
int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    using F = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    QMX_NEXT(F, "pthread_create");
    // Looks at the creating thread's flag. A new thread's own flag starts false, so its children
    // are not counted unless it switches tagging on itself.
    if (!t_tag_children) return next_fn(t, a, fn, arg);
    // Taken from __libc_malloc so that the record does not show up as an allocation of a counted
    // creator.
    auto* s = static_cast<Start*>(__libc_malloc(sizeof(Start)));
    if (!s) return 11;  // EAGAIN
    s->fn = fn;
    s->arg = arg;
    int r = next_fn(t, a, counted_start, s);
    // On success the new thread owns the record and may have freed it already; only when no thread
    // started is it still ours to free.
    if (r != 0) __libc_free(s);
    return r;
}

ssize_t recv(int fd, void* b, size_t n, int f) {
    count(kRecv);
    using F = ssize_t (*)(int, void*, size_t, int);
    // RTLD_NEXT searches the objects after this one, so the lookup does not find this wrapper
    // again. The pointer is a static of the function, one per wrapper.
    QMX_NEXT(F, "recv");
    return next_fn(fd, b, n, f);
}
ssize_t recvfrom(int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l) {
    count(kRecv);
    using F = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
    QMX_NEXT(F, "recvfrom");
    return next_fn(fd, b, n, f, a, l);
}
ssize_t recvmsg(int fd, msghdr* m, int f) {
    count(kRecv);
    using F = ssize_t (*)(int, msghdr*, int);
    QMX_NEXT(F, "recvmsg");
    return next_fn(fd, m, f);
}
ssize_t read(int fd, void* b, size_t n) {
    // The descriptor is not looked at, so reading a file or a pipe counts as a receive too.
    count(kRecv);
    using F = ssize_t (*)(int, void*, size_t);
    QMX_NEXT(F, "read");
    return next_fn(fd, b, n);
}
ssize_t send(int fd, const void* b, size_t n, int f) {
    count(kSend);
    using F = ssize_t (*)(int, const void*, size_t, int);
    QMX_NEXT(F, "send");
    return next_fn(fd, b, n, f);
}
ssize_t sendto(int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l) {
    count(kSend);
    using F = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    QMX_NEXT(F, "sendto");
    return next_fn(fd, b, n, f, a, l);
}
ssize_t sendmsg(int fd, const msghdr* m, int f) {
    count(kSend);
    using F = ssize_t (*)(int, const msghdr*, int);
    QMX_NEXT(F, "sendmsg");
    return next_fn(fd, m, f);
}
ssize_t write(int fd, const void* b, size_t n) {
    count(kSend);
    using F = ssize_t (*)(int, const void*, size_t);
    QMX_NEXT(F, "write");
    return next_fn(fd, b, n);
}
ssize_t writev(int fd, const iovec* v, int n) {
    count(kSend);
    using F = ssize_t (*)(int, const iovec*, int);
    QMX_NEXT(F, "writev");
    return next_fn(fd, v, n);
}
int poll(pollfd* p, nfds_t n, int t) {
    // One per call, whether it sleeps, times out or returns at once.
    count(kWait);
    using F = int (*)(pollfd*, nfds_t, int);
    QMX_NEXT(F, "poll");
    return next_fn(p, n, t);
}
int ppoll(pollfd* p, nfds_t n, const timespec* t, const sigset_t* s) {
    count(kWait);
    using F = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
    QMX_NEXT(F, "ppoll");
    return next_fn(p, n, t, s);
}
int select(int n, fd_set* r, fd_set* w, fd_set* e, timeval* t) {
    count(kWait);
    using F = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
    QMX_NEXT(F, "select");
    return next_fn(n, r, w, e, t);
}
int usleep(useconds_t us) {
    count(kSleep);
    using F = int (*)(useconds_t);
    QMX_NEXT(F, "usleep");
    return next_fn(us);
}
int nanosleep(const timespec* a, timespec* b) {
    count(kSleep);
    using F = int (*)(const timespec*, timespec*);
    QMX_NEXT(F, "nanosleep");
    return next_fn(a, b);
}
int clock_nanosleep(clockid_t c, int f, const timespec* a, timespec* b) {
    count(kSleep);
    using F = int (*)(clockid_t, int, const timespec*, timespec*);
    QMX_NEXT(F, "clock_nanosleep");
    return next_fn(c, f, a, b);
}
int clock_gettime(clockid_t id, timespec* t) {
    // Has its own kind, so a clock read does not raise the system call total.
    count(kClock);
    using F = int (*)(clockid_t, timespec*);
    QMX_NEXT(F, "clock_gettime");
    return next_fn(id, t);
}
time_t time(time_t* t) {
    count(kClock);
    using F = time_t (*)(time_t*);
    QMX_NEXT(F, "time");
    return next_fn(t);
}
int gettimeofday(timeval* tv, void* tz) {
    count(kClock);
    using F = int (*)(timeval*, void*);
    QMX_NEXT(F, "gettimeofday");
    return next_fn(tv, tz);
}
int setsockopt(int fd, int l, int o, const void* v, socklen_t n) {
    count(kOther);
    using F = int (*)(int, int, int, const void*, socklen_t);
    QMX_NEXT(F, "setsockopt");
    return next_fn(fd, l, o, v, n);
}
int getsockopt(int fd, int l, int o, void* v, socklen_t* n) {
    count(kOther);
    using F = int (*)(int, int, int, void*, socklen_t*);
    QMX_NEXT(F, "getsockopt");
    return next_fn(fd, l, o, v, n);
}
// A wait on a condition variable is one futex wait at least; a signal or a
// broadcast with a sleeper is one futex wake (glibc makes none without one,
// which this count cannot tell, so it errs high).
int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    // Counted on entry, so a thread still blocked in the wait has already been added.
    count(kFutex);
    using F = int (*)(pthread_cond_t*, pthread_mutex_t*);
    QMX_NEXT(F, "pthread_cond_wait");
    return next_fn(c, m);
}
int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* t) {
    count(kFutex);
    using F = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
    QMX_NEXT(F, "pthread_cond_timedwait");
    return next_fn(c, m, t);
}
int pthread_cond_signal(pthread_cond_t* c) {
    count(kFutex);
    using F = int (*)(pthread_cond_t*);
    QMX_NEXT(F, "pthread_cond_signal");
    return next_fn(c);
}
int pthread_cond_broadcast(pthread_cond_t* c) {
    count(kFutex);
    using F = int (*)(pthread_cond_t*);
    QMX_NEXT(F, "pthread_cond_broadcast");
    return next_fn(c);
}
// The library's own futex calls (its wake word, platform/wake_word.h) go
// through syscall(); every other number passes uncounted.
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    // The number of arguments passed cannot be known here, so six are taken, the most a Linux
    // system call has, and all are handed on.
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    bool futex = number == SYS_futex;
#ifdef SYS_futex_time64
    // 32-bit platforms have a second futex call with a 64-bit timeout; it counts the same.
    futex = futex || number == SYS_futex_time64;
#endif
    if (futex) count(kFutex);
    using F = long (*)(long, ...);
    QMX_NEXT(F, "syscall");
    return next_fn(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
}  // extern "C"

#endif
