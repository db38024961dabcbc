// Delivery thread against a real packet queue: block assembly, hold, BYE
// flush, FREND, event mapping and stopping.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "client/delivery_rig.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "support/log_lines.h"

namespace {

namespace ll = qmx::log_lines;
using qmxtest::log_text;

using qmxtest::Call;
using qmxtest::DeliveryRig;

constexpr int kBlock = VDP_BLOCK_BYTES;

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t from, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

std::vector<uint8_t> joined(const std::vector<Call>& calls) {
    std::vector<uint8_t> out;
    for (const auto& x : calls) out.insert(out.end(), x.bytes.begin(), x.bytes.end());
    return out;
}

TEST(Delivery, NodesOf1316BytesMakeWholeBlocks) {
    DeliveryRig rig(1316);  // every push of 1316 bytes is a node of its own
    rig.start();
    const auto ts = qmxtest::ts_packets(0, 7 * 16);  // 16 nodes of 1316 bytes
    for (int i = 0; i < 7; ++i) rig.push_ts(slice(ts, static_cast<size_t>(i) * 1316, 1316));
    ASSERT_TRUE(rig.sync());
    EXPECT_TRUE(rig.data_calls().empty());
    EXPECT_EQ(rig.ts_pos(), 7 * 1316);

    rig.push_ts(slice(ts, 7 * 1316, 1316));  // 8 x 1316 = 10528 >= 9964
    ASSERT_TRUE(rig.sync());
    auto calls = rig.data_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes.size(), static_cast<size_t>(kBlock));
    EXPECT_TRUE(calls[0].from_stage);
    EXPECT_TRUE(calls[0].queue_locked);
    EXPECT_EQ(calls[0].bytes, slice(ts, 0, kBlock));
    EXPECT_EQ(rig.ts_pos(), 564);

    // A node that exactly fills the staged block: one call, nothing staged.
    DeliveryRig rig2(9400);
    rig2.start();
    const auto ts2 = qmxtest::ts_packets(0, 53);
    rig2.push_ts(slice(ts2, 0, 564));
    ASSERT_TRUE(rig2.sync());
    rig2.push_ts(slice(ts2, 564, 9400));
    ASSERT_TRUE(rig2.sync());
    auto calls2 = rig2.data_calls();
    ASSERT_EQ(calls2.size(), 1u);
    EXPECT_EQ(calls2[0].bytes, ts2);
    EXPECT_EQ(rig2.ts_pos(), 0);
}

TEST(Delivery, WholeBlocksComeStraightFromTheNode) {
    DeliveryRig rig;
    rig.start();
    const auto ts = qmxtest::ts_packets(0, 159);  // 29892 bytes
    rig.push_ts(ts);
    ASSERT_TRUE(rig.sync());
    auto calls = rig.data_calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& x : calls) {
        EXPECT_EQ(x.bytes.size(), static_cast<size_t>(kBlock));
        EXPECT_FALSE(x.from_stage);
    }
    EXPECT_EQ(joined(calls), ts);
    EXPECT_EQ(rig.ts_pos(), 0);
}

TEST(Delivery, AnyNodeSizesGiveTheStreamInBlocks) {
    DeliveryRig rig;
    rig.start();
    const uint32_t sizes[] = {1316, 29892, 188, 9964, 9776, 70000, 1, 9963, 2, 99640, 5000, 131072, 1316};
    uint32_t total = 0;
    for (uint32_t s : sizes) total += s;
    std::vector<uint8_t> all(total);
    for (uint32_t i = 0; i < total; ++i) all[i] = static_cast<uint8_t>((i * 7919u) >> 3);
    uint32_t at = 0;
    for (uint32_t s : sizes) {
        rig.push_ts(slice(all, at, s));
        at += s;
        ASSERT_TRUE(rig.sync());  // one node per push
    }
    auto calls = rig.data_calls();
    ASSERT_EQ(calls.size(), total / kBlock);
    for (const auto& x : calls) ASSERT_EQ(x.bytes.size(), static_cast<size_t>(kBlock));
    EXPECT_EQ(joined(calls), slice(all, 0, (total / kBlock) * kBlock));
    EXPECT_EQ(rig.ts_pos(), static_cast<int>(total % kBlock));
}

