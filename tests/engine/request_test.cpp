// Request composition over a socket pair: exact texts, headers, refusals,
// the request-buffer bound, play/pause headers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/log_capture.h"
#include "engine_helpers.h"
#include "support/log_lines.h"

using namespace qmxtest;
namespace ll = qmx::log_lines;

namespace {

// The player's socket is one end of a socket pair, so a request goes out without any connect and
// the test reads its exact bytes from the other end with sp.read_b().
struct Wired {
    TestPlayer tp{"rtsp://127.0.0.1:8554/vod/a.ts"};
    SockPair sp;
    Wired() { tp.player->sock = sp.give_a(); }
    qmxrtsp_player* p() { return tp.player; }
    // Holds the command lock for the whole call, as the tests that call the send function directly
    // also do. The return value is the engine's result: 0 for sent, otherwise the refusal or
    // failure code.
    int send(int method) {
        qmx::engine::CmdLock g(tp.player);
        return _qmxrtsp_player_send_request(tp.player, method);
    }
    // Stands in for the handshake: sets the ready flag, allows the methods in the low six mask
    // bits, then sets the state. Without it, play and pause are refused with 1008, as
    // ThrottleFlagAndFailures shows.
    void ready(uint8_t state) {
        qmx::astore(tp.player->sess_flags, QMX_SESS_READY);
        qmx::astore(tp.player->public_mask, 0x3F);
        qmx::engine::set_session_state(tp.player, static_cast<qmx::engine::SessionState>(state));
    }
};

}  // namespace

