// Shared by the buffer fuzzers: silence the log (it would dominate the run).
#pragma once

#include <cstdlib>

#include "platform/platform.h"

namespace qmxfuzz {

inline void quiet_log() {
    if (std::getenv("QMX_FUZZ_LOG")) return;
    static const bool once = [] {
        qmx::platform::set_log_hook([](int, const char*, const char*, void*) {}, nullptr);
        return true;
    }();
    (void)once;
}

}  // namespace qmxfuzz
