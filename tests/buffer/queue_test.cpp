/*
 * Drives the packet queue through its C calls and checks its limits, packing, pre-buffering, pop
 * order, refusals, release, waiting and reset. QueueFixture holds one queue, which a test builds
 * with make() and TearDown releases. The parameterised suites replay a table of pushes through the
 * fixture's helpers, then compare the queue's fields, its node list and the captured log lines
 * with the case. Apart from LockAndWait, the tests read and set queue fields without the lock,
 * which works because a single thread uses the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "qmxrtsp/qmxrtsp.h"
#include "queue_helpers.h"
#include "support/log_lines.h"

using qmxtest::event_of;
using qmxtest::LogCapture;
using qmxtest::make_event;
using qmxtest::node_sizes;
using qmxtest::log_text;
namespace ll = qmx::log_lines;

namespace {

constexpr uint32_t kRtp = 1316;  // seven transport packets, one RTP payload
// Not a multiple of kRtp: 75 payloads take 98700 bytes and a 76th would need 100016, so a full
// node keeps 940 bytes unused.
constexpr uint32_t kNodeCap = 99640;

// Stays null until a test calls make(), so each test picks its own limit, counting mode and node
// capacity.
struct QueueFixture : ::testing::Test {
    qmxrtsp_queue* q = nullptr;
    std::vector<unsigned char> bytes = std::vector<unsigned char>(250000);
    void make(uint32_t limit, int mode, uint32_t cap = kNodeCap) {
        // A fatal assertion leaves only make(), not the test that called it; the test body goes on
        // after a failure here.
        ASSERT_EQ(_qmxrtsp_queue_alloc(&q, limit, mode, cap), 0);
        ASSERT_NE(q, nullptr);
    }
    void SetUp() override {
        // The pattern repeats only every 256 bytes, since 7 is odd. Neighbouring payloads start
        // 1316 mod 256 = 36 bytes apart in it, so swapped or shifted payloads show up in a
        // comparison.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    void TearDown() override {
        // Also runs after a test that has released the queue itself; q is null by then, and
        // release accepts the address of a null pointer.
        _qmxrtsp_queue_release(&q);
        EXPECT_EQ(q, nullptr);
    }
    // from + len has to stay within the 250000 pattern bytes unless the push is expected to be
    // refused before it reads its source.
    int push_ts(uint32_t len, uint32_t from = 0) { return _qmxrtsp_queue_push(q, RTSP_DATA_TS, &bytes[from], len); }
    // The payload is the type byte alone, so an RTCP node counts as 1 byte in byte mode.
    int push_rtcp(unsigned char type) { return _qmxrtsp_queue_push(q, RTSP_DATA_RTCP, &type, 1); }
    int push_event(int32_t type, int32_t result) {
        qmxrtsp_event ev = make_event(type, result);
        return _qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &ev, sizeof ev);
    }
    // Comparable with q->amount only under QMX_QUEUE_COUNT_BYTES; in node mode amount counts list
    // entries instead.
    uint32_t byte_sum() {
        uint32_t s = 0;
        for (uint32_t v : node_sizes(q)) s += v;
        return s;
    }
};

// ---- limit -----------------------------------------------------------------

enum Op { kTs, kRtcp, kEvent };
// RTCP and event pushes have fixed lengths of 1 and 20 bytes, so their steps carry 0 in len.
struct PushStep {
    Op op;
    uint32_t len;  // kTs only
    int expect;
};
struct LimitCase {
    // Becomes part of the generated test name, so it must be unique within the suite and made of
    // letters, digits or underscores.
    const char* name;
    int mode;
    uint32_t limit;
    uint32_t cap;
    std::vector<PushStep> steps;
    // In the unit of the case's mode: bytes, nodes, or a constant 0 for a mode that is neither.
    // final_nodes is the length of the list whatever the mode.
    uint32_t final_amount;
    size_t final_nodes;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of a dump of the struct's bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface, because QueueFixture already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class QueueLimit : public QueueFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(QueueLimit, AcceptsUpToTheLimitAndRefusesBeyond) {
    const LimitCase& c = GetParam();
    make(c.limit, c.mode, c.cap);
    LogCapture cap;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const PushStep& s = c.steps[i];
        const uint32_t amount_before = q->amount;
        const size_t nodes_before = node_sizes(q).size();
        int rc = s.op == kTs ? push_ts(s.len) : s.op == kRtcp ? push_rtcp(203) : push_event(1, 0);
        EXPECT_EQ(rc, s.expect) << "step " << i;
        // A refusal has to come before any change: neither the count nor the list may move, even
        // when the bytes would have fitted the tail node.
        if (rc == QMX_ERR_QUEUE_FULL) {
            EXPECT_EQ(q->amount, amount_before) << "step " << i;
            EXPECT_EQ(node_sizes(q).size(), nodes_before) << "step " << i;
        }
    }
    EXPECT_EQ(q->amount, c.final_amount);
    EXPECT_EQ(node_sizes(q).size(), c.final_nodes);
    // A refused push logs nothing; only the RTCP pushes of these cases log.
    for (const auto& l : cap.lines()) EXPECT_EQ(l, log_text(ll::kQueueRtcpBufferingEnd, "_qmxrtsp_queue_push", 0));
}

// Byte mode refuses when amount + len would exceed the limit: 20 + 1 = 21 still fits a limit of
// 21, one more byte does not. Node mode refuses once amount has reached the limit. In the wrap
// case, 10 + 0xFFFFFFF8 is 2 in 32 bits, which would pass a limit of 1000; the length is far
// beyond the source buffer, so the refusal must also precede the copy.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueueLimit,
    ::testing::Values(
        LimitCase{"BytesExactlyAtLimit", QMX_QUEUE_COUNT_BYTES, 2 * kRtp, kNodeCap,
                  {{kTs, kRtp, 0}, {kTs, kRtp, 0}, {kTs, 1, QMX_ERR_QUEUE_FULL}}, 2 * kRtp, 1},
        LimitCase{"BytesRtcpAndEventCount", QMX_QUEUE_COUNT_BYTES, 21, kNodeCap,
                  {{kEvent, 0, 0}, {kRtcp, 0, 0}, {kRtcp, 0, QMX_ERR_QUEUE_FULL}, {kTs, 1, QMX_ERR_QUEUE_FULL}},
                  21, 2},
        // amount + len must not wrap around 2^32 and slip under the limit.
        LimitCase{"BytesHugeLenDoesNotWrap", QMX_QUEUE_COUNT_BYTES, 1000, kNodeCap,
                  {{kTs, 10, 0}, {kTs, 0xFFFFFFF8u, QMX_ERR_QUEUE_FULL}}, 10, 1},
        LimitCase{"NodesRefusedOnceFull", QMX_QUEUE_COUNT_NODES, 2, kNodeCap,
                  {{kTs, 100, 0}, {kEvent, 0, 0}, {kTs, 100, QMX_ERR_QUEUE_FULL}, {kRtcp, 0, QMX_ERR_QUEUE_FULL}},
                  2, 2},
        // Even bytes that would only be packed into the tail are refused.
        LimitCase{"NodesPackingAlsoRefused", QMX_QUEUE_COUNT_NODES, 1, kNodeCap,
                  {{kTs, 100, 0}, {kTs, 100, QMX_ERR_QUEUE_FULL}}, 1, 1},
        LimitCase{"NodesPackingCountsNoNode", QMX_QUEUE_COUNT_NODES, 2, kNodeCap,
                  {{kTs, 100, 0}, {kTs, 100, 0}, {kTs, 100, 0}, {kEvent, 0, 0}, {kTs, 1, QMX_ERR_QUEUE_FULL}}, 2, 2},
        LimitCase{"ZeroLimitIsUnbounded", QMX_QUEUE_COUNT_BYTES, 0, 1000,
                  {{kTs, 1000, 0}, {kTs, 1000, 0}, {kTs, 1000, 0}, {kEvent, 0, 0}}, 3020, 4},
        LimitCase{"OtherModeNeverCounts", 7, 1, kNodeCap, {{kTs, 100, 0}, {kEvent, 0, 0}, {kRtcp, 0, 0}}, 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- packing ---------------------------------------------------------------

struct PackCase {
    const char* name;
    uint32_t cap;
    // The number is the length of a kTs push; for the other kinds it is ignored.
    std::vector<std::pair<Op, uint32_t>> pushes;
    std::vector<uint32_t> sizes;  // node sizes afterwards, oldest first
};
void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class QueuePacking : public QueueFixture, public ::testing::WithParamInterface<PackCase> {};

TEST_P(QueuePacking, PacksIntoNewestStreamNode) {
    const PackCase& c = GetParam();
    // Limit 0 means unbounded, so no push of a case can be refused and the node sizes depend on
    // the capacity alone.
    make(0, QMX_QUEUE_COUNT_BYTES, c.cap);
    uint32_t off = 0;  // stream bytes are taken from a running pattern
    for (const auto& [op, len] : c.pushes) {
        if (op == kTs) {
            ASSERT_EQ(push_ts(len, off), 0);
            // Each stream push continues where the last one ended, so the queued stream must equal
            // the first off bytes of the pattern.
            off += len;
        } else if (op == kRtcp) {
            ASSERT_EQ(push_rtcp(205), 0);
        } else {
            ASSERT_EQ(push_event(1, 0), 0);
        }
    }
    bool links = false;
    // node_sizes also walks the prev and next links and stores its verdict in links, which the
    // next line checks.
    EXPECT_EQ(node_sizes(q, &links), c.sizes);
    EXPECT_TRUE(links);
    EXPECT_EQ(q->amount, byte_sum());
    // The stream nodes, concatenated, hold exactly the bytes pushed in order.
    std::vector<unsigned char> got;
    for (qmxrtsp_node* n = q->head; n; n = n->next)
        if (n->type == RTSP_DATA_TS) got.insert(got.end(), n->data, n->data + n->size);
    // Must be fatal: with fewer bytes in got, the memcmp below would read past its end.
    ASSERT_EQ(got.size(), off);
    EXPECT_EQ(0, std::memcmp(got.data(), bytes.data(), off));
}

// Packing goes into the tail only, and only if the whole push fits. With capacity 3000, two
// payloads make 2632 and a third would make 3948, so it opens a new node. An RTCP or event node at
// the tail ends packing into the stream node before it. The 152 payloads split as 75 + 75 + 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueuePacking,
    ::testing::Values(PackCase{"TwoFitOneNode", 3000, {{kTs, kRtp}, {kTs, kRtp}}, {2 * kRtp}},
                      PackCase{"ThirdDoesNotFit", 3000, {{kTs, kRtp}, {kTs, kRtp}, {kTs, kRtp}}, {2 * kRtp, kRtp}},
                      PackCase{"ExactlyFull", 2 * kRtp, {{kTs, kRtp}, {kTs, kRtp}, {kTs, 1}}, {2 * kRtp, 1}},
                      PackCase{"AfterRtcpNewNode", 99640, {{kTs, kRtp}, {kRtcp, 0}, {kTs, kRtp}}, {kRtp, 1, kRtp}},
                      PackCase{"AfterEventNewNode", 99640, {{kTs, kRtp}, {kEvent, 0}, {kTs, kRtp}}, {kRtp, 20, kRtp}},
                      // Longer than node_cap: one node holding every byte, not packed further.
                      PackCase{"OversizePush", 1000, {{kTs, 1500}, {kTs, 10}, {kTs, 10}}, {1500, 20}},
                      PackCase{"OneNodePer99640", 99640,
                               std::vector<std::pair<Op, uint32_t>>(152, {kTs, kRtp}),  // 152 * 1316 = 200032
                               {75 * kRtp, 75 * kRtp, 2 * kRtp}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- pre-buffer --------------------------------------------------------------

struct PrebufCase {
    const char* name;
    // Bytes still to arrive before pop hands out nodes; zero or less means the stream is flowing.
    int start;
    std::vector<std::pair<Op, uint32_t>> pushes;
    int end;
    std::vector<std::string> logs;  // exact lines in order
};
void PrintTo(const PrebufCase& c, std::ostream* os) { *os << c.name; }

class QueuePrebuffer : public QueueFixture, public ::testing::WithParamInterface<PrebufCase> {};

TEST_P(QueuePrebuffer, CountsDownAndLogsTheEnd) {
    const PrebufCase& c = GetParam();
    make(0, QMX_QUEUE_COUNT_BYTES);
    // Set by hand after allocation and before the capture starts, so the captured lines come from
    // the pushes alone.
    q->prebuffer = c.start;
    LogCapture cap;
    for (const auto& [op, len] : c.pushes) {
        if (op == kTs) ASSERT_EQ(push_ts(len), 0);
        else if (op == kRtcp) ASSERT_EQ(push_rtcp(203), 0);
        else ASSERT_EQ(push_event(2, 0), 0);
    }
    EXPECT_EQ(q->prebuffer, c.end);
    EXPECT_EQ(cap.lines(), c.logs);
}

// A push is counted in full even when it overshoots: 100 - 1316 = -1216, and the log line shows
// that remainder.
const std::string kEnd1216 = log_text(ll::kQueueBufferingEnd, "_qmxrtsp_queue_push", -1216);
// An RTCP push sets the countdown to 0 instead of subtracting its one byte, and it logs this line
// even when nothing was being buffered.
const std::string kRtcpEnd = log_text(ll::kQueueRtcpBufferingEnd, "_qmxrtsp_queue_push", 0);

// The end is logged by the push that takes the counter from above zero to zero or below. Later
// stream pushes find it there and neither subtract nor log, which is why -1216 and -5 stay as they
// are. Two payloads against 29892 leave 27260, so that case logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueuePrebuffer,
    ::testing::Values(PrebufCase{"OvershootShown", 100, {{kTs, kRtp}}, -1216, {kEnd1216}},
                      PrebufCase{"LaterPushesLeaveIt", 100, {{kTs, kRtp}, {kTs, kRtp}, {kTs, 5}}, -1216, {kEnd1216}},
                      PrebufCase{"ExactlyZero", 2632, {{kTs, kRtp}, {kTs, kRtp}},  0,
                                 {log_text(ll::kQueueBufferingEnd, "_qmxrtsp_queue_push", 0)}},
                      PrebufCase{"StillBuffering", 29892, {{kTs, kRtp}, {kTs, kRtp}}, 29892 - 2632, {}},
                      PrebufCase{"EventsDoNotCount", 50, {{kEvent, 0}, {kEvent, 0}}, 50, {}},
                      PrebufCase{"RtcpEndsBuffering", 99640, {{kTs, kRtp}, {kRtcp, 0}}, 0, {kRtcpEnd}},
                      PrebufCase{"RtcpLogsEvenWhenFlowing", 0, {{kRtcp, 0}}, 0, {kRtcpEnd}},
                      PrebufCase{"NegativeIsFlowing", -5, {{kTs, kRtp}}, -5, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueFixture, PopWhileBufferingSleepsAndLogsOnce) {
    make(0, QMX_QUEUE_COUNT_BYTES);
    ASSERT_EQ(push_ts(kRtp), 0);
    q->prebuffer = 29893;  // a value no other test uses: the last logged value is process-wide
    LogCapture cap;
    const auto t0 = std::chrono::steady_clock::now();
    // A payload is already queued, so null here comes from the positive prebuffer and not from an
    // empty list.
    EXPECT_EQ(_qmxrtsp_queue_pop(q), nullptr);
    EXPECT_EQ(_qmxrtsp_queue_pop(q), nullptr);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The two refused pops together must take about 20 ms, so a consumer that loops on pop does
    // not spin while the queue fills. The cast drops fractions of a millisecond.
    EXPECT_GE(ms.count(), 19);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{log_text(ll::kQueueBuffering, "_qmxrtsp_queue_pop", 29893)});
    q->prebuffer = 29892;  // a new value is logged again
    EXPECT_EQ(_qmxrtsp_queue_pop(q), nullptr);
    EXPECT_EQ(cap.count(log_text(ll::kQueueBuffering, "_qmxrtsp_queue_pop", 29892)), 1u);
    // Ends the buffering by hand; the payload must still be there, as the refused pops may not
    // consume it.
    q->prebuffer = 0;
    qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->size, kRtp);
    _qmxrtsp_queue_freeNode(&n);
    EXPECT_EQ(n, nullptr);
}

// ---- pop, node kinds, failures --------------------------------------------

TEST_F(QueueFixture, PopsInOrderAndCountsBack) {
    make(0, QMX_QUEUE_COUNT_BYTES);
    ASSERT_EQ(push_ts(kRtp), 0);
    ASSERT_EQ(push_rtcp(205), 0);
    ASSERT_EQ(push_event(QMX_EVENT_ERROR, 457), 0);
    ASSERT_EQ(push_rtcp(203), 0);
    EXPECT_EQ(q->amount, kRtp + 1 + 20 + 1);
    // Byte counts left after each pop, starting from 1338: less 1316 is 22, less 1 is 21, less 20
    // is 1, less 1 is 0.
    const uint32_t expect_amount[] = {22, 21, 1, 0};
    for (int i = 0; i < 4; ++i) {
        qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(q->amount, expect_amount[i]);
        switch (i) {
            case 0:
                EXPECT_EQ(n->type, uint32_t{RTSP_DATA_TS});
                EXPECT_EQ(0, std::memcmp(n->data, bytes.data(), kRtp));
                break;
            case 1:
            case 3: {
                EXPECT_EQ(n->type, uint32_t{RTSP_DATA_RTCP});
                EXPECT_EQ(n->size, 1u);
                EXPECT_EQ(n->rtcp[0], i == 1 ? 205 : 203);
                // The type byte lives in the node's own array, and the bytes behind it must be
                // zeroed, not left over from the heap.
                for (size_t b = 1; b < sizeof n->rtcp; ++b) EXPECT_EQ(n->rtcp[b], 0);
                break;
            }
            case 2:
                EXPECT_EQ(n->type, uint32_t{RTSP_DATA_EVENT});
                EXPECT_EQ(event_of(n).result, 457);
                EXPECT_EQ(event_of(n).type, QMX_EVENT_ERROR);
                break;
        }
        // Freeing an RTCP node must not hand its type byte to free()
        // (ASan reports it if it does).
        _qmxrtsp_queue_freeNode(&n);
        // freeNode clears the caller's pointer, so the node cannot be used or freed again through
        // it.
        EXPECT_EQ(n, nullptr);
    }
    // Taking the last node has to clear both ends; a stale tail would make the next push link or
    // pack into a freed node.
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->tail, nullptr);
    EXPECT_EQ(_qmxrtsp_queue_pop(q), nullptr);
    qmxrtsp_node* none = nullptr;
    _qmxrtsp_queue_freeNode(&none);
    _qmxrtsp_queue_freeNode(nullptr);
}

TEST_F(QueueFixture, NodeModeCountsNodes) {
    make(0, QMX_QUEUE_COUNT_NODES);
    ASSERT_EQ(push_ts(kRtp), 0);
    ASSERT_EQ(push_ts(kRtp), 0);  // packed: still one node
    ASSERT_EQ(push_event(1, 0), 0);
    EXPECT_EQ(q->amount, 2u);
    qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
    // A pop takes off one node whatever it holds; here it carried two payloads.
    EXPECT_EQ(q->amount, 1u);
    _qmxrtsp_queue_freeNode(&n);
}

TEST_F(QueueFixture, RefusedPushesChangeNothing) {
    make(0, QMX_QUEUE_COUNT_BYTES);
    ASSERT_EQ(push_ts(kRtp), 0);
    LogCapture cap;
    // Null source: success, nothing queued.
    EXPECT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, nullptr, 100), 0);
    EXPECT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, nullptr, 20), 0);
    // An event record of the wrong size.
    qmxrtsp_event ev = make_event(1, 0);
    // An event must be exactly sizeof(qmxrtsp_event), 20 bytes. With 19 the push fails with one
    // log line, and the list and amount keep their values.
    EXPECT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &ev, 19), QMX_ERR_SCHEME);
    EXPECT_EQ(node_sizes(q), std::vector<uint32_t>{kRtp});
    EXPECT_EQ(q->amount, kRtp);
    EXPECT_EQ(cap.lines(),
              std::vector<std::string>{log_text(ll::kQueueNodeFailed, 2, 19u, 1004)});
    // Unknown types are queued without payload.
    EXPECT_EQ(_qmxrtsp_queue_push(q, 9, &ev, 5), 0);
    EXPECT_EQ(q->tail->type, 9u);
    EXPECT_EQ(q->tail->size, 5u);
    // The node still reports size 5 and counts 5 bytes, so a consumer must look at type or data
    // before it reads size bytes.
    EXPECT_EQ(q->tail->data, nullptr);
    EXPECT_EQ(q->amount, kRtp + 5);
}

TEST(Queue, NullArgumentsAreHarmless) {
    qmxrtsp_queue* q = nullptr;
    _qmxrtsp_queue_release(&q);
    _qmxrtsp_queue_release(nullptr);
    _qmxrtsp_queue_reset(nullptr);
    EXPECT_EQ(_qmxrtsp_queue_pop(nullptr), nullptr);
    unsigned char b = 0;
    // Unlike pop and release, a push without a queue reports failure; the exact code is left open.
    EXPECT_NE(_qmxrtsp_queue_push(nullptr, RTSP_DATA_TS, &b, 1), 0);
}

// Each round's event and RTCP node keep the next 700 bytes from being packed backwards, so release
// meets fifteen nodes of three kinds.
TEST_F(QueueFixture, ReleaseFreesEverything) {
    make(0, QMX_QUEUE_COUNT_BYTES, 1000);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(push_ts(700), 0);
        ASSERT_EQ(push_event(1, i), 0);
        ASSERT_EQ(push_rtcp(200), 0);
    }
    _qmxrtsp_queue_release(&q);  // LeakSanitizer checks the payloads
    EXPECT_EQ(q, nullptr);
}

TEST_F(QueueFixture, LockAndWait) {
    make(0, QMX_QUEUE_COUNT_BYTES);
    EXPECT_EQ(_qmxrtsp_queue_lock(q), 0);
    q->ts_pos = 12;
    EXPECT_EQ(_qmxrtsp_queue_unlock(q), 0);
    // Atomic because the waiter writes it while the pushing loop below reads it.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        // Called without holding the queue's lock; a later push is what ends the wait.
        EXPECT_EQ(_qmxrtsp_queue_wait(q), 0);
        woke = true;
    });
    // A push made before the waiter sleeps wakes nobody, so keep pushing
    // (bounded) until it reports back.
    for (int i = 0; i < 2000 && !woke; ++i) {
        ASSERT_EQ(push_ts(1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_TRUE(woke);
}

// ---- reset -----------------------------------------------------------------

struct Item {
    Op op;
    int32_t result;  // events: result; stream: length
    int32_t tag;     // events: type, to identify the kept ones
};
struct ResetCase {
    const char* name;
    std::vector<Item> items;  // oldest first
    // Event types expected to survive, oldest first.
    std::vector<int32_t> kept_tags;
    // The second log line counts everything queued before the reset, kept events included, and in
    // bytes under both modes. For OnlyNewestEvent that is 1316 + 20 + 1316 + 20 + 1 = 2673 bytes
    // in 5 nodes.
    std::string log;
};
void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

// The int is the counting mode; every case runs once per mode.
class QueueReset : public QueueFixture, public ::testing::WithParamInterface<std::tuple<ResetCase, int>> {};

TEST_P(QueueReset, KeepsNewestAndFailedEvents) {
    const auto& [c, mode] = GetParam();
    make(0, mode, 2000);
    for (const Item& it : c.items) {
        if (it.op == kTs) ASSERT_EQ(push_ts(static_cast<uint32_t>(it.result)), 0);
        else if (it.op == kRtcp) ASSERT_EQ(push_rtcp(203), 0);
        else ASSERT_EQ(push_event(it.tag, it.result), 0);
    }
    // Values other than zero, to tell what a reset touches: it clears ts_pos but leaves prebuffer
    // and hold alone.
    q->ts_pos = 777;
    q->prebuffer = 1234;
    q->hold = 1;
    LogCapture cap;
    _qmxrtsp_queue_reset(q);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{log_text(ll::kQueueResetStart), c.log}));
    EXPECT_EQ(q->ts_pos, 0);
    EXPECT_EQ(q->prebuffer, 1234);
    EXPECT_EQ(q->hold, 1);
    bool links = false;
    const auto sizes = node_sizes(q, &links);
    EXPECT_TRUE(links);
    // Only events survive, at 20 bytes each, so amount must have been recomputed in the queue's
    // own unit.
    EXPECT_EQ(q->amount, mode == QMX_QUEUE_COUNT_BYTES ? 20 * sizes.size() : sizes.size());
    std::vector<int32_t> tags;
    for (qmxrtsp_node* n = q->head; n; n = n->next) {
        ASSERT_EQ(n->type, uint32_t{RTSP_DATA_EVENT});
        tags.push_back(event_of(n).type);
    }
    // An event stays if its result is not 0 or if it is the newest event, even with stream data
    // queued after it. With results 457, 0, 105, 0 only the second one goes, leaving tags 11, 13,
    // 14.
    EXPECT_EQ(tags, c.kept_tags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueReset,
    ::testing::Combine(
        ::testing::Values(
            ResetCase{"OnlyNewestEvent",
                      {{kTs, 1316, 0}, {kEvent, 0, 1}, {kTs, 1316, 0}, {kEvent, 0, 2}, {kRtcp, 0, 0}},
                      {2},
                      log_text(ll::kQueueResetDone, 2673, 5)},
            ResetCase{"FailedEventKept",
                      {{kEvent, 5, 8}, {kTs, 188, 0}, {kEvent, 0, 7}},
                      {8, 7},
                      log_text(ll::kQueueResetDone, 228, 3)},
            ResetCase{"OrderKept",
                      {{kEvent, 457, 11}, {kEvent, 0, 12}, {kEvent, 105, 13}, {kEvent, 0, 14}, {kTs, 100, 0}},
                      {11, 13, 14},
                      log_text(ll::kQueueResetDone, 180, 5)},
            ResetCase{"NewestEventWithResult",
                      {{kEvent, 0, 1}, {kEvent, 3, 2}},
                      {2},
                      log_text(ll::kQueueResetDone, 40, 2)},
            ResetCase{"StreamOnly",
                      {{kTs, 1500, 0}, {kTs, 1500, 0}, {kRtcp, 0, 0}},
                      {},
                      log_text(ll::kQueueResetDone, 3001, 3)},
            ResetCase{"Empty", {}, {}, log_text(ll::kQueueResetDone, 0, 0)}),
        ::testing::Values(QMX_QUEUE_COUNT_BYTES, QMX_QUEUE_COUNT_NODES)),
    [](const auto& info) {
        // The mode suffix keeps the names unique; both runs of a case would otherwise share one,
        // which GoogleTest rejects.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == QMX_QUEUE_COUNT_BYTES ? "_Bytes" : "_Nodes");
    });

}  // namespace
