// Whole sessions of the session thread against the scripted RTSP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "common/test_point_tap.h"
#include "common/wait_until.h"
#include "engine_helpers.h"
#include "qmxrtsp/vdp_client.h"
#include "support/log_lines.h"

using namespace qmxtest;

namespace {

namespace ll = qmx::log_lines;
using qmxtest::log_text;

// Runs the real session thread against a scripted server on the local host and checks requests,
// queued events, player events and timing. A test writes the server's script first, then starts
// the server and the player, waits for the ready state, and sends its commands from the test
// thread. What the session thread produces comes back through the queue, where reading removes it,
// so the collector keeps all it has read for later checks. CSeq values run on through a whole
// test, reconnects included, and many expected numbers follow from counting the requests.
// Releasing the player stops its thread; the queue can still be read afterwards.
double since_s(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The lines must be in the request, while the absent names must not occur in it.
RequestCheck chk(std::string method, std::string line, std::vector<std::string> lines,
                 std::vector<std::string> absent) {
    RequestCheck c;
    c.method = std::move(method);
    c.request_line = std::move(line);
    c.lines = std::move(lines);
    c.absent = std::move(absent);
    return c;
}

// Server and player of one test. The player is made first so that the
// script can name the exact User-Agent it sends.
struct Rig {
    RtspScriptServer srv;
    std::unique_ptr<TestPlayer> tp;
    Collector col;

    // Timeouts are in seconds. The long report interval keeps receiver reports out of tests that
    // do not ask for them.
    explicit Rig(int soc_timeout = 1, int rr_interval = 30, int pause_timeout = 0, const std::string& path = "/vod") {
        // The URL holds the server's port, which is therefore known before srv.start().
        tp = std::make_unique<TestPlayer>(srv.url(path), soc_timeout, rr_interval, pause_timeout);
        EXPECT_EQ(tp->alloc_result, 0);
    }
    qmxrtsp_player* p() { return tp->player; }
    // The ASSERT macros need a void function, and a failure leaves this helper but not the calling
    // test.
    void start() {
        srv.start();
        ASSERT_EQ(_qmxrtsp_player_start(tp->player), 0);
    }
    // Starts and waits for state 9.
    void start_ready() {
        start();
        ASSERT_TRUE(tp->wait_state(QMX_STATE_READY)) << srv.error_text();
    }
    // PLAY and wait until its reply (CSeq) was read.
    int play(float npt, int type = 0) {
        // Read before the call: cseq is the number the PLAY is about to take, and the call moves
        // it on.
        const uint32_t cseq = p()->cseq;
        int r = _qmxrtsp_player_play(p(), npt, 1.0f, 1.0f, type);
        // A refused PLAY gets no reply, so there is nothing to wait for. A timeout here is not
        // reported and shows up in the checks of the caller.
        if (r == 0) wait_reply(cseq);
        return r;
    }
    bool wait_reply(uint32_t cseq, int timeout_ms = 3000) {
        // Compares with >= because a later reply may already have been read. The session thread
        // writes the field, hence the atomic load.
        return wait_until([&] { return qmx::aload(p()->recv_cseq) >= static_cast<int>(cseq); }, timeout_ms);
    }
    // Ends the player, so p() must not be used afterwards; the tests go on with the queue and the
    // server's records.
    double release_s() {
        auto t0 = std::chrono::steady_clock::now();
        _qmxrtsp_player_release(&tp->player);
        return since_s(t0);
    }
    size_t count_requests(const std::string& method) const {
        size_t n = 0;
        for (auto& r : srv.requests()) n += r.method == method;
        return n;
    }
};

// Set-up whose "Public" leaves PLAY out, then one PLAY (sent from state 9,
// where the mask is not looked at): a second PLAY is refused while
// streaming and sends the thread back to set the session up again on a new
// connection, which the script then expects.
RtspScriptServer& setup_without_play_offered(RtspScriptServer& s) {
    // Returns the script so that the caller can chain what the second connection expects.
    return s.expect("OPTIONS")
        .reply(200, {"Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PAUSE"})
        .expect("DESCRIBE")
        .reply(200, {}, make_sdp())
        .expect("SETUP")
        .reply(200, {"Session: {session}"})
        .expect("PLAY")
        .reply(200)
        .expect_close(3000)
        .accept_next();
}

}  // namespace

// A complete session in which each header appears just where it belongs: Accept with DESCRIBE,
// Transport with SETUP, Session from PLAY on.
TEST(Session, SetupPlayStreamTeardownWithExactRequests) {
    Rig rig(2, 30, 0, "/vod/a.ts");
    const std::string url = rig.srv.url("/vod/a.ts");
    const std::string ua = "User-Agent: " + user_agent();
    const std::string sess = "Session: 12345678ABCDEF01;timeout=60";
    const std::string sdp = make_sdp();
    rig.srv.expect(chk("OPTIONS", "OPTIONS " + url + " RTSP/1.0", {"CSeq: 1", ua}, {"Session", "Accept", "Transport"}))
        .reply(200, {"Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE"})
        .expect(chk("DESCRIBE", "DESCRIBE " + url + " RTSP/1.0", {"CSeq: 2", ua, "Accept: application/sdp"},
                 {"Session", "Transport"}))
        .reply(200, {"Content-Type: application/sdp"}, sdp)
        .expect(chk("SETUP", "SETUP " + url + " RTSP/1.0", {"CSeq: 3", ua, "Transport: RTP/AVP/TCP;interleaved=0-1"},
                 {"Session", "Accept"}))
        .reply(200, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: {session};timeout=60"})
        .expect(chk("PLAY", "PLAY " + url + " RTSP/1.0", {"CSeq: 4", ua, sess, "Speed: 1.0"}, {"Range", "Scale", "Transport"}))
        .reply(200, {"Session: {session};timeout=60", "Range: npt=0-"})
        .stream(40)
        .expect(chk("TEARDOWN", "TEARDOWN " + url + " RTSP/1.0", {"CSeq: 5", ua, sess}, {"Speed"}))
        .reply(200, {"Session: {session};timeout=60"});
    rig.start_ready();

    auto ev = rig.tp->events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].event, 0);
    EXPECT_EQ(ev[1].event, 1);
    // The SDP is handed over with its terminating zero, and the length counts it.
    EXPECT_EQ(ev[1].length, static_cast<int>(sdp.size() + 1));
    EXPECT_EQ(ev[1].data, sdp + std::string(1, '\0'));
    EXPECT_TRUE(qmx::engine::session_ready(rig.p()));
    // The offered list leaves out GET_PARAMETER and still gives the full mask.
    EXPECT_EQ(rig.p()->public_mask, 0x3F);
    ASSERT_NE(rig.p()->session_id, nullptr);
    EXPECT_STREQ(rig.p()->session_id, "12345678ABCDEF01;timeout=60");
    EXPECT_EQ(ntohs(rig.p()->addr.sin_port), rig.srv.port());

