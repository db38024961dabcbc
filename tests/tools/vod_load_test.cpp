// Faults and load against qmxvod on loopback, through the public API: a soak
// of whole sessions in one process, playback commands from several threads
// racing a teardown, a server killed mid-stream, and fifty sessions at once.
// Each test prints its figures. The CI variants are short; the full runs are
// registered as *Long tests and skipped unless QMX_LONG_TESTS=1.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sample_media.h"
#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"
#include "client/session_client.h"
#include "vod_harness.h"

namespace {

using namespace qmxtest;
using Clock = std::chrono::steady_clock;

constexpr double kSocTimeoutS = QMX_DEFAULT_SOC_TIMEOUT_S;  // vdp_Setup's socket time-out
constexpr double kCommandBoundS = kSocTimeoutS + 2.0;  // longest any call may take

bool long_runs() {
    const char* v = std::getenv("QMX_LONG_TESTS");
    return v && std::strcmp(v, "1") == 0;
}

double since_s(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- process figures -----------------------------------------------------------

struct ProcFigures {
    int fds = 0;
    int threads = 0;
    long rss_kb = 0;
};

ProcFigures proc_figures() {
    ProcFigures f;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) f.fds += e->d_name[0] != '.';
        closedir(d);
        f.fds -= 1;  // the descriptor of the listing itself
    }
    std::ifstream st("/proc/self/status");
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::atol(line.c_str() + 6);
    }
    return f;
}

// ---- a client record that checks its bytes against the served file ----------------

// SessionClient that keeps no bytes: it compares them with the file instead.
class VodClient {
public:
    VodClient(const std::string& url, const std::string* file) : sc(url), c(sc.c), file_(file) {
        sc.keep_data = false;
        sc.data_sink = [this](const unsigned char* d, int n) {
            if (!comparing_ || !file_) return;
            if (offset_ + static_cast<uint64_t>(n) > file_->size() ||
                std::memcmp(file_->data() + offset_, d, static_cast<size_t>(n)) != 0)
                ++mismatches_;
            offset_ += static_cast<uint64_t>(n);
        };
    }

    // From now on the bytes are compared with the file from its start.
    void compare_from_start() { set_comparing(true); }
    void stop_comparing() { set_comparing(false); }
    uint64_t bytes() { return locked([&] { return static_cast<uint64_t>(sc.received); }); }
    uint64_t compared() { return locked([&] { return offset_; }); }
    uint64_t mismatches() { return locked([&] { return mismatches_; }); }
    std::vector<int> play_returns() { return sc.play_return_list(); }
    bool wait_bytes_more_than(uint64_t n, int ms) {
        return sc.wait_for([&] { return sc.received > n; }, ms);
    }
    bool wait_play_return(int code, int ms) { return sc.wait_play_return(code, ms); }

    SessionClient sc;
    vdp_client& c;

private:
    template <class F>
    uint64_t locked(F f) {
        std::lock_guard<std::mutex> g(sc.mu);
        return f();
    }
    void set_comparing(bool on) {
        std::lock_guard<std::mutex> g(sc.mu);
        if (on) offset_ = 0;
        comparing_ = on;
    }

    const std::string* file_;
    // Guarded by sc.mu (the sink runs under it on the delivery thread).
    uint64_t offset_ = 0;
    uint64_t mismatches_ = 0;
    bool comparing_ = false;
};

// ---- soak -----------------------------------------------------------------------

