// A consumer slower than the stream: OnRecvData sleeps 50 ms a call while
// `qmxvod --fast` sends as fast as TCP allows. Back-pressure keeps the queue,
// and so the resident memory, below the high-water mark plus a few MB, and
// every delivered byte is the file's. The CI run lowers the mark through the
// engine's test hook; the 120 s run with the library's own mark runs when
// QMX_LONG_TESTS=1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "common/sample_media.h"
#include "common/test_point_tap.h"
#include "engine/engine.h"
#include "engine/session_input.h"
#include "qmxrtsp/vdp_client.h"
#include "support/util.h"
#include "vod_harness.h"

namespace {

using namespace qmxtest;
using Clock = std::chrono::steady_clock;

constexpr int kCallSleepUs = 50000;
constexpr long kSlackBytes = 8L * 1024 * 1024;  // process, threads, receive buffers

long status_kib(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

struct SlowConsumer {
    vdp_client c{};
    int fd = -1;
    std::atomic<uint64_t> delivered{0};
    std::atomic<bool> mismatch{false};
    std::atomic<int> play_return{0};

    explicit SlowConsumer(const std::string& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        c.user = this;
        c.OnRecvData = &on_data;
        c.OnPlayReturn = &on_play_return;
    }
    ~SlowConsumer() {
        vdp_Teardown(&c);
        if (fd >= 0) ::close(fd);
    }
    static int on_data(vdp_client*, void* user, const unsigned char* d, int n) {
        auto* s = static_cast<SlowConsumer*>(user);
        unsigned char want[VDP_BLOCK_BYTES];
        const uint64_t at = s->delivered.load();
        if (n > static_cast<int>(sizeof want) || ::pread(s->fd, want, n, static_cast<off_t>(at)) != n ||
            std::memcmp(want, d, n) != 0)
            s->mismatch = true;
        s->delivered += static_cast<uint64_t>(n);
        usleep(kCallSleepUs);
        return 0;
    }
    static int on_play_return(vdp_client* cl, int code) {
        static_cast<SlowConsumer*>(cl->user)->play_return = code;
        return 0;
    }
};

// ThreadSanitizer's shadow memory (several bytes for every byte the program
// touches) counts in the resident set: there only the queue's bound is checked.
#if defined(__SANITIZE_THREAD__)
constexpr bool kRssHasShadowMemory = true;
#else
constexpr bool kRssHasShadowMemory = false;
#endif

void run(const std::string& media, uint32_t high_mark, int seconds) {
    LogCapture quiet;  // outlives the session
    TestPointCount held(qmx::test_point::Point::kStreamReadingHeld);
    VodServer srv(media, {"--fast"});
    ASSERT_TRUE(srv) << srv.error();
    SlowConsumer sc(media);
    ASSERT_GE(sc.fd, 0);
    std::snprintf(sc.c.url, sizeof sc.c.url, "%s", srv.url().c_str());
    const long rss0 = status_kib("VmRSS:");
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    uint32_t max_queued = 0;
    long peak_rss = 0;
    // First until the queue reaches the mark (how soon depends on the
    // server's pace and the build), then `seconds` more. The consumer may
    // take a node at the very moment the mark is crossed, but the next one
    // only after it has used that one up (a 99640-byte node lasts it about
    // 0.5 s): for that long the queue stays within one node of the mark, and
    // a fine poll sees it. A reader held back more than a node early (at the
    // low mark, say) never gets there.
    const uint32_t near_mark = high_mark - sc.c.queue->node_cap;
    const auto fill_end = Clock::now() + std::chrono::seconds(60);
    bool reached = false;
    while (!reached && Clock::now() < fill_end && sc.play_return.load() == 0) {
        reached = qmx::aload(sc.c.queue->amount) >= near_mark;
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(reached) << "the queue never reached the mark";
    const uint64_t delivered0 = sc.delivered.load();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end && sc.play_return.load() == 0) {
        max_queued = std::max(max_queued, qmx::aload(sc.c.queue->amount));
        peak_rss = std::max(peak_rss, status_kib("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const long hwm = status_kib("VmHWM:");
    const int holds = held.value();  // for the figures printed below
    std::printf("slow consumer, %d s: %llu bytes delivered, most queued %u bytes (mark %u), held back %d times, "
                "RSS %ld KiB at start, peak %ld KiB (high-water %ld KiB)\n",
                seconds, static_cast<unsigned long long>(sc.delivered.load()), max_queued, high_mark, holds, rss0,
                peak_rss, hwm);
    EXPECT_EQ(sc.play_return.load(), 0);
    EXPECT_FALSE(sc.mismatch.load());
    // The consumer took about 200 kB a second all along.
    EXPECT_GT(sc.delivered.load() - delivered0, static_cast<uint64_t>(seconds - 2) * 150000);
    EXPECT_LT(max_queued, high_mark + 1024u * 1024u);
    if (!kRssHasShadowMemory) {
        EXPECT_LT((hwm - rss0) * 1024L, static_cast<long>(high_mark) + kSlackBytes);
    }
}

}  // namespace

TEST(SlowConsumer, QueueAndMemoryStayBoundedAndBytesMatch) {
    QMX_REQUIRE_SAMPLE(media, 120);  // about 9 MB
    constexpr uint32_t kHigh = 2000000, kLow = 1000000;
    qmx::engine::set_backpressure_marks(kHigh, kLow);
    run(media.path, kHigh, 10);
    qmx::engine::set_backpressure_marks(2 * qmx::engine::kThrottleBytes, qmx::engine::kThrottleBytes);
}

TEST(SlowConsumer, LongRun120sWithTheLibrarysMark) {
    const char* on = std::getenv("QMX_LONG_TESTS");
    if (!on || std::strcmp(on, "1") != 0) GTEST_SKIP() << "a 120 s run; set QMX_LONG_TESTS=1 to run it";
    QMX_REQUIRE_SAMPLE(media, 900);  // about 67 MB, more than the mark
    run(media.path, 2 * qmx::engine::kThrottleBytes, 120);
}
