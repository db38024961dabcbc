// Commands against a connection that stalls or answers at odd times:
// bounded waits, a broken connection refused at once, the reconnect, the
// paced recovery after server errors.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/script_helpers.h"
#include "client/session_client.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "platform/platform.h"

namespace {

using namespace qmxtest;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = VDP_BLOCK_BYTES;
constexpr uint32_t kFramesPer7Blocks = 53;  // 53 x 1316 = 7 x 9964
constexpr int64_t kSocTimeoutMs = 5000;     // what vdp_Setup gives the session
constexpr int64_t kCommandBoundMs = kSocTimeoutMs + 2000;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

bool session_ready(const vdp_client& c) {
    return c.player != nullptr && (qmx::aload(c.player->sess_flags) & QMX_SESS_READY) != 0;
}

bool wait_ready(const vdp_client& c, int ms) {
    return wait_until([&] { return session_ready(c); }, ms);
}

using SessionStall = PlayingSessionTest;

// Writes interleaved frames on an unused channel to the client's socket until
// neither the client's send buffer (made small and fixed, so the kernel does
// not grow it later) nor the server's unread receive window takes more: the
// client's next request cannot go out.
bool fill_window(int fd) {
    const int small = 8192;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) return false;
    const Bytes frame = build_interleaved(7, Bytes(60000, 0));
    size_t pos = 0;
    int refused = 0;
    for (int i = 0; i < 20000 && refused < 10; ++i) {
        ssize_t n = ::send(fd, frame.data() + pos, frame.size() - pos, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            pos = (pos + static_cast<size_t>(n)) % frame.size();
            refused = 0;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ++refused;
            usleep(20 * 1000);
        } else {
            return false;
        }
    }
    return refused >= 10;
}

// A log sink that runs `on_line` on the thread that logs each line (to hold a
// command at a chosen point).
class LogTap {
public:
    explicit LogTap(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {
        qmx::platform::set_log_hook(&LogTap::hook, this);
    }
    ~LogTap() { qmx::platform::set_log_hook(nullptr, nullptr); }

private:
    static void hook(int, const char*, const char* text, void* ctx) { static_cast<LogTap*>(ctx)->on_line_(text); }
    std::function<void(const std::string&)> on_line_;
};

// The logged request text, the last thing a command does before its send:
// the one sign that a PAUSE is under way.
const std::string kPauseSent = "\nPAUSE rtsp://";

// The stream on the second connection: its own PID tells its bytes apart.
constexpr uint32_t kFreshFirstPacket = 500000;
constexpr uint16_t kFreshPid = 0x200;

// A session that plays, then a server that stops reading while it streams on
// (so the session does not fall silent) until the client leaves the
// connection or `deaf_frames` tenths of a second have passed; it then takes
// the client's next connection, sets it up, and answers its PLAY with a
// stream of its own.
void stall_then_reconnect(RtspScriptServer& srv, uint32_t deaf_frames) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    srv.stop_reading();
    RtspScriptServer::StreamOpts on;
    on.first_seq = kFramesPer7Blocks + 1;
    on.first_packet = kFramesPer7Blocks * 7;
    on.gap_us = 100 * 1000;
    on.stop_quietly_on_close = true;  // the reconnect resets this connection
    srv.stream(deaf_frames, on);
    srv.resume_reading();
    srv.accept_next(10000).handshake();
    RtspScriptServer::StreamOpts fresh;
    fresh.first_seq = 1000;
    fresh.first_packet = kFreshFirstPacket;
    fresh.pid = kFreshPid;
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks, fresh);
    srv.expect("TEARDOWN").reply(200);
    srv.start();
}

// Set up, play and fill the window: the next request stalls.
void play_into_a_stall(SessionClient& sc) {
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    ASSERT_TRUE(sc.wait_bytes(7 * kBlock));
    ASSERT_TRUE(fill_window(sc.c.sock));
}

