// Keep-alive requests of a whole session against the scripted server: their
// exact bytes and CSeq order, their replies consumed without an event, none
// while the caller's requests go out anyway, and the keep-alive of a stream
// that went silent while playing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/script_helpers.h"
#include "common/log_capture.h"
#include "engine/engine.h"
#include "engine/keepalive.h"

namespace {

using namespace qmxtest;

constexpr uint32_t kFrames = 53;  // 53 x 1316 bytes = 7 delivery blocks
constexpr size_t kBytes = 7 * VDP_BLOCK_BYTES;
constexpr uint32_t kTsPerFrame = static_cast<uint32_t>(kTsPacketsPerRtp);
constexpr const char* kPublicAll = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER";
constexpr const char* kPublicNoGet = "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE";
// A two-second session time-out: a keep-alive every second.
constexpr const char* kTimeout = ";timeout=2";

std::string user_agent() {
    char ua[256];
    qmx::engine::agent_user_agent(ua, sizeof ua);
    return ua;
}

// The whole head of a keep-alive: request line, CSeq, User-Agent, Session, nothing else.
std::string keepalive_head(const RtspScriptServer& srv, const std::string& method, uint32_t cseq,
                           const std::string& session) {
    return method + " " + srv.url() + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\nUser-Agent: " +
           user_agent() + "\r\nSession: " + session + "\r\n\r\n";
}

bool is_keepalive(const ReceivedRequest& r) { return r.method == "OPTIONS" || r.method == "GET_PARAMETER"; }

RtspScriptServer& setup_with(RtspScriptServer& s, const std::string& public_line, const std::string& sess) {
    s.expect("OPTIONS").reply(200, {public_line});
    s.expect("DESCRIBE").reply(200, {"Content-Type: application/sdp"}, make_sdp());
    return s.expect("SETUP").reply(200, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", sess});
}

// Answers keep-alives with 200 until a request of `method` comes (the next
// step replies to it); anything else is a fault of the script.
RtspScriptServer& answer_keepalives_until(RtspScriptServer& s, const std::string& method, const std::string& sess,
                                          int timeout_ms = 8000) {
    return s.action(
        [=](RtspScriptServer::Io& io) {
            for (;;) {
                auto r = io.next_request(timeout_ms);
                if (!r) {
                    io.fail("no " + method);
                    return false;
                }
                if (r->method == method) return true;
                if (!is_keepalive(*r)) {
                    io.fail("expected " + method + " or a keep-alive, got " + r->method);
                    return false;
                }
                io.send(to_bytes(io.fill(make_reply(200, {sess}))));
            }
        },
        "keep-alives until " + method);
}

// Every request's CSeq is one more than the one before, and every keep-alive
// is exactly its expected bytes.
void expect_requests_in_order(const RtspScriptServer& srv, const std::string& method, const std::string& session) {
    const auto reqs = srv.requests();
    for (size_t i = 0; i < reqs.size(); ++i) {
        ASSERT_TRUE(reqs[i].cseq.has_value()) << reqs[i].raw;
        EXPECT_EQ(*reqs[i].cseq, i + 1) << reqs[i].raw;
        if (i >= 3 && is_keepalive(reqs[i])) {
            EXPECT_EQ(reqs[i].raw, keepalive_head(srv, method, *reqs[i].cseq, session));
        }
    }
}

std::vector<int64_t> keepalive_times(const RtspScriptServer& srv, int64_t after_ms) {
    std::vector<int64_t> t;
    const auto reqs = srv.requests();
    for (size_t i = 3; i < reqs.size(); ++i)
        if (is_keepalive(reqs[i]) && reqs[i].t_ms > after_ms) t.push_back(reqs[i].t_ms);
    return t;
}

int64_t time_of(const RtspScriptServer& srv, const std::string& method) {
    for (auto& r : srv.requests())
        if (r.method == method) return r.t_ms;
    return -1;
}

struct PausedRow {
    const char* name;
    const char* public_line;
    const char* method;
};
void PrintTo(const PausedRow& r, std::ostream* os) { *os << r.name; }

class KeepAlivePaused : public ::testing::TestWithParam<PausedRow>, public PlayingSession {};

// A pause longer than the server's session time-out: GET_PARAMETER (OPTIONS
// when the server does not offer it) once a second, each reply taken
// without an event; the session then continues where it stopped.
TEST_P(KeepAlivePaused, RequestsWhilePausedThenContinue) {
    const PausedRow row = GetParam();
    const std::string sess = std::string("Session: {session}") + kTimeout;
    const std::string session = srv.session_id() + kTimeout;
    setup_with(srv, row.public_line, sess);
    srv.expect("PLAY").reply(200, {sess}).stream(kFrames);
    answer_keepalives_until(srv, "PAUSE", sess).reply(200, {sess});
    // Three keep-alives must come while the caller stays paused.
    for (int i = 0; i < 3; ++i) srv.expect(row.method, {}, 4000).reply(200, {sess});
    answer_keepalives_until(srv, "PLAY", sess).reply(200, {sess});
    RtspScriptServer::StreamOpts more;
    more.first_seq = kFrames + 1;
    more.first_packet = kFrames * kTsPerFrame;
    srv.stream(kFrames, more);
    answer_keepalives_until(srv, "TEARDOWN", sess).reply(200, {sess});

    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(kBytes));
    ASSERT_EQ(vdp_Pause(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PAUSED));
    const int64_t paused_ms = time_of(srv, "PAUSE");
    ASSERT_TRUE(wait_until([&] { return keepalive_times(srv, paused_ms).size() >= 3; }, 7000)) << srv.error_text();
    const auto t = keepalive_times(srv, paused_ms);
    // Due a second after the last request; this thread looks once a second.
    EXPECT_GE(t[0] - paused_ms, 900);
    EXPECT_LE(t[0] - paused_ms, 2600);
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i] - t[i - 1], 900) << i;
        EXPECT_LE(t[i] - t[i - 1], 2600) << i;
    }
    ASSERT_EQ(vdp_Continue(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_RESUMED));
    ASSERT_TRUE(sc.wait_bytes(2 * kBytes));
    EXPECT_EQ(sc.bytes(), stream_payload_bytes(2 * kFrames));
    EXPECT_EQ(sc.event_list(), (std::vector<int>{QMX_EVENT_PLAYING, QMX_EVENT_PAUSED, QMX_EVENT_RESUMED}));
    EXPECT_TRUE(sc.play_return_list().empty());
    finish();
    expect_requests_in_order(srv, row.method, session);
}

