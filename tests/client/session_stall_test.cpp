// Commands against a connection that stalls or answers at odd times:
// bounded waits, a broken connection refused at once, the reconnect, the
// paced recovery after server errors.
#include <gtest/gtest.h>
#include <poll.h>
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
#include "client/session_guard.h"
#include "client/session_client.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "common/test_point_tap.h"
#include "engine/connection_health.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "support/locks.h"
#include "support/log_lines.h"

namespace {

using namespace qmxtest;
namespace ll = qmx::log_lines;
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
// client's next request cannot go out. The last frame is usually cut; `rest`
// (when given) gets its bytes still to send, so that a server that reads
// again can be kept in step.
bool fill_window(int fd, Bytes* rest = nullptr) {
    const int small = 8192;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) return false;
    const Bytes frame = build_interleaved(7, Bytes(60000, 0));
    size_t pos = 0;
    // The receiving kernel may make room later by packing what it holds
    // (more so on a loaded machine): fill again after a pause, until a round
    // gets nothing in.
    bool full = false;
    for (int round = 0; round < 8 && !full; ++round) {
        if (round > 0) usleep(300 * 1000);
        size_t took = 0;
        int refused = 0;
        for (int i = 0; i < 20000 && refused < 10; ++i) {
            ssize_t n = ::send(fd, frame.data() + pos, frame.size() - pos, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                pos = (pos + static_cast<size_t>(n)) % frame.size();
                took += static_cast<size_t>(n);
                refused = 0;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ++refused;
                usleep(20 * 1000);
            } else {
                return false;
            }
        }
        full = round > 0 && took == 0;
    }
    if (rest != nullptr) rest->assign(frame.begin() + static_cast<std::ptrdiff_t>(pos == 0 ? frame.size() : pos), frame.end());
    return full;
}

bool writable(int fd, int ms) {
    pollfd pfd{fd, POLLOUT, 0};
    return ::poll(&pfd, 1, ms) == 1 && (pfd.revents & POLLOUT) != 0;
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
const std::string kPauseSent = log_text(ll::kRequestText, 13, "PAUSE rtsp://");

// The two commands that wait for their reply, by name: vdp_Pause, then
// vdp_Continue.
struct NamedCommand {
    const char* name;
    std::function<int()> run;
};
std::vector<NamedCommand> reply_waiting_commands(vdp_client& c) {
    return {{"vdp_Pause", [&c] { return vdp_Pause(&c); }}, {"vdp_Continue", [&c] { return vdp_Continue(&c); }}};
}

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

// The first command's request stalls in its send and fails after the send's
// own time-out with nothing sent. The commands queued behind it wait for the
// session and are then run: a pause on the session that the failed pause left
// paused answers 0 without a request, and the timed fast forward's PLAY fails
// at once (105) on the socket that still takes nothing, which sends the
// session thread to connect again; the session works on the new connection.
TEST_F(SessionStall, CommandsOnAStalledConnection) {
    qmxtest::LogCapture cap;
    stall_then_reconnect(srv, 110);
    play_into_a_stall(sc);
    if (HasFatalFailure()) return;

    struct Call {
        const char* name;
        std::function<int()> run;
        int want;
        int result = -1;
        int64_t took_ms = 0;
    };
    std::atomic<bool> broken_after_seek{true};
    std::vector<Call> calls = {
        {"vdp_Seek(10)", [&] { return vdp_Seek(&sc.c, 10.0f); }, 105},  // its pause stalls
        {"vdp_Pause",
         [&] {
             const int r = vdp_Pause(&sc.c);
             // The seek's pause put nothing out: the connection still takes requests.
             broken_after_seek = qmx::engine::connection_broken(sc.c.player);
             return r;
         },
         0},
        {"vdp_time_FastForward", [&] { return vdp_time_FastForward(&sc.c, 2.0f, 20.0f); }, 105},
    };
    auto run = [&calls](size_t i) {
        const auto t0 = Clock::now();
        calls[i].result = calls[i].run();
        calls[i].took_ms = ms_since(t0);
    };
    std::thread first([&] { run(0); });
    // The seek holds the session first: its pause is in the send. The two
    // others queue behind it, in this order.
    EXPECT_TRUE(wait_until([&] { return cap.contains(kPauseSent); }, 3000));
    std::thread queued([&] {
        run(1);
        run(2);
    });
    first.join();
    queued.join();
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.want);
    }
    EXPECT_GE(calls[0].took_ms, kSocTimeoutMs - 100);  // the send's own time-out
    EXPECT_LE(calls[0].took_ms, kCommandBoundMs);
    EXPECT_GE(calls[1].took_ms, calls[0].took_ms - 1000);  // it waited for the seek
    EXPECT_LT(calls[2].took_ms, 200);                      // its PLAY failed at once
    EXPECT_FALSE(broken_after_seek.load());

    reconnect_and_play(sc, srv);
}

