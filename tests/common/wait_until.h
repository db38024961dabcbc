// Bounded waits on a condition, for tests that poll state they cannot be told about.
#pragma once

#include <chrono>
#include <thread>

namespace qmxtest {

// Polls `pred` every millisecond until it holds (true) or `ms` have passed (false).
// To check that something does not happen, expect false: the wait ends as soon
// as it does.
template <class F>
bool wait_until(F pred, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qmxtest
