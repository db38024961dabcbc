// Failures inside the library leave its C entry points as result codes and a
// log line, never as C++ exceptions. The seams are in this test binary only:
// pthread_create is wrapped at link time (-Wl,--wrap=pthread_create), and
// operator new is replaced; both fail only on the thread that armed them.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <string>

#include "common/rtsp_script_server.h"
#include "platform/platform.h"
#include "qmxrtsp/vdp_client.h"

namespace {
thread_local int t_threads_before_failure = -1;  // -1: never fail
thread_local bool t_fail_new = false;
}  // namespace

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    if (t_threads_before_failure == 0) return EAGAIN;
    if (t_threads_before_failure > 0) --t_threads_before_failure;
    return __real_pthread_create(t, a, fn, arg);
}

// The replacement pair is malloc and free underneath, which GCC cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (t_fail_new) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Drops the library's log lines for its lifetime (without allocating, so
// that only the library's own allocations fail).
class QuietLog {
public:
    QuietLog() { qmx::platform::set_log_hook(&QuietLog::hook, this); }
    ~QuietLog() { qmx::platform::set_log_hook(nullptr, nullptr); }

private:
    static void hook(int, const char*, const char*, void*) {}
};

struct Record {
    vdp_client* c = static_cast<vdp_client*>(std::calloc(1, sizeof(vdp_client)));
    explicit Record(const std::string& url) { std::snprintf(c->url, sizeof c->url, "%s", url.c_str()); }
    ~Record() {
        _qmxrtsp_release_client(c);
        std::free(c);
    }
    void expect_nothing_left() const {
        EXPECT_EQ(c->player, nullptr);
        EXPECT_EQ(c->queue, nullptr);
        EXPECT_EQ(c->thr_flags & (VDP_THR_RUNNING | VDP_THR_JOINABLE), 0);
    }
};

// The first use of the library in this process happens with allocation
// failing, so no lazily built global may allocate with a throwing new either.
TEST(Boundary, OutOfMemoryInSetupIsResult1001) {
    QuietLog quiet;
    Record r("rtsp://127.0.0.1:9/vod");  // never reached: the failure comes first
    int result = -1;
    bool thrown = false;
    t_fail_new = true;
    try {
        result = vdp_Setup(r.c);
    } catch (...) {
        thrown = true;
    }
    t_fail_new = false;
    EXPECT_FALSE(thrown) << "an exception left vdp_Setup";
    EXPECT_EQ(result, 1001);
    r.expect_nothing_left();
}

TEST(Boundary, DeliveryThreadNotCreatedIsResult1001) {
    QuietLog quiet;
    qmxtest::RtspScriptServer srv;
    srv.handshake();
    srv.start();
    Record r(srv.url());
    t_threads_before_failure = 1;  // the session thread starts, the delivery thread does not
    const int result = vdp_Setup(r.c);
    t_threads_before_failure = -1;
    EXPECT_EQ(result, 1001);
    r.expect_nothing_left();
    bool setup_seen = false;
    for (const auto& q : srv.requests()) setup_seen |= q.method == "SETUP";
    EXPECT_TRUE(setup_seen) << "the failure must come after the session was set up";
}

TEST(Boundary, SessionThreadNotCreatedFailsTheSetup) {
    QuietLog quiet;
    qmxtest::RtspScriptServer srv;
    srv.start();
    Record r(srv.url());
    t_threads_before_failure = 0;
    const int result = vdp_Setup(r.c);
    t_threads_before_failure = -1;
    EXPECT_EQ(result, 101);
    EXPECT_EQ(srv.connections(), 0);  // no session thread: the set-up never began
    r.expect_nothing_left();
}

}  // namespace