INSTANTIATE_TEST_SUITE_P(Methods, KeepAlivePaused,
                         ::testing::Values(PausedRow{"GetParameterWhenOffered", kPublicAll, "GET_PARAMETER"},
                                           PausedRow{"OptionsOtherwise", kPublicNoGet, "OPTIONS"}),
                         [](const ::testing::TestParamInfo<PausedRow>& i) { return std::string(i.param.name); });

using KeepAlive = PlayingSessionTest;

// The caller's own requests keep the session alive: while they go out more
// often than the interval, no keep-alive is sent; once they stop, one comes.
TEST_F(KeepAlive, NoneWhileTheCallersRequestsGoOut) {
    const std::string sess = std::string("Session: {session}") + kTimeout;
    setup_with(srv, kPublicAll, sess);
    srv.expect("PLAY").reply(200, {sess}).stream(kFrames);
    srv.action(
        [sess](RtspScriptServer::Io& io) {
            for (;;) {
                auto r = io.next_request(8000);
                if (!r) return false;
                io.send(to_bytes(io.fill(make_reply(200, {sess}))));
                if (r->method == "TEARDOWN") return true;
            }
        },
        "answer all");
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(kBytes));
    const size_t before = srv.requests().size();
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(vdp_FastTransmission(&sc.c, 1.0f), 0);
        usleep(400 * 1000);
    }
    const auto reqs = srv.requests();
    ASSERT_GE(reqs.size(), before + 8);
    for (size_t i = before; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].method, "PLAY") << i;
    // Left alone, the session gets its keep-alive within about two seconds.
    ASSERT_TRUE(srv.wait_requests(reqs.size() + 1, 3000));
    EXPECT_EQ(srv.requests()[reqs.size()].method, "GET_PARAMETER");
    finish();
    expect_requests_in_order(srv, "GET_PARAMETER", srv.session_id() + kTimeout);
}

