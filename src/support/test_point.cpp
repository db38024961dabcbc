#include "support/test_point.h"

#if defined(QMX_TEST_POINTS)

#include <atomic>

namespace qmx::test_point {

namespace {
// Written by the test's thread in set_handler, read by whichever thread
// reaches a point.
std::atomic<Handler> g_handler{nullptr};
std::atomic<void*> g_ctx{nullptr};
}  // namespace

void set_handler(Handler handler, void* ctx) {
    g_ctx.store(ctx);
    g_handler.store(handler);
}

void reach(Point point) {
    if (Handler h = g_handler.load()) h(point, g_ctx.load());
}

}  // namespace qmx::test_point

#endif
