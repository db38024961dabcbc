// Heap allocations of the packet queue in steady state, counted by
// interposing malloc and friends: stream bytes are packed into nodes, and
// popped nodes go back to the queue's pool, so a stream costs (next to) no
// allocation whatever the consumer's pace.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "alloc_count.h"
#include "buffer/queue_consumer.h"
#include "buffer/queue_state.h"
#include "client/internal.h"
#include "common/log_capture.h"
#include "common/wait_until.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace {

constexpr uint32_t kRtp = 1316;
constexpr uint32_t kNodeCap = 99640;
constexpr int kPayloads = 8000;  // about 10 MB
constexpr int kWarmUp = 400;     // payloads before counting: the pool fills
constexpr int kAllocsPerNode = 2;   // the node record and its buffer
constexpr double kMB = 1e6;
constexpr double kSteadyAllocsPerMB = 2.0;

TEST(QueueAllocations, OneNodePerNodeCapBytesWhenFreedOutsideThePool) {
    if (!qmxtest::alloc_counting_available()) GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    qmxrtsp_queue* q = nullptr;
    ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
    std::vector<unsigned char> payload(kRtp, 0x47);
    uint64_t popped = 0;

    const uint64_t before = qmxtest::alloc_count();
    for (int i = 0; i < kPayloads; ++i) {
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, payload.data(), kRtp), 0);
        // The consumer takes whole nodes: those that are no longer the tail.
        while (q->head && q->head != q->tail) {
            qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
            popped += n->size;
            _qmxrtsp_queue_freeNode(&n);
        }
    }
    const uint64_t allocs = qmxtest::alloc_count() - before;
    const uint64_t bytes = uint64_t{kRtp} * kPayloads;

    // 75 payloads fill a node (98700 bytes), so a node serves 0.99 of
    // node_cap: allow 2 % over one node per node_cap bytes, plus the tail.
    const double nodes_per_cap = static_cast<double>(allocs) / kAllocsPerNode / (static_cast<double>(bytes) / kNodeCap);
    RecordProperty("allocs", static_cast<int>(allocs));
    EXPECT_LE(nodes_per_cap, 1.02) << allocs << " allocations for " << bytes << " bytes";
    // And the counter does see the node allocations.
    EXPECT_GE(allocs, kAllocsPerNode * (bytes / (75 * kRtp)));
    EXPECT_EQ(popped + q->amount, bytes);
    _qmxrtsp_queue_release(&q);
}

// A consumer that gives its nodes back to the queue: whether it takes every
// payload as it comes (partly filled nodes), whole nodes, or lags several
// nodes behind, the stream reuses the pool's nodes and buffers.
TEST(QueueAllocations, PooledNodesCostNoAllocationInSteadyState) {
    if (!qmxtest::alloc_counting_available()) GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    struct Pace {
        const char* name;
        int behind;  // nodes left queued after each drain; -1: pop after every push
    };
    for (const Pace& pace : {Pace{"keeps up", -1}, Pace{"whole nodes", 1}, Pace{"lags 3 nodes", 3}}) {
        SCOPED_TRACE(pace.name);
        qmxrtsp_queue* q = nullptr;
        ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
        std::vector<unsigned char> payload(kRtp, 0x47);
        auto nodes = [q] {
            int k = 0;
            for (const qmxrtsp_node* n = q->head; n; n = n->next) ++k;
            return k;
        };
        uint64_t popped = 0;
        uint64_t before = 0;
        for (int i = 0; i < kWarmUp + kPayloads; ++i) {
            if (i == kWarmUp) before = qmxtest::alloc_count();
            ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, payload.data(), kRtp), 0);
            const int keep = pace.behind < 0 ? 0 : pace.behind;
            while (q->head && nodes() > keep) {
                qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
                popped += n->size;
                qmx::buffer::queue_recycle(q, &n);
                ASSERT_EQ(n, nullptr);
            }
        }
        const uint64_t allocs = qmxtest::alloc_count() - before;
        const double mb = static_cast<double>(uint64_t{kRtp} * kPayloads) / kMB;
        EXPECT_LE(static_cast<double>(allocs) / mb, kSteadyAllocsPerMB) << allocs << " allocations for " << mb << " MB";
        EXPECT_EQ(popped + q->amount, uint64_t{kRtp} * (kWarmUp + kPayloads));
        _qmxrtsp_queue_release(&q);  // LeakSanitizer: the pool is freed too
    }
}