// After a send that got nothing out, the connection is not given up: once
// the server reads again, the next command goes out on it and is answered,
// and the teardown sends TEARDOWN there too. The PAUSE never went out.
TEST_F(SessionStall, StalledSendThenTheServerReadsAgain) {
    qmxtest::LogCapture quiet;
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    srv.stop_reading().keepalive(7000, 20).resume_reading();
    play_ok(srv.expect("PLAY", {}, 10000));
    srv.expect("TEARDOWN").reply(200);
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(7 * kBlock));
    Bytes rest;
    ASSERT_TRUE(fill_window(sc.c.sock, &rest));
    EXPECT_EQ(vdp_Pause(&sc.c), 105);
    EXPECT_FALSE(qmx::engine::connection_broken(sc.c.player));  // nothing went out

    // The server reads again: the socket takes bytes. The cut filler frame
    // is completed first, so the server stays in step.
    ASSERT_TRUE(writable(sc.c.sock, 12000));
    for (size_t off = 0; off < rest.size();) {
        ssize_t n = ::send(sc.c.sock, rest.data() + off, rest.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(vdp_Continue(&sc.c), 0);
    EXPECT_LT(ms_since(t0), 1000);  // answered, not waited out
    finish();
    EXPECT_EQ(srv.connections(), 1);
    std::vector<std::string> methods;
    for (const auto& r : srv.requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY", "PLAY", "TEARDOWN"}));
}

// Cuts a request half way on the session's connection, as a send that runs
// out of time mid-request does, so that the connection is broken from then
// on. The server reads nothing: a request far larger than the socket buffers
// stops part way, and the bound ends it.
bool break_connection(qmxrtsp_player* p) {
    std::vector<char> big(size_t{16} << 20, 'b');
    qmx::CmdLock g(p);
    char* kept = p->req_buf;
    const uint32_t kept_len = p->req_len;
    p->req_buf = big.data();
    p->req_len = static_cast<uint32_t>(big.size());
    const int r = qmx::engine::send_buffered(p, qmx::engine::mono_ms() + 300);
    p->req_buf = kept;
    p->req_len = kept_len;
    return r == 105 && qmx::engine::connection_broken(p);
}

// On a connection that can carry no more requests, each command still makes
// its early returns and its record updates in the order it always does: only
// the request itself is refused (105, no CSeq used up). `paused`: the session
// was paused (answered) before the connection broke.
TEST(SessionBroken, EarlyReturnsAndRecordUpdatesComeFirst) {
    struct Row {
        const char* name;
        bool paused;
        std::function<int(vdp_client*)> run;
        int result;
        bool tries;  // a request was made (and refused)
        std::function<void(const vdp_client&)> check;
    };
    auto q = [](const vdp_client& c) { return c.queue; };
    const Row rows[] = {
        {"pause when paused", true, [](vdp_client* c) { return vdp_Pause(c); }, 0, false,
         [](const vdp_client& c) { EXPECT_EQ(qmx::aload(c.player->pause_state), 1); }},
        {"pause while playing", false, [](vdp_client* c) { return vdp_Pause(c); }, 105, true,
         [](const vdp_client& c) { EXPECT_EQ(qmx::aload(c.player->pause_state), 1); }},
        {"slow below the least rate", false, [](vdp_client* c) { return vdp_Slow(c, 0.05f); }, 0, false,
         [](const vdp_client& c) { EXPECT_FLOAT_EQ(c.speed, 0.05f); }},
        {"seek while paused", true, [](vdp_client* c) { return vdp_Seek(c, 20.0f); }, 0, true,
         [q](const vdp_client& c) {
             EXPECT_EQ(qmx::aload(q(c)->prebuffer), 99640);
             EXPECT_EQ(qmx::aload(q(c)->hold), 0);
             EXPECT_EQ(qmx::aload(c.player->pause_state), 0);
         }},
        {"resume without a position", false, [](vdp_client* c) { return vdp_Seek(c, -1.0f); }, 0, true,
         [q](const vdp_client& c) {
             EXPECT_EQ(qmx::aload(q(c)->prebuffer), 99640);
             EXPECT_EQ(qmx::aload(c.player->pause_state), 0);
         }},
        {"timed fast forward while paused", true, [](vdp_client* c) { return vdp_time_FastForward(c, 4.0f, 30.0f); },
         105, true,
         [q](const vdp_client& c) {
             EXPECT_FLOAT_EQ(c.scale, 4.0f);
             EXPECT_FLOAT_EQ(c.speed, 1.0f);
             EXPECT_EQ(qmx::aload(q(c)->hold), 0);
             EXPECT_EQ(qmx::aload(c.player->pause_state), 0);
         }},
        {"fast transmission", false, [](vdp_client* c) { return vdp_FastTransmission(c, 2.0f); }, 105, true,
         [](const vdp_client& c) { EXPECT_FLOAT_EQ(c.speed, 2.0f); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        qmxtest::LogCapture quiet;
        TestPointCount refused(qmx::test_point::Point::kRequestRefused);
        PlayingSession s;
        s.srv.handshake();
        play_ok(s.srv.expect("PLAY")).stream(kFramesPer7Blocks);
        if (row.paused) s.srv.expect("PAUSE").reply(200);
        s.srv.stop_reading().keepalive(15000, 20);
        s.srv.accept_next(10000).handshake();  // a PLAY that could not be sent connects again
        ASSERT_TRUE(s.start_playing());
        ASSERT_TRUE(s.sc.wait_bytes(7 * kBlock));
        if (row.paused) {
            ASSERT_EQ(vdp_Pause(&s.sc.c), 0);
        }
        ASSERT_TRUE(break_connection(s.sc.c.player));
        const uint32_t cseq = s.sc.c.player->cseq;
        const auto t0 = Clock::now();
        EXPECT_EQ(row.run(&s.sc.c), row.result);
        EXPECT_LT(ms_since(t0), 300);  // nothing waited for
        EXPECT_EQ(s.sc.c.player->cseq, cseq);
        EXPECT_EQ(refused.value(), row.tries ? 1 : 0);
        row.check(s.sc.c);
        // While the session connects again, a teardown leaves it (1008); it
        // is set up again on the next connection.
        for (int i = 0; i < 200 && s.sc.c.player != nullptr; ++i) {
            if (vdp_Teardown(&s.sc.c) != 0) usleep(50 * 1000);
        }
        expect_released(s.sc.c);
    }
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
// it waits for that command, then the TEARDOWN is tried and fails at once
// (the socket still takes nothing) and the socket is shut down.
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

// Commands of one session queued from many threads behind each other, each
// holding the session about a second (a reply that never comes): the last
// ones wait longer than any command's own bound, and are still sent.
TEST_F(SessionStall, CommandsQueuedLongerThanABoundAreSent) {
    constexpr int kCommands = 8;  // about 1.1 s each: the last waits beyond soc_timeout + 2 s
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    srv.action(
        [](RtspScriptServer::Io& io) {
            for (;;) {
                auto r = io.next_request(20000);
                if (!r) return false;
                if (r->method == "TEARDOWN") {
                    io.send(to_bytes(io.fill(make_reply(200, {"Session: {session}"}))));
                    return true;
                }
            }
        },
        "no answer but to TEARDOWN");
    ASSERT_TRUE(start_playing());
    std::vector<int> results(kCommands, -1);
    std::vector<int64_t> took(kCommands, -1);
    std::vector<std::thread> ts;
    const auto t0 = Clock::now();
    for (int i = 0; i < kCommands; ++i) {
        ts.emplace_back([&, i] {
            results[static_cast<size_t>(i)] = vdp_Continue(&sc.c);
            took[static_cast<size_t>(i)] = ms_since(t0);
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(results, std::vector<int>(kCommands, 0));
    EXPECT_GT(*std::max_element(took.begin(), took.end()), kCommandBoundMs);
    EXPECT_TRUE(srv.wait_requests(4 + kCommands, 2000));
    EXPECT_EQ(requests_of(srv, "PLAY").size(), static_cast<size_t>(1 + kCommands));
    finish();
}

// vdp_Teardown on a third thread while one command holds the session (its
// PAUSE answered late) and a second waits behind it: the teardown waits for
// both to give the session back and is woken when the last one does.
TEST_F(SessionStall, TeardownBehindAQueuedCommand) {
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    srv.expect("PAUSE").sleep_ms(1500).reply(200, {"Session: {session}"});
    answer_all(srv, 10000);
    ASSERT_TRUE(start_playing());
    const unsigned before = qmx::client::guard_commands(&sc.c);
    std::atomic<int> paused{-1}, continued{-1};
    std::thread a([&] { paused = vdp_Pause(&sc.c); });
    ASSERT_TRUE(srv.wait_requests(5));  // the PAUSE went out: the pause holds the session
    std::thread b([&] { continued = vdp_Continue(&sc.c); });
    // The continue holds its use of the session (and waits for the lock).
    ASSERT_TRUE(wait_until([&] { return qmx::client::guard_commands(&sc.c) == before + 2; }, 3000));
    std::atomic<bool> done{false};
    std::atomic<int> torn{-1};
    const auto t0 = Clock::now();
    std::thread t([&] {
        torn = vdp_Teardown(&sc.c);
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); }, static_cast<int>(kCommandBoundMs)))
        << "the teardown was not woken when the last command gave the session back";
    t.join();  // (a teardown never woken hangs here, up to the test's time-out)
    a.join();
    b.join();
    EXPECT_LE(ms_since(t0), kCommandBoundMs);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(paused.load(), 0);
    EXPECT_EQ(continued.load(), 0);
    expect_released(sc.c);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_EQ(requests_of(srv, "TEARDOWN").size(), 1u);
}

// A use of the session given back while vdp_Teardown waits for it wakes the
// teardown. The use here is the delivery thread's recovery after a 457,
// held (at its log line) where, on the two models, a repeated seek to -1
// returns without the session's lock: the teardown is past that lock and
// waits for the use alone.
TEST_F(SessionStall, TeardownWokenWhenTheLastUseEnds) {
    ProductProperty model("QRM-A470");
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    srv.expect("PLAY").reply(457, {"Session: {session}"});  // the caller's vdp_Seek(-1)
    srv.expect("TEARDOWN").reply(200);
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> held{false}, release{false};
    LogTap tap([&](const std::string& line) {
        if (std::this_thread::get_id() == main_id || line != log_text(ll::kSeekRepeated, "vdp_Seek", -1.0) ||
            held.exchange(true))
            return;
        for (int i = 0; i < 1000 && !release; ++i) usleep(10 * 1000);  // 10 s at most
    });
    ASSERT_TRUE(start_playing());
    EXPECT_EQ(vdp_Seek(&sc.c, -1.0f), 0);
    ASSERT_TRUE(wait_until([&] { return held.load(); }, 3000));
    std::atomic<bool> done{false};
    std::atomic<int> torn{-1};
    std::thread t([&] {
        torn = vdp_Teardown(&sc.c);
        done = true;
    });
    EXPECT_FALSE(wait_until([&] { return done.load(); }, 300));  // it waits for the use
    release = true;
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 3000))
        << "the teardown was not woken when the last use of the session ended";
    t.join();  // (a teardown never woken hangs here, up to the test's time-out)
    EXPECT_EQ(torn.load(), 0);
    expect_released(sc.c);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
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
    for (const auto& tc : reply_waiting_commands(sc.c)) {
        SCOPED_TRACE(tc.name);
        const auto t0 = Clock::now();
        EXPECT_EQ(tc.run(), 0);
        const int64_t took = ms_since(t0);
        EXPECT_GE(took, 990);
        EXPECT_LE(took, 1250);
        EXPECT_TRUE(cap.contains(log_text(ll::kReplyWaitError, tc.name)));
    }
}

// A reply that comes back before the command has finished its bookkeeping
// is not missed: each command is held just after its request went out (a
// test point) until the session thread has read the reply, and still returns
// without waiting its time out. Then rounds of commands against a server that
// answers at once.
TEST_F(SessionStall, FastRepliesAreNeverMissed) {
    const auto main_id = std::this_thread::get_id();
    std::atomic<bool> armed{false}, fired{false}, read_in_hold{false};
    TestPointTap tap([&](qmx::test_point::Point point) {
        if (point != qmx::test_point::Point::kCommandRequestSent || std::this_thread::get_id() != main_id ||
            !armed.exchange(false))
            return;
        fired = true;
        qmxrtsp_player* p = sc.c.player;
        const auto sent = static_cast<int>(qmx::aload(p->last_cseq));
        read_in_hold = wait_until([&] { return qmx::aload(p->recv_cseq) >= sent; }, 3000);
    });
    srv.handshake();
    answer_all(srv, 20000);
    ASSERT_TRUE(start_playing());
    for (const auto& tc : reply_waiting_commands(sc.c)) {
        SCOPED_TRACE(tc.name);
        fired = read_in_hold = false;
        armed = true;
        const auto t0 = Clock::now();
        EXPECT_EQ(tc.run(), 0);
        const int64_t after_reply = ms_since(t0);
        ASSERT_TRUE(fired.load()) << "the command never reached its test point";
        ASSERT_TRUE(read_in_hold.load()) << "the reply was not read while the command was held";
        EXPECT_LT(after_reply, 500);  // well below the reply wait's one second
    }

    int64_t slowest = 0;
    for (int i = 0; i < 100; ++i) {
        const auto t0 = Clock::now();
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

// While the recoveries after 457 wait for their pace, the stream that keeps
// coming keeps reaching OnRecvData: the pacing holds no thread up.
TEST_F(SessionStall, RecoveryPaceDoesNotHoldUpDelivery) {
    constexpr uint32_t kFrames = 800;  // one every 5 ms: 4 s
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    srv.action(
        [](RtspScriptServer::Io& io) {
            auto answer = [&io](const ReceivedRequest& r) {
                io.send(to_bytes(io.fill(make_reply(r.method == "PLAY" ? 457 : 200, {"Session: {session}"}))));
                return r.method != "TEARDOWN";
            };
            for (uint32_t i = 0; i < kFrames; ++i) {
                RtpFields f;
                f.seq = static_cast<uint16_t>(1 + i);
                f.payload = ts_packets(i * 7, 7);
                if (!io.send(build_interleaved(0, build_rtp(f)))) return false;
                if (auto r = io.next_request(5)) {
                    if (!answer(*r)) return true;
                }
            }
            for (;;) {
                auto r = io.next_request(15000);
                if (!r) return false;
                if (!answer(*r)) return true;
            }
        },
        "stream on, 457 for every PLAY");
    std::mutex mu;
    std::vector<Clock::time_point> calls;
    sc.keep_data = false;
    sc.data_hook = [&](int) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(Clock::now());
    };
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(10 * kBlock));
    const auto t0 = Clock::now();
    EXPECT_EQ(vdp_FastForward(&sc.c, 2.0f), 0);  // answered 457
    // The fast forward's 457 and three recoveries' (about a second apart).
    ASSERT_TRUE(sc.wait_for([&] { return sc.play_returns.size() >= 4; }, 6000));
    const auto t1 = Clock::now();
    EXPECT_EQ(sc.play_return_list(), std::vector<int>(4, 457));
    auto plays = requests_of(srv, "PLAY");
    ASSERT_EQ(plays.size(), 5u);
    for (size_t i = 3; i < plays.size(); ++i) EXPECT_GE(plays[i].t_ms - plays[i - 1].t_ms, 950);
    int64_t longest = 0;
    {
        std::lock_guard<std::mutex> g(mu);
        Clock::time_point prev = t0;
        for (const auto& t : calls) {
            if (t < t0) continue;
            if (t > t1) break;
            longest = std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::milliseconds>(t - prev).count());
            prev = t;
        }
    }
    std::printf("longest gap between OnRecvData calls during the recoveries: %lld ms\n",
                static_cast<long long>(longest));
    EXPECT_LT(longest, 400);
    finish(5000);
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
        if (std::this_thread::get_id() != main_id || line.find(kPauseSent) == std::string::npos ||
            !armed.exchange(false))
            return;
        qmx::engine::request_state(p, qmx::engine::StateRequest::kReconnect);  // cmd_lock held, as by a PLAY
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
