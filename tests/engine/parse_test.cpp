// Pure parsers of the engine: reply heads, npt ranges, URLs.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netdb.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>

#include "common/log_capture.h"
#include "engine/reply_head.h"
#include "engine_helpers.h"
#include "support/log_lines.h"

using namespace qmxtest;
namespace ll = qmx::log_lines;
using namespace std::string_literals;

namespace {

// Puts a head in rx_buf as recv_reply leaves it (NUL counted in rx_len).
void load_head(qmxrtsp_player* p, const std::string& head) {
    // Leaves room for the closing NUL. A failed ASSERT returns from this helper only, so the
    // calling test would go on with the buffer as it was.
    ASSERT_LT(head.size() + 1, p->rx_cap);
    std::memcpy(p->rx_buf, head.data(), head.size());
    p->rx_buf[head.size()] = '\0';
    p->rx_len = static_cast<uint32_t>(head.size() + 1);
    // Cleared so that a body length seen after the parse comes from this head and not from one
    // loaded earlier.
    p->rx_want = 0;
}

}  // namespace

// Runs each head against a fresh player, so a Session, Speed or mask kept from one row cannot
// influence the next. Result 0 means the reply was taken, 103 that its CSeq is not the pending
// one, 201 that the head is not RTSP.
TEST(ParseReply, Table) {
    struct Case {
        const char* name;
        std::string head;
        uint32_t cmd_cseq;  // 0: no pending command
        int result;
        int code;
        int recv_cseq;
        uint8_t public_mask;  // expected after the parse (starts at 0x11)
        uint32_t rx_want;
    };
    // A Public header replaces the mask rather than adding to it: DESCRIBE, SETUP and PLAY are
    // 0x02, 0x04 and 0x10, so the subset row ends at 0x16 with nothing left of the 0x11 it started
    // from. A header naming no known method leaves 0x11. A refused body length does not fail the
    // parse: the result stays 0 and rx_want becomes UINT32_MAX.
    const Case cases[] = {
        {"plain 200", "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n", 4, 0, 200, 4, 0x11, 0},
        {"names in any case", "RTSP/1.0 200 OK\r\ncseq: 4\r\nCONTENT-LENGTH: 12\r\n\r\n", 4, 0, 200, 4, 0x11, 12},
        {"Content-Length capital L", "RTSP/1.0 200 OK\r\nContent-Length: 7\r\n\r\n", 0, 0, 200, -1, 0x11, 7},
        {"cseq mismatch", "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n", 4, 103, 200, -1, 0x11, 0},
        {"no pending: any cseq", "RTSP/1.0 200 OK\r\nCSeq: 99\r\n\r\n", 0, 0, 200, 99, 0x11, 0},
        {"not RTSP", "HTTP/1.1 200 OK\r\n\r\n", 0, 201, 0, -1, 0x11, 0},
        {"status unreadable", "RTSP/x 200\r\n\r\n", 0, 0, 0, -1, 0x11, 0},
        {"public full", "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n", 0, 0, 200,
         -1, 0x3F, 0},
        {"public unknown only", "RTSP/1.0 200 OK\r\nPublic: ANNOUNCE, RECORD\r\n\r\n", 0, 0, 200, -1, 0x11, 0},
        {"public GET prefix", "RTSP/1.0 200 OK\r\nPublic: GET\r\n\r\n", 0, 0, 200, -1, 0x40, 0},
        {"public subset", "RTSP/1.0 200 OK\r\nPublic: DESCRIBE,SETUP PLAY\r\n\r\n", 0, 0, 200, -1, 0x16, 0},
        {"header without colon ignored", "RTSP/1.0 404 Not Found\r\nGarbage line\r\nCSeq:\r\n\r\n", 0, 0, 404, -1,
         0x11, 0},
        {"space before colon", "RTSP/1.0 200 OK\r\nCSeq : 8\r\n\r\n", 8, 0, 200, 8, 0x11, 0},
        {"negative length refused", "RTSP/1.0 200 OK\r\nContent-length: -5\r\n\r\n", 0, 0, 200, -1, 0x11,
         UINT32_MAX},
        {"absurd length refused", "RTSP/1.0 200 OK\r\nContent-length: 99999999999999\r\n\r\n", 0, 0, 200, -1, 0x11,
         UINT32_MAX},
        {"huge status saturates", "RTSP/1.0 99999999999 X\r\n\r\n", 0, 0, INT_MAX, -1, 0x11, 0},
        // A NUL cuts its line: what follows it up to the line end is no header.
        {"NUL cuts a header line", "RTSP/1.0 200 OK\r\nX-Note: a\0CSeq: 99\r\nCSeq: 4\r\n\r\n"s, 4, 0,
         200, 4, 0x11, 0},
        {"NUL cuts the status line", "RTSP/1.0 200\0CSeq: 5\r\nCSeq: 4\r\n\r\n"s, 4, 0, 200, 4, 0x11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlayer tp("rtsp://127.0.0.1:554/x");
        ASSERT_EQ(tp.alloc_result, 0);
        qmxrtsp_player* p = tp.player;
        // Both fields are seeded with recognisable values: 0x11 still there means no Public header
        // took effect, and -1 means no CSeq was taken.
        p->public_mask = 0x11;
        p->recv_cseq = -1;
        load_head(p, c.head);
        qmxrtsp_cmd cmd{};
        cmd.cseq = c.cmd_cseq;
        // A cmd_cseq of 0 passes a null command, and then any CSeq is accepted, as in the row with
        // 99.
        EXPECT_EQ(_qmxrtsp_player_parse_reply(p, c.cmd_cseq ? &cmd : nullptr), c.result);
        // A head that is not RTSP is judged by its result alone; the remaining columns of that row
        // are not compared.
        if (c.result == 201) continue;
        EXPECT_EQ(p->reply.code, c.code);
        EXPECT_EQ(p->recv_cseq, c.recv_cseq);
        EXPECT_EQ(p->public_mask, c.public_mask);
        EXPECT_EQ(p->rx_want, c.rx_want);
    }
}

TEST(ParseReply, MismatchLogNamesPendingThenReply) {
    LogCapture log;
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    load_head(tp.player, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n");
    qmxrtsp_cmd cmd{};
    cmd.cseq = 3;
    EXPECT_EQ(_qmxrtsp_player_parse_reply(tp.player, &cmd), 103);  // the mismatch refuses the reply
    EXPECT_EQ(tp.player->recv_cseq, 0);  // the reply's CSeq is not taken as received
    // The line names the pending command's CSeq first; only the log shows the order.
    EXPECT_TRUE(log.contains(log_text(ll::kReplyCseqMismatch, 3u, 9u)));
}

// The first Session value is kept with its parameters, and later replies must repeat it exactly.
TEST(ParseReply, SessionStoredWholeThenMustRepeat) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    qmxrtsp_player* p = tp.player;
    load_head(p, "RTSP/1.0 200 OK\r\nSession: ABC123;timeout=60\r\n\r\n");
    EXPECT_EQ(_qmxrtsp_player_parse_reply(p, nullptr), 0);
    ASSERT_NE(p->session_id, nullptr);
    EXPECT_STREQ(p->session_id, "ABC123;timeout=60");
    load_head(p, "RTSP/1.0 200 OK\r\nSession: ABC123;timeout=60\r\n\r\n");
    EXPECT_EQ(_qmxrtsp_player_parse_reply(p, nullptr), 0);
    // Differs from the stored value in letter case only, which is enough for 103. The stored
    // session must survive the refusal.
    load_head(p, "RTSP/1.0 200 OK\r\nSession: abc123;timeout=60\r\n\r\n");
    EXPECT_EQ(_qmxrtsp_player_parse_reply(p, nullptr), 103);
    EXPECT_STREQ(p->session_id, "ABC123;timeout=60");
}

TEST(ParseReply, SpeedKeptScaleIgnoredRangeSetsBaseOnce) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    qmxrtsp_player* p = tp.player;
    load_head(p, "RTSP/1.0 200 OK\r\nScale: 4.0\r\nSpeed: 2.5\r\nRange: npt=10-20\r\n\r\n");
    EXPECT_EQ(_qmxrtsp_player_parse_reply(p, nullptr), 0);
    EXPECT_FLOAT_EQ(p->scale, 1.0f);
    EXPECT_FLOAT_EQ(p->speed, 2.5f);
    // npt seconds become 90 kHz ticks: 10 s x 90000 = 900000. The second reply's 30 s would give
    // 2700000, but the base is already set and stays.
    EXPECT_EQ(p->tsdmxr->stream_base, 900000);
    load_head(p, "RTSP/1.0 200 OK\r\nRange: npt=30-40\r\n\r\n");
    EXPECT_EQ(_qmxrtsp_player_parse_reply(p, nullptr), 0);
    EXPECT_EQ(p->tsdmxr->stream_base, 900000);

    // A new player is needed because the first one's base can no longer change. A Range that is
    // not npt still sets the base, to 0 instead of the -1 a new player has.
    TestPlayer tp2("rtsp://127.0.0.1:554/x");
    load_head(tp2.player, "RTSP/1.0 200 OK\r\nRange: clock=20200101T000000Z-\r\n\r\n");
    EXPECT_EQ(_qmxrtsp_player_parse_reply(tp2.player, nullptr), 0);
    EXPECT_EQ(tp2.player->tsdmxr->stream_base, 0);
}

