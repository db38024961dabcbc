/* Heap allocation counter, preloaded into a benchmark client
 * (LD_PRELOAD=libqmx_alloc_shim.so). Counts malloc, calloc, realloc and the
 * aligned allocators of every thread and forwards them to glibc. A client
 * that knows about it reads the count through qmx_bench_alloc_count() (found
 * with dlsym) to take steady-state figures; for any other program the total
 * is appended at exit to the file named by QMX_ALLOC_REPORT. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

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

__attribute__((destructor)) static void report(void) {
    const char* path = getenv("QMX_ALLOC_REPORT");
    if (!path || !*path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "allocs=%llu\n", (unsigned long long)qmx_bench_alloc_count());
    fclose(f);
}