// After the refused PLAY: the session thread connects again; vdp_Play on the
// new connection brings the data back.
void reconnect_and_play(SessionClient& sc, RtspScriptServer& srv) {
    ASSERT_TRUE(wait_until([&] { return srv.connections() >= 2; }, 12000));
    ASSERT_EQ(srv.connections(), 2);
    ASSERT_TRUE(wait_ready(sc.c, 5000));
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    // Bytes still queued from the old connection may come first, and the
    // last partial block stays staged: look for the new stream's first six
    // blocks.
    const auto fresh = stream_payload_bytes(kFramesPer7Blocks, kFreshFirstPacket, kFreshPid);
    const std::vector<uint8_t> head(fresh.begin(), fresh.begin() + 6 * kBlock);
    EXPECT_TRUE(sc.wait_for(
        [&] { return std::search(sc.data.begin(), sc.data.end(), head.begin(), head.end()) != sc.data.end(); }));
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    EXPECT_TRUE(srv.wait_done(5000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    // One PLAY on each connection: the refused ones never went out.
    const auto plays = requests_of(srv, "PLAY");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[0].conn, 0);
    EXPECT_EQ(plays[1].conn, 1);
}

// The first command's request stalls in the send; the commands queued behind
// it and every later one answer 105 without waiting out time-outs of their
// own, each within soc_timeout + 2 s; a refused PLAY sends the session thread
// to connect again, and the session works on the new connection.
TEST_F(SessionStall, CommandsOnAStalledConnection) {
    qmxtest::LogCapture cap;
    stall_then_reconnect(srv, 65);
    play_into_a_stall(sc);
    if (HasFatalFailure()) return;

    struct Call {
        const char* name;
        std::function<int()> run;
        int result = -1;
        int64_t took_ms = 0;
    };
    std::vector<Call> calls = {
        {"vdp_Seek(10)", [&] { return vdp_Seek(&sc.c, 10.0f); }},  // its pause stalls
        {"vdp_Pause", [&] { return vdp_Pause(&sc.c); }},
        {"vdp_time_FastForward", [&] { return vdp_time_FastForward(&sc.c, 2.0f, 20.0f); }},
        {"vdp_Seek(20)", [&] { return vdp_Seek(&sc.c, 20.0f); }},
    };
    std::vector<std::thread> ts;
    for (size_t i = 0; i < calls.size(); ++i) {
        ts.emplace_back([&calls, i] {
            const auto t0 = Clock::now();
            calls[i].result = calls[i].run();
            calls[i].took_ms = ms_since(t0);
        });
        // The seek holds the session first: its pause is in the send.
        if (i == 0) {
            EXPECT_TRUE(wait_until([&] { return cap.contains(kPauseSent); }, 3000));
        }
    }
    for (auto& t : ts) t.join();
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, 105);
        EXPECT_LE(c.took_ms, kCommandBoundMs);
    }
    EXPECT_GE(calls[0].took_ms, kSocTimeoutMs - 100);  // the send's own time-out
    EXPECT_EQ(cap.count("no more requests on this connection"), 1u);  // once, not once per command
    EXPECT_EQ(qmx::aload(sc.c.queue->hold), 1);  // the failed seek's

    // Later commands answer at once.
    auto t0 = Clock::now();
    EXPECT_EQ(vdp_Pause(&sc.c), 105);
    EXPECT_LT(ms_since(t0), 200);
    t0 = Clock::now();
    EXPECT_EQ(vdp_FastForward(&sc.c, 2.0f), 105);  // a PLAY not sent: the session connects again
    EXPECT_LT(ms_since(t0), 200);

    reconnect_and_play(sc, srv);
}

// A seek whose pause cannot be sent leaves the queue's hold set; the session
// connects again (a PLAY that could not be sent), and the next successful
// vdp_Play delivers data again.
TEST_F(SessionStall, FailedSeekThenPlayDeliversAgain) {
    stall_then_reconnect(srv, 110);
    play_into_a_stall(sc);
    if (HasFatalFailure()) return;
    EXPECT_EQ(vdp_Seek(&sc.c, 10.0f), 105);
    EXPECT_EQ(qmx::aload(sc.c.queue->hold), 1);
    EXPECT_EQ(vdp_Play(&sc.c, -1.0f), 105);
    reconnect_and_play(sc, srv);
}

// vdp_Teardown while a command is stuck in a send on a stalled connection:
// it waits for that command, then the TEARDOWN is refused at once (the
// connection is known broken) and the socket is shut down.
TEST_F(SessionStall, TeardownBehindAStalledCommand) {
    qmxtest::LogCapture cap;
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    srv.stop_reading();
    RtspScriptServer::StreamOpts on;
    on.first_seq = kFramesPer7Blocks + 1;
    on.gap_us = 100 * 1000;
    on.stop_quietly_on_close = true;
    srv.stream(100, on);
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(7 * kBlock));
    ASSERT_TRUE(fill_window(sc.c.sock));
    int paused = -1;
    std::thread t([&] { paused = vdp_Pause(&sc.c); });
    EXPECT_TRUE(wait_until([&] { return cap.contains(kPauseSent); }, 3000));  // the pause is in its send
    const auto t0 = Clock::now();
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    EXPECT_LE(ms_since(t0), kSocTimeoutMs + 1000);
    t.join();
    EXPECT_EQ(paused, 105);
    expect_released(sc.c);
}

// The reply waits of vdp_Pause and vdp_Continue end after 1 s by the clock
// when no reply comes.
TEST_F(SessionStall, UnansweredReplyWaitsLastOneSecond) {
    qmxtest::LogCapture cap;
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    srv.expect("PAUSE").expect("PLAY");  // never answered
    srv.sleep_ms(3000);
    ASSERT_TRUE(start_playing());
    struct Case {
        const char* name;
        std::function<int()> run;
    } cases[] = {{"vdp_Pause", [&] { return vdp_Pause(&sc.c); }},
                 {"vdp_Continue", [&] { return vdp_Continue(&sc.c); }}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto t0 = Clock::now();
        EXPECT_EQ(tc.run(), 0);
        const int64_t took = ms_since(t0);
        EXPECT_GE(took, 990);
        EXPECT_LE(took, 1250);
        EXPECT_TRUE(cap.contains(std::string("-----------------------") + tc.name + " wait error\n"));
    }
}