// Set-up, play, data for `data_s`, pause, seek, data again, teardown, `cycles`
// times in one process; descriptors, threads and resident memory before the
// first measured cycle and after the last.
void soak(int cycles, double data_s) {
    QMX_REQUIRE_SAMPLE(media, 30);
    const std::string file = read_file(media.path);
    VodServer vod(media.path, {"--fast"});
    ASSERT_TRUE(vod) << vod.error();

    uint64_t checked = 0;  // bytes compared with the file, all cycles
    auto cycle = [&](int i) {
        VodClient vc(vod.url(), &file);
        ASSERT_EQ(vdp_Setup(&vc.c), 0) << "cycle " << i;
        vc.compare_from_start();
        ASSERT_EQ(vdp_Play(&vc.c, 0.0f), 0) << "cycle " << i;
        const auto t = Clock::now();
        ASSERT_TRUE(vc.wait_bytes_more_than(0, 3000)) << "cycle " << i << ": no data";
        const double rest = data_s - since_s(t);
        if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double>(rest));
        vc.stop_comparing();
        checked += vc.compared();
        EXPECT_GT(vc.compared(), 0u) << "cycle " << i;
        EXPECT_EQ(vc.mismatches(), 0u) << "cycle " << i << ": bytes differ from the file";
        EXPECT_EQ(vdp_Pause(&vc.c), 0) << "cycle " << i;
        const uint64_t before = vc.bytes();
        EXPECT_EQ(vdp_Seek(&vc.c, 12.0f), 0) << "cycle " << i;
        EXPECT_TRUE(vc.wait_bytes_more_than(before, 3000)) << "cycle " << i << ": no data after the seek";
        const auto td = Clock::now();
        EXPECT_EQ(vdp_Teardown(&vc.c), 0) << "cycle " << i;
        EXPECT_LT(since_s(td), 1.5) << "cycle " << i;
    };

    cycle(-1);  // the first session builds the process-wide identity and warms the allocator
    const ProcFigures a = proc_figures();
    const auto t0 = Clock::now();
    int done = 0;
    for (int i = 0; i < cycles && !::testing::Test::HasFailure(); ++i, ++done) cycle(i);
    const ProcFigures b = proc_figures();
    std::printf("soak: %d cycles in %.1f s, %.1f MB checked against the file; descriptors %d -> %d, threads %d -> %d, "
                "RSS %ld kB -> %ld kB\n",
                done, since_s(t0), static_cast<double>(checked) / 1e6, a.fds, b.fds, a.threads, b.threads, a.rss_kb,
                b.rss_kb);
    EXPECT_EQ(done, cycles);
    EXPECT_EQ(b.fds, a.fds);
    EXPECT_EQ(b.threads, a.threads);
#if defined(__SANITIZE_ADDRESS__)
    // ASan keeps freed blocks in quarantine, so its resident memory grows by
    // design; LSan checks for leaks at exit instead.
#else
    EXPECT_LT(b.rss_kb - a.rss_kb, 16 * 1024) << "resident memory grew";
#endif
    EXPECT_TRUE(vod.alive());
}

TEST(VodLoad, Soak) { soak(20, 0.2); }

TEST(VodLoad, SoakLong) {
    if (!long_runs()) GTEST_SKIP() << "QMX_LONG_TESTS=1 runs 1000 cycles";
    soak(1000, 1.0);
}

// ---- playback commands racing a teardown -------------------------------------------