    // A position of -1 means none, which is why the script rules out a Range header.
    ASSERT_EQ(rig.play(-1), 0);
    const Bytes want = stream_payload_bytes(40);
    // Waits by stream bytes, since the frames arrive over time and the reply to PLAY comes before
    // them.
    ASSERT_TRUE(rig.col.wait(rig.tp->queue, [&](const QueueItems& q) { return q.ts.size() >= want.size(); }));
    EXPECT_TRUE(rig.col.all.ts == want);
    const qmxrtsp_event* e7 = rig.col.find_type(7);
    ASSERT_NE(e7, nullptr);
    // The event of type 7 names the command it acknowledges, the PLAY with CSeq 4.
    EXPECT_EQ(e7->method, (uint32_t)QMX_METHOD_PLAY);
    EXPECT_EQ(e7->cseq, 4u);
    EXPECT_EQ(e7->result, 0);
    EXPECT_EQ(rig.tp->count_events(2), 1);
    // The script streams 40 frames, numbered from 1.
    EXPECT_EQ(rig.p()->rtp_seq, 40);

    EXPECT_LT(rig.release_s(), 0.15);  // TEARDOWN answered at once
    EXPECT_TRUE(rig.srv.wait_done(2000));
    EXPECT_TRUE(rig.srv.ok()) << rig.srv.error_text();
    rig.col.poll(rig.tp->queue);
    // An ordinary stop must not leave an error event behind.
    EXPECT_EQ(rig.col.find_type(8), nullptr);
}

TEST(Session, PublicMaskAfterOptions) {
    {
        Rig rig;
        rig.srv.expect("OPTIONS").reply(200).expect("DESCRIBE").reply(200, {}, make_sdp()).expect("SETUP").reply(
            200, {"Session: {session}"});
        rig.start_ready();
        // A reply without a "Public" header counts as offering everything.
        EXPECT_EQ(rig.p()->public_mask, 63);
    }
    {
        // Without TEARDOWN in "Public" the stop skips it and its wait.
        Rig rig;
        rig.srv.expect("OPTIONS")
            .reply(200, {"Public: DESCRIBE, SETUP, PLAY"})
            .expect("DESCRIBE")
            .reply(200, {}, make_sdp())
            .expect("SETUP")
            .reply(200, {"Session: {session}"})
            .expect("PLAY")
            .reply(200, {"Session: {session}"});
        rig.start_ready();
        EXPECT_EQ(rig.p()->public_mask, 0x36);
        ASSERT_EQ(rig.play(-1), 0);
        EXPECT_EQ(rig.tp->state(), QMX_STATE_STREAMING);
        // Below the 0.09 s that a stop waiting for an unanswered TEARDOWN takes at least, so this
        // time shows that the wait was skipped.
        EXPECT_LT(rig.release_s(), 0.09);
        EXPECT_TRUE(rig.srv.wait_done(2000));
        EXPECT_EQ(rig.count_requests("TEARDOWN"), 0u);
    }
}

// The failure comes before any request is sent, so the event carries number 0 and the system's
// error as detail.
TEST(Session, ConnectRefusedEndsWith101) {
    uint16_t port;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose. The socket is bound but does not listen, so the port stays
    // reserved and a connect to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    TestPlayer tp("rtsp://127.0.0.1:" + std::to_string(port) + "/x", 1);
    ASSERT_EQ(_qmxrtsp_player_start(tp.player), 0);
    ASSERT_TRUE(tp.wait_stopped(3000));
    Collector col;
    col.poll(tp.queue);
    ASSERT_EQ(col.all.events.size(), 1u);
    const auto& e = col.all.events[0];
    EXPECT_EQ(e.result, 101);
    EXPECT_EQ(e.detail, ECONNREFUSED);
    EXPECT_EQ(e.type, 8);
    EXPECT_EQ(e.cseq, 0u);
    EXPECT_EQ(tp.player->reply.code, ECONNREFUSED);
    EXPECT_FALSE(tp.running());
    ::close(fd);
}