// Three sends on one player, so the CSeq runs 1, 2, 3. Each text is compared whole, which also
// fixes the header order: CSeq, User-Agent, then Session or the added headers.
TEST(Request, SequenceOfTextsWithSessionAndExtraHeaders) {
    Wired w;
    const std::string url = "rtsp://127.0.0.1:8554/vod/a.ts";
    const std::string ua = "User-Agent: " + user_agent() + "\r\n";
    ASSERT_EQ(w.send(QMX_METHOD_OPTIONS), 0);
    EXPECT_EQ(w.sp.read_b(), "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + ua + "\r\n");

    {
        qmx::engine::CmdLock g(w.p());
        // Added headers wait in a list on the player until the next request, and go out in the
        // order they were added.
        ASSERT_EQ(_qmxrtsp_player_add_header(w.p(), "Accept", "application/sdp"), 0);
        ASSERT_EQ(_qmxrtsp_player_add_header(w.p(), "X-Two", "2"), 0);
        ASSERT_EQ(_qmxrtsp_player_send_request(w.p(), QMX_METHOD_DESCRIBE), 0);
    }
    EXPECT_EQ(w.sp.read_b(),
              "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n" + ua + "Accept: application/sdp\r\nX-Two: 2\r\n\r\n");
    // The send has used up the list, so the SETUP below must not repeat Accept or X-Two.
    EXPECT_EQ(w.p()->headers, nullptr);

    // The id goes back to the server exactly as stored, with its ";timeout=60" part still
    // attached.
    w.p()->session_id = strdup("ABCD;timeout=60");
    ASSERT_EQ(w.send(QMX_METHOD_SETUP), 0);
    EXPECT_EQ(w.sp.read_b(), "SETUP " + url + " RTSP/1.0\r\nCSeq: 3\r\n" + ua + "Session: ABCD;timeout=60\r\n\r\n");

    // Three commands pending, oldest first, with their methods.
    int n = 0;
    uint32_t want = 1;
    // The method can be compared with the loop counter because OPTIONS, DESCRIBE and SETUP have
    // the values 0, 1 and 2, the order in which they were sent.
    for (qmxrtsp_cmd* c = w.p()->pending; c; c = c->next, ++n, ++want) {
        EXPECT_EQ(c->cseq, want);
        EXPECT_EQ(c->method, n);
        EXPECT_NE(c->sent_us, 0u);
    }
    EXPECT_EQ(n, 3);
    EXPECT_EQ(w.p()->last_cseq, 3u);
    EXPECT_EQ(w.p()->last_method, QMX_METHOD_SETUP);
}

// A refused request must leave no trace: the CSeq is not used and the added header stays for the
// next request that does go out.
TEST(Request, RefusalsKeepStateAndHeaders) {
    Wired w;
    w.ready(QMX_STATE_STREAMING);
    w.p()->public_mask = 0x36;  // DESCRIBE, SETUP, PLAY
    {
        qmx::engine::CmdLock g(w.p());
        ASSERT_EQ(_qmxrtsp_player_add_header(w.p(), "X-Kept", "1"), 0);
    }
    // In the streaming state a method missing from the mask gives 1009. The check comes before a
    // CSeq is taken, so cseq, the number for the next request, is still 1.
    EXPECT_EQ(w.send(QMX_METHOD_TEARDOWN), 1009);
    EXPECT_EQ(w.send(QMX_METHOD_GET_PARAMETER), 1009);
    EXPECT_EQ(w.p()->cseq, 1u);
    EXPECT_NE(w.p()->headers, nullptr);
    // Outside state 10 the mask is not looked at; the kept header goes out.
    qmx::engine::set_session_state(w.p(), qmx::engine::SessionState::kReady);
    ASSERT_EQ(w.send(QMX_METHOD_TEARDOWN), 0);
    EXPECT_NE(w.sp.read_b().find("X-Kept: 1\r\n"), std::string::npos);
    // After a TEARDOWN everything is refused with 1.
    EXPECT_EQ(w.send(QMX_METHOD_TEARDOWN), 1);
    EXPECT_EQ(w.send(QMX_METHOD_OPTIONS), 1);
    // The one TEARDOWN that went out took CSeq 1. The two refusals after it took none, so the next
    // number stays 2.
    EXPECT_EQ(w.p()->cseq, 2u);
}

// Unlike a refusal, a failed write comes after the CSeq was taken: 1 is lost and the next request
// would carry 2. The command is not left pending, and last_cseq stays 0 because nothing was sent.
TEST(Request, FailedSendUsesUpItsCseq) {
    Wired w;
    ::shutdown(w.sp.b, SHUT_RDWR);
    EXPECT_EQ(w.send(QMX_METHOD_OPTIONS), 105);
    EXPECT_EQ(w.p()->pending, nullptr);
    EXPECT_EQ(w.p()->last_cseq, 0u);
    EXPECT_EQ(w.p()->cseq, 2u);
}

// A request of up to 1000 bytes is logged as one line, a longer one as a first piece of 1000 bytes
// and a second with the rest. One too long for the buffer is not sent.
TEST(Request, LongRequestsLoggedInPiecesAndOversizeRefused) {
    Wired w;
    // This is the whole request with an empty X-Pad value, so a pad of N bytes gives base.size() +
    // N bytes. It counts on a one-digit CSeq, which holds for the first request of a player.
    const std::string base = "OPTIONS rtsp://127.0.0.1:8554/vod/a.ts RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: " +
                             user_agent() + "\r\nX-Pad: \r\n\r\n";
    {
        // Exactly 1000 bytes: one piece.
        LogCapture log;
        std::string pad(1000 - base.size(), 'p');
        {
            qmx::engine::CmdLock g(w.p());
            _qmxrtsp_player_add_header(w.p(), "X-Pad", pad.c_str());
        }
        ASSERT_EQ(w.send(QMX_METHOD_OPTIONS), 0);
        EXPECT_EQ(w.p()->req_len, 1000u);
        EXPECT_EQ(log.count(log_head(ll::kRequestText, "%.*s")), 1u);
        EXPECT_EQ(log.count(log_head(ll::kRequestTextFirst, "%.*s")), 0u);
        w.sp.read_b();
    }
    {
        LogCapture log;
        std::string pad(1500, 'q');
        {
            qmx::engine::CmdLock g(w.p());
            _qmxrtsp_player_add_header(w.p(), "X-Pad", pad.c_str());
        }
        ASSERT_EQ(w.send(QMX_METHOD_OPTIONS), 0);
        auto lines = log.lines();
        size_t first = 0, second = 0;
        for (auto& l : lines) {
            // rfind with position 0 is a prefix test. What follows the fixed head of the line is
            // the logged piece, so the size difference is the length of that piece.
            const std::string p1 = log_head(ll::kRequestTextFirst, "%.*s"), p2 = log_head(ll::kRequestTextSecond, "%.*s");
            if (l.rfind(p1, 0) == 0) first = l.size() - p1.size();
            if (l.rfind(p2, 0) == 0) second = l.size() - p2.size();
        }
        EXPECT_EQ(first, 1000u);
        // The two pieces together must be as long as the request, so a byte dropped or logged
        // twice at the cut would show.
        EXPECT_EQ(first + second, w.p()->req_len);
        // Emptying the socket here matters for the last block, whose check that nothing arrived
        // would otherwise find these bytes.
        w.sp.read_b();
    }
    {
        // Would run past the 4112-byte buffer: refused, nothing sent.
        LogCapture log;
        // The request line alone is 49 bytes, so 4100 more cannot fit in 4112, whatever the
        // User-Agent is.
        std::string pad(4100, 'z');
        {
            qmx::engine::CmdLock g(w.p());
            _qmxrtsp_player_add_header(w.p(), "X-Pad", pad.c_str());
        }
        const uint32_t cseq = w.p()->cseq;
        EXPECT_EQ(w.send(QMX_METHOD_OPTIONS), 1001);
        // An oversize request differs from one refused with 1009: it uses up both the added
        // headers and a CSeq. Here cseq goes from 3 to 4, while last_cseq stays at 2, the last
        // request really sent.
        EXPECT_EQ(w.p()->headers, nullptr);
        EXPECT_EQ(w.p()->cseq, cseq + 1);
        EXPECT_EQ(w.p()->last_cseq, cseq - 1);
        ::shutdown(w.sp.b, SHUT_WR);
        char c;
        // MSG_DONTWAIT keeps the check from hanging: with the other end open and nothing queued,
        // recv returns -1 at once.
        EXPECT_LE(::recv(w.sp.b, &c, 1, MSG_DONTWAIT), 0);  // nothing arrived
    }
}

// The whole request, final empty line included, may fill the 4112-byte
// buffer to its last byte; one byte more is refused.
TEST(Request, BufferBoundIsExact) {
    const std::string base = "OPTIONS rtsp://127.0.0.1:8554/vod/a.ts RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: " +
                             user_agent() + "\r\nX-Pad: \r\n\r\n";
    for (size_t total : {4111u, 4112u, 4113u}) {
        SCOPED_TRACE(total);
        // A new player for each size keeps the CSeq at 1, which the length of base depends on.
        Wired w;
        const std::string pad(total - base.size(), 'p');
        {
            qmx::engine::CmdLock g(w.p());
            ASSERT_EQ(_qmxrtsp_player_add_header(w.p(), "X-Pad", pad.c_str()), 0);
        }
        if (total <= 4112) {
            ASSERT_EQ(w.send(QMX_METHOD_OPTIONS), 0);
            EXPECT_EQ(w.p()->req_len, total);
            const std::string got = w.sp.read_b();
            EXPECT_EQ(got.size(), total);
            // At 4112 bytes the final empty line takes the last bytes of the buffer, so this shows
            // that it was not cut off.
            EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");
        } else {
            EXPECT_EQ(w.send(QMX_METHOD_OPTIONS), 1001);
            EXPECT_EQ(w.p()->pending, nullptr);
        }
    }
}

// The host and port overrides change where the player connects, never the
// URL of its request line; the name in the URL is not looked up at all.
TEST(Request, OverridesLeaveTheRequestLineAlone) {
    // Both flag values replace the address with test_ip. Only 0x880 also takes test_port; with
    // 0x80 the port stays 554 from the URL, although test_port is 9000 in both cases.
    struct Case {
        int flags;
        uint16_t port;
    } cases[] = {{0x80, 554}, {0x880, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        qmxrtsp_queue* q = nullptr;
        ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCapBytes), 0);
        // The param struct points into these two strings, so they are declared where they outlive
        // the player, which is released at the end of the loop body.
        std::string url = "rtsp://name:554/x";
        std::string ip = "127.0.0.1";
        qmxrtsp_param prm{};
        prm.url = url.data();
        prm.test_ip = ip.data();
        prm.test_port = 9000;
        prm.test_flags = c.flags;
        qmxrtsp_player* p = nullptr;
        ASSERT_EQ(_qmxrtsp_player_alloc(&p, &prm, q), 0);
        EXPECT_EQ(p->addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(p->addr.sin_port), c.port);
        SockPair sp;
        p->sock = sp.give_a();
        {
            qmx::engine::CmdLock g(p);
            EXPECT_EQ(_qmxrtsp_player_send_request(p, QMX_METHOD_OPTIONS), 0);
        }
        EXPECT_EQ(sp.read_b().rfind("OPTIONS rtsp://name:554/x RTSP/1.0\r\nCSeq: 1\r\n", 0), 0u);
        // The player is released before the queue it was given at allocation.
        _qmxrtsp_player_release(&p);
        _qmxrtsp_queue_release(&q);
    }
}

