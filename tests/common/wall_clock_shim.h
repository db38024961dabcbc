// Moves this process's wall clock for a test: time(), gettimeofday() and
// clock_gettime() on the real-time clocks give the true time plus an offset;
// the monotonic clocks are left alone. Compile wall_clock_shim.c into the
// test binary: its definitions come before the C library's, so the library
// code linked into the binary reads the moved clock as well.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Adds `seconds` (may be negative) to the offset of the wall clock.
void qmxtest_shift_wall_clock(long seconds);
// Back to the true time.
void qmxtest_reset_wall_clock(void);

#ifdef __cplusplus
}
#endif
