// Teardown races and sessions in awkward states, end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/script_helpers.h"
#include "client/session_client.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"

namespace {

using namespace qmxtest;

constexpr size_t kBlock = VDP_BLOCK_BYTES;

bool session_thread_running(const vdp_client& c) {
    return (qmx::aload(c.player->run_state) & QMX_RUN_TH_RUNNING) != 0;
}
bool session_ready(const vdp_client& c) { return (qmx::aload(c.player->sess_flags) & QMX_SESS_READY) != 0; }

// Commands on other threads while the session is torn down: each one either
// ran on the live session or answers 1008; none touches a freed player.
TEST(SessionFaults, CommandsRacingTeardown) {
    RtspScriptServer srv;
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    answer_all(srv);
    srv.start();
    SessionClient sc(srv.url());
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);

    std::atomic<bool> torn{false};
    std::atomic<int> wrong{0}, after{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            int late = 0;
            const int64_t deadline = qmx::now_us() + 10 * 1000000;  // refusals are fast: bound by time
            for (int i = 0; late < 25 && qmx::now_us() < deadline; ++i) {
                const bool was_torn = torn.load();
                int r = 0;
                switch ((i + t) % 9) {
                case 0: r = vdp_Pause(&sc.c); break;
                case 1: r = vdp_Continue(&sc.c); break;
                case 2: r = vdp_FastForward(&sc.c, 2.0f); break;
                case 3: r = vdp_Seek(&sc.c, -1.0f); break;
                case 4: r = vdp_Slow(&sc.c, 0.5f); break;
                case 5: r = vdp_FastTransmission(&sc.c, 1.5f); break;
                case 6: r = vdp_Rewind(&sc.c, 2.0f); break;
                case 7: r = vdp_time_FastForward(&sc.c, 2.0f, 5.0f); break;
                case 8: r = vdp_Play(&sc.c, -1.0f); break;
                }
                if (was_torn) {
                    ++late;
                    ++after;
                    if (r != 1008) ++wrong;
                }
            }
        });
    }
    usleep(300 * 1000);
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    torn = true;
    for (auto& th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(after.load(), 4 * 25);
    expect_released(sc.c);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    auto reqs = srv.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "TEARDOWN");  // nothing after it
}

// The delivery thread's recovery seek while a teardown runs: it is refused
// (the session is closing) and never reaches a freed player.
TEST(SessionFaults, TeardownDuringRecoverySeek) {
    qmxtest::LogCapture cap;
    RtspScriptServer srv;
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(3);
    srv.expect("PLAY").reply(457, {"Session: {session}"});
    answer_all(srv);
    srv.start();
    SessionClient sc(srv.url());
    sc.play_return_hook = [](int code) {
        if (code == 457) usleep(300 * 1000);
    };
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    ASSERT_EQ(vdp_FastForward(&sc.c, 2.0f), 0);
    ASSERT_TRUE(sc.wait_play_return(457));
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
    EXPECT_TRUE(cap.contains("------------------ code[457] Seek(-1) end\n"));
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    auto reqs = srv.requests();
    EXPECT_EQ(reqs.back().method, "TEARDOWN");
    EXPECT_EQ(requests_of(srv, "PLAY").size(), 2u);  // the recovery PLAY never went out
}

// A session thread that ended while `ready` was clear (its reconnect was
// refused) leaves a session that a teardown must still be able to free.
TEST(SessionFaults, TeardownReleasesASessionWhoseThreadEndedNotReady) {
    qmxtest::LogCapture cap;
    RtspScriptServer srv;
    srv.handshake().reset();
    srv.start();
    SessionClient sc(srv.url());
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    ASSERT_TRUE(srv.wait_done(3000));
    srv.stop();           // nothing listens any more: the reconnect is refused
    usleep(50 * 1000);    // the reset has reached the client's socket
    vdp_Play(&sc.c, -1.0f);  // cannot be sent: the session thread reconnects
    for (int i = 0; i < 3000 && session_thread_running(sc.c); ++i) usleep(1000);
    ASSERT_FALSE(session_thread_running(sc.c));
    ASSERT_FALSE(session_ready(sc.c));
    EXPECT_EQ(vdp_Teardown(&sc.c), 1008);
    expect_released(sc.c);
    EXPECT_TRUE(cap.contains("-----------------------vdp_Teardown session thread ended, releasing\n"));
    EXPECT_EQ(vdp_Teardown(&sc.c), 1008);
}

