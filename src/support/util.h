// Small helpers shared by every subsystem: clocks and atomic access to the
// plain fields of the C records that several threads share.
#pragma once

#include <cstdint>
#include <ctime>

namespace qmx {

// The clock of every duration, time-out and deadline: CLOCK_MONOTONIC, which
// no setting of the wall clock moves (a box sets its clock by NTP some time
// after boot). Nanoseconds; the others are cut from it.
inline int64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
inline int64_t mono_us() { return mono_ns() / 1000; }
inline int64_t mono_ms() { return mono_ns() / 1000000; }
// Whole monotonic seconds, for the time_t fields of the records that count
// seconds (last_io, rr_time, pause_time).
inline time_t mono_s() { return static_cast<time_t>(mono_ns() / 1000000000); }

// CLOCK_REALTIME in microseconds: seconds * 1000000 + nanoseconds / 1000.
// Only where a wall time is the value itself (the client SSRC); never for a
// duration.
inline int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Fields of the public records stay plain C types; every access from more
// than one thread goes through these.
template <class T>
inline T aload(const T& v) {
    T r;
    __atomic_load(&v, &r, __ATOMIC_ACQUIRE);
    return r;
}
template <class T, class U>
inline void astore(T& v, U x) {
    T t = static_cast<T>(x);
    __atomic_store(&v, &t, __ATOMIC_RELEASE);
}
template <class T, class U>
inline T afetch_or(T& v, U bits) {
    return __atomic_fetch_or(&v, static_cast<T>(bits), __ATOMIC_ACQ_REL);
}
template <class T, class U>
inline T afetch_and(T& v, U bits) {
    return __atomic_fetch_and(&v, static_cast<T>(bits), __ATOMIC_ACQ_REL);
}
// Replaces the bits in `mask` with `bits`, leaving the others, in one step.
template <class T>
inline T aupdate_bits(T& v, T mask, T bits) {
    T old = __atomic_load_n(&v, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&v, &old, static_cast<T>((old & ~mask) | (bits & mask)), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
    return old;
}

}  // namespace qmx
