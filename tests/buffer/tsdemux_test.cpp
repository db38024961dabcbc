/*
 * Exercises a transport stream demuxer record: passing data on to its queue, breaking off a
 * stream, working out the last position and logging the time base. The fixture gives each test a
 * new queue and a record tied to it, and most tests then set the record's fields directly to reach
 * the state they need. Results are read back from return values, from the fields of the record and
 * the queue, and from the lines that LogCapture gathers.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "qmxrtsp/qmxrtsp.h"
#include "queue_helpers.h"
#include "support/log_lines.h"

using qmxtest::LogCapture;
using qmxtest::node_sizes;
using qmxtest::log_text;
namespace ll = qmx::log_lines;

namespace {

struct TsFixture : ::testing::Test {
    qmxrtsp_queue* q = nullptr;
    qmxrtsp_tsdmxr* t = nullptr;
    int user = 0;
    static void cb(int, int, void*) {}
    void SetUp() override {
        ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, 99640), 0);
        ASSERT_EQ(_qmxrtsp_tsdmxr_alloc(&t, q, &cb, &user), 0);
        ASSERT_NE(t, nullptr);
    }
    // GoogleTest runs this even after a failed assertion in SetUp, so t may still be null; its
    // release accepts that. The record goes before the queue because it was created with a pointer
    // to it.
    void TearDown() override {
        _qmxrtsp_tsdmxr_release(&t);
        EXPECT_EQ(t, nullptr);
        _qmxrtsp_queue_release(&q);
    }
};

// A fresh record has no time base: no position, and nothing to log.
TEST_F(TsFixture, FreshRecordHasNoTimeBase) {
    EXPECT_EQ(_qmxrtsp_tsdmxr_last_position(t), 0);
    LogCapture cap;
    _qmxrtsp_tsdmxr_log_base(t);
    EXPECT_TRUE(cap.lines().empty());
    // With only stream_base set the record still has no time base.
    t->stream_base = 900000;
    EXPECT_EQ(_qmxrtsp_tsdmxr_last_position(t), 0);
    _qmxrtsp_tsdmxr_log_base(t);
    EXPECT_TRUE(cap.lines().empty());
}

TEST_F(TsFixture, DemuxForwardsToQueue) {
    std::vector<unsigned char> b(1316, 0x47);
    // Null data counts as nothing to do, whatever the length says: the result is 0 and no node is
    // made.
    EXPECT_EQ(_qmxrtsp_tsdmxr_demux(t, nullptr, 1316), 0);
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(_qmxrtsp_tsdmxr_demux(t, b.data(), 1316), 0);
    EXPECT_EQ(_qmxrtsp_tsdmxr_demux(t, b.data(), 1316), 0);
    // Both blocks end up in one node of 1316 + 1316 = 2632 bytes, not in two nodes.
    EXPECT_EQ(node_sizes(q), std::vector<uint32_t>{2632});
    EXPECT_EQ(q->head->type, uint32_t{RTSP_DATA_TS});
    // The queue's result comes back unchanged.
    q->limit = 2632;
    EXPECT_EQ(_qmxrtsp_tsdmxr_demux(t, b.data(), 1), QMX_ERR_QUEUE_FULL);
}

struct BreakCase {
    unsigned type;
    int64_t value;
    bool time_base;  // stream_base and first_ts set
    std::string log;  // empty: no break line
    // The test starts with state_bits at 0x03. Bit 0 is cleared in each case, bit 1 only by
    // BREAK_NEW_PLAY, which leaves 0x02 or 0x00.
    uint8_t state_after;
};
void PrintTo(const BreakCase& c, std::ostream* os) { *os << "type " << c.type << " value " << c.value; }

class TsBreak : public TsFixture, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(TsBreak, LogsAndResetsQueue) {
    const BreakCase& c = GetParam();
    t->pid = 256;
    t->stream_type = 27;
    // The upper four bits hold the last counter, here 10, which shows up in the BREAK_COUNTER
    // line. A break clears bit 0 and keeps the rest, so 0xA3 becomes 0xA2.
    t->cc_bits = 0xA3;
    t->state_bits = 0x03;
    t->last_ts = 123456789;
    if (c.time_base) {
        t->stream_base = 90000;
        t->first_ts = 1000;
    }
    std::vector<unsigned char> b(1316, 0x47);
    ASSERT_EQ(_qmxrtsp_tsdmxr_demux(t, b.data(), 1316), 0);
    // Set to a nonzero value so that the later check for 0 proves the reset.
    q->ts_pos = 500;
    LogCapture cap;
    _qmxrtsp_tsdmxr_break(t, c.type, c.value);
    std::vector<std::string> want;
    // The lines are compared in order: the reason for the break comes first, then the two lines of
    // the queue reset. A case without a reason line must still empty the queue.
    if (!c.log.empty()) want.push_back(c.log);
    want.push_back(log_text(ll::kQueueResetStart));
    want.push_back(log_text(ll::kQueueResetDone, 1316, 1));
    EXPECT_EQ(cap.lines(), want);
    EXPECT_EQ(q->head, nullptr);
    EXPECT_EQ(q->ts_pos, 0);
    EXPECT_EQ(t->cc_bits, 0xA2);
    EXPECT_EQ(t->state_bits, c.state_after);
}

// In the BREAK_COUNTER case the value 0x10C is logged as 12, so the bit above its low byte is
// dropped. BREAK_NEW_PLAY is worth a line only when a time base exists. Type 17 gets no line even
// with one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TsBreak,
    ::testing::Values(
        BreakCase{BREAK_PROGRAM, 0, false,
                  log_text(ll::kTsBrokenProgramRemoved, 256u, 27u), 0x02},
        BreakCase{BREAK_COUNTER, 0x10C, false,
                  log_text(ll::kTsBrokenCounter, 256u, 27u, 12u, 10u), 0x02},
        BreakCase{BREAK_TIMESTAMP, -5, false,
                  log_text(ll::kTsBrokenTimestamp, 256u, 27u, 123456789LL, -5LL), 0x02},
        BreakCase{BREAK_NEW_PLAY, 0, false, "", 0x00},
        BreakCase{BREAK_NEW_PLAY, 0, true, log_text(ll::kTsBrokenNewPlay), 0x00},
        BreakCase{17, 0, true, "", 0x02}),
    [](const auto& info) {
        // Test names within a suite must be unique; the suffix keeps the two BREAK_NEW_PLAY cases
        // apart.
        return "Type" + std::to_string(info.param.type) + (info.param.time_base ? "_WithBase" : "");
    });

struct PosCase {
    // The expected value is last_ts - first_ts - stream_base, taken modulo 2^33. A negative
    // stream_base or first_ts means "not set" and gives 0.
    int64_t stream_base, first_ts, last_ts, expect;
};
void PrintTo(const PosCase& c, std::ostream* os) { *os << c.stream_base << "/" << c.first_ts << "/" << c.last_ts; }

class TsPosition : public TsFixture, public ::testing::WithParamInterface<PosCase> {};

TEST_P(TsPosition, LastPosition) {
    const PosCase& c = GetParam();
    t->stream_base = c.stream_base;
    t->first_ts = c.first_ts;
    t->last_ts = c.last_ts;
    EXPECT_EQ(_qmxrtsp_tsdmxr_last_position(t), c.expect);
}

// Worked through: 2701000 - 1000 - 900000 = 1800000. In the last case 0 - 0 - 90000 is negative
// and comes out as 2^33 - 90000.
INSTANTIATE_TEST_SUITE_P(Cases, TsPosition,
                         ::testing::Values(PosCase{-1, 0, 5000, 0}, PosCase{0, -1, 5000, 0},
                                           PosCase{900000, 1000, 2701000, 1800000},
                                           PosCase{0, 0, 0, 0},
                                           // 33-bit wrap: last_ts just past the wrap of first_ts
                                           PosCase{0, (int64_t{1} << 33) - 90000, 90000, 180000},
                                           PosCase{90000, 0, 0, (int64_t{1} << 33) - 90000}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(TsFixture, LogBase) {
    LogCapture cap;
    // The line shows the sum of both fields as hours, minutes, seconds and milliseconds of a 90
    // kHz clock: 335295000 / 90 = 3725500 ms, which is 1 h 2 min 5 s 500 ms.
    t->stream_base = 335000000;
    t->first_ts = 295000;
    _qmxrtsp_tsdmxr_log_base(t);
    // Zero is a valid base, unlike an unset one, so this call must log a line.
    t->stream_base = 0;
    t->first_ts = 0;
    _qmxrtsp_tsdmxr_log_base(t);
    // 25 h 59 min 59 s 999 ms in ticks, with 324000000 ticks to the hour. Hours run past 24 and
    // are not split into days.
    t->stream_base = 324000000LL * 25 + 5400000 * 59 + 90000 * 59 + 999 * 90;
    _qmxrtsp_tsdmxr_log_base(t);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               log_text(ll::kTsBase, 1, 2, 5, 500, 335295000LL),
                               log_text(ll::kTsBase, 0, 0, 0, 0, 0LL),
                               log_text(ll::kTsBase, 25, 59, 59, 999, 8423999910LL),
                           }));
}

TEST(Tsdmxr, NullArguments) {
    qmxrtsp_tsdmxr* t = nullptr;
    _qmxrtsp_tsdmxr_release(&t);
    _qmxrtsp_tsdmxr_release(nullptr);
    EXPECT_EQ(_qmxrtsp_tsdmxr_last_position(nullptr), 0);
    _qmxrtsp_tsdmxr_log_base(nullptr);
    _qmxrtsp_tsdmxr_break(nullptr, BREAK_NEW_PLAY, 0);
    // A record without a queue: break and demux must not crash.
    ASSERT_EQ(_qmxrtsp_tsdmxr_alloc(&t, nullptr, nullptr, nullptr), 0);
    _qmxrtsp_tsdmxr_break(t, BREAK_NEW_PLAY, 0);
    unsigned char b = 0x47;
    // Without a queue the data has nowhere to go, so the call has to report an error and not 0.
    EXPECT_NE(_qmxrtsp_tsdmxr_demux(t, &b, 1), 0);
    _qmxrtsp_tsdmxr_release(&t);
}

}  // namespace