// Each row plays one server behaviour and expects exactly one error event, whether or not the
// session survives it.
TEST(Session, EventTableRows) {
    struct Row {
        const char* name;
        std::function<void(RtspScriptServer&)> script;  // after the OPTIONS exchange
        bool play;                                      // send PLAY once set up
        qmxrtsp_event want;                             // method, cseq, result, detail, type
        bool ends;
    };
    const std::string sdp = make_sdp();
    // After OPTIONS with CSeq 1 this adds requests 2 and 3, so the PLAY in the rows has number 4.
    auto setup = [sdp](RtspScriptServer& s) {
        s.expect("DESCRIBE").reply(200, {}, sdp).expect("SETUP").reply(200, {"Session: {session}"});
    };
    RtpFields pt96;
    pt96.pt = 96;
    pt96.payload = ts_packets(0, 1);
    // During set-up a bad reply gives 103 with the status as detail. Once playing, 457 and 451 are
    // reported with the status as both result and detail and the session goes on, whereas 500 ends
    // it. Silence, a reset or a head cut short ends it with 105.
    const Row rows[] = {
        {"DESCRIBE 404", [](RtspScriptServer& s) { s.expect("DESCRIBE").reply(404); }, false, {1, 2, 103, 404, 8},
         true},
        {"SETUP cseq mismatch",
         [sdp](RtspScriptServer& s) {
             // The request had CSeq 3. A reply with another number fails the set-up even with
             // status 200, which is then the detail.
             s.expect("DESCRIBE").reply(200, {}, sdp).expect("SETUP").reply_raw("RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
         },
         false, {2, 3, 103, 200, 8}, true},
        {"no DESCRIBE reply: server closes", [](RtspScriptServer& s) { s.expect("DESCRIBE").close(); }, false,
         {1, 2, 105, 103, 8}, true},
        {"PLAY 500", [setup](RtspScriptServer& s) { setup(s), s.expect("PLAY").reply(500); }, true, {4, 4, 103, 500, 8},
         true},
        {"PLAY 457 goes on",
         [setup](RtspScriptServer& s) { setup(s), s.expect("PLAY").reply(457).stream(2).sleep_ms(300); }, true,
         {4, 4, 457, 457, 8}, false},
        {"PLAY 451 goes on", [setup](RtspScriptServer& s) { setup(s), s.expect("PLAY").reply(451).stream(2); }, true,
         {4, 4, 451, 451, 8}, false},
        {"head too long",
         [setup](RtspScriptServer& s) {
             // The head has no end and is longer than the receive buffer, which starts at 12304
             // bytes.
             setup(s), s.expect("PLAY").send_text("RTSP/1.0 200 OK\r\nX: " + std::string(13000, 'x'));
         },
         true, {4, 4, 1001, 0, 8}, true},
        {"head cut by close",
         [setup](RtspScriptServer& s) { setup(s), s.expect("PLAY").send_text("RTSP/1.0 200 OK\r\nCSe").close(); },
         true, {4, 4, 105, 105, 8}, true},
        {"silence while playing", [setup](RtspScriptServer& s) { setup(s), s.expect("PLAY").reply(200); }, true,
         {4, 4, 105, 105, 8}, true},
        {"reset while playing", [setup](RtspScriptServer& s) { setup(s), s.expect("PLAY").reply(200).reset(); }, true,
         {4, 4, 105, 105, 8}, true},
        {"payload type 96", [setup, pt96](RtspScriptServer& s) { setup(s), s.expect("PLAY").reply(200).send_rtp(pt96); },
         true, {4, 4, 201, 0, 8}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One second of silence is the limit, which keeps the row without stream data short.
        Rig rig(1);
        rig.srv.expect("OPTIONS").reply(200, {"Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE"});
        row.script(rig.srv);
        // Not start_ready(): the rows that fail during set-up do not reach the ready state.
        rig.start();
        if (row.play) {
            ASSERT_TRUE(rig.tp->wait_state(QMX_STATE_READY)) << rig.srv.error_text();
            // Called directly instead of through rig.play(), as some rows send no usable reply to
            // wait for.
            ASSERT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 0);
        }
        ASSERT_TRUE(rig.col.wait(rig.tp->queue, [](const QueueItems& q) {
            for (auto& e : q.events)
                if (e.type == 8) return true;
            return false;
        })) << rig.srv.error_text();
        const qmxrtsp_event* e = rig.col.find_type(8);
        EXPECT_EQ(e->method, row.want.method);
        EXPECT_EQ(e->cseq, row.want.cseq);
        EXPECT_EQ(e->result, row.want.result);
        EXPECT_EQ(e->detail, row.want.detail);
        if (row.ends) {
            EXPECT_TRUE(rig.tp->wait_stopped(2000));
        } else {
            // Gives the thread 200 ms in which it could wrongly stop.
            EXPECT_FALSE(rig.tp->wait_stopped(200));
            EXPECT_TRUE(rig.tp->running());
            EXPECT_EQ(rig.tp->state(), QMX_STATE_STREAMING);
        }
        EXPECT_LT(rig.release_s(), 1.0);
        size_t errors = 0;
        rig.col.poll(rig.tp->queue);
        for (auto& ev : rig.col.all.events) errors += ev.type == 8;
        // Counted after the release, so a second error event pushed while stopping would be found
        // too.
        EXPECT_EQ(errors, 1u);
    }
}

// Follows one session through play, pause, resume and seek, and checks which event each reply
// queues.
TEST(Session, AcknowledgementEvents) {
    Rig rig(2);
    rig.srv.handshake()
        .expect("PLAY").reply(200)
        .expect("PAUSE").reply(200)
        .expect("PLAY", {"Range: npt=10.000-"}).reply(200)
        .expect("PLAY", {"Range: npt=20.000-"}).reply(200)
        .expect("PLAY").reply(200);
    rig.start_ready();
    std::vector<int> types;
    // Draining empties the queue, so the types are gathered in a list that grows over the whole
    // test.
    auto queued_events = [&] {
        for (auto& e : drain(rig.tp->queue).events) types.push_back(e.type);
        return types.size();
    };
    // Each command, its reply, and the events queued so far (a seek while
    // streaming queues none).
    auto step = [&](std::function<int()> cmd, size_t events_after) {
        // Taken before the command runs, as in Rig::play, so that the wait is for this command's
        // own reply.
        const uint32_t cseq = rig.p()->cseq;
        ASSERT_EQ(cmd(), 0);
        ASSERT_TRUE(rig.wait_reply(cseq));
        EXPECT_TRUE(wait_until([&] { return queued_events() >= events_after; }, 3000));
    };
    step([&] { return _qmxrtsp_player_play(rig.p(), -1, 1, 1, 0); }, 1);
    step([&] { return _qmxrtsp_player_pause(rig.p()); }, 2);
    step([&] { return _qmxrtsp_player_play(rig.p(), 10, 1, 1, 0); }, 3);
    // A seek while streaming leaves the count at 3, so this step ends as soon as its reply is in;
    // an extra event would show in the list below.
    step([&] { return _qmxrtsp_player_play(rig.p(), 20, 1, 1, 0); }, 3);
    step([&] { return _qmxrtsp_player_play(rig.p(), -1, 1, 1, 4); }, 4);
    EXPECT_FALSE(wait_until([&] { return queued_events() > 4; }, 100));  // and no event after the last
    // First play, pause, resume from the pause, then the play of type 4; the seek to 20 has left
    // no entry.
    EXPECT_EQ(types, (std::vector<int>{7, 1, 2, 7}));
    // One for each of the four PLAY replies and none for the PAUSE.
    EXPECT_EQ(rig.tp->count_events(2), 4);
    EXPECT_TRUE(rig.srv.ok()) << rig.srv.error_text();
}

// Status 451 during set-up starts over on a new connection: numbers go on from 4, but the session
// id sent with the refusal must not reappear.
TEST(Session, ReconnectsOn451DuringSetupWithoutOldSession) {
    Rig rig(1);
    rig.srv.expect("OPTIONS")
        .reply(200)
        .expect("DESCRIBE")
        .reply(200, {}, make_sdp())
        .expect("SETUP")
        .reply(451, {"Session: OLD"})
        .accept_next()
        .expect(chk("OPTIONS", "", {"CSeq: 4"}, {"Session"}))
        .reply(200)
        .expect(chk("DESCRIBE", "", {"CSeq: 5"}, {"Session"}))
        .reply(200, {}, make_sdp())
        .expect(chk("SETUP", "", {"CSeq: 6"}, {"Session"}))
        .reply(200, {"Session: NEW"});
    rig.start_ready();
    EXPECT_EQ(rig.srv.connections(), 2);
    // Event 0 comes once per connection, so a reconnect repeats it.
    EXPECT_EQ(rig.tp->count_events(0), 2);
    EXPECT_STREQ(rig.p()->session_id, "NEW");
    EXPECT_TRUE(rig.srv.ok()) << rig.srv.error_text();
    // A recovered set-up is not an error, so nothing is queued.
    EXPECT_TRUE(drain(rig.tp->queue).events.empty());
}

TEST(Session, PlayNotSentWhileStreamingReconnects) {
    Rig rig(2);
    setup_without_play_offered(rig.srv)
        .expect(chk("OPTIONS", "", {"CSeq: 5"}, {"Session", "Speed"}))
        .reply(200)
        .expect("DESCRIBE")
        .reply(200, {}, make_sdp())
        .expect("SETUP")
        .reply(200, {"Session: {session}"});
    rig.start_ready();
    ASSERT_EQ(rig.play(-1), 0);
    // In the streaming state PLAY is not offered: refused, and the session
    // is set up again on a new connection.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 1009);
    // The thread sees the request for a new connection within a receive
    // step, well before the 2 s silence limit.
    ASSERT_TRUE(rig.tp->wait_state(QMX_STATE_READY, 3000));
    // Had the thread waited for the silence limit, this would take at least 2 s.
    EXPECT_LT(since_s(t0), 1.6);
    ASSERT_TRUE(rig.srv.wait_done(5000));
    EXPECT_TRUE(rig.srv.ok()) << rig.srv.error_text();
    EXPECT_EQ(rig.srv.connections(), 2);
    EXPECT_EQ(rig.tp->count_events(0), 2);
    rig.col.poll(rig.tp->queue);
    // The caller learns of the refusal from the result 1009, not from an error event.
    EXPECT_EQ(rig.col.find_type(8), nullptr);
}

// A PLAY only asks for a state; the session thread takes the request up.
// A PLAY that goes out on the old connection just as the thread begins to
// reconnect (`ready` still set) asks for "streaming": the new connection
// must still be set up from OPTIONS on, not streamed before its set-up.
TEST(Session, PlayRequestsAreTakenUpByTheThreadAndAReconnectDropsTheOldOnes) {
    using qmx::engine::SessionState;
    using qmx::engine::StateRequest;
    using qmx::test_point::Point;
    Rig rig(2);
    setup_without_play_offered(rig.srv).handshake();
    qmxrtsp_player* p = rig.p();
    std::atomic<int> connects{0};
    std::atomic<bool> late_play{false};
    TestPointTap tap([&](Point point) {
        if (point != Point::kConnectBegins || ++connects != 2) return;
        qmx::engine::CmdLock g(p);
        if (!qmx::engine::session_ready(p)) return;
        qmx::engine::request_state(p, StateRequest::kStream);  // what a PLAY sent now leaves
        late_play = qmx::engine::proto_state(p) == SessionState::kStreaming;  // as its sender sees it
    });
    rig.start_ready();
    ASSERT_EQ(rig.play(-1), 0);
    // The reply was read, so the thread streams, and has taken the request.
    EXPECT_EQ(qmx::engine::session_state(p), SessionState::kStreaming);
    EXPECT_EQ(qmx::aload(qmx::engine::state_of(p)->state_request), StateRequest::kNone);
    EXPECT_EQ(_qmxrtsp_player_play(p, -1, 1, 1, 0), 1009);  // not offered while streaming: reconnect
    ASSERT_TRUE(rig.tp->wait_state(QMX_STATE_READY, 5000)) << rig.srv.error_text();
    EXPECT_TRUE(late_play);
    ASSERT_TRUE(rig.srv.wait_done(5000));
    EXPECT_TRUE(rig.srv.ok()) << rig.srv.error_text();
    EXPECT_EQ(rig.srv.connections(), 2);
    EXPECT_EQ(qmx::engine::session_state(p), SessionState::kReady);
    EXPECT_EQ(qmx::aload(qmx::engine::state_of(p)->state_request), StateRequest::kNone);
    rig.col.poll(rig.tp->queue);
    EXPECT_EQ(rig.col.find_type(8), nullptr);
}

// A server that keeps refusing the set-up: at most four attempts, paced,
// then one event that reads as a connection failure (101, or 105 once the
// session had streamed), never as the server's last status, which would
// start a recovery seek on a session that is gone. The status is logged.
TEST(Session, RefusedSetupsAreBoundedAndPaced) {
    struct Row {
        const char* name;
        bool streamed;
        qmxrtsp_event want;  // method, cseq, result, detail, type
        int connections;
    };
    const Row rows[] = {
        {"while setting up", false, {QMX_METHOD_SETUP, 12, 101, 101, 8}, 4},
        {"after streaming", true, {QMX_METHOD_SETUP, 16, 105, 105, 8}, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        Rig rig(2);
        if (row.streamed) setup_without_play_offered(rig.srv);
        for (int i = 0; i < 4; ++i) {
            rig.srv.expect("OPTIONS").reply(200).expect("DESCRIBE").reply(200, {}, make_sdp()).expect("SETUP").reply(451);
            if (i < 3) rig.srv.accept_next();
        }
        rig.start();
        auto t0 = std::chrono::steady_clock::now();
        if (row.streamed) {
            ASSERT_TRUE(rig.tp->wait_state(QMX_STATE_READY)) << rig.srv.error_text();
            ASSERT_EQ(rig.play(-1), 0);
            t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 1009);
        }
        ASSERT_TRUE(rig.tp->wait_stopped(6000));
        const double took = since_s(t0);
        EXPECT_GE(took, 0.85);  // three pauses of 300 ms between four attempts
        EXPECT_LT(took, 4.0);
        rig.col.poll(rig.tp->queue);
        std::vector<qmxrtsp_event> errors;
        for (auto& e : rig.col.all.events)
            if (e.type == 8) errors.push_back(e);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].method, row.want.method);
        EXPECT_EQ(errors[0].cseq, row.want.cseq);
        EXPECT_EQ(errors[0].result, row.want.result);
        EXPECT_EQ(errors[0].detail, row.want.detail);
        EXPECT_EQ(rig.srv.connections(), row.connections);
        EXPECT_TRUE(log.contains(log_text(ll::kSessionGivesUp, qmx::engine::kMaxSetupAttempts, 451)));
    }
}