TEST(Delivery, HoldDropsStreamNodesAndKeepsTheStage) {
    DeliveryRig rig;
    rig.start();
    const auto ts = qmxtest::ts_packets(0, 100);
    rig.push_ts(slice(ts, 0, 564));
    ASSERT_TRUE(rig.sync());
    qmx::astore(rig.q->hold, 1);
    rig.push_ts(slice(ts, 564, 5000));
    ASSERT_TRUE(rig.sync());
    EXPECT_EQ(rig.ts_pos(), 564);
    EXPECT_TRUE(rig.data_calls().empty());
    qmx::astore(rig.q->hold, 0);
    rig.push_ts(slice(ts, 5564, 9400));
    ASSERT_TRUE(rig.sync());
    auto calls = rig.data_calls();
    ASSERT_EQ(calls.size(), 1u);
    auto want = slice(ts, 0, 564);
    auto tail = slice(ts, 5564, 9400);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(calls[0].bytes, want);  // the held bytes never appear
}

struct ByeCase {
    const char* name;
    int play_state;
    size_t staged;
    int corrupt_packet;  // index of a staged packet whose sync byte is spoiled, -1 none
    bool play_return_set;
    size_t flushed;  // bytes of the flush call, 0: none
    bool reported;
};

TEST(Delivery, ByeFlushesStagedPackets) {
    const ByeCase cases[] = {
        {"playing, 3 whole packets", 1, 564, -1, true, 564, true},
        {"last packet spoiled", 1, 564, 2, true, 376, true},
        {"last two spoiled", 1, 564, 1, true, 188, true},  // (packet 2 spoiled too below)
        {"not playing", 0, 564, -1, true, 0, true},
        {"no OnPlayReturn", 1, 564, -1, false, 0, false},
        {"nothing staged", 1, 0, -1, true, 0, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        qmxtest::LogCapture cap;
        DeliveryRig rig;
        if (!tc.play_return_set) rig.c.OnPlayReturn = nullptr;
        qmx::astore(rig.c.play_state, tc.play_state);
        rig.start();
        auto ts = qmxtest::ts_packets(0, 3);
        if (tc.corrupt_packet >= 0) {
            for (int k = tc.corrupt_packet; k < 3; ++k) ts[static_cast<size_t>(k) * 188] = 0x00;
        }
        if (tc.staged) rig.push_ts(slice(ts, 0, tc.staged));
        rig.push_rtcp(203);
        ASSERT_TRUE(rig.sync());
        auto calls = rig.snapshot();
        std::vector<Call> rest;
        for (const auto& x : calls)
            if (!(x.kind == Call::Event && x.code == QMX_EVENT_STREAM_STATE)) rest.push_back(x);
        size_t i = 0;
        if (tc.flushed) {
            ASSERT_GT(rest.size(), i);
            EXPECT_EQ(rest[i].kind, Call::Data);
            EXPECT_EQ(rest[i].bytes, slice(ts, 0, tc.flushed));
            EXPECT_TRUE(rest[i].queue_locked);
            ++i;
        }
        if (tc.reported) {
            ASSERT_GT(rest.size(), i);
            EXPECT_EQ(rest[i].kind, Call::PlayReturn);
            EXPECT_EQ(rest[i].code, 3);
            EXPECT_FALSE(rest[i].queue_locked);
            ++i;
            EXPECT_EQ(qmx::aload(rig.fake_player->is_bof), 1);  // the BYE ended the stream
            EXPECT_EQ(rig.ts_pos(), tc.play_state == 1 ? 0 : static_cast<int>(tc.staged));
        } else {
            EXPECT_EQ(qmx::aload(rig.fake_player->is_bof), 0);
            EXPECT_EQ(rig.ts_pos(), static_cast<int>(tc.staged));
        }
        EXPECT_EQ(rest.size(), i);
        if (tc.flushed && tc.flushed < tc.staged) {
            EXPECT_TRUE(cap.contains(log_text(ll::kDeliveryLastPacket, 376, tc.flushed == 376 ? 0x47 : 0x00)));
        }
        if (tc.flushed) {
            EXPECT_TRUE(cap.contains(log_text(ll::kDeliveryLastPush, "_qmxrtsp_buffer_thread", 564)));
        }
    }
}

TEST(Delivery, ByeWithoutAnySyncByteDeliversNothing) {
    qmxtest::LogCapture cap;
    DeliveryRig rig;
    qmx::astore(rig.c.play_state, 1);
    rig.start();
    std::vector<uint8_t> junk(400, 0x11);
    rig.push_ts(junk);
    rig.push_rtcp(203);
    ASSERT_TRUE(rig.sync());
    EXPECT_TRUE(rig.data_calls().empty());
    EXPECT_EQ(rig.count(Call::PlayReturn, 3), 1u);
    EXPECT_EQ(rig.ts_pos(), 0);
    // Stepping below one packet: the second value shows 00.
    EXPECT_TRUE(cap.contains(log_text(ll::kDeliveryLastPacket, 212, 0x11)));
    EXPECT_TRUE(cap.contains(log_text(ll::kDeliveryLastPacket, 24, 0x00)));
}

TEST(Delivery, FrEndCallsOnFrEnd) {
    {
        qmxtest::LogCapture cap;
        DeliveryRig rig;
        rig.start();
        rig.push_rtcp(205);
        rig.push_rtcp(200);  // a sender report: nothing
        ASSERT_TRUE(rig.sync());
        EXPECT_EQ(rig.count(Call::FrEnd, 205), 1u);
        EXPECT_EQ(rig.count(Call::PlayReturn), 0u);
        EXPECT_EQ(qmx::aload(rig.fake_player->is_bof), 1);
        EXPECT_FALSE(rig.snapshot()[0].queue_locked);
    }
    {
        DeliveryRig rig;
        rig.c.OnFrEnd = nullptr;
        rig.start();
        rig.push_rtcp(205);
        ASSERT_TRUE(rig.sync());
        EXPECT_EQ(qmx::aload(rig.fake_player->is_bof), 0);
    }
}

TEST(Delivery, ErrorEventsMapToCallerCodes) {
    struct M {
        int detail, code;
        bool seek;
    };
    const M cases[] = {{103, 103, false}, {105, 105, false}, {404, 102, false}, {451, 451, true},
                       {456, 100, false}, {457, 457, true},  {454, 300, false}, {0, 300, false},
                       {500, 300, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.detail);
        qmxtest::LogCapture cap;
        DeliveryRig rig;
        rig.start();
        qmx::astore(rig.q->prebuffer, -5);
        rig.push_event(QMX_EVENT_ERROR, 77, tc.detail);
        ASSERT_TRUE(rig.sync());
        EXPECT_EQ(rig.count(Call::PlayReturn, tc.code), 1u);
        EXPECT_EQ(rig.count(Call::PlayReturn), 1u);
        EXPECT_EQ(qmx::aload(rig.q->prebuffer), 0);
        EXPECT_TRUE(cap.contains(log_text(ll::kPlayReturnEvent, tc.detail, 77)));
        EXPECT_TRUE(cap.contains(log_text(ll::kPlayReturnCode, tc.code)));
        // The recovery seek runs between these two lines.
        EXPECT_EQ(cap.contains(log_text(ll::kRecoveryStart, tc.code)), tc.seek);
        EXPECT_EQ(cap.contains(log_text(ll::kRecoveryEnd, tc.code)), tc.seek);
    }
}

// The engine's own error events: the result says whether the detail is a
// system error, a server status or a library code, and no kind is read as
// another. ECONNABORTED and ENOBUFS are 103 and 105 on the desk and the box,
// the numbers of the library's "bad reply" and "connection lost".
TEST(Delivery, ErrorDetailIsReadAsTheKindItsResultNames) {
    static_assert(ECONNABORTED == QMX_ERR_BAD_REPLY && ENOBUFS == QMX_ERR_SOCKET);
    struct M {
        const char* name;
        int result, detail, code;
    };
    const M cases[] = {
        {"connect: ECONNABORTED", QMX_ERR_SETUP, ECONNABORTED, VDP_RET_SERVER_ERROR},
        {"connect: ENOBUFS", QMX_ERR_SETUP, ENOBUFS, VDP_RET_SERVER_ERROR},
        {"connect: ECONNREFUSED", QMX_ERR_SETUP, ECONNREFUSED, VDP_RET_SERVER_ERROR},
        {"status 404", QMX_ERR_BAD_REPLY, 404, VDP_RET_NOT_FOUND},
        {"status 456", QMX_ERR_BAD_REPLY, 456, VDP_RET_HEADER_NOT_VALID},
        {"status 105", QMX_ERR_BAD_REPLY, 105, VDP_RET_SERVER_ERROR},
        {"status 103", QMX_ERR_BAD_REPLY, 103, VDP_RET_SERVER_ERROR},
        {"status 451", QMX_ERR_PARAM_NOT_UNDERSTOOD, 451, VDP_RET_PARAM_NOT_UNDERSTOOD},
        {"status 457", QMX_ERR_INVALID_RANGE, 457, VDP_RET_INVALID_RANGE},
        {"head too long", QMX_ERR_NOMEM, 0, VDP_RET_SERVER_ERROR},
        {"no set-up reply", QMX_ERR_SOCKET, QMX_ERR_BAD_REPLY, VDP_RET_BAD_REPLY},
        {"connection lost", QMX_ERR_SOCKET, QMX_ERR_SOCKET, VDP_RET_SOCKET},
        {"library code 457 is no status", QMX_ERR_SOCKET, 457, VDP_RET_SERVER_ERROR},
        {"not RTP", QMX_ERR_MALFORMED, 0, VDP_RET_SERVER_ERROR},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        DeliveryRig rig;
        rig.start();
        rig.push_event(QMX_EVENT_ERROR, tc.result, tc.detail);
        ASSERT_TRUE(rig.sync());
        EXPECT_EQ(rig.count(Call::PlayReturn, tc.code), 1u);
        EXPECT_EQ(rig.count(Call::PlayReturn), 1u);
    }
}

TEST(Delivery, ErrorEventWithoutOnPlayReturnStillEndsPrebuffering) {
    DeliveryRig rig;
    rig.c.OnPlayReturn = nullptr;
    qmx::astore(rig.q->prebuffer, -7);  // flowing, but not 0
    rig.start();
    rig.push_event(QMX_EVENT_ERROR, 105, 105);
    ASSERT_TRUE(rig.sync());
    EXPECT_EQ(qmx::aload(rig.q->prebuffer), 0);
    EXPECT_EQ(rig.count(Call::PlayReturn), 0u);
}

TEST(Delivery, OtherEventsGoToOnEvent) {
    DeliveryRig rig;
    rig.start();
    for (int t : {QMX_EVENT_PAUSED, QMX_EVENT_RESUMED, QMX_EVENT_PLAYING}) rig.push_event(t);
    ASSERT_TRUE(rig.sync());
    auto calls = rig.snapshot();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].code, QMX_EVENT_PAUSED);
    EXPECT_EQ(calls[1].code, QMX_EVENT_RESUMED);
    EXPECT_EQ(calls[2].code, QMX_EVENT_PLAYING);
    for (const auto& x : calls) {
        EXPECT_EQ(x.kind, Call::Event);
        EXPECT_FALSE(x.queue_locked);
    }
}

