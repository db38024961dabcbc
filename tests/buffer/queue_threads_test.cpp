// One producer, one consumer and one resetting thread on a queue, as the
// session thread, the delivery thread and a seeking caller use it. Every
// payload carries its sequence number and the reset epoch it was pushed in,
// so the consumer can tell loss, reordering and corruption apart from what a
// reset is allowed to drop. The consumer may hold the queue's lock across a
// slow callback, as the delivery thread does: producers and resets then do
// not wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer/queue_consumer.h"
#include "buffer/queue_helpers.h"
#include "common/log_capture.h"
#include "common/wait_until.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace {

constexpr uint32_t kChunk = 1316;
constexpr uint32_t kNodeCap = 99640;
constexpr int kChunks = 6000;
constexpr int kMaxEpochs = 100000;
constexpr int kEventEvery = 37;
constexpr int kRtcpEvery = 53;
constexpr int kPrebufferAfterReset = 5000;
constexpr auto kDrainTimeout = std::chrono::seconds(30);

unsigned char pattern(uint64_t seq, size_t i) { return static_cast<unsigned char>(seq * 31 + i * 7); }

void fill_chunk(unsigned char* b, uint64_t seq, uint32_t epoch) {
    std::memcpy(b, &seq, 8);
    std::memcpy(b + 8, &epoch, 4);
    for (size_t i = 12; i < kChunk; ++i) b[i] = pattern(seq, i);
}

struct Op {
    bool reset;      // otherwise an event push
    uint32_t cseq;   // event
    int32_t result;  // event
};

struct Harness {
    qmxrtsp_queue* q = nullptr;
    std::mutex pm;  // orders pushes against resets, so every payload's epoch is exact
    uint32_t epoch = 0;
    uint64_t next_seq = 0;
    uint32_t next_cseq = 1;
    std::vector<std::atomic<int64_t>> first_seq_of_epoch = std::vector<std::atomic<int64_t>>(kMaxEpochs);
    std::vector<Op> ops;  // under pm
    std::atomic<uint64_t> last_seq_pushed{0};
    std::atomic<uint32_t> epoch_done{0};  // epoch of the last reset that has returned

    Harness() {
        for (auto& a : first_seq_of_epoch) a = -1;
    }

    void push_chunk() {
        unsigned char b[kChunk];
        std::lock_guard<std::mutex> g(pm);
        const uint64_t seq = next_seq++;
        fill_chunk(b, seq, epoch);
        if (first_seq_of_epoch[epoch] < 0) first_seq_of_epoch[epoch] = static_cast<int64_t>(seq);
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, b, kChunk), 0);
        last_seq_pushed = seq;
    }
    void push_event(int32_t result) {
        std::lock_guard<std::mutex> g(pm);
        qmxrtsp_event ev{};
        ev.cseq = next_cseq++;
        ev.result = result;
        ev.type = result ? QMX_EVENT_ERROR : QMX_EVENT_PAUSED;
        ops.push_back({false, ev.cseq, result});
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &ev, sizeof ev), 0);
    }
    void push_rtcp(unsigned char type) {
        std::lock_guard<std::mutex> g(pm);
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_RTCP, &type, 1), 0);
    }
    void reset(bool prebuffer) {
        {
            std::lock_guard<std::mutex> g(pm);
            _qmxrtsp_queue_reset(q);
            ops.push_back({true, 0, 0});
            if (epoch + 1 < kMaxEpochs) ++epoch;
            epoch_done = epoch;
        }
        // A seek sets the countdown holding neither the queue's lock nor
        // anything the producer holds.
        if (prebuffer) qmx::astore(q->prebuffer, kPrebufferAfterReset);
    }
};

struct Seen {
    std::vector<uint32_t> events;  // cseq in order of arrival
    uint64_t chunks = 0;
    int64_t last_seq = -1;
    uint32_t last_epoch = 0;
    std::vector<std::string> faults;
    void fault(std::string s) {
        if (faults.size() < 20) faults.push_back(std::move(s));
    }
};

void check_chunk(const Harness& h, Seen& s, const unsigned char* b, uint32_t epoch_before_pop) {
    uint64_t seq;
    uint32_t epoch;
    std::memcpy(&seq, b, 8);
    std::memcpy(&epoch, b + 8, 4);
    for (size_t i = 12; i < kChunk; ++i)
        if (b[i] != pattern(seq, i)) return s.fault("corrupt chunk " + std::to_string(seq));
    // A reset that returned before the pop began dropped every older byte.
    if (epoch < epoch_before_pop)
        return s.fault("stale chunk " + std::to_string(seq) + " of epoch " + std::to_string(epoch) + " after reset " +
                       std::to_string(epoch_before_pop));
    if (s.last_seq >= 0 && epoch < s.last_epoch) return s.fault("epoch went back at " + std::to_string(seq));
    if (s.last_seq >= 0 && epoch == s.last_epoch) {
        if (seq != static_cast<uint64_t>(s.last_seq) + 1)
            s.fault("gap in epoch " + std::to_string(epoch) + ": " + std::to_string(s.last_seq) + " -> " +
                    std::to_string(seq));
    } else if (static_cast<int64_t>(seq) != h.first_seq_of_epoch[epoch].load()) {
        // What an epoch delivers is a prefix of what was pushed in it.
        s.fault("epoch " + std::to_string(epoch) + " starts at " + std::to_string(seq));
    }
    s.last_seq = static_cast<int64_t>(seq);
    s.last_epoch = epoch;
    ++s.chunks;
}

