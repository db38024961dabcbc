/*
 * Replaces the C allocation functions with versions that add one to a shared counter and then
 * forward to glibc. Tests read the counter before and after a stretch of work and take the
 * difference. In sanitizer builds the replacements drop out and the counter stays at 0, so callers
 * ask alloc_counting_available first.
 */
#include "alloc_count.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QMX_NO_ALLOC_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QMX_NO_ALLOC_COUNT 1
#endif
#endif

namespace {
// Constant-initialised, so allocations made before main's static constructors are counted too.
std::atomic<uint64_t> g_allocs{0};
}

namespace qmxtest {
uint64_t alloc_count() { return g_allocs.load(std::memory_order_relaxed); }
#ifdef QMX_NO_ALLOC_COUNT
bool alloc_counting_available() { return false; }
#else
bool alloc_counting_available() { return true; }
#endif
}  // namespace qmxtest

#ifndef QMX_NO_ALLOC_COUNT
// glibc's own entry points, which the definitions below forward to.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
    // Relaxed order is enough, since the counter guards no other data. The call counts even if it
    // then fails.
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_memalign(a, n);
    // The error is the return value, and *out stays untouched.
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif
