// Runs a test's function at the library's test points (support/test_point.h)
// for the lifetime of the object, on the thread that reaches each one.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "support/test_point.h"

namespace qmxtest {

class TestPointTap {
public:
    explicit TestPointTap(std::function<void(qmx::test_point::Point)> on_point) : on_point_(std::move(on_point)) {
        qmx::test_point::set_handler(&TestPointTap::hook, this);
    }
    ~TestPointTap() { qmx::test_point::set_handler(nullptr, nullptr); }
    TestPointTap(const TestPointTap&) = delete;
    TestPointTap& operator=(const TestPointTap&) = delete;

private:
    static void hook(qmx::test_point::Point point, void* ctx) { static_cast<TestPointTap*>(ctx)->on_point_(point); }
    std::function<void(qmx::test_point::Point)> on_point_;
};

// Counts the times one test point is reached.
class TestPointCount {
public:
    explicit TestPointCount(qmx::test_point::Point point)
        : tap_([this, point](qmx::test_point::Point p) {
              if (p == point) ++n_;
          }) {}
    int value() const { return n_.load(); }

private:
    std::atomic<int> n_{0};
    TestPointTap tap_;
};

}  // namespace qmxtest