// An error that comes while the queue pre-buffers (after a continue or a
// seek) and before any awaited stream byte must still reach the caller.
TEST(Delivery, ErrorEventReachesCallerWhilePrebuffering) {
    DeliveryRig rig;
    rig.start();
    qmx::astore(rig.q->prebuffer, 29892);
    rig.push_ts(qmxtest::ts_packets(0, 7));  // 1316 bytes: still buffering
    ASSERT_EQ(qmx::aload(rig.q->prebuffer), 29892 - 1316);
    rig.push_event(QMX_EVENT_ERROR, 105, 105);
    ASSERT_TRUE(rig.wait_for([&] { return rig.count_locked(Call::PlayReturn, 105) == 1; }, 3000));
    EXPECT_LE(qmx::aload(rig.q->prebuffer), 0);
    EXPECT_EQ(rig.ts_pos(), 1316);  // the bytes before it were staged in order
    // The error is the one call: the staged bytes wait for a whole block.
    const auto calls = rig.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, Call::PlayReturn);
}

TEST(Delivery, NonErrorEventDoesNotEndPrebuffering) {
    DeliveryRig rig;
    rig.start();
    qmx::astore(rig.q->prebuffer, 29892);
    rig.push_event(QMX_EVENT_RESUMED);
    EXPECT_FALSE(rig.wait_for([&] { return rig.count_locked(Call::Event) > 0; }, 100));
    EXPECT_EQ(qmx::aload(rig.q->prebuffer), 29892);
}

