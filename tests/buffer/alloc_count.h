// Counts the process's heap allocations (malloc, calloc, realloc,
// aligned_alloc, posix_memalign) by interposing them in the executable that
// links alloc_count.cpp. Not available in sanitizer builds, whose runtimes
// own these symbols.
#pragma once

#include <cstdint>

namespace qmxtest {

bool alloc_counting_available();
uint64_t alloc_count();  // allocations made so far, all threads

}  // namespace qmxtest