// A reply that comes back before the command has finished its bookkeeping
// is not missed: the command holds a moment after its PLAY went out (inside
// its own log line) and still returns without waiting its time out. Then
// rounds of commands against a server that answers at once.
TEST_F(SessionStall, FastRepliesAreNeverMissed) {
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> hold_once{false};
    LogTap tap([&](const std::string& line) {
        if (std::this_thread::get_id() == main_id && line == "-----------------------vdp_Continue OK\n" &&
            hold_once.exchange(false))
            usleep(100 * 1000);  // the reply arrives and is read meanwhile
    });
    srv.handshake();
    answer_all(srv, 20000);
    ASSERT_TRUE(start_playing());
    ASSERT_EQ(vdp_Pause(&sc.c), 0);
    hold_once = true;
    auto t0 = Clock::now();
    EXPECT_EQ(vdp_Continue(&sc.c), 0);
    EXPECT_LT(ms_since(t0), 500);  // well below the reply wait's one second

    int64_t slowest = 0;
    for (int i = 0; i < 100; ++i) {
        t0 = Clock::now();
        EXPECT_EQ(i % 2 == 0 ? vdp_Pause(&sc.c) : vdp_Continue(&sc.c), 0);
        slowest = std::max(slowest, ms_since(t0));
    }
    EXPECT_LT(slowest, 500);
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
}

// A server that answers every PLAY after the first with 457: the recovery
// seeks come at most once a second and stop after three failures in a row,
// each error reaching OnPlayReturn once; the caller's next command starts
// the recovery again.
TEST_F(SessionStall, InvalidRangeStormIsPaced) {
    const KeepAliveSetting no_keepalives(0);  // no stream: every request is counted
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    srv.action(
        [](RtspScriptServer::Io& io) {
            for (;;) {
                auto r = io.next_request(15000);
                if (!r) return false;
                const int code = r->method == "PLAY" ? 457 : 200;
                io.send(to_bytes(io.fill(make_reply(code, {"Session: {session}"}))));
                if (r->method == "TEARDOWN") return true;
            }
        },
        "457 for every PLAY");
    ASSERT_TRUE(start_playing());
    EXPECT_EQ(vdp_FastForward(&sc.c, 2.0f), 0);  // answered 457
    // The first, the fast forward and three recoveries (about a second apart) ...
    constexpr size_t kAfterStorm = 3 + 5;
    ASSERT_TRUE(srv.wait_requests(kAfterStorm, 5000));
    // ... then no fourth recovery, for longer than their pace.
    EXPECT_TRUE(no_request_beyond(srv, kAfterStorm, 1500));
    auto plays = requests_of(srv, "PLAY");
    ASSERT_EQ(plays.size(), 5u);
    for (size_t i = 3; i < plays.size(); ++i) EXPECT_GE(plays[i].t_ms - plays[i - 1].t_ms, 950);
    EXPECT_TRUE(sc.wait_for([&] { return sc.play_returns.size() >= 4; }, 1000));
    EXPECT_EQ(sc.play_return_list(), std::vector<int>(4, 457));

    EXPECT_EQ(vdp_Rewind(&sc.c, 2.0f), 0);
    EXPECT_TRUE(sc.wait_for([&] { return sc.play_returns.size() >= 6; }, 3000));  // the rewind's and a recovery's
    EXPECT_GE(requests_of(srv, "PLAY").size(), 7u);
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
}

// A command that has found the session ready while a reconnect begins: its
// request still goes out on the old connection, and the new one begins with
// OPTIONS. The reconnect is asked for while the PAUSE is being composed,
// exactly as a PLAY that could not be sent on another thread asks for it.
TEST_F(SessionStall, RequestAcrossAReconnectStaysOnTheOldConnection) {
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    srv.expect("PAUSE", {}, 3000);  // not answered: the client is leaving this connection
    srv.accept_next(5000).handshake().expect_close(8000);
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PLAYING));  // the session thread waits for data now
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> armed{true};
    qmxrtsp_player* p = sc.c.player;
    LogTap tap([&](const std::string& line) {
        if (std::this_thread::get_id() != main_id || line.find("PAUSE rtsp://") == std::string::npos ||
            !armed.exchange(false))
            return;
        qmx::aupdate_bits<uint8_t>(p->run_state, 0xF0, 0);  // protocol state 0: connect again
        // The session thread looks at the state at least once a second
        // (its receive time-out): time enough to begin the reconnect.
        usleep(1500 * 1000);
    });
    vdp_Pause(&sc.c);
    ASSERT_TRUE(wait_until([&] { return srv.connections() >= 2; }, 5000));
    ASSERT_EQ(srv.connections(), 2);
    ASSERT_TRUE(wait_ready(sc.c, 5000));
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    const auto reqs = srv.requests();
    ASSERT_GE(reqs.size(), 5u);
    EXPECT_EQ(reqs[4].method, "PAUSE");
    EXPECT_EQ(reqs[4].conn, 0);
}

}  // namespace