struct ConsumerMode {
    const char* name;
    // Each stream node is looked at under the consumer's callback hold,
    // which lasts this long (0: plain pops, no hold).
    int hold_us;
};

void PrintTo(const ConsumerMode& m, std::ostream* os) { *os << m.name; }

class QueueThreads : public ::testing::TestWithParam<ConsumerMode> {};

TEST_P(QueueThreads, ProducerConsumerResetter) {
    const ConsumerMode mode = GetParam();
    qmxtest::LogCapture quiet;  // hundreds of reset lines
    Harness h;
    ASSERT_EQ(_qmxrtsp_queue_alloc(&h.q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
    constexpr uint32_t kFinalCseq = 0xFFFFFFF0u;

    std::atomic<bool> producing{true};
    std::atomic<bool> consumer_done{false};
    Seen seen;
    std::thread consumer([&] {
        const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // The throttle of the RTP layer reads amount without the lock.
            (void)qmx::aload(h.q->amount);
            const uint32_t epoch_before_pop = h.epoch_done;
            qmxrtsp_node* n = _qmxrtsp_queue_pop(h.q);
            if (!n) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            bool final_seen = false;
            if (n->type == RTSP_DATA_TS) {
                if (n->size % kChunk != 0 || n->size > kNodeCap) seen.fault("node size " + std::to_string(n->size));
                for (uint32_t off = 0; off + kChunk <= n->size; off += kChunk) check_chunk(h, seen, n->data + off, epoch_before_pop);
                if (mode.hold_us > 0) {
                    qmx::buffer::CallbackHold hold(h.q);
                    std::this_thread::sleep_for(std::chrono::microseconds(mode.hold_us));
                }
            } else if (n->type == RTSP_DATA_EVENT) {
                qmxrtsp_event ev;
                std::memcpy(&ev, n->data, sizeof ev);
                seen.events.push_back(ev.cseq);
                final_seen = ev.cseq == kFinalCseq;
            } else if (n->type == RTSP_DATA_RTCP) {
                if (n->rtcp[0] != 200 && n->rtcp[0] != 203) seen.fault("rtcp type " + std::to_string(n->rtcp[0]));
            } else {
                seen.fault("node type " + std::to_string(n->type));
            }
            _qmxrtsp_queue_freeNode(&n);
            if (final_seen) break;
        }
        consumer_done = true;
    });
    std::thread resetter([&] {
        for (int i = 0; producing && i < 100000; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
            h.reset(i % 3 == 0);
        }
    });
    std::thread producer([&] {
        for (int i = 0; i < kChunks; ++i) {
            h.push_chunk();
            if (i % kEventEvery == 0) h.push_event(i % 2 ? 0 : 100 + i);
            if (i % kRtcpEvery == 0) h.push_rtcp(i % 2 ? 200 : 203);
            // Paced like a stream (about 1316 bytes per 50 us) so that
            // resets land among pushes and pops.
            if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(400));
        }
    });
    producer.join();
    producing = false;
    resetter.join();
    // Last stretch with no reset: all of it must arrive. Its chunks also
    // count down any pre-buffer the last reset left.
    for (int i = 0; i < 10; ++i) h.push_chunk();
    {
        std::lock_guard<std::mutex> g(h.pm);
        qmxrtsp_event ev{};
        ev.cseq = kFinalCseq;
        ev.type = QMX_EVENT_PLAYING;
        h.ops.push_back({false, ev.cseq, 0});
        ASSERT_EQ(_qmxrtsp_queue_push(h.q, RTSP_DATA_EVENT, &ev, sizeof ev), 0);
    }
    consumer.join();
    ASSERT_TRUE(consumer_done);

    for (const auto& f : seen.faults) ADD_FAILURE() << f;
    // The stream ends with the final epoch delivered in full.
    EXPECT_EQ(seen.last_seq, static_cast<int64_t>(h.last_seq_pushed.load()));
    EXPECT_EQ(seen.last_epoch, h.epoch);
    EXPECT_GE(seen.chunks, 10u);  // at least the last stretch

    // Events: in push order; a failed one is never dropped; a plain one only
    // when a newer event was pushed after it and a reset came after that.
    ASSERT_FALSE(seen.events.empty());
    EXPECT_EQ(seen.events.back(), kFinalCseq);
    for (size_t i = 1; i < seen.events.size(); ++i) EXPECT_LT(seen.events[i - 1], seen.events[i]);
    std::vector<bool> got(h.next_cseq + 1, false);
    for (uint32_t c : seen.events)
        if (c < got.size()) got[c] = true;
    int resets = 0;
    for (size_t i = 0; i < h.ops.size(); ++i) {
        const Op& op = h.ops[i];
        if (op.reset) {
            ++resets;
            continue;
        }
        if (op.cseq == kFinalCseq || got[op.cseq]) continue;
        EXPECT_EQ(op.result, 0) << "failed event " << op.cseq << " dropped";
        bool newer_then_reset = false;
        bool newer = false;
        for (size_t j = i + 1; j < h.ops.size() && !newer_then_reset; ++j) {
            if (!h.ops[j].reset) newer = true;
            else if (newer) newer_then_reset = true;
        }
        EXPECT_TRUE(newer_then_reset) << "event " << op.cseq << " dropped while newest";
    }
    EXPECT_GT(resets, 20);
    std::printf("chunks pushed %llu seen %llu, events pushed %u seen %zu, resets %d\n",
                static_cast<unsigned long long>(h.next_seq), static_cast<unsigned long long>(seen.chunks),
                h.next_cseq - 1, seen.events.size(), resets);
    EXPECT_EQ(qmx::aload(h.q->amount), 0u);
    EXPECT_EQ(h.q->head, nullptr);
    _qmxrtsp_queue_release(&h.q);
}

