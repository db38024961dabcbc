// When a push wakes the consumer sleeping in queue_take: a completed block
// does at once, except inside a producer batch (the frames of one receive),
// whose end wakes it once for everything the batch brought; an item that is
// not stream bytes always does at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "buffer/queue_consumer.h"
#include "buffer/queue_producer.h"
#include "buffer/queue_state.h"
#include "common/wait_until.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrame = 1316;  // 7 TS packets: one RTP payload
constexpr uint32_t kBlock = 9964;  // 53 TS packets: what the consumer hands out
constexpr uint32_t kNodeCap = 99640;

// A thread that takes from the queue as the delivery thread does, and notes
// what it took and when.
class Taker {
public:
    explicit Taker(qmxrtsp_queue* q) : q_(q), t_([this] { loop(); }) {}
    ~Taker() {
        qmx::astore(run_, static_cast<unsigned char>(0));
        qmx::buffer::queue_wake_consumer(q_);
        t_.join();
    }
    struct Take {
        uint32_t type;
        uint32_t size;
        Clock::time_point at;
    };
    std::vector<Take> takes() {
        std::lock_guard<std::mutex> g(mu_);
        return takes_;
    }
    size_t count() { return takes().size(); }
    // The consumer sleeps on the queue until a push gives it work.
    bool asleep() {
        _qmxrtsp_queue_lock(q_);
        const bool w = qmx::buffer::state_of(q_)->consumer_waiting;
        _qmxrtsp_queue_unlock(q_);
        return w;
    }

private:
    void loop() {
        qmx::buffer::ConsumerWait w{&run_, 1, kBlock, 0, false, 0};
        while (qmx::aload(run_) != 0) {
            qmxrtsp_node* n = qmx::buffer::queue_take(q_, w);
            if (n == nullptr) continue;
            {
                std::lock_guard<std::mutex> g(mu_);
                takes_.push_back({n->type, n->size, Clock::now()});
            }
            qmx::buffer::queue_recycle(q_, &n);
        }
    }

    qmxrtsp_queue* q_;
    unsigned char run_ = 1;
    std::mutex mu_;
    std::vector<Take> takes_;
    std::thread t_;  // last: starts once the rest is set up
};

TEST(QueueWake, BatchDefersTheStreamWakeToItsEnd) {
    struct Case {
        const char* name;
        bool batch;          // the frames are pushed inside a producer batch
        uint32_t frames;     // stream frames pushed, 100 us apart
        bool event;          // then an event
        bool woken_early;    // the consumer takes something before the batch ends
        bool woken_at_end;   // ... or once it has ended
    };
    const Case cases[] = {
        {"seven blocks in a batch", true, 53, false, false, true},
        {"an event in a batch", true, 8, true, true, true},
        {"a block outside a batch", false, 8, false, true, true},
        {"less than a block in a batch", true, 7, false, false, false},
    };
    const std::vector<unsigned char> frame(kFrame, 0x47);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        qmxrtsp_queue* q = nullptr;
        ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
        {
            Taker taker(q);
            ASSERT_TRUE(qmxtest::wait_until([&] { return taker.asleep(); }, 3000));
            if (tc.batch) qmx::buffer::queue_batch_begin(q);
            for (uint32_t i = 0; i < tc.frames; ++i) {
                ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, frame.data(), kFrame), 0);
                // Slower than a wake-up, so that a push that wakes the
                // consumer is seen to.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (tc.event) {
                const qmxrtsp_event ev{QMX_METHOD_PLAY, 0, 0, 0, QMX_EVENT_PAUSED};
                ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &ev, sizeof ev), 0);
            }
            // Not woken: expect the wait to run out (it ends early if woken).
            const bool early = qmxtest::wait_until([&] { return taker.count() > 0; }, tc.woken_early ? 1000 : 30);
            EXPECT_EQ(early, tc.woken_early);
            if (!tc.woken_early) {
                EXPECT_TRUE(taker.asleep());
            }
            const auto end_at = Clock::now();
            if (tc.batch) qmx::buffer::queue_batch_end(q);
            const bool woken = qmxtest::wait_until([&] { return taker.count() > 0; }, tc.woken_at_end ? 1000 : 30);
            EXPECT_EQ(woken, tc.woken_at_end);

            const auto takes = taker.takes();
            if (tc.woken_at_end && !tc.woken_early) {
                // Woken by the end, not by the 250 ms idle wait, and the whole
                // batch came in one take.
                ASSERT_EQ(takes.size(), 1u);
                EXPECT_LT(takes[0].at - end_at, std::chrono::milliseconds(100));
                EXPECT_EQ(takes[0].size, tc.frames * kFrame);
            }
            if (tc.event) {
                ASSERT_TRUE(qmxtest::wait_until([&] { return taker.count() == 2; }, 1000));
                EXPECT_EQ(taker.takes()[1].type, static_cast<uint32_t>(RTSP_DATA_EVENT));
            }
            if (!tc.woken_at_end) {
                // What stayed queued goes once a push outside the batch
                // completes a block.
                ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, frame.data(), kFrame), 0);
                ASSERT_TRUE(qmxtest::wait_until([&] { return taker.count() == 1; }, 1000));
                EXPECT_EQ(taker.takes()[0].size, (tc.frames + 1) * kFrame);
            }
        }
        _qmxrtsp_queue_release(&q);
    }
}

// Blocks that come faster than one a millisecond, outside any batch: the
// consumer stops being woken for each and takes what came once a
// millisecond, about 100 takes for 100 ms of blocks, not one per block.
TEST(QueueWake, FastBlocksAreTakenOncePerMillisecond) {
    qmxrtsp_queue* q = nullptr;
    ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
    const std::vector<unsigned char> block(kBlock, 0x47);
    size_t pushed = 0, taken = 0;
    {
        Taker taker(q);
        ASSERT_TRUE(qmxtest::wait_until([&] { return taker.asleep(); }, 3000));
        const auto end = Clock::now() + std::chrono::milliseconds(100);
        while (Clock::now() < end) {
            ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, block.data(), kBlock), 0);
            ++pushed;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        uint64_t bytes = 0;
        ASSERT_TRUE(qmxtest::wait_until([&] {
            bytes = 0;
            for (const auto& t : taker.takes()) bytes += t.size;
            return bytes == pushed * kBlock;
        }, 3000));
        taken = taker.count();
    }
    std::printf("%zu blocks pushed in 100 ms, %zu takes\n", pushed, taken);
    // A loaded machine stretches the 100 us sleeps; the ratio still shows.
    ASSERT_GE(pushed, 100u);
    EXPECT_LT(taken * 3, pushed);
    _qmxrtsp_queue_release(&q);
}

}  // namespace