// A frame larger than the receive buffer is read where it lies in the input
// buffer: rx_buf, which replies use, does not grow for it.
TEST(Session, DollarInsideHeadAndFrameLargerThanTheReceiveBuffer) {
    Rig rig(2);
    RtpFields small;
    small.seq = 1;
    small.payload = ts_packets(0, 7);
    RtpFields big;
    big.seq = 2;
    big.payload = Bytes(20000 - 12, 0x5A);
    rig.srv.handshake()
        .expect("PLAY")
        .send_text("RTSP/1.0 200 OK\r\nCSeq: 4\r")
        .send_frame(0, build_rtp(small))
        .send_text("RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n")
        .send_frame(0, build_rtp(big));
    rig.start_ready();
    EXPECT_EQ(rig.p()->rx_cap, 12304u);
    ASSERT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 0);
    const size_t total = small.payload.size() + big.payload.size();
    ASSERT_TRUE(rig.col.wait(rig.tp->queue, [&](const QueueItems& q) { return q.ts.size() >= total; }));
    EXPECT_EQ(rig.col.all.ts, concat({small.payload, big.payload}));
    EXPECT_EQ(rig.p()->rx_cap, 12304u);
    ASSERT_NE(rig.col.find_type(7), nullptr);  // the whole reply after the frame was accepted
    EXPECT_EQ(rig.col.find_type(8), nullptr);
    EXPECT_TRUE(rig.srv.ok()) << rig.srv.error_text();
}