// Ends the process when a round does not finish in time: a deadlock must fail
// the test at once, not when CTest's time-out comes.
class Watchdog {
public:
    Watchdog(int seconds, int round) {
        thread_ = std::thread([this, seconds, round] {
            std::unique_lock<std::mutex> g(mu_);
            if (!cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return done_; })) {
                std::fprintf(stderr, "command race: round %d did not finish within %d s (deadlock)\n", round, seconds);
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// Four threads issue random playback commands while data flows; a fifth tears
// the session down at a random moment. Every call returns within its bound;
// after the teardown every command answers 1008.
void command_race(int rounds) {
    QMX_REQUIRE_SAMPLE(media, 30);
    VodServer vod(media.path);  // paced in real time: data flows all round
    ASSERT_TRUE(vod) << vod.error();
    std::mt19937 seed_rng(12345);
    static const char* const kNames[] = {"vdp_Pause", "vdp_Continue", "vdp_Seek", "vdp_FastForward",
                                         "vdp_Rewind", "vdp_Slow", "vdp_FastTransmission", "vdp_time_FastForward",
                                         "vdp_time_Rewind", "vdp_Play"};
    double worst_call = 0, worst_teardown = 0;
    int worst_op = 0;
    uint64_t calls = 0;
    const auto t0 = Clock::now();
    int done = 0;
    for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round, ++done) {
        Watchdog dog(60, round);  // a round takes about a second; every call is bounded by 7 s
        VodClient vc(vod.url(), nullptr);
        ASSERT_EQ(vdp_Setup(&vc.c), 0) << "round " << round;
        ASSERT_EQ(vdp_Play(&vc.c, 0.0f), 0) << "round " << round;
        ASSERT_TRUE(vc.wait_bytes_more_than(0, 3000)) << "round " << round;

        std::atomic<bool> torn{false};
        std::atomic<int> late_wrong{0};
        std::atomic<uint64_t> n_calls{0};
        std::mutex worst_mu;
        uint64_t worst_us = 0;
        int worst_round_op = 0;
        auto note = [&](Clock::time_point t, int op) {
            const auto us = static_cast<uint64_t>(since_s(t) * 1e6);
            std::lock_guard<std::mutex> g(worst_mu);
            if (us > worst_us) {
                worst_us = us;
                worst_round_op = op;
            }
            ++n_calls;
        };
        std::vector<std::thread> ts;
        for (int k = 0; k < 4; ++k) {
            ts.emplace_back([&, seed = seed_rng()] {
                std::mt19937 rng(seed);
                int after = 0;
                for (int i = 0; i < 200 && after < 3; ++i) {
                    const bool was_torn = torn.load();
                    const float pos = static_cast<float>(rng() % 25);
                    const auto t = Clock::now();
                    int r = 0;
                    const int op = static_cast<int>(rng() % 10);
                    switch (op) {
                    case 0: r = vdp_Pause(&vc.c); break;
                    case 1: r = vdp_Continue(&vc.c); break;
                    case 2: r = vdp_Seek(&vc.c, pos); break;
                    case 3: r = vdp_FastForward(&vc.c, 2.0f); break;
                    case 4: r = vdp_Rewind(&vc.c, 2.0f); break;
                    case 5: r = vdp_Slow(&vc.c, 0.5f); break;
                    case 6: r = vdp_FastTransmission(&vc.c, 1.5f); break;
                    case 7: r = vdp_time_FastForward(&vc.c, 4.0f, pos); break;
                    case 8: r = vdp_time_Rewind(&vc.c, 4.0f, pos); break;
                    case 9: r = vdp_Play(&vc.c, pos); break;
                    }
                    note(t, op);
                    if (was_torn) {
                        ++after;
                        if (r != QMX_ERR_NO_SESSION) ++late_wrong;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
                }
            });
        }
        std::mt19937 rng(seed_rng());
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 500));
        const auto td = Clock::now();
        EXPECT_EQ(vdp_Teardown(&vc.c), 0) << "round " << round;
        const double teardown = since_s(td);
        torn = true;
        for (auto& th : ts) th.join();
        worst_teardown = std::max(worst_teardown, teardown);
        if (static_cast<double>(worst_us) / 1e6 > worst_call) {
            worst_call = static_cast<double>(worst_us) / 1e6;
            worst_op = worst_round_op;
        }
        calls += n_calls.load();
        EXPECT_EQ(late_wrong.load(), 0) << "round " << round << ": a command after the teardown did not answer 1008";
        EXPECT_EQ(vc.c.player, nullptr);
        EXPECT_EQ(vc.c.queue, nullptr);
    }
    std::printf("command race: %d rounds, %llu calls in %.1f s; longest call %.3f s (%s), longest teardown %.3f s\n",
                done, static_cast<unsigned long long>(calls), since_s(t0), worst_call, kNames[worst_op], worst_teardown);
    EXPECT_EQ(done, rounds);
    EXPECT_LT(worst_call, kCommandBoundS);
    EXPECT_LT(worst_teardown, kCommandBoundS);
    EXPECT_TRUE(vod.alive());
}

TEST(VodLoad, CommandsRaceATeardown) { command_race(8); }

TEST(VodLoad, CommandsRaceATeardownLong) {
    if (!long_runs()) GTEST_SKIP() << "QMX_LONG_TESTS=1 runs 200 rounds";
    command_race(200);
}

// ---- a server killed mid-stream ----------------------------------------------------

TEST(VodLoad, ServerKilledMidStream) {
    QMX_REQUIRE_SAMPLE(media, 30);
    VodServer vod(media.path);
    ASSERT_TRUE(vod) << vod.error();
    VodClient vc(vod.url(), nullptr);
    ASSERT_EQ(vdp_Setup(&vc.c), 0);
    ASSERT_EQ(vdp_Play(&vc.c, 0.0f), 0);
    ASSERT_TRUE(vc.wait_bytes_more_than(100000, 5000));
    ASSERT_GT(vod.pid(), 0);
    ASSERT_EQ(::kill(vod.pid(), SIGKILL), 0);
    const auto tk = Clock::now();
    EXPECT_TRUE(vc.wait_play_return(QMX_ERR_SOCKET, static_cast<int>((kSocTimeoutS + 2) * 1000)));
    const double to_105 = since_s(tk);
    const auto td = Clock::now();
    EXPECT_EQ(vdp_Teardown(&vc.c), 0);
    const double teardown = since_s(td);
    std::printf("server killed after %llu bytes: OnPlayReturn(105) after %.2f s, vdp_Teardown %.3f s\n",
                static_cast<unsigned long long>(vc.bytes()), to_105, teardown);
    EXPECT_LT(to_105, kSocTimeoutS + 1.0);
    EXPECT_LT(teardown, 1.5);
    EXPECT_EQ(vc.play_returns(), std::vector<int>{QMX_ERR_SOCKET});
}

// ---- fifty sessions at once ------------------------------------------------------------

TEST(VodLoad, FiftySessionsAtOnceEachGetTheWholeFile) {
    constexpr int kSessions = 50;
    QMX_REQUIRE_SAMPLE(media, 10);
    const std::string file = read_file(media.path);
    VodServer vod(media.path, {"--max-clients", "64"});  // paced: all fifty stream side by side
    ASSERT_TRUE(vod) << vod.error();
    std::vector<std::unique_ptr<VodClient>> vcs;
    for (int i = 0; i < kSessions; ++i) {
        vcs.push_back(std::make_unique<VodClient>(vod.url(), &file));
        ASSERT_EQ(vdp_Setup(&vcs.back()->c), 0) << "session " << i;
        vcs.back()->compare_from_start();
    }
    const auto t0 = Clock::now();
    for (auto& v : vcs) ASSERT_EQ(vdp_Play(&v->c, 0.0f), 0);
    const ProcFigures during = proc_figures();
    int intact = 0;
    for (int i = 0; i < kSessions; ++i) {
        VodClient& v = *vcs[static_cast<size_t>(i)];
        EXPECT_TRUE(v.wait_play_return(VDP_RET_END_OF_STREAM, 60000)) << "session " << i << ": no end of stream";
        const bool ok = v.compared() == file.size() && v.mismatches() == 0 &&
                        v.play_returns() == std::vector<int>{VDP_RET_END_OF_STREAM};
        EXPECT_TRUE(ok) << "session " << i << ": " << v.compared() << " of " << file.size() << " bytes, "
                        << v.mismatches() << " blocks differ";
        intact += ok;
    }
    const double took = since_s(t0);
    for (auto& v : vcs) EXPECT_EQ(vdp_Teardown(&v->c), 0);
    std::printf("%d sessions at once: %d intact (%zu bytes each) in %.1f s; %d threads, %d descriptors, RSS %ld kB "
                "while streaming\n",
                kSessions, intact, file.size(), took, during.threads, during.fds, during.rss_kb);
    EXPECT_EQ(intact, kSessions);
}

}  // namespace
