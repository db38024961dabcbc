// The wall clock set an hour forward or back while a session waits: every
// time-out and report still comes when its own duration says, because none
// of them is measured on the wall clock. The binary carries the shim that
// moves this process's wall clock (common/wall_clock_shim.c).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "client/init.h"
#include "client/script_helpers.h"
#include "common/wall_clock_shim.h"

namespace {

using namespace qmxtest;

constexpr uint32_t kFrames = 53;  // 53 x 1316 bytes = 7 delivery blocks
constexpr size_t kBytes = 7 * VDP_BLOCK_BYTES;
constexpr long kHourS = 3600;
constexpr double kSocTimeoutS = 5.0;  // vdp_Setup's socket time-out
constexpr int kPauseTimeS = 3;

double since_s(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class ClockJump : public ::testing::Test {
protected:
    void TearDown() override { qmxtest_reset_wall_clock(); }
};

// Without this the other tests would prove nothing: the shim must move the
// wall clock that code in this binary reads, and leave the monotonic one.
TEST_F(ClockJump, ShimMovesTheWallClockOnly) {
    timespec w0{}, m0{}, w1{}, m1{};
    clock_gettime(CLOCK_REALTIME, &w0);
    clock_gettime(CLOCK_MONOTONIC, &m0);
    const time_t t0 = time(nullptr);
    qmxtest_shift_wall_clock(kHourS);
    clock_gettime(CLOCK_REALTIME, &w1);
    clock_gettime(CLOCK_MONOTONIC, &m1);
    EXPECT_NEAR(static_cast<double>(w1.tv_sec - w0.tv_sec), kHourS, 1.0);
    EXPECT_NEAR(static_cast<double>(time(nullptr) - t0), kHourS, 1.0);
    EXPECT_LT(m1.tv_sec - m0.tv_sec, 2);
    qmxtest_shift_wall_clock(-2 * kHourS);
    EXPECT_NEAR(static_cast<double>(time(nullptr) - t0), -kHourS, 1.0);
    EXPECT_NEAR(static_cast<double>(qmx::now_us() / 1000000 - t0), -kHourS, 1.0);
}

enum class Wait { kSilentServer, kFrameCut, kPause, kReplyWait };

struct Row {
    const char* name;
    Wait wait;
    long shift_s;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class ClockJumpRow : public ClockJump, public PlayingSession, public ::testing::WithParamInterface<Row> {
protected:
    void TearDown() override {
        nPauseTime = qmx::client::kDefaultPauseTimeS;
        ClockJump::TearDown();
    }
};

// One second into the wait the wall clock jumps; the wait's own bound holds.
TEST_P(ClockJumpRow, BoundsHold) {
    const Row row = GetParam();
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFrames);
    switch (row.wait) {
        case Wait::kSilentServer:
            srv.sleep_ms(15000);
            break;
        case Wait::kFrameCut: {
            // A frame header of 1328 bytes and only 100 of them.
            Bytes cut = {'$', 0, 0x05, 0x30};
            cut.resize(4 + 100, 0x47);
            srv.send(cut).sleep_ms(15000);
            break;
        }
        case Wait::kPause:
            srv.expect("PAUSE").reply(200, {"Session: {session}"}).expect("TEARDOWN", {}, 15000).reply(200);
            break;
        case Wait::kReplyWait:
            // The PAUSE reply comes 700 ms late.
            srv.expect("PAUSE").sleep_ms(700).reply(200, {"Session: {session}"}).expect("TEARDOWN", {}, 15000)
                .reply(200);
            break;
    }
    nPauseTime = kPauseTimeS;
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(kBytes));

    auto t0 = std::chrono::steady_clock::now();
    switch (row.wait) {
        case Wait::kSilentServer:
        case Wait::kFrameCut: {
            usleep(1000 * 1000);
            qmxtest_shift_wall_clock(row.shift_s);
            ASSERT_TRUE(sc.wait_play_return(QMX_ERR_SOCKET, 12000)) << "no 105 after " << since_s(t0) << " s";
            const double at = since_s(t0);
            // Whole seconds are counted: the limit is reached between 4 and 5 s
            // after the last byte (the delivery thread hands that byte out a
            // little later than it came).
            EXPECT_GE(at, kSocTimeoutS - 1.2);
            EXPECT_LE(at, kSocTimeoutS + 1.5);
            break;
        }
        case Wait::kPause: {
            ASSERT_EQ(vdp_Pause(&sc.c), 0);
            ASSERT_TRUE(sc.wait_event(QMX_EVENT_PAUSED));
            usleep(1000 * 1000);
            qmxtest_shift_wall_clock(row.shift_s);
            ASSERT_TRUE(sc.wait_play_return(QMX_ERR_SOCKET, 8000)) << "no pause report after " << since_s(t0) << " s";
            const double at = since_s(t0);
            EXPECT_GE(at, kPauseTimeS - 1.1);  // the pause began before t0, at most a second is cut off
            EXPECT_LE(at, kPauseTimeS + 1.6);
            break;
        }
        case Wait::kReplyWait: {
            std::thread jump([&] {
                usleep(300 * 1000);
                qmxtest_shift_wall_clock(row.shift_s);
            });
            const int r = vdp_Pause(&sc.c);
            const double took = since_s(t0);
            jump.join();
            EXPECT_EQ(r, 0);
            EXPECT_GE(took, 0.6);  // waited for the reply,
            EXPECT_LE(took, 1.3);  // and no longer than the reply wait allows
            EXPECT_TRUE(sc.wait_event(QMX_EVENT_PAUSED, 2000));
            // The jump made no pause report either: the holding time is 3 s.
            const auto returns = sc.play_return_list();
            EXPECT_EQ(std::count(returns.begin(), returns.end(), QMX_ERR_SOCKET), 0);
            break;
        }
    }
    vdp_Teardown(&sc.c);
    expect_released(sc.c);
}

INSTANTIATE_TEST_SUITE_P(Waits, ClockJumpRow,
                         ::testing::Values(Row{"SilentServerForward", Wait::kSilentServer, kHourS},
                                           Row{"SilentServerBack", Wait::kSilentServer, -kHourS},
                                           Row{"FrameCutForward", Wait::kFrameCut, kHourS},
                                           Row{"FrameCutBack", Wait::kFrameCut, -kHourS},
                                           Row{"PauseForward", Wait::kPause, kHourS},
                                           Row{"PauseBack", Wait::kPause, -kHourS},
                                           Row{"ReplyWaitForward", Wait::kReplyWait, kHourS},
                                           Row{"ReplyWaitBack", Wait::kReplyWait, -kHourS}),
                         [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