// Frames are read where they lie in the input buffer once whole: frames cut
// at every point by the reads, the largest frame among them, and more bytes
// than the buffer holds (so the start of a frame is moved to its front), all
// arrive whole and in order.
TEST(Session, FramesCutByTheReadsArriveWholeAndInOrder) {
    struct Case {
        const char* name;
        size_t chunk;
        int delay_ms;
        int frames;
    };
    const Case cases[] = {
        {"one byte per write", 1, 0, 5},
        {"odd pieces with pauses", 4093, 1, 420},
    };
    const size_t sizes[] = {7 * 188, 65535 - 12, 0, 1, 188 * 3 + 5};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(3);
        Bytes wire, want;
        for (int i = 0; i < c.frames; ++i) {
            RtpFields f;
            f.seq = static_cast<uint16_t>(i + 1);
            f.payload = Bytes(sizes[i % 5], static_cast<uint8_t>(i * 7 + 1));
            want.insert(want.end(), f.payload.begin(), f.payload.end());
            const Bytes fr = build_interleaved(0, build_rtp(f));
            wire.insert(wire.end(), fr.begin(), fr.end());
        }
        rig.srv.handshake().expect("PLAY").reply(200).send(wire, c.chunk, c.delay_ms).sleep_ms(500);
        rig.start_ready();
        ASSERT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 0);
        ASSERT_TRUE(rig.col.wait(rig.tp->queue, [&](const QueueItems& q) { return q.ts.size() >= want.size(); }, 20000))
            << rig.col.all.ts.size() << " of " << want.size();
        EXPECT_TRUE(rig.col.all.ts == want);
        EXPECT_EQ(rig.col.find_type(8), nullptr);
        EXPECT_EQ(rig.p()->rtp_seq, c.frames);
    }
}

