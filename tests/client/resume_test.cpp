// Resuming after a pause longer than the socket time-out, through the public
// API against the scripted server: the resuming PLAY restarts the silence
// clock, and silence while playing still ends the session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/script_helpers.h"
#include "client/session_client.h"
#include "common/rtsp_script_server.h"

namespace {

using namespace qmxtest;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = VDP_BLOCK_BYTES;
constexpr uint32_t kFramesPer7Blocks = 53;  // 53 x 1316 = 7 x 9964
constexpr int kSocTimeoutS = 5;             // fixed by vdp_Setup

using Resume = PlayingSessionTest;

TEST_F(Resume, LongPauseThenSlowPlayReplyGoesOnAndSilenceStillEnds) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    play_ok(srv.expect("PAUSE"));
    RtspScriptServer::StreamOpts more;
    more.first_seq = kFramesPer7Blocks + 1;
    more.first_packet = kFramesPer7Blocks * 7;
    // The resuming PLAY is answered 2 s late, then the stream goes on and
    // stops: the connection stays open and silent.
    play_ok(srv.expect("PLAY", {}, 20000).sleep_ms(2000)).stream(kFramesPer7Blocks, more);
    srv.start();
    ASSERT_NO_FATAL_FAILURE(sc.setup_play_pause(7 * kBlock));
    // Silence while paused is no failure: no OnPlayReturn for longer than soc_timeout.
    EXPECT_FALSE(sc.wait_for([&] { return !sc.play_returns.empty(); }, (kSocTimeoutS + 2) * 1000));
    EXPECT_TRUE(sc.play_return_list().empty());

    ASSERT_EQ(vdp_Continue(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_RESUMED, 5000));
    ASSERT_TRUE(sc.wait_bytes(14 * kBlock, 5000));
    const auto last_data = Clock::now();
    EXPECT_EQ(sc.bytes(), stream_payload_bytes(2 * kFramesPer7Blocks));
    EXPECT_TRUE(sc.play_return_list().empty()) << "the resumed session was ended";

    // Now silent while playing: the session ends after soc_timeout.
    ASSERT_TRUE(sc.wait_play_return(105, (kSocTimeoutS + 4) * 1000));
    const double quiet = std::chrono::duration<double>(Clock::now() - last_data).count();
    EXPECT_GE(quiet, kSocTimeoutS - 1.5);
    EXPECT_LT(quiet, kSocTimeoutS + 2.5);
    EXPECT_EQ(sc.play_return_list(), std::vector<int>{105});
    // The session whose thread ended on the silence is released all the same.
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

}  // namespace