// Every callback's non-zero answer ends the thread; the nodes after it stay
// queued until the queue is released.
TEST(Delivery, NonZeroCallbackResultStopsTheThread) {
    enum Trigger { Data, Event, Error, Bye, FrEnd };
    for (Trigger t : {Data, Event, Error, Bye, FrEnd}) {
        SCOPED_TRACE(static_cast<int>(t));
        qmxtest::LogCapture cap;
        DeliveryRig rig;
        rig.start();
        switch (t) {
        case Data:
            rig.data_result = 1;
            rig.push_ts(qmxtest::ts_packets(0, 53 * 2));  // two blocks: only the first is handed out
            break;
        case Event:
            rig.event_result = 1;
            rig.push_event(QMX_EVENT_PAUSED);
            break;
        case Error:
            rig.play_return_result = 1;
            rig.push_event(QMX_EVENT_ERROR, 457, 457);
            break;
        case Bye:
            rig.play_return_result = 1;
            rig.push_rtcp(203);
            break;
        case FrEnd:
            rig.frend_result = 1;
            rig.push_rtcp(205);
            break;
        }
        ASSERT_TRUE(rig.wait_exited());
        rig.push_event(QMX_EVENT_PAUSED);
        EXPECT_FALSE(rig.wait_for([&] { return rig.calls.size() > 1; }, 50));  // nobody takes it
        EXPECT_EQ(rig.snapshot().size(), 1u);
        EXPECT_FALSE(rig.queue_empty());
        const uint8_t f = qmx::aload(rig.c.thr_flags);
        EXPECT_EQ(f & VDP_THR_RUNNING, 0);
        EXPECT_NE(f & VDP_THR_JOINABLE, 0);  // still to be joined
        EXPECT_FALSE(cap.contains(log_text(ll::kRecoveryStart, 457)));  // a caller that stops gets no recovery
    }
}