// Checks over a real connection what the report tests in rtp_test.cpp check on hand-set fields.
TEST(Session, ReceiverReportWithSenderReportAndSequenceWrap) {
    // The report interval counts whole seconds from the set-up: with 2 the
    // first report leaves at least a second after it, when every frame and
    // the sender report below have long been read (with 1 it could leave at
    // once, between two frames, when the set-up ended just before a second
    // turned).
    Rig rig(3, 2);
    const uint64_t ntp = 0xDEADBEEF12345678ull;
    RtspScriptServer::StreamOpts o;
    // Four frames run through 65534, 65535, 0 and 1, so the report must show one cycle and
    // sequence 1.
    o.first_seq = 65534;
    o.ssrc = 0x0BADF00D;
    // The script ends by waiting for one frame on channel 1, which keeps the connection open until
    // the report has come.
    rig.srv.handshake()
        .expect("PLAY")
        .reply(200)
        .stream(4, o)
        .send_rtcp(build_rtcp_sr(0x0BADF00D, ntp))
        .wait_frames(1, 1, 4000);
    rig.start_ready();
    ASSERT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 0);
    ASSERT_TRUE(rig.srv.wait_frames_recorded(1, 1, 4000));
    auto fr = rig.srv.frames(1);
    ASSERT_GE(fr.size(), 1u);
    const Bytes& d = fr[0].data;
    // The recorded data has no interleaving prefix, so offsets are 4 lower than in the buffer
    // build_rr fills.
    ASSERT_EQ(d.size(), 32u);
    auto be32 = [&](size_t i) { return (uint32_t(d[i]) << 24) | (uint32_t(d[i + 1]) << 16) | (uint32_t(d[i + 2]) << 8) | d[i + 3]; };
    EXPECT_EQ(d[0], 0x81);
    EXPECT_EQ(d[1], 201);
    EXPECT_EQ(be32(0) & 0xFFFF, 7u);
    EXPECT_EQ(be32(4), rig.p()->client_ssrc);
    EXPECT_EQ(be32(8), 0x0BADF00Du);
    EXPECT_EQ(be32(12), 0u);
    EXPECT_EQ(be32(16), 65536u + 1);
    EXPECT_EQ(be32(20), 0u);
    // The middle 32 bits of 0xDEADBEEF12345678.
    EXPECT_EQ(be32(24), 0xBEEF1234u);
    EXPECT_LT(be32(28), 3u * 65536);  // DLSR: the report follows the SR within the test's few seconds
    rig.col.poll(rig.tp->queue);
    EXPECT_EQ(rig.col.all.rtcp, (std::vector<int>{200}));
}

