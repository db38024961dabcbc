// The wall clock of the test process, moved by an offset (wall_clock_shim.h).
#define _GNU_SOURCE
#include "common/wall_clock_shim.h"

#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <sys/time.h>
#include <time.h>

// Puts its own clock functions in front of the C library's and adds one process-wide offset to
// what they report. gettimeofday() and time() go through clock_gettime(), the one place that adds
// the offset, so the three agree. Both shared variables are atomic, as any thread may read a clock
// while a test moves it.
typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static atomic_long g_offset_s;
static _Atomic(clock_gettime_fn) g_real;

static int real_clock_gettime(clockid_t id, struct timespec* ts) {
    clock_gettime_fn f = atomic_load(&g_real);
    if (f == NULL) {
        // RTLD_NEXT finds the definition after this one, where a plain call would recurse. Threads
        // racing here store the same pointer.
        f = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
        atomic_store(&g_real, f);
    }
    return f(id, ts);
}

static int is_wall(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
    const int r = real_clock_gettime(id, ts);
    if (r == 0 && is_wall(id)) ts->tv_sec += (time_t)atomic_load(&g_offset_s);
    return r;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
    (void)tz;
    struct timespec ts;
    const int r = clock_gettime(CLOCK_REALTIME, &ts);
    if (r == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    }
    return r;
}

time_t time(time_t* out) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
    if (out != NULL) *out = ts.tv_sec;
    return ts.tv_sec;
}

void qmxtest_shift_wall_clock(long seconds) { atomic_fetch_add(&g_offset_s, seconds); }

void qmxtest_reset_wall_clock(void) { atomic_store(&g_offset_s, 0); }
