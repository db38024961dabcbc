// Cost guard: a fixed stream through the library (scripted server on
// loopback, public API), with the system calls and heap allocations of the
// library's own threads counted in steady state. Fails when either passes its
// budget per MB of stream; prints the figures either way.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <time.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "buffer/node_pool.h"
#include "call_count.h"
#include "platform/platform.h"
#include "common/rtsp_script_server.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace {

using qmxtest::CallCounts;
using qmxtest::RtspScriptServer;

// Budgets per MB (1e6 bytes) of stream in steady state. The session thread
// reads through its buffer and waits for a useful amount of data, the
// delivery thread is woken at most once per read (after the read's frames
// are queued), and queue nodes come from the queue's pool: on loopback this
// runs at about 22 (back to back) and 38 (paced) system calls and under one
// allocation per MB (35 and 60 when a read took 64 KiB and a wake was a
// condition variable's).
// A queue that grows needs new nodes (a record and a buffer each): when the
// delivery thread gets less of the CPU than the sender (a loaded machine),
// the back-to-back stream piles up in the queue, and those nodes are allowed
// on top of the budget. A pool that does not hand nodes round costs two
// allocations for every node of the stream, far past both.
constexpr double kSyscallsPerMB = 100;
constexpr double kAllocsPerMB = 2;
constexpr uint64_t kAllocsPerNewNode = 2;
// Wake calls per read (condition-variable calls and futex calls): one wake
// of the delivery thread is one futex wake on the reading thread and one
// futex wait on the delivery thread, 2.0 per read when paced (a condition
// variable made three futex calls of it, a wake per block about six).
// Back to back the delivery thread's one-millisecond steps add a few.
constexpr double kWakeCallsPerRecv = 2.5;
// Clock reads (clock_gettime, time, gettimeofday). The session thread reads
// the clock once per wait and receive and hands that time to the frames the
// receive brought; the delivery thread once per wake, and a new queue node's
// push once. On loopback: about 10 (back to back) and 20 (paced) per MB,
// where reading it for every frame made about 4,600 (six per frame) and three
// clock reads per wake of the delivery thread about 61 paced. On a box whose
// kernel has no vDSO clock each one is a system call.
constexpr double kClockReadsPerMB = 40;
// The thread that receives: at most one clock read per receive, one per
// kTakesPerTrimLook new queue nodes (the pool's trim), and a few for the
// items that are no frames (the end of the stream's BYE, a reply).
constexpr uint64_t kReaderClockSlack = 8;
constexpr uint64_t kSteadyFromBytes = 1000000;

struct StreamRun {
    std::atomic<uint64_t> bytes{0};
    CallCounts at_steady;
    std::vector<qmxtest::ThreadCounts> threads_at_steady;
    std::atomic<bool> steady{false};
    uint64_t bytes_at_steady = 0;
    uint32_t queued_at_steady = 0;
    uint32_t most_queued = 0;  // after the steady point
    uint32_t node_cap = 0;
    CallCounts at_end;
    std::vector<qmxtest::ThreadCounts> threads_at_end;
    uint64_t bytes_at_end = 0;
    std::atomic<int> end_code{0};
    sem_t done;
};
StreamRun* g_run = nullptr;

int on_data(vdp_client* c, void*, const unsigned char*, int n) {
    const uint64_t before = g_run->bytes.fetch_add(static_cast<uint64_t>(n));
    const uint32_t queued = qmx::aload(c->queue->amount);
    if (before < kSteadyFromBytes && before + static_cast<uint64_t>(n) >= kSteadyFromBytes) {
        g_run->at_steady = qmxtest::call_counts();
        g_run->threads_at_steady = qmxtest::thread_counts();
        g_run->bytes_at_steady = before + static_cast<uint64_t>(n);
        g_run->queued_at_steady = g_run->most_queued = queued;
        g_run->node_cap = c->queue->node_cap;
        g_run->steady = true;
    } else if (g_run->steady.load() && g_run->end_code.load() == 0 && queued > g_run->most_queued) {
        g_run->most_queued = queued;
    }
    return 0;
}
int on_event(vdp_client*, void*) { return 0; }
int on_play_return(vdp_client*, int code) {
    if (g_run->end_code.load() == 0) {
        g_run->at_end = qmxtest::call_counts();
        g_run->threads_at_end = qmxtest::thread_counts();
        g_run->bytes_at_end = g_run->bytes.load();
        g_run->end_code = code;
        sem_post(&g_run->done);
    }
    return 0;
}

// A zeroed client for the scripted server with these callbacks; OnEvent
// does nothing.
void init_client(vdp_client* c, const RtspScriptServer& srv, vdp_recv_data_fn on_recv,
                 vdp_play_return_fn on_return) {
    std::memset(c, 0, sizeof *c);
    std::snprintf(c->url, sizeof c->url, "%s", srv.url().c_str());
    c->OnRecvData = on_recv;
    c->OnEvent = on_event;
    c->OnPlayReturn = on_return;
}