TEST(Session, ThrottlingPlayOnceAboveTwentyMillionQueuedBytes) {
    Rig rig(2);
    rig.srv.handshake()
        .expect("PLAY", {"Speed: 1.0"})
        .reply(200)
        .stream(3)
        .expect(chk("PLAY", "", {"Speed: 1.0"}, {"Range", "Scale"}))
        .reply(200)
        .stream(5)
        .sleep_ms(300);
    rig.start_ready();
    // One byte over the limit, so the first frame received already calls for the throttling PLAY.
    std::vector<uint8_t> block(20000001, 0);
    ASSERT_EQ(_qmxrtsp_queue_push(rig.tp->queue, RTSP_DATA_TS, block.data(), (uint32_t)block.size()), 0);
    // Position -1 matters here: a play with a position would drop the queued block and nothing
    // would be throttled.
    ASSERT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 0);
    EXPECT_TRUE(rig.srv.wait_done(5000));
    EXPECT_TRUE(rig.srv.ok()) << rig.srv.error_text();
    // The five frames after the second PLAY keep the queue above the limit but cause no third one.
    EXPECT_EQ(rig.count_requests("PLAY"), 2u);
    EXPECT_EQ(rig.p()->throttled, 1);
}

// The same silence is harmless during a pause and fatal after it; pause_state decides.
TEST(Session, SilenceEndsPlayingSessionNotPausedOne) {
    Rig rig(1);
    rig.srv.handshake().expect("PLAY").reply(200).close();
    rig.start_ready();
    // Followed at once by setting pause_state, well inside the 1 s silence limit.
    ASSERT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 0);
    qmx::astore(rig.p()->pause_state, 1);  // paused: a closed or silent server is no failure
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    // 2.5 s is more than twice the limit.
    EXPECT_FALSE(rig.tp->wait_stopped(2500));  // the session stays up through the silence
    getrusage(RUSAGE_SELF, &r1);
    // User and system time of the whole process in seconds. A loop spinning on the closed socket
    // would use up nearly the full 2.5 s.
    auto cpu = [](const rusage& r) { return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6; };
    EXPECT_LT(cpu(r1) - cpu(r0), 0.5);  // the closed peer is not polled at full speed
    EXPECT_TRUE(rig.tp->running());
    rig.col.poll(rig.tp->queue);
    EXPECT_EQ(rig.col.find_type(8), nullptr);
    // The pause ends: the silence now ends the session.
    qmx::astore(rig.p()->pause_state, 0);
    ASSERT_TRUE(rig.tp->wait_stopped(4000));
    rig.col.poll(rig.tp->queue);
    const qmxrtsp_event* e = rig.col.find_type(8);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->result, 105);
    EXPECT_EQ(e->detail, 105);
}

// While paused the server may say nothing at all: the session stays up and
// receiver reports keep going out every rr_interval (1 s here).
TEST(Session, ReceiverReportsGoOnWhilePaused) {
    Rig rig(1, 1);
    // TEARDOWN gets a limit of 10 s because the pause before it lasts several seconds.
    rig.srv.handshake()
        .expect("PLAY")
        .reply(200)
        .stream(3)
        .expect("PAUSE")
        .reply(200)
        .expect("TEARDOWN", {}, 10000)
        .reply(200);
    rig.start_ready();
    ASSERT_EQ(rig.play(-1), 0);
    // Three frames of seven 188-byte packets: the stream is in before the pause, so what follows
    // is silence.
    ASSERT_TRUE(rig.col.wait(rig.tp->queue, [](const QueueItems& q) { return q.ts.size() >= 3 * 7 * 188; }));
    const uint32_t cseq = rig.p()->cseq;
    ASSERT_EQ(_qmxrtsp_player_pause(rig.p()), 0);
    // The test sets the mark itself; it is what exempts the session from the silence limit.
    qmx::astore(rig.p()->pause_state, 1);
    ASSERT_TRUE(rig.wait_reply(cseq));
    // Requests and frames are stamped by the same server, so their times can be compared.
    int64_t paused_ms = 0;
    for (auto& r : rig.srv.requests())
        if (r.method == "PAUSE") paused_ms = r.t_ms;
    // Counts just receiver reports (201) on the RTCP channel that came after the PAUSE.
    auto reports_since_pause = [&] {
        std::vector<int64_t> t;
        for (auto& f : rig.srv.frames(1))
            if (f.t_ms > paused_ms && f.data.size() >= 2 && f.data[1] == 201) t.push_back(f.t_ms);
        return t;
    };
    // Four seconds of silence, four times the session's soc_timeout.
    wait_until([&] { return reports_since_pause().size() >= 4; }, 6000);
    const auto t = reports_since_pause();
    ASSERT_GE(t.size(), 4u);
    // Reports are due each second; 2100 ms allows for one that slips by a whole second.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_LE(t[i] - t[i - 1], 2100) << i;
    EXPECT_TRUE(rig.tp->running());
    rig.col.poll(rig.tp->queue);
    EXPECT_EQ(rig.col.find_type(8), nullptr);
    EXPECT_LT(rig.release_s(), 0.5);
    EXPECT_TRUE(rig.srv.wait_done(2000));
    EXPECT_TRUE(rig.srv.ok()) << rig.srv.error_text();
}