// The URL is 21 + 4080 = 4101 bytes. With "OPTIONS " and " RTSP/1.0\r\n" the request line alone is
// 4120, past the 4112-byte buffer, so the refusal must come while that line is written. Allocation
// still accepts such a URL.
TEST(Request, UrlNear4096BytesRefusedNotOverrun) {
    std::string url = "rtsp://127.0.0.1:554/" + std::string(4080, 'u');
    TestPlayer tp(url);
    ASSERT_EQ(tp.alloc_result, 0);
    SockPair sp;
    tp.player->sock = sp.give_a();
    qmx::engine::CmdLock g(tp.player);
    EXPECT_EQ(_qmxrtsp_player_send_request(tp.player, QMX_METHOD_OPTIONS), 1001);
    EXPECT_LE(tp.player->req_len, tp.player->req_cap);
}

TEST(PlayPause, HeaderTable) {
    struct Case {
        const char* name;
        float npt, speed, scale;
        int type;
        // These are searched for as substrings, so one string holding several headers, as in the
        // "order" row, also fixes their order.
        std::vector<std::string> present;
        std::vector<std::string> absent;
        bool not_attach_log;
        int range_sent;
    };
    // A negative position leaves out Range, and a scale of 1 leaves out Scale. A speed of 0 or
    // below becomes 0.1, but 0.04 is positive, so it is kept and one decimal prints it as 0.0.
    // Type 1 ignores the arguments and asks for position 0 at normal speed.
    const Case cases[] = {
        {"no position", -1, 1, 1, 0, {"Speed: 1.0\r\n"}, {"Range:", "Scale:"}, true, 0},
        {"position 0", 0, 1, 1, 0, {"Range: npt=0.000-\r\n", "Speed: 1.0\r\n"}, {"Scale:"}, false, 1},
        {"order", 12.5f, 1, 2, 2, {"Range: npt=12.500-\r\nSpeed: 1.0\r\nScale: 2.0\r\n"}, {}, false, 1},
        {"speed 0", -1, 0, 1, 5, {"Speed: 0.1\r\n"}, {}, false, 0},
        {"speed negative", -1, -3, 1, 5, {"Speed: 0.1\r\n"}, {}, false, 0},
        {"speed rounds", -1, 0.04f, 1, 5, {"Speed: 0.0\r\n"}, {}, false, 0},
        {"rewind", -1, 1, -2, 3, {"Scale: -2.0\r\n"}, {"Range:"}, false, 0},
        {"resume ignores arguments", 55, 7, 3, 1, {"Range: npt=0.000-\r\n", "Speed: 1.0\r\n"}, {"Scale:"}, false, 1},
        // No position is given, but no negative one either: nothing to log.
        {"NaN position", std::nanf(""), 1, 1, 0, {"Speed: 1.0\r\n"}, {"Range:", "Scale:"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wired w;
        w.ready(QMX_STATE_READY);
        LogCapture log;
        // A queued stream byte shows whether the stream break happened.
        const uint8_t b = 0x47;
        ASSERT_EQ(_qmxrtsp_queue_push(w.tp.queue, RTSP_DATA_TS, &b, 1), 0);
        ASSERT_EQ(_qmxrtsp_player_play(w.p(), c.npt, c.speed, c.scale, c.type), 0);
        std::string req = w.sp.read_b();
        EXPECT_EQ(req.rfind("PLAY rtsp://", 0), 0u) << req;
        for (auto& s : c.present) EXPECT_NE(req.find(s), std::string::npos) << s << "\n" << req;
        for (auto& s : c.absent) EXPECT_EQ(req.find(s), std::string::npos) << s << "\n" << req;
        // The log line is expected in just one row, type 0 with a negative position. The rows of
        // types 3 and 5 also pass -1 and expect none.
        EXPECT_EQ(log.contains(log_text(ll::kPlayWithoutRange)), c.not_attach_log);
        EXPECT_EQ(w.p()->range_sent, c.range_sent);
        // Giving a position empties the queue, since the old bytes belong to another place in the
        // stream; type 1 does so too. NaN >= 0 is false, so the NaN row keeps its byte.
        EXPECT_EQ(w.tp.queue->amount, c.npt >= 0 || c.type == 1 ? 0u : 1u);
        EXPECT_EQ(w.tp.state(), QMX_STATE_STREAMING);
    }
}

TEST(PlayPause, ThrottleFlagAndFailures) {
    Wired w;
    // Before the session is ready both calls are refused with 1008, and no CSeq is used.
    EXPECT_EQ(_qmxrtsp_player_play(w.p(), 0, 1, 1, 0), 1008);
    EXPECT_EQ(_qmxrtsp_player_pause(w.p()), 1008);
    EXPECT_EQ(w.p()->cseq, 1u);
    w.ready(QMX_STATE_READY);
    // The throttle type sets the throttled mark once its PLAY is sent, and the continue type
    // clears it again.
    ASSERT_EQ(_qmxrtsp_player_play(w.p(), -1, 1, 1, QMX_PLAY_THROTTLE), 0);
    EXPECT_EQ(w.p()->throttled, 1);
    ASSERT_EQ(_qmxrtsp_player_play(w.p(), -1, 1, 1, QMX_PLAY_CONTINUE), 0);
    EXPECT_EQ(w.p()->throttled, 0);
    ASSERT_EQ(_qmxrtsp_player_pause(w.p()), 0);
    w.sp.read_b();
    // A PLAY that cannot be sent sends the session back to connect;
    // range_sent keeps its value.
    ASSERT_EQ(_qmxrtsp_player_play(w.p(), 3, 1, 1, 0), 0);
    EXPECT_EQ(w.p()->range_sent, 1);
    ::shutdown(w.sp.b, SHUT_RDWR);
    EXPECT_EQ(_qmxrtsp_player_play(w.p(), -1, 1, 1, 0), 105);
    EXPECT_EQ(w.tp.state(), 0);
    // Still 1 from the PLAY with position 3, although the failed one gave no position.
    EXPECT_EQ(w.p()->range_sent, 1);
}

// With no command given, the event takes the method and CSeq of the last request sent, here the
// PAUSE with CSeq 1. With a command it takes that command's own values, 77 and PLAY.
TEST(PlayPause, PushEventUsesLastRequestWithoutCommand) {
    Wired w;
    w.ready(QMX_STATE_READY);
    ASSERT_EQ(_qmxrtsp_player_pause(w.p()), 0);
    ASSERT_EQ(_qmxrtsp_player_push_event(w.p(), nullptr, 457, 9, 8), 0);
    qmxrtsp_cmd cmd{};
    cmd.cseq = 77;
    cmd.method = QMX_METHOD_PLAY;
    ASSERT_EQ(_qmxrtsp_player_push_event(w.p(), &cmd, 0, 0, 1), 0);
    auto items = drain(w.tp.queue);
    ASSERT_EQ(items.events.size(), 2u);
    EXPECT_EQ(items.events[0].method, (uint32_t)QMX_METHOD_PAUSE);
    EXPECT_EQ(items.events[0].cseq, 1u);
    EXPECT_EQ(items.events[0].result, 457);
    EXPECT_EQ(items.events[0].detail, 9);
    EXPECT_EQ(items.events[0].type, 8);
    EXPECT_EQ(items.events[1].method, (uint32_t)QMX_METHOD_PLAY);
    EXPECT_EQ(items.events[1].cseq, 77u);
    // The stream-state notification function pushes type 4 the same way.
    _qmxrtsp_player_tsdmxr_event(1, 2, w.p());
    // The first drain emptied the queue, so this one sees just the event pushed since.
    items = drain(w.tp.queue);
    ASSERT_EQ(items.events.size(), 1u);
    EXPECT_EQ(items.events[0].type, 4);
    EXPECT_EQ(items.events[0].cseq, 1u);
}