// Set up and not yet played: the keep-alive goes out all the same, and its
// reply, read once the stream starts, is taken before the PLAY's.
TEST_F(KeepAlive, BeforeTheFirstPlay) {
    const std::string sess = std::string("Session: {session}") + kTimeout;
    setup_with(srv, kPublicAll, sess);
    srv.expect("GET_PARAMETER", {}, 4000).reply(200, {sess});
    answer_keepalives_until(srv, "PLAY", sess).reply(200, {sess}).stream(kFrames);
    answer_keepalives_until(srv, "TEARDOWN", sess).reply(200, {sess});
    ASSERT_TRUE(start_setup());
    ASSERT_TRUE(srv.wait_requests(4, 4000));
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    ASSERT_TRUE(sc.wait_bytes(kBytes));
    EXPECT_EQ(sc.bytes(), stream_payload_bytes(kFrames));
    EXPECT_EQ(sc.event_list(), std::vector<int>{QMX_EVENT_PLAYING});
    EXPECT_TRUE(sc.play_return_list().empty());
    finish();
    expect_requests_in_order(srv, "GET_PARAMETER", srv.session_id() + kTimeout);
}

// A switched-off keep-alive sends nothing, however long the pause.
TEST_F(KeepAlive, SwitchedOffSendsNothing) {
    qmx::engine::set_keepalive_setting(0);
    const std::string sess = std::string("Session: {session}") + kTimeout;
    setup_with(srv, kPublicAll, sess);
    srv.expect("PLAY").reply(200, {sess}).stream(kFrames).expect("PAUSE").reply(200, {sess});
    srv.expect("TEARDOWN", {}, 8000).reply(200, {sess});
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(kBytes));
    ASSERT_EQ(vdp_Pause(&sc.c), 0);
    // Three times the interval the server's time-out would give.
    EXPECT_TRUE(no_request_beyond(srv, 5, 3000));
    qmx::engine::set_keepalive_setting(qmx::engine::kKeepAliveAuto);
    finish();
}

struct FailedRow {
    const char* name;
    int status;
    int play_return;  // 0: none, and the session goes on
};
void PrintTo(const FailedRow& r, std::ostream* os) { *os << r.name; }

class KeepAliveFailed : public ::testing::TestWithParam<FailedRow>, public PlayingSession {};

// A keep-alive answered with an error while paused: 454 (the server forgot
// the session) ends it in OnPlayReturn(300), as a PLAY answered so does, and
// not before that reply; 451 is logged and starts no recovery PLAY, which
// would undo the caller's pause.
TEST_P(KeepAliveFailed, AnsweredWithAnError) {
    const FailedRow row = GetParam();
    const std::string sess = std::string("Session: {session}") + kTimeout;
    setup_with(srv, kPublicAll, sess);
    srv.expect("PLAY").reply(200, {sess}).stream(kFrames);
    answer_keepalives_until(srv, "PAUSE", sess).reply(200, {sess});
    srv.expect("GET_PARAMETER", {}, 4000).sleep_ms(500).reply(row.status);
    if (row.play_return == 0) {
        answer_keepalives_until(srv, "TEARDOWN", sess).reply(200, {sess});
    }
    LogCapture quiet;
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(kBytes));
    ASSERT_EQ(vdp_Pause(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PAUSED));
    ASSERT_TRUE(srv.wait_requests(6, 4000));
    if (row.play_return != 0) {
        // Not before the reply, which the server holds back half a second.
        EXPECT_FALSE(sc.wait_play_return(row.play_return, 300));
        ASSERT_TRUE(sc.wait_play_return(row.play_return, 3000));
        EXPECT_EQ(sc.play_return_list(), std::vector<int>{row.play_return});
    } else {
        // The 451 was read (its CSeq is the last one seen) ...
        EXPECT_TRUE(wait_until([&] { return qmx::aload(sc.c.player->recv_cseq) == 6; }, 3000));
        // ... and the next keep-alive still goes out, and nothing else: no PLAY.
        ASSERT_TRUE(srv.wait_requests(7, 4000));
        EXPECT_EQ(srv.requests()[6].method, "GET_PARAMETER");
        EXPECT_TRUE(sc.play_return_list().empty());
        EXPECT_EQ(qmx::aload(sc.c.player->pause_state), 1);
    }
    const int torn = vdp_Teardown(&sc.c);
    if (row.play_return == 0) {
        EXPECT_EQ(torn, 0);  // after the 454 the session had ended already
    }
    expect_released(sc.c);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