// Headers act in the order they stand. Speed comes before the refusing CSeq line and is kept;
// Public comes after it and is not read, so the mask stays 0 instead of becoming 0x10 for PLAY.
TEST(ParseReply, HeaderEffectsBeforeAMismatchStay) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    qmxrtsp_player* p = tp.player;
    load_head(p, "RTSP/1.0 200 OK\r\nSpeed: 3.0\r\nCSeq: 2\r\nPublic: PLAY\r\n\r\n");
    qmxrtsp_cmd cmd{};
    cmd.cseq = 1;
    EXPECT_EQ(_qmxrtsp_player_parse_reply(p, &cmd), 103);
    EXPECT_FLOAT_EQ(p->speed, 3.0f);
    EXPECT_EQ(p->public_mask, 0);
}

// The head read into its record, without a player: what each header leaves,
// repeated headers and unreadable numbers included, and nothing read past a
// line that refuses the reply.
TEST(ReplyHeadRecord, Table) {
    using qmx::engine::kBodyTooLong;
    struct Case {
        const char* name;
        std::string head;
        int pending;          // the pending command's CSeq; -1: none
        const char* held;     // the session the player holds
        int error;
        bool cseq_mismatch;
        int cseq;             // -1: no CSeq taken
        const char* session;  // the Session to adopt
        uint8_t public_mask;
        int64_t length;       // -1: no Content-length
        int64_t range_start;  // -1: no Range
        float speed;          // -1: no Speed
    };
    const std::string ok = "RTSP/1.0 200 OK\r\n";
    // With repeated headers the last CSeq, Content-length and Speed win, but the first Range does:
    // npt=1- gives 90000 and npt=5- is passed over. Once a line refuses the reply, nothing below
    // it counts: with CSeq 4 pending, "CSeq: 4" is taken, "CSeq: 5" gives 103, and cseq stays 4
    // with no Speed. A Session is offered for adoption only when the player holds none; repeating
    // the held one leaves it null. 1048577 is one byte over 1 MiB and yields kBodyTooLong with
    // error 0.
    const Case cases[] = {
        {"all six", ok + "CSeq: 3\r\nSession: S1;timeout=60\r\nPublic: PLAY, PAUSE\r\nContent-length: 12\r\n"
                         "Range: npt=10-20\r\nSpeed: 2.5\r\n\r\n",
         3, nullptr, 0, false, 3, "S1;timeout=60", 0x30, 12, 900000, 2.5f},
        {"repeats: last CSeq, length, Speed; first Range", ok + "CSeq: 3\r\nCSeq: 7\r\nContent-length: 10\r\n"
             "Content-length: 20\r\nRange: npt=1-\r\nRange: npt=5-\r\nSpeed: 1\r\nSpeed: 4\r\n\r\n",
         -1, nullptr, 0, false, 7, nullptr, 0, 20, 90000, 4.0f},
        {"Public: the last that names a method", ok + "Public: PLAY\r\nPublic: RECORD\r\n\r\n", -1, nullptr, 0,
         false, -1, nullptr, 0x10, -1, -1, -1},
        {"repeated CSeq, second not the pending one's", ok + "CSeq: 4\r\nCSeq: 5\r\nSpeed: 2\r\n\r\n", 4, nullptr,
         103, true, 4, nullptr, 0, -1, -1, -1},
        {"CSeq not a number", ok + "CSeq: abc\r\n\r\n", 4, nullptr, 103, true, -1, nullptr, 0, -1, -1, -1},
        {"CSeq too big saturates", ok + "CSeq: 99999999999999\r\n\r\n", -1, nullptr, 0, false, INT_MAX, nullptr, 0,
         -1, -1, -1},
        {"effects stop at the refusing line", ok + "Speed: 3\r\nCSeq: 9\r\nContent-length: 5\r\n\r\n", 1, nullptr,
         103, true, -1, nullptr, 0, -1, -1, 3.0f},
        {"second Session differs", ok + "Session: A\r\nSession: B\r\nCSeq: 2\r\n\r\n", -1, nullptr, 103, false, -1,
         "A", 0, -1, -1, -1},
        {"Session repeats the held one", ok + "Session: A\r\nSession: A\r\n\r\n", -1, "A", 0, false, -1, nullptr, 0,
         -1, -1, -1},
        {"Session not the held one", ok + "Session: B\r\n\r\n", -1, "A", 103, false, -1, nullptr, 0, -1, -1, -1},
        {"bad lengths refused", ok + "Content-length: 7\r\nContent-length: -5\r\n\r\n", -1, nullptr, 0, false, -1,
         nullptr, 0, kBodyTooLong, -1, -1},
        {"length above the limit", ok + "Content-length: 1048577\r\n\r\n", -1, nullptr, 0, false, -1, nullptr, 0,
         kBodyTooLong, -1, -1},
        {"length not a number is 0", ok + "Content-length: x\r\n\r\n", -1, nullptr, 0, false, -1, nullptr, 0, 0, -1,
         -1},
        {"Range not npt, Speed not a number", ok + "Range: clock=20200101T000000Z-\r\nSpeed: fast\r\n\r\n", -1,
         nullptr, 0, false, -1, nullptr, 0, -1, 0, 0.0f},
        {"empty values ignored", ok + "CSeq:\r\nSession: \r\n\r\n", 4, nullptr, 0, false, -1, nullptr, 0, -1, -1,
         -1},
        {"not RTSP", "HTTP/1.1 200 OK\r\nCSeq: 1\r\n\r\n", -1, nullptr, 201, false, -1, nullptr, 0, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buf = c.head;
        // The NUL is part of the size handed to the parser, the same layout load_head gives
        // rx_buf.
        buf.push_back('\0');
        qmx::engine::ReplyExpect expect;
        // A pending value of -1 turns the check off through has_cseq; the 0 then put in cseq is
        // only a filler.
        expect.has_cseq = c.pending >= 0;
        expect.cseq = c.pending >= 0 ? static_cast<uint32_t>(c.pending) : 0;
        expect.session_id = c.held;
        qmx::engine::ReplyHead h;
        h.speed = -7;  // the parser starts the record afresh
        qmx::engine::parse_reply_head(buf.data(), static_cast<uint32_t>(buf.size()), expect, &h);
        EXPECT_EQ(h.error, c.error);
        if (c.error == 201) continue;
        // Holds for the remaining rows because each of their heads starts with the same 200 status
        // line.
        EXPECT_TRUE(h.has_code);
        EXPECT_EQ(h.code, 200);
        EXPECT_EQ(h.cseq_mismatch, c.cseq_mismatch);
        // Flag and value are folded into one number, -1 standing for an unset flag, so a field the
        // parser did not fill is never compared by its content.
        EXPECT_EQ(h.has_cseq ? h.cseq : -1, c.cseq);
        // EXPECT_STREQ takes null on either side and treats two nulls as equal, which the rows
        // without a Session to adopt rely on.
        EXPECT_STREQ(h.session, c.session);
        EXPECT_EQ(h.public_mask, c.public_mask);
        EXPECT_EQ(h.has_length ? int64_t{h.content_length} : -1, c.length);
        EXPECT_EQ(h.has_range ? h.range_start : -1, c.range_start);
        EXPECT_FLOAT_EQ(h.has_speed ? h.speed : -1.0f, c.speed);
    }
}

TEST(ParseRange, Table) {
    struct Case {
        const char* text;
        int result;  // 0 parsed, non-zero refused
        int64_t start, end;
    };
    // Times are in 90 kHz ticks: 12.5 s x 90000 = 1125000, and 0.00001 s is 0.9 of a tick, cut to
    // 0. "npt=-30" has no start, so start is 0 and end 2700000. An open end is also 0, a start too
    // large for the type saturates at INT64_MAX, and nan counts as 0. The npt prefix is matched in
    // lower case only.
    const Case cases[] = {
        {"npt=12.5-", 0, 1125000, 0},
        {"npt=5", 0, 450000, 0},
        {"npt=10-20", 0, 900000, 1800000},
        {"npt=now-", 0, 0, 0},
        {"npt=0.00001-", 0, 0, 0},
        {"npt=-30", 0, 0, 2700000},
        {"npt=", 0, 0, 0},
        {"npt=1e300-", 0, INT64_MAX, 0},
        {"npt=nan-", 0, 0, 0},
        {"clock=1-2", 1, 77, 88},
        {"NPT=1-2", 1, 77, 88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string t = c.text;
        // 77 and 88 occur in no parsed result, so finding them afterwards proves that a refused
        // text left the range alone. A parsed text overwrites both fields, even when it has no
        // end.
        qmxrtsp_range r{77, 88};
        int res = _qmxrtsp_player_parse_range(t.data(), &r);
        EXPECT_EQ(res != 0, c.result != 0);
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.end, c.end);
    }
}

TEST(SetUrl, Table) {
    struct Case {
        const char* url;
        const char* test_ip;
        int test_port;
        int flags;
        int result;
        const char* ip;
        int port;
    };
    const Case cases[] = {
        {"rtsp://10.0.0.1:8554/vod/a.ts", nullptr, 0, 0, 0, "10.0.0.1", 8554},
        {"tvsrtsp://10.0.0.1:554/x", nullptr, 0, 0, 0, "10.0.0.1", 554},
        {"http://10.0.0.1:554/x", nullptr, 0, 0, 1004, nullptr, 0},
        {"RTSP://10.0.0.1:554/x", nullptr, 0, 0, 1004, nullptr, 0},
        {"rtsp://10.0.0.1/x", nullptr, 0, 0, 1005, nullptr, 0},
        {"rtsp://10.0.0.1:8554", nullptr, 0, 0, 0, "10.0.0.1", 554},
        {"rtsp://10.0.0.1:8554", nullptr, 9000, 0x800, 0, "10.0.0.1", 554},
        {"rtsp://name.invalid:554/x", "10.1.1.1", 0, 0x80, 0, "10.1.1.1", 554},
        {"rtsp://10.0.0.1:554/x", nullptr, 9000, 0x800, 0, "10.0.0.1", 9000},
        {"rtsp://10.0.0.1:99999999999999999999/x", nullptr, 0, 0, 0, "10.0.0.1", INT_MAX & 0xFFFF},
        {"rtsp://0.0.0.0:554/x", nullptr, 0, 0, 1005, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        qmxrtsp_url u{};
        EXPECT_EQ(_qmxrtsp_player_setUrl(c.url, &u, c.test_ip, c.test_port, c.flags), c.result);
        if (c.result != 0) {
            // A refused URL leaves no string behind, so there is nothing to free on this path.
            EXPECT_EQ(u.url, nullptr);
            continue;
        }
        ASSERT_NE(u.url, nullptr);
        EXPECT_STREQ(u.url, c.url);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &u.addr.sin_addr, ip, sizeof ip);
        EXPECT_STREQ(ip, c.ip);
        EXPECT_EQ(ntohs(u.addr.sin_port), c.port);
        EXPECT_EQ(u.addr.sin_family, AF_INET);
        // The url string is an allocated copy that belongs to the caller.
        std::free(u.url);
    }
}

TEST(SetUrl, LogsPiecesAndOverrides) {
    LogCapture log;
    qmxrtsp_url u{};
    // 0x880 is 0x80 and 0x800 together, so both overrides apply. Names under .invalid never
    // resolve, so the address can only have come from the test host.
    ASSERT_EQ(_qmxrtsp_player_setUrl("rtsp://h.invalid:554/x", &u, "127.0.0.1", 9000, 0x880), 0);
    // The overrides win over the URL's host and port.
    EXPECT_EQ(u.addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(u.addr.sin_port), 9000);
    std::free(u.url);
    // The pieces as logged, which operators read to see where a session went.
    EXPECT_TRUE(log.contains(log_text(ll::kUrl, "h.invalid:554/x")));
    EXPECT_TRUE(log.contains(log_text(ll::kUrlHost, "h.invalid")));
    EXPECT_TRUE(log.contains(log_text(ll::kUrlTestHost, "127.0.0.1")));
    // The URL's own port is logged as well, although 9000 is the one used.
    EXPECT_TRUE(log.contains(log_text(ll::kUrlPort, 554)));
    EXPECT_TRUE(log.contains(log_text(ll::kUrlTestPort, 9000)));
}

TEST(PlayerAlloc, DefaultsAndFailures) {
    {
        // A soc_timeout of 0 is passed on purpose: the player must replace it with 5.
        TestPlayer tp("rtsp://127.0.0.1:8554/vod", 0);
        ASSERT_EQ(tp.alloc_result, 0);
        qmxrtsp_player* p = tp.player;
        EXPECT_EQ(p->param.soc_timeout, 5);
        EXPECT_EQ(p->sock, -1);
        EXPECT_EQ(p->cseq, 1u);
        EXPECT_FLOAT_EQ(p->scale, 1.0f);
        EXPECT_FLOAT_EQ(p->speed, 1.0f);
        // -1 marks a base that no Range has set yet.
        EXPECT_EQ(p->tsdmxr->stream_base, -1);
        EXPECT_EQ(p->queue, tp.queue);
        EXPECT_STREQ(p->url, "rtsp://127.0.0.1:8554/vod");
    }
    // One URL fails on its scheme, the other on its missing port. Either way the player pointer
    // stays null, and the TestPlayer destructor then passes that null to the release call.
    for (const char* bad : {"udp://127.0.0.1:1/x", "rtsp://127.0.0.1/x"}) {
        TestPlayer tp(bad);
        EXPECT_NE(tp.alloc_result, 0);
        EXPECT_EQ(tp.player, nullptr);
    }
    qmxrtsp_player* none = nullptr;
    _qmxrtsp_player_release(&none);  // null accepted
    EXPECT_EQ(none, nullptr);
}

TEST(HostIp, NumericAndUnresolvable) {
    EXPECT_EQ(_qmxrtsp_host_ip("127.0.0.1"), htonl(INADDR_LOOPBACK));
    // 0 is the failure value, for an empty name and for null alike.
    EXPECT_EQ(_qmxrtsp_host_ip(""), 0u);
    EXPECT_EQ(_qmxrtsp_host_ip(nullptr), 0u);
}

namespace {

// A resolver that never answers a name (numeric lookups still work): it
// holds each lookup until the test lets it go.
struct DeadResolver {
    // The state is static because a getaddrinfo-style function has no context argument, and
    // because a held lookup goes on after _qmxrtsp_host_ip has returned.
    static inline std::mutex mu;
    static inline std::condition_variable cv;
    static inline bool released = false;
    static inline int inside = 0;
    static int lookup(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
        if (hints && (hints->ai_flags & AI_NUMERICHOST)) return getaddrinfo(node, service, hints, res);
        std::unique_lock<std::mutex> g(mu);
        ++inside;
        // The wait lets go of the mutex, so the test can set released. The 30 s limit ends the
        // lookup even if nobody does, and is far above the 5 s under test.
        cv.wait_for(g, std::chrono::seconds(30), [] { return released; });
        --inside;
        // Wakes the test, which waits on the same condition variable for inside to reach 0.
        cv.notify_all();
        return EAI_AGAIN;
    }
};

}  // namespace

TEST(HostIp, NameThatNeverResolvesIsGivenUpAfterFiveSeconds) {
    LogCapture quiet;
    qmx::engine::set_lookup_for_test(&DeadResolver::lookup);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_qmxrtsp_host_ip("never.resolves.test"), 0u);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound shows that the full wait was granted, with a little room for timer rounding.
    // The upper one leaves room for a busy machine, yet stays well below the resolver's own 30 s.
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 6.5);
    // Numeric addresses never go to the resolver.
    EXPECT_EQ(_qmxrtsp_host_ip("127.0.0.1"), htonl(INADDR_LOOPBACK));
    {
        // Let the abandoned lookup end before the stand-in goes away.
        std::unique_lock<std::mutex> g(DeadResolver::mu);
        // Set under the mutex, so a lookup between its check and its wait cannot miss the change.
        DeadResolver::released = true;
        DeadResolver::cv.notify_all();
        // Waiting gives up the mutex, which the lookup needs to count itself out.
        EXPECT_TRUE(DeadResolver::cv.wait_for(g, std::chrono::seconds(5), [] { return DeadResolver::inside == 0; }));
    }
    // The override is dropped only after the wait above, so it is not removed while a lookup is
    // known to be inside it.
    qmx::engine::set_lookup_for_test(nullptr);
}
