// Teardown races and sessions in awkward states, end to end.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/script_helpers.h"
#include "client/session_client.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "engine/engine.h"
#include "support/log_lines.h"

namespace {

namespace ll = qmx::log_lines;
using qmxtest::log_text;

using namespace qmxtest;

constexpr size_t kBlock = VDP_BLOCK_BYTES;

bool session_thread_running(const vdp_client& c) {
    return (qmx::aload(c.player->run_state) & QMX_RUN_TH_RUNNING) != 0;
}
bool session_ready(const vdp_client& c) { return (qmx::aload(c.player->sess_flags) & QMX_SESS_READY) != 0; }

// The server's reset has reached the session's socket: it polls as hung up
// (which stays so after the error itself has been read), or the session has
// closed it already.
bool reset_arrived(const vdp_client& c) {
    pollfd pfd{};
    pfd.fd = qmx::aload(c.player->sock);
    pfd.events = POLLIN;
    return pfd.fd < 0 || (::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) != 0);
}

using SessionFaults = PlayingSessionTest;

// Commands on other threads while the session is torn down: each one either
// ran on the live session or answers 1008; none touches a freed player.
TEST_F(SessionFaults, CommandsRacingTeardown) {
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    answer_all(srv);
    ASSERT_TRUE(start_playing());

    std::atomic<bool> torn{false};
    std::atomic<int> wrong{0}, after{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            int late = 0;
            const int64_t deadline = qmx::mono_us() + 10 * 1000000;  // refusals are fast: bound by time
            for (int i = 0; late < 25 && qmx::mono_us() < deadline; ++i) {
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
    // Let the commands run on the live session for a while before the teardown.
    EXPECT_TRUE(srv.wait_requests(12, 3000));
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
TEST_F(SessionFaults, TeardownDuringRecoverySeek) {
    qmxtest::LogCapture cap;
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(3);
    srv.expect("PLAY").reply(457, {"Session: {session}"});
    answer_all(srv);
    sc.play_return_hook = [](int code) {
        if (code == 457) usleep(300 * 1000);  // holds the delivery thread before its recovery seek
    };
    ASSERT_TRUE(start_playing());
    ASSERT_EQ(vdp_FastForward(&sc.c, 2.0f), 0);
    ASSERT_TRUE(sc.wait_play_return(457));
    finish();
    // The recovery seek ran and ended; the log line is its only trace, as it sent nothing.
    EXPECT_TRUE(cap.contains(log_text(ll::kRecoveryEnd, 457)));
    auto reqs = srv.requests();
    EXPECT_EQ(reqs.back().method, "TEARDOWN");
    EXPECT_EQ(requests_of(srv, "PLAY").size(), 2u);  // the recovery PLAY never went out
}

// A session thread that ended while `ready` was clear (its reconnect was
// refused) leaves a session that a teardown must still be able to free.
TEST_F(SessionFaults, TeardownReleasesASessionWhoseThreadEndedNotReady) {
    srv.handshake().reset();
    ASSERT_TRUE(start_setup());
    ASSERT_TRUE(srv.wait_done(3000));
    srv.stop();  // nothing listens any more: the reconnect is refused
    ASSERT_TRUE(wait_until([&] { return reset_arrived(sc.c); }, 3000));
    vdp_Play(&sc.c, -1.0f);  // cannot be sent: the session thread reconnects
    ASSERT_TRUE(wait_until([&] { return !session_thread_running(sc.c); }, 3000));
    ASSERT_FALSE(session_ready(sc.c));
    EXPECT_EQ(vdp_Teardown(&sc.c), 1008);  // the thread had ended: released all the same
    expect_released(sc.c);
    EXPECT_EQ(vdp_Teardown(&sc.c), 1008);
}

// A streaming session whose reconnect keeps being refused (SETUP 451 four
// times): the caller hears one code, 105, and no recovery seek is tried on
// the session that is gone.
TEST_F(SessionFaults, FailedReconnectReportsOneCodeAndNoRecovery) {
    qmxtest::LogCapture cap;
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
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PLAYING));  // its reply is in before the connection is dropped
    EXPECT_EQ(vdp_FastForward(&sc.c, 2.0f), QMX_ERR_NOT_OFFERED);
    ASSERT_TRUE(sc.wait_play_return(105, 6000)) << srv.error_text();
    ASSERT_TRUE(wait_until([&] { return !session_thread_running(sc.c); }, 3000));
    // Room for a recovery that must not come: it would be a second code.
    EXPECT_FALSE(sc.wait_for([&] { return sc.play_returns.size() > 1; }, 300));
    EXPECT_EQ(sc.play_return_list(), std::vector<int>{105});
    EXPECT_EQ(requests_of(srv, "PLAY").size(), 1u);  // no recovery PLAY
    EXPECT_TRUE(cap.contains(log_text(ll::kSessionGivesUp, qmx::engine::kMaxSetupAttempts, 451)));  // operators grep for it
    vdp_Teardown(&sc.c);
    expect_released(sc.c);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    EXPECT_EQ(srv.connections(), 5);
}

// vdp_Setup while the old session's thread is reconnecting: the old session
// is released completely before the new one is built.
TEST_F(SessionFaults, SetupWhileTheOldSessionReconnects) {
    srv.handshake().reset();
    srv.accept_next().expect("OPTIONS").sleep_ms(1500);  // the reconnect hangs in OPTIONS
    srv.accept_next().handshake().expect_close();
    ASSERT_TRUE(start_setup());
    ASSERT_TRUE(srv.wait_requests(3));
    ASSERT_TRUE(wait_until([&] { return reset_arrived(sc.c); }, 3000));
    vdp_Play(&sc.c, -1.0f);  // fails on the reset connection: reconnect
    ASSERT_TRUE(srv.wait_requests(4));
    ASSERT_TRUE(session_thread_running(sc.c));
    ASSERT_FALSE(session_ready(sc.c));
    EXPECT_EQ(vdp_Teardown(&sc.c), 1008);  // reconnecting: refused, nothing released
    EXPECT_NE(sc.c.player, nullptr);
    EXPECT_NE(sc.c.queue, nullptr);

    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    EXPECT_TRUE(session_ready(sc.c));
    // The earlier session was released: the new one is set up on a third
    // connection, and nothing more went to the hanging one.
    EXPECT_EQ(srv.connections(), 3);
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 7u);
    EXPECT_EQ(reqs[3].conn, 1);
    for (size_t i = 4; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].conn, 2) << reqs[i].method;
    finish(5000);
}

// After vdp_Continue the queue pre-buffers; a session that fails before any
// new stream byte arrives must still report the failure.
TEST_F(SessionFaults, FailureDuringPrebufferReachesOnPlayReturn) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(53);
    play_ok(srv.expect("PAUSE"));
    srv.expect("PLAY").reset();
    srv.start();
    ASSERT_NO_FATAL_FAILURE(sc.setup_play_pause(7 * kBlock));
    vdp_Continue(&sc.c);
    EXPECT_TRUE(sc.wait_play_return(105, 3000));
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
}

}  // namespace