INSTANTIATE_TEST_SUITE_P(Statuses, KeepAliveFailed,
                         ::testing::Values(FailedRow{"SessionNotFound454", 454, 300},
                                           FailedRow{"ParameterNotUnderstood451", 451, 0}),
                         [](const ::testing::TestParamInfo<FailedRow>& i) { return std::string(i.param.name); });

struct SilenceRow {
    const char* name;
    bool mid_frame;  // the stream stops inside a frame
};
void PrintTo(const SilenceRow& r, std::ostream* os) { *os << r.name; }

class KeepAliveSilence : public ::testing::TestWithParam<SilenceRow>, public PlayingSession {};

// While playing, a stream silent for a second gets a keep-alive, at most one
// a second, whether it stopped between frames or inside one. Its reply and
// the data resume the stream byte for byte; a silence that lasts still ends
// the session with 105 after the socket time-out.
TEST_P(KeepAliveSilence, KeepAliveEverySecondThenDataOrTimeOut) {
    const SilenceRow row = GetParam();
    srv.handshake();  // no GET_PARAMETER offered, no session time-out
    play_ok(srv.expect("PLAY")).stream(kFrames);
    // Frame number kFrames + 1, whole or cut after 600 of its bytes.
    RtpFields f;
    f.seq = static_cast<uint16_t>(kFrames + 1);
    f.payload = ts_packets(kFrames * kTsPerFrame, kTsPerFrame);
    const Bytes frame = build_interleaved(0, build_rtp(f));
    const size_t cut = row.mid_frame ? 600 : 0;
    if (cut > 0) srv.send(Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
    // The server finishes the frame it was sending before it answers.
    srv.expect("OPTIONS", {}, 4000).send(Bytes(frame.begin() + static_cast<long>(cut), frame.end()));
    srv.reply(200, {"Session: {session}"});
    RtspScriptServer::StreamOpts more;
    more.first_seq = kFrames + 2;
    more.first_packet = (kFrames + 1) * kTsPerFrame;
    srv.stream(kFrames - 1, more);
    srv.sleep_ms(9000);  // silence again, for good: nothing answered

    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(2 * kBytes, 8000)) << srv.error_text();
    const auto resumed = std::chrono::steady_clock::now();
    EXPECT_EQ(sc.bytes(), stream_payload_bytes(2 * kFrames));
    EXPECT_TRUE(sc.play_return_list().empty());
    EXPECT_TRUE(sc.event_list() == std::vector<int>{QMX_EVENT_PLAYING});

    ASSERT_TRUE(sc.wait_play_return(QMX_ERR_SOCKET, 9000));
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    EXPECT_GE(at, 3.8);  // 5 s counted in whole seconds
    EXPECT_LE(at, 6.5);
    const auto reqs = srv.requests();
    const int64_t silent_from = reqs[4].t_ms;  // the first keep-alive came in the first silence
    const auto t = keepalive_times(srv, silent_from);
    // About one a second in the final silence: the socket time-out less the first second.
    EXPECT_GE(t.size(), 3u);
    EXPECT_LE(t.size(), 5u);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 900) << i;
    vdp_Teardown(&sc.c);
    expect_released(sc.c);
    expect_requests_in_order(srv, "OPTIONS", srv.session_id());
}

INSTANTIATE_TEST_SUITE_P(Where, KeepAliveSilence,
                         ::testing::Values(SilenceRow{"BetweenFrames", false}, SilenceRow{"InsideAFrame", true}),
                         [](const ::testing::TestParamInfo<SilenceRow>& i) { return std::string(i.param.name); });

}  // namespace