// A streaming session whose reconnect keeps being refused (SETUP 451 four
// times): the caller hears one code, 105, and no recovery seek is tried on
// the session that is gone.
TEST(SessionFaults, FailedReconnectReportsOneCodeAndNoRecovery) {
    qmxtest::LogCapture cap;
    RtspScriptServer srv;
    // PLAY is not offered: the fast forward below is refused while streaming
    // and sends the session thread back to set the session up again.
    srv.expect("OPTIONS")
        .reply(200, {"Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PAUSE"})
        .expect("DESCRIBE")
        .reply(200, {}, make_sdp())
        .expect("SETUP")
        .reply(200, {"Session: {session}"});
    play_ok(srv.expect("PLAY")).expect_close(3000);
    for (int i = 0; i < 4; ++i)
        srv.accept_next().expect("OPTIONS").reply(200).expect("DESCRIBE").reply(200, {}, make_sdp()).expect("SETUP").reply(451);
    srv.expect_close(3000);
    srv.start();
    SessionClient sc(srv.url());
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PLAYING));  // its reply is in before the connection is dropped
    EXPECT_EQ(vdp_FastForward(&sc.c, 2.0f), QMX_ERR_NOT_OFFERED);
    ASSERT_TRUE(sc.wait_play_return(105, 6000)) << srv.error_text();
    for (int i = 0; i < 3000 && session_thread_running(sc.c); ++i) usleep(1000);
    ASSERT_FALSE(session_thread_running(sc.c));
    usleep(200 * 1000);  // room for a recovery that must not come
    EXPECT_EQ(sc.play_return_list(), std::vector<int>{105});
    EXPECT_FALSE(cap.contains("Seek(-1)"));
    EXPECT_TRUE(cap.contains("(last status 451), giving up"));
    vdp_Teardown(&sc.c);
    expect_released(sc.c);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    EXPECT_EQ(srv.connections(), 5);
}

// vdp_Setup while the old session's thread is reconnecting: the old session
// is released completely before the new one is built.
TEST(SessionFaults, SetupWhileTheOldSessionReconnects) {
    qmxtest::LogCapture cap;
    RtspScriptServer srv;
    srv.handshake().reset();
    srv.accept_next().expect("OPTIONS").sleep_ms(1500);  // the reconnect hangs in OPTIONS
    srv.accept_next().handshake().expect_close();
    srv.start();
    SessionClient sc(srv.url());
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    ASSERT_TRUE(srv.wait_requests(3));
    usleep(100 * 1000);
    vdp_Play(&sc.c, -1.0f);  // fails on the reset connection: reconnect
    ASSERT_TRUE(srv.wait_requests(4));
    ASSERT_TRUE(session_thread_running(sc.c));
    ASSERT_FALSE(session_ready(sc.c));
    EXPECT_EQ(vdp_Teardown(&sc.c), 1008);  // reconnecting: refused, nothing released
    EXPECT_NE(sc.c.player, nullptr);
    EXPECT_NE(sc.c.queue, nullptr);

    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    EXPECT_TRUE(cap.contains("-----------------------vdp_Setup releasing the earlier session\n"));
    EXPECT_TRUE(session_ready(sc.c));
    EXPECT_EQ(srv.connections(), 3);
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
    EXPECT_TRUE(srv.wait_done(5000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

// After vdp_Continue the queue pre-buffers; a session that fails before any
// new stream byte arrives must still report the failure.
TEST(SessionFaults, FailureDuringPrebufferReachesOnPlayReturn) {
    RtspScriptServer srv;
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(53);
    play_ok(srv.expect("PAUSE"));
    srv.expect("PLAY").reset();
    srv.start();
    SessionClient sc(srv.url());
    ASSERT_NO_FATAL_FAILURE(sc.setup_play_pause(7 * kBlock));
    vdp_Continue(&sc.c);
    EXPECT_TRUE(sc.wait_play_return(105, 3000));
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
}

}  // namespace
