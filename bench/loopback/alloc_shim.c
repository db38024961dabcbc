/* Heap allocation and clock-read counter, preloaded into a benchmark client
 * (LD_PRELOAD=libqmx_alloc_shim.so). Counts malloc, calloc, realloc and the
 * aligned allocators of every thread, and the clock reads made through the
 * dynamic symbols clock_gettime, time and gettimeofday (what a program or a
 * library calls; glibc's own internal reads are not seen), and forwards them
 * to glibc. A client that knows about it reads the allocation count through
 * qmx_bench_alloc_count() (found with dlsym) to take steady-state figures.
 * For any program, when QMX_ALLOC_REPORT names a file, SIGUSR2 appends the
 * counts so far to it ("allocs=N clocks=M"), and so does the exit: the
 * benchmark signals the client at the start and the end of its steady-state
 * window. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static uint64_t g_count;

static void count(void) { __atomic_fetch_add(&g_count, 1, __ATOMIC_RELAXED); }

__attribute__((visibility("default"))) uint64_t qmx_bench_alloc_count(void) {
    return __atomic_load_n(&g_count, __ATOMIC_RELAXED);
}

__attribute__((visibility("default"))) void* malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t m) {
    count();
    return __libc_calloc(n, m);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t a, size_t n) {
    count();
    return __libc_memalign(a, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t a, size_t n) {
    count();
    void* p = __libc_memalign(a, n);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

static uint64_t g_clocks;

static void count_clock(void) { __atomic_fetch_add(&g_clocks, 1, __ATOMIC_RELAXED); }

static void* next_fn(void** slot, const char* name) {
    void* f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!f) {
        f = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec* t) {
    static void* fn;
    count_clock();
    return ((int (*)(clockid_t, struct timespec*))next_fn(&fn, "clock_gettime"))(id, t);
}
__attribute__((visibility("default"))) time_t time(time_t* t) {
    static void* fn;
    count_clock();
    return ((time_t(*)(time_t*))next_fn(&fn, "time"))(t);
}
__attribute__((visibility("default"))) int gettimeofday(struct timeval* tv, void* tz) {
    static void* fn;
    count_clock();
    return ((int (*)(struct timeval*, void*))next_fn(&fn, "gettimeofday"))(tv, tz);
}

static const char* g_report;

/* Decimal digits of v at out; returns how many. */
static size_t put_u64(char* out, uint64_t v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < (int)sizeof digits);
    size_t at = 0;
    while (n > 0) out[at++] = digits[--n];
    return at;
}

/* Async-signal-safe: open, write and close only. */
static void append_count(void) {
    char line[80] = "allocs=";
    size_t at = 7;
    at += put_u64(line + at, qmx_bench_alloc_count());
    memcpy(line + at, " clocks=", 8);
    at += 8;
    at += put_u64(line + at, __atomic_load_n(&g_clocks, __ATOMIC_RELAXED));
    line[at++] = '\n';
    int fd = open(g_report, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, at);
    (void)w;
    close(fd);
}

static void on_usr2(int sig) {
    (void)sig;
    append_count();
}

__attribute__((constructor)) static void start(void) {
    g_report = getenv("QMX_ALLOC_REPORT");
    if (!g_report || !*g_report) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr2;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, NULL);
}

__attribute__((destructor)) static void finish(void) {
    if (g_report && *g_report) append_count();
}