// Voluntary context switches of one thread of this process: each is a
// sleep that ended.
long voluntary_switches(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

// The thread sleeps on the queue: an idle queue wakes it only a few times a
// second, stream bytes that complete a block reach OnRecvData at once, bytes
// that do not wait in the queue until they do, and a stop wakes it at once.
TEST(Delivery, SleepsUntilAPushGivesItWork) {
    DeliveryRig rig;
    rig.start();
    ASSERT_TRUE(rig.sync());
    const pid_t tid = rig.snapshot().back().tid;
    const long w0 = voluntary_switches(tid);
    ASSERT_GE(w0, 0);
    // One idle second, the window measured, not polled: reading /proc
    // meanwhile is work of this process that an emulator may answer by
    // kicking every thread.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle_wakes = voluntary_switches(tid) - w0;
    if (std::getenv("QMX_TEST_EMULATOR") == nullptr) {
        EXPECT_LE(idle_wakes, 8) << "wake-ups in one idle second";
    } else {
        // qemu-user's own signals to its threads (code translation in the
        // others) end the sleeping thread's waits too: 10 to 28 in a second
        // when the machine is loaded. The count says nothing of the queue
        // there; the desk builds check it.
        std::printf("under %s: %ld voluntary switches in one idle second (not checked)\n",
                    std::getenv("QMX_TEST_EMULATOR"), idle_wakes);
    }

    const auto ts = qmxtest::ts_packets(0, 53 * 3);
    rig.push_ts(slice(ts, 0, 9000));  // less than a block: nothing to hand out yet
    EXPECT_FALSE(qmxtest::wait_until([&] { return rig.ts_pos() != 0 || rig.queue_empty(); }, 20));
    EXPECT_EQ(rig.ts_pos(), 0);
    EXPECT_FALSE(rig.queue_empty());
    const auto t0 = std::chrono::steady_clock::now();
    rig.push_ts(slice(ts, 9000, 1316));  // completes the first block
    ASSERT_TRUE(rig.wait_for([&] { return rig.count_locked(Call::Data) == 1; }, 3000));
    const auto data = rig.data_calls();
    EXPECT_LT(data[0].at - t0, std::chrono::milliseconds(100));  // woken, not the 250 ms idle wait
    EXPECT_EQ(data[0].bytes, slice(ts, 0, kBlock));
    EXPECT_EQ(rig.ts_pos(), 9000 + 1316 - kBlock);

    const auto s0 = std::chrono::steady_clock::now();
    rig.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - s0, std::chrono::milliseconds(150));
    EXPECT_TRUE(rig.exited());
}

TEST(Delivery, ClearingRunningEndsTheThread) {
    DeliveryRig rig;
    qmx::aupdate_bits<unsigned char>(rig.c.thr_flags, 7, VDP_THR_JOINABLE);  // running clear
    ASSERT_EQ(pthread_create(&rig.c.thread, nullptr, _qmxrtsp_buffer_thread, &rig.c), 0);
    ASSERT_TRUE(rig.wait_exited());
    rig.stop();

    DeliveryRig rig2;
    rig2.start();
    rig2.push_ts(qmxtest::ts_packets(0, 3));
    ASSERT_TRUE(rig2.sync());
    rig2.stop();
    EXPECT_TRUE(rig2.exited());
    EXPECT_EQ(qmx::aload(rig2.c.thr_flags), VDP_THR_EXITED);
}

}  // namespace