INSTANTIATE_TEST_SUITE_P(Consumers, QueueThreads,
                         ::testing::Values(ConsumerMode{"PlainPops", 0}, ConsumerMode{"SlowCallbackHolds", 700}),
                         [](const ::testing::TestParamInfo<ConsumerMode>& i) { return std::string(i.param.name); });

// While the consumer's callback holds the lock, pushes and a reset return at
// once; when the hold ends, the reset has been done as if it had waited (the
// newest event and the failed ones kept, the stage emptied) and what came
// after it follows, in order. The same script without a hold gives the same
// queue.
TEST(QueueSide, PushesAndResetDuringACallbackHoldDoNotWait) {
    qmxtest::LogCapture quiet;
    using qmxtest::make_event;
    const std::vector<unsigned char> a(kChunk, 0xA1), b(kChunk, 0xB2), c(kChunk, 0xC3);
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "during a hold" : "without a hold");
        qmxrtsp_queue* q = nullptr;
        ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
        const qmxrtsp_event e1 = make_event(QMX_EVENT_PAUSED, 0, 0, 1), e2 = make_event(QMX_EVENT_ERROR, 7, 0, 2),
                            e3 = make_event(QMX_EVENT_PAUSED, 0, 0, 3), e4 = make_event(QMX_EVENT_PLAYING, 0, 0, 4);
        const unsigned char bye = 203;
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, a.data(), kChunk), 0);
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &e1, sizeof e1), 0);
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &e2, sizeof e2), 0);

        std::atomic<bool> entered{false}, release{false};
        std::thread consumer;
        if (held) {
            consumer = std::thread([&] {
                qmx::buffer::CallbackHold hold(q);
                q->ts_pos = 500;  // a partial block staged by the consumer
                entered = true;
                qmxtest::wait_until([&] { return release.load(); }, 10000);
            });
            ASSERT_TRUE(qmxtest::wait_until([&] { return entered.load(); }, 3000));
        }
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, b.data(), kChunk), 0);
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &e3, sizeof e3), 0);
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_RTCP, &bye, 1), 0);
        // Counted at once: back-pressure sees what waits beside the queue.
        EXPECT_EQ(qmx::aload(q->amount), 2 * kChunk + 3 * 20u + 1);
        _qmxrtsp_queue_reset(q);
        EXPECT_EQ(qmx::buffer::queue_reset_asked(q), held);
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, c.data(), kChunk), 0);
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &e4, sizeof e4), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
        if (held) {
            EXPECT_TRUE(qmx::buffer::queue_reset_asked(q));
            release = true;
            consumer.join();
        }
        EXPECT_FALSE(qmx::buffer::queue_reset_asked(q));
        EXPECT_EQ(q->ts_pos, 0);
        // Kept: e2 (failed), e3 (the newest event when the reset came); then c and e4.
        EXPECT_EQ(qmx::aload(q->amount), 3 * 20u + kChunk);
        bool links = false;
        EXPECT_EQ(qmxtest::node_sizes(q, &links), (std::vector<uint32_t>{20, 20, kChunk, 20}));
        EXPECT_TRUE(links);
        std::vector<uint32_t> cseqs;
        for (qmxrtsp_node* n = _qmxrtsp_queue_pop(q); n; n = _qmxrtsp_queue_pop(q)) {
            if (n->type == RTSP_DATA_EVENT) cseqs.push_back(qmxtest::event_of(n).cseq);
            else if (n->type == RTSP_DATA_TS) EXPECT_EQ(std::vector<unsigned char>(n->data, n->data + n->size), c);
            else ADD_FAILURE() << "node type " << n->type;
            _qmxrtsp_queue_freeNode(&n);
        }
        EXPECT_EQ(cseqs, (std::vector<uint32_t>{2, 3, 4}));
        EXPECT_EQ(qmx::aload(q->amount), 0u);
        _qmxrtsp_queue_release(&q);
    }
}

}  // namespace