namespace {
// The callback gets no pointer to the test's own data, so its results go into globals, atomic
// because another thread calls it.
std::atomic<int> g_play_returns{0};
std::atomic<int> g_play_return_code{0};
int on_play_return(vdp_client*, int code) {
    // The code is stored before the count goes up, so a test that sees the new count also sees the
    // code.
    g_play_return_code = code;
    ++g_play_returns;
    return 0;
}
}  // namespace

TEST(Session, PauseTimeoutReportedToOnPlayReturnUntilPauseEnds) {
    Rig rig(1, 30, 1);
    auto client = std::make_unique<vdp_client>();
    client->OnPlayReturn = on_play_return;
    rig.p()->client = client.get();
    rig.srv.handshake().expect("PLAY").reply(200);
    g_play_returns = 0;
    rig.start_ready();
    ASSERT_EQ(_qmxrtsp_player_play(rig.p(), -1, 1, 1, 0), 0);
    qmx::astore(rig.p()->pause_time, qmx::mono_s() - 5);
    qmx::astore(rig.p()->pause_state, 1);
    // Reported again on each pass while the pause lasts (about once a second).
    EXPECT_TRUE(qmxtest::wait_until([] { return g_play_returns.load() >= 2; }, 3500));
    EXPECT_EQ(g_play_return_code.load(), 105);
    qmx::astore(rig.p()->pause_state, 0);
    qmx::astore(rig.p()->pause_time, qmx::mono_s());
    const int after_unpause = g_play_returns.load();
    // One pass may have been under way; a second report would be a fault.
    EXPECT_FALSE(qmxtest::wait_until([&] { return g_play_returns.load() > after_unpause + 1; }, 1200));
    rig.p()->client = nullptr;
}

TEST(Session, StopBoundsTheTeardownWaitAndSkipsItBeforePlay) {
    {
        Rig rig(2);
        // The server reads TEARDOWN but does not answer, so the stop has to end its wait by
        // itself.
        rig.srv.handshake().expect("PLAY").reply(200).expect("TEARDOWN").sleep_ms(1500);
        rig.start_ready();
        ASSERT_TRUE(rig.play(-1) == 0);
        const double took = rig.release_s();
        // The lower bound shows that a reply was waited for, the upper one that the stop did not
        // hold out for the server's 1.5 s.
        EXPECT_GE(took, 0.09);
        EXPECT_LT(took, 1.0);
        EXPECT_EQ(rig.count_requests("TEARDOWN"), 1u);
        rig.col.poll(rig.tp->queue);
        EXPECT_EQ(rig.col.find_type(8), nullptr);  // a failure after TEARDOWN ends quietly
    }
    {
        Rig rig(2);
        rig.srv.handshake();
        rig.start_ready();
        // Nothing was played, so there is no TEARDOWN to send and no reply to wait for.
        EXPECT_LT(rig.release_s(), 0.5);
        EXPECT_EQ(rig.count_requests("TEARDOWN"), 0u);
    }
    {
        // Stop while the thread waits for a setup reply that never comes.
        Rig rig(5);
        rig.srv.expect("OPTIONS").sleep_ms(3000);
        rig.start();
        // Once OPTIONS has arrived the thread is waiting for its reply. The limit is 5 s, so a
        // release within 0.5 s shows that the stop breaks that wait.
        ASSERT_TRUE(rig.srv.wait_requests(1, 2000));
        EXPECT_LT(rig.release_s(), 0.5);
    }
}

TEST(Session, SeveralPlayersAtOnceBuildTheIdentityWithoutRacing) {
    // Clears the identity built by earlier tests, so that the four players here have to build it
    // at the same time.
    qmx::engine::agent_reset_for_test();
    constexpr int kPlayers = 4;
    std::vector<std::thread> threads;
    std::atomic<int> streamed{0};
    for (int i = 0; i < kPlayers; ++i) {
        threads.emplace_back([&streamed] {
            RtspScriptServer srv;
            srv.handshake().expect("PLAY").reply(200).stream(10).expect("TEARDOWN").reply(200);
            srv.start();
            TestPlayer tp(srv.url(), 2);
            // A failure just returns: streamed then stays below kPlayers and the check after the
            // joins reports it.
            if (tp.alloc_result != 0 || _qmxrtsp_player_start(tp.player) != 0) return;
            if (!tp.wait_state(QMX_STATE_READY)) return;
            if (_qmxrtsp_player_play(tp.player, -1, 1, 1, 0) != 0) return;
            Collector col;
            if (col.wait(tp.queue, [](const QueueItems& q) { return q.ts.size() >= 10 * 7 * 188; })) ++streamed;
            // The release sends the TEARDOWN the script is waiting for, so it has to come before
            // wait_done.
            _qmxrtsp_player_release(&tp.player);
            srv.wait_done(2000);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(streamed.load(), kPlayers);
}