// The same through the library's own consumer, the delivery thread, with a
// caller that keeps up and events and RTCP notices in between.
TEST(QueueAllocations, DeliveryThreadKeepsUpWithoutAllocating) {
    if (!qmxtest::alloc_counting_available()) GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    qmxtest::LogCapture quiet;
    struct Rig {
        vdp_client c;
        std::atomic<uint64_t> delivered{0};
    };
    static Rig* rig = nullptr;
    auto* r = new Rig;
    rig = r;
    std::memset(&r->c, 0, sizeof r->c);
    ASSERT_EQ(_qmxrtsp_queue_alloc(&r->c.queue, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
    r->c.OnRecvData = [](vdp_client*, void*, const unsigned char*, int n) {
        rig->delivered.fetch_add(static_cast<uint64_t>(n));
        return 0;
    };
    r->c.OnEvent = [](vdp_client*, void*) { return 0; };
    qmx::aupdate_bits<unsigned char>(r->c.thr_flags, 7, VDP_THR_JOINABLE | VDP_THR_RUNNING);
    ASSERT_EQ(pthread_create(&r->c.thread, nullptr, _qmxrtsp_buffer_thread, &r->c), 0);

    std::vector<unsigned char> payload(kRtp, 0x47);
    const qmxrtsp_event ev{QMX_METHOD_PLAY, 0, 0, 0, QMX_EVENT_STREAM_STATE};
    const unsigned char sr = 200;
    uint64_t before = 0;
    for (int i = 0; i < kWarmUp + kPayloads; ++i) {
        if (i == kWarmUp) before = qmxtest::alloc_count();
        ASSERT_EQ(_qmxrtsp_queue_push(r->c.queue, RTSP_DATA_TS, payload.data(), kRtp), 0);
        if (i % 2000 == 0) {
            ASSERT_EQ(_qmxrtsp_queue_push(r->c.queue, RTSP_DATA_RTCP, &sr, 1), 0);
        }
        if (i % 4000 == 1) {
            ASSERT_EQ(_qmxrtsp_queue_push(r->c.queue, RTSP_DATA_EVENT, &ev, sizeof ev), 0);
        }
        // Paced so that the thread keeps up: it never finds more than a node.
        if (i % 8 == 0) {
            for (int k = 0; k < 1000 && qmx::aload(r->c.queue->amount) > kNodeCap; ++k) usleep(100);
        }
    }
    const uint64_t allocs = qmxtest::alloc_count() - before;
    const uint64_t want = (uint64_t{kRtp} * (kWarmUp + kPayloads)) / VDP_BLOCK_BYTES * VDP_BLOCK_BYTES;
    qmxtest::wait_until([&] { return r->delivered.load() >= want; }, 3000);
    EXPECT_EQ(r->delivered.load(), want);
    const double mb = static_cast<double>(uint64_t{kRtp} * kPayloads) / kMB;
    // Each event costs its 20-byte copy: 2 in this run.
    EXPECT_LE(static_cast<double>(allocs) / mb, kSteadyAllocsPerMB) << allocs << " allocations for " << mb << " MB";

    qmx::afetch_and(r->c.thr_flags, static_cast<unsigned char>(~VDP_THR_RUNNING));
    qmx::buffer::queue_wake_consumer(r->c.queue);
    pthread_join(r->c.thread, nullptr);
    _qmxrtsp_queue_release(&r->c.queue);
    delete r;
    rig = nullptr;
}

}  // namespace

namespace {

// After the consumer has lagged, the pool holds what the lag needed, at most
// kSpareBuffers; buffers no push takes for a trim period go back to the heap
// (pushes look at the clock for it once every kTakesPerTrimLook buffers).
TEST(QueuePool, SparesOfALagAreBoundedAndGiveBack) {
    using qmx::buffer::NodePool;
    qmxrtsp_queue* q = nullptr;
    ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
    const NodePool& pool = qmx::buffer::state_of(q)->pool;
    std::vector<unsigned char> full(kNodeCap, 0x47);
    const int lag = NodePool::kSpareBuffers + 4;
    for (int i = 0; i < lag; ++i) ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, full.data(), kNodeCap), 0);
    for (qmxrtsp_node* n = _qmxrtsp_queue_pop(q); n; n = _qmxrtsp_queue_pop(q)) qmx::buffer::queue_recycle(q, &n);
    EXPECT_EQ(pool.buffer_count, NodePool::kSpareBuffers);  // the rest went back at once

    // From now on one node at a time: a trim period later all but the
    // buffers still in use have gone.
    auto one_node = [&] {
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, full.data(), kNodeCap), 0);
        qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
        qmx::buffer::queue_recycle(q, &n);
    };
    auto look = [&] {
        for (uint32_t i = 0; i < qmx::buffer::kTakesPerTrimLook; ++i) one_node();
    };
    for (int i = 0; i < 3; ++i) one_node();
    usleep(static_cast<useconds_t>(NodePool::kTrimPeriodNs / 1000 + 100000));
    look();  // a trim: what the period did not take goes
    usleep(static_cast<useconds_t>(NodePool::kTrimPeriodNs / 1000 + 100000));
    look();
    EXPECT_LE(pool.buffer_count, 1);
    _qmxrtsp_queue_release(&q);
}

}  // namespace