TEST(StreamCost, SystemCallsAndAllocationsPerMBStayInBudget) {
    if (!qmxtest::call_counting_available()) GTEST_SKIP() << "call counting is off in sanitizer builds";
    struct Case {
        const char* name;
        uint32_t frames;
        int gap_us;
    };
    const Case cases[] = {
        {"back to back", 16000, 0},  // 21 MB as fast as loopback takes it
        {"paced", 4000, 400},       // about 26 Mbit/s, one frame per write
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Log lines go nowhere (a capture would allocate on the library's threads).
        qmx::platform::set_log_hook([](int, const char*, const char*, void*) {}, nullptr);
        StreamRun run;
        g_run = &run;
        sem_init(&run.done, 0, 0);

        RtspScriptServer srv;
        RtspScriptServer::StreamOpts opts;
        opts.gap_us = tc.gap_us;
        srv.handshake()
            .expect("PLAY")
            .reply(200, {"Session: {session}", "Range: npt=0-"})
            .stream(tc.frames, opts)
            .send_rtcp(qmxtest::build_rtcp_bye(opts.ssrc))
            .expect("TEARDOWN", {}, 20000)
            .reply(200, {"Session: {session}"});
        srv.start();

        vdp_client c;
        init_client(&c, srv, on_data, on_play_return);
        qmxtest::tag_new_threads(true);  // the session and delivery threads
        const int setup = vdp_Setup(&c);
        qmxtest::tag_new_threads(false);
        ASSERT_EQ(setup, 0);
        ASSERT_EQ(vdp_Play(&c, 0.0f), 0);

        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 30;
        while (sem_timedwait(&run.done, &until) != 0 && errno == EINTR) {
        }
        ASSERT_EQ(run.end_code.load(), 3) << "no end of stream";
        EXPECT_EQ(vdp_Teardown(&c), 0);
        EXPECT_TRUE(srv.wait_done(5000));
        EXPECT_TRUE(srv.ok()) << srv.error_text();
        ASSERT_TRUE(run.steady.load());

        // The whole stream came (the BYE hands over the last partial block).
        EXPECT_EQ(run.bytes_at_end, uint64_t{tc.frames} * 7 * 188);

        CallCounts d;
        d.allocs = run.at_end.allocs - run.at_steady.allocs;
        d.recv = run.at_end.recv - run.at_steady.recv;
        d.send = run.at_end.send - run.at_steady.send;
        d.wait = run.at_end.wait - run.at_steady.wait;
        d.sleep = run.at_end.sleep - run.at_steady.sleep;
        d.futex = run.at_end.futex - run.at_steady.futex;
        d.other = run.at_end.other - run.at_steady.other;
        d.clock = run.at_end.clock - run.at_steady.clock;
        d.syscalls = run.at_end.syscalls - run.at_steady.syscalls;
        const double mb = static_cast<double>(run.bytes_at_end - run.bytes_at_steady) / 1e6;
        const double sys_mb = static_cast<double>(d.syscalls) / mb;
        const double alloc_mb = static_cast<double>(d.allocs) / mb;
        const uint32_t node_cap = run.node_cap;
        ASSERT_GT(node_cap, 0u);
        const uint32_t growth = run.most_queued > run.queued_at_steady ? run.most_queued - run.queued_at_steady : 0;
        // Sampled as blocks go out: allow one node more than the peak seen.
        const uint64_t new_nodes = growth > 0 ? (growth + node_cap - 1) / node_cap + 1 : 0;
        const double alloc_budget = kAllocsPerMB * mb + static_cast<double>(kAllocsPerNewNode * new_nodes);
        std::printf("[ cost     ] %s: %.2f MB in steady state: %.0f system calls/MB (budget %.0f), %.2f "
                    "allocations/MB (budget %.0f, and %llu for the queue's growth by %u bytes); %s\n",
                    tc.name, mb, sys_mb, kSyscallsPerMB, alloc_mb, kAllocsPerMB,
                    static_cast<unsigned long long>(kAllocsPerNewNode * new_nodes), growth,
                    qmxtest::to_string(d).c_str());
        RecordProperty(std::string(tc.name) + " syscalls_per_MB", static_cast<int>(sys_mb));
        EXPECT_LE(sys_mb, kSyscallsPerMB);
        EXPECT_LE(static_cast<double>(d.allocs), alloc_budget);
        // The counters see the library's reads at all.
        EXPECT_GT(d.recv, 0u);
        EXPECT_LE(static_cast<double>(d.futex), kWakeCallsPerRecv * static_cast<double>(d.recv));
        const double clock_mb = static_cast<double>(d.clock) / mb;
        std::printf("[ cost     ] %s: %.0f clock reads/MB (budget %.0f)\n", tc.name, clock_mb, kClockReadsPerMB);
        RecordProperty(std::string(tc.name) + " clock_reads_per_MB", static_cast<int>(clock_mb));
        EXPECT_LE(clock_mb, kClockReadsPerMB);
        // Per thread: the one that receives reads the clock once per receive.
        int readers = 0;
        for (size_t i = 0; i < run.threads_at_end.size() && i < run.threads_at_steady.size(); ++i) {
            const uint64_t recvs = run.threads_at_end[i].recv - run.threads_at_steady[i].recv;
            const uint64_t clocks = run.threads_at_end[i].clock - run.threads_at_steady[i].clock;
            if (recvs == 0) continue;
            ++readers;
            std::printf("[ cost     ] %s: thread %zu: %llu receives, %llu clock reads\n", tc.name, i,
                        static_cast<unsigned long long>(recvs), static_cast<unsigned long long>(clocks));
            const uint64_t trim_looks = run.bytes_at_end / node_cap / qmx::buffer::kTakesPerTrimLook + 1;
            EXPECT_LE(clocks, recvs + trim_looks + kReaderClockSlack) << "thread " << i;
        }
        EXPECT_EQ(readers, 1);
        sem_destroy(&run.done);
        g_run = nullptr;
        qmx::platform::set_log_hook(nullptr, nullptr);
    }
}

// The waits of the set-up and of the commands sleep until their event: a
// reply that comes 60 ms late, a PLAY that comes 100 ms after the set-up and
// a Continue's first data cost no sleep call on any thread of the library
// nor on the caller's (a 100 us poll made hundreds), and a few
// condition-variable calls each beside the stream's one wake per read.
constexpr uint64_t kContentionNaps = 8;

TEST(StreamCost, SetUpAndCommandWaitsSleepOnTheirEvents) {
    if (!qmxtest::call_counting_available()) GTEST_SKIP() << "call counting is off in sanitizer builds";
    qmx::platform::set_log_hook([](int, const char*, const char*, void*) {}, nullptr);
    RtspScriptServer srv;
    srv.handshake()
        .expect("PLAY")
        .reply(200, {"Session: {session}", "Range: npt=0-"})
        .stream(20)
        .expect("PAUSE")
        .sleep_ms(60)
        .reply(200, {"Session: {session}"})
        .expect("PLAY")
        .sleep_ms(60)
        .reply(200, {"Session: {session}"})
        .stream(200)
        .expect("TEARDOWN", {}, 20000)
        .reply(200, {"Session: {session}"});
    srv.start();

    vdp_client c;
    init_client(&c, srv, [](vdp_client*, void*, const unsigned char*, int) { return 0; },
                [](vdp_client*, int) { return 0; });
    const CallCounts before = qmxtest::call_counts();
    qmxtest::count_this_thread(true);
    qmxtest::tag_new_threads(true);
    const int setup = vdp_Setup(&c);
    qmxtest::tag_new_threads(false);
    ASSERT_EQ(setup, 0);
    qmxtest::count_this_thread(false);
    usleep(100000);  // the session thread waits in its set-up state meanwhile
    qmxtest::count_this_thread(true);
    EXPECT_EQ(vdp_Play(&c, 0.0f), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vdp_Pause(&c), 0);
    const double pause_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(vdp_Continue(&c), 0);
    qmxtest::count_this_thread(false);
    const CallCounts after = qmxtest::call_counts();
    EXPECT_EQ(vdp_Teardown(&c), 0);
    EXPECT_TRUE(srv.wait_done(5000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    qmx::platform::set_log_hook(nullptr, nullptr);

    const uint64_t sleeps = after.sleep - before.sleep;
    const uint64_t futex = after.futex - before.futex;
    const uint64_t receives = after.recv - before.recv;
    std::printf("[ cost     ] set-up, 100 ms idle, PLAY, PAUSE (reply after %.0f ms), Continue: %llu sleep calls, "
                "%llu condition-variable calls, %llu receives\n",
                pause_ms, static_cast<unsigned long long>(sleeps), static_cast<unsigned long long>(futex),
                static_cast<unsigned long long>(receives));
    EXPECT_GE(pause_ms, 50.0);  // the reply did come late: the wait was a real one
    // A 100 us poll in any of these waits makes hundreds of sleeps. The few
    // allowed are the session thread's 20 us naps between tries for the
    // queue's lock, which a loaded machine (qemu's ARM threads beside busy
    // cores) can make it take while the delivery thread holds that lock.
    EXPECT_LE(sleeps, kContentionNaps);
    // A few calls per wait, and the stream's wakes: a read's frames wake the
    // delivery thread once. A loaded machine makes the reads small (down to
    // one frame each while a reply is awaited), so that part goes by reads.
    EXPECT_LE(static_cast<double>(futex), 60.0 + kWakeCallsPerRecv * static_cast<double>(receives));
}

}  // namespace
