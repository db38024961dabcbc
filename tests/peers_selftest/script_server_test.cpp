// Checks the scripted RTSP server fixture itself with a plain socket client.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "common/raw_client.h"
#include "common/rtsp_script_server.h"

using namespace qmxtest;

namespace {

// Runs scripted RTSP conversations against a plain client and checks what both ends saw. Apart
// from the tests for the packet builders and the unanswered port, a test queues steps on an
// RtspScriptServer, calls start(), then acts as the client through RawClient. wait_done() comes
// before the server's records are read, so that the script has finished adding to them. A failed
// script check is collected as text instead of failing the test directly, which lets has_error()
// confirm that deliberate mistakes are reported. Elapsed times come from the steady clock in whole
// milliseconds, rounded down.
int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Looks for a substring, so a test can name the telling part of a message without fixing its whole
// wording.
bool has_error(const RtspScriptServer& s, const std::string& needle) {
    for (const auto& e : s.errors())
        if (e.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(ScriptServer, ChecksRequestsEchoesCseqAndRecordsFramesBetweenThem) {
    RtspScriptServer srv;
    // The listed lines must appear in the request. A mismatch is recorded but does not stop the
    // script, so the second reply is still sent although its CSeq check fails.
    srv.expect("OPTIONS", {"CSeq: 7", "User-Agent: box_1.0_00:11"})
        .reply(200, {"Public: OPTIONS, PLAY"})
        .expect("DESCRIBE", {"CSeq: 9"})  // the client sends 8: must be reported
        .reply(200, {"Session: {session}"}, "v=0\r\n");
    srv.start();

    RawClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    ASSERT_TRUE(c.send("OPTIONS " + srv.url() + " RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: box_1.0_00:11\r\n\r\n"));
    auto r1 = c.read_reply();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->text(), "RTSP/1.0 200 OK\r\nCSeq: 7\r\nPublic: OPTIONS, PLAY\r\n\r\n");

    // A receiver report between two requests must be kept apart from the request.
    Bytes rr = build_interleaved(1, build_rtcp(201, 1, Bytes(28, 0xAB)));
    Bytes req = to_bytes("DESCRIBE " + srv.url() + " RTSP/1.0\r\nCSeq: 8\r\n\r\n");
    // Frame and request go out in one send, so the server has to find the boundary between them
    // from the frame's length field.
    Bytes both = concat({rr, req});
    ASSERT_TRUE(c.send(both));
    auto r2 = c.read_reply();
    ASSERT_TRUE(r2);
    // Shows that the {session} placeholder in the script was replaced by the server's session id.
    EXPECT_NE(r2->text().find("Session: 12345678ABCDEF01\r\n"), std::string::npos) << r2->text();
    EXPECT_NE(r2->text().find("Content-Length: 5\r\n\r\nv=0\r\n"), std::string::npos) << r2->text();

    ASSERT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(has_error(srv, "line 'CSeq: 9' missing")) << srv.error_text();
    // Exactly one error means that the receiver report was not mistaken for a request and that the
    // other header checks passed.
    EXPECT_EQ(srv.errors().size(), 1u) << srv.error_text();

    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "OPTIONS");
    EXPECT_EQ(reqs[0].uri, srv.url());
    EXPECT_EQ(reqs[0].cseq, 7u);
    // The header was sent as User-Agent, so this also checks that the lookup ignores case.
    EXPECT_EQ(reqs[0].header("user-agent"), "box_1.0_00:11");
    EXPECT_EQ(reqs[1].request_line, "DESCRIBE " + srv.url() + " RTSP/1.0");
    auto fr = srv.frames();
    ASSERT_EQ(fr.size(), 1u);
    EXPECT_EQ(fr[0].channel, 1);
    // The recorded data excludes the 4-byte interleaved header: the dollar sign, the channel and a
    // 16-bit length.
    EXPECT_EQ(fr[0].data, Bytes(rr.begin() + 4, rr.end()));
}

TEST(ScriptServer, RequestCheckTable) {
    // One row per kind of check. A failing row fills in just the field under test, so the expected
    // message can be traced to that field; the first row combines several checks that must all
    // pass.
    struct Case {
        const char* name;
        RequestCheck check;
        const char* error;  // nullptr: must pass
    };
    const std::string line = "PLAY rtsp://127.0.0.1:1/vod RTSP/1.0";
    std::vector<Case> cases;
    cases.push_back({"method ok", RequestCheck{"PLAY", line, {"Range: npt=10-"}, {"Scale"}, {}, 2000}, nullptr});
    cases.push_back({"method wrong", RequestCheck{"PAUSE", "", {}, {}, {}, 2000}, "method is 'PLAY'"});
    cases.push_back({"line wrong", RequestCheck{"", line + "x", {}, {}, {}, 2000}, "request line is"});
    // The request carries "Range" while the ban is written in lower case, so this row fails to
    // report unless names are compared without regard to case.
    cases.push_back({"header absent", RequestCheck{"", "", {}, {"range"}, {}, 2000}, "header 'range' present"});
    cases.push_back({"value differs", RequestCheck{"", "", {"Range: npt=11-"}, {}, {}, 2000}, "missing"});
    // A predicate accepts by returning an empty string; other text becomes part of the reported
    // error. The request below has Speed 1.0, so this one returns "speed 1.0".
    cases.push_back({"predicate", RequestCheck{"", "", {}, {}, [](const ReceivedRequest& r) {
                         return r.header("Speed") == "2.0" ? std::string() : "speed " + r.header("Speed");
                     }, 2000}, "speed 1.0"});
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RtspScriptServer srv;
        srv.expect(tc.check).reply(200);
        srv.start();
        RawClient c;
        ASSERT_TRUE(c.connect(srv.port()));
        ASSERT_TRUE(c.send(line + "\r\nCSeq: 3\r\nRange: npt=10-\r\nSpeed: 1.0\r\n\r\n"));
        // Needed in the failing rows too: a rejected request is still answered.
        ASSERT_TRUE(c.read_reply());
        ASSERT_TRUE(srv.wait_done(3000));
        if (tc.error) {
            EXPECT_TRUE(has_error(srv, tc.error)) << srv.error_text();
        } else {
            EXPECT_TRUE(srv.ok()) << srv.error_text();
        }
    }
}

TEST(ScriptServer, RequestSplitIntoBytesAndTrickledReplyArriveWhole) {
    RtspScriptServer srv;
    const std::string reply = make_reply(200, {"Session: {session};timeout=60"});
    // Sends the text in pieces of 3 bytes with 5 ms between them. It is written out in full, so
    // its CSeq has to match the request below by hand.
    srv.expect("SETUP").send_text("RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n", 3, 5);
    srv.start();
    RawClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    const std::string req = "SETUP rtsp://127.0.0.1/vod RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n";
    // The clock starts before the last byte goes out: the server cannot
    // start its reply before it, however late this thread runs afterwards.
    for (size_t i = 0; i + 1 < req.size(); ++i) ASSERT_TRUE(c.send(std::string(1, req[i])));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(std::string(1, req.back())));
    auto r = c.read_reply(3000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(), "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n");
    // The reply has 28 bytes, which makes nine full pieces and one single byte. The nine pauses
    // between them add up to 45 ms, and the limit leaves a little room below that.
    EXPECT_GE(ms_since(t0), 40);  // 10 pieces, 5 ms apart
    ASSERT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(srv.requests()[0].header("Transport"), "RTP/AVP/TCP;interleaved=0-1");
}

TEST(ScriptServer, StreamFramesCarryTheExpectedTsBytes) {
    constexpr uint32_t kFrames = 40;
    RtspScriptServer srv;
    RtspScriptServer::StreamOpts o;
    o.first_seq = 65530;  // wraps during the stream
    o.ssrc = 0xCAFEBABE;
    // The three RTCP packets are joined into one compound packet, so the client receives them as a
    // single frame after the stream.
    srv.stream(kFrames, o).send_rtcp(concat({build_rtcp_sr(0xCAFEBABE, 0x0123456789ABCDEFull),
                                             build_rtcp_sdes(0xCAFEBABE, "peer"), build_rtcp_bye(0xCAFEBABE)}));
    srv.start();
    RawClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    Bytes ts;
    for (uint32_t i = 0; i < kFrames; ++i) {
        auto f = c.read_frame();
        ASSERT_TRUE(f);
        ASSERT_EQ(f->channel, 0);
        const Bytes& d = f->data;
        ASSERT_EQ(d.size(), 12u + 7 * 188);
        EXPECT_EQ(d[1], 33);
        // The cast wraps the expected number like the 16-bit field: i = 5 gives 65535 and i = 6
        // gives 0.
        EXPECT_EQ((d[2] << 8) | d[3], static_cast<uint16_t>(65530 + i));
        EXPECT_EQ(d[8], 0xCA);
        ts.insert(ts.end(), d.begin() + 12, d.end());
    }
    // Compares all 40 * 7 * 188 = 52640 payload bytes, so a lost, repeated or reordered packet
    // shows up even if its header looked right.
    EXPECT_EQ(ts, stream_payload_bytes(kFrames));
    auto f = c.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channel, 1);
    const Bytes& rtcp = f->data;
    ASSERT_EQ(rtcp.size(), 28u + 16u + 8u);  // SR 28, SDES 4+4+2+4+1 padded to 16, BYE 8
    EXPECT_EQ(rtcp[1], 200);
    EXPECT_EQ(rtcp[3], 6);  // SR length field: 7 words - 1
    // The stamp fills offsets 8 to 15 as 01 23 45 67 89 AB CD EF, so offset 10 holds 45.
    EXPECT_EQ(rtcp[10], 0x45);  // middle 32 bits of the NTP stamp start at offset 10
    // The second byte of each RTCP packet is its type. SDES starts at 28 and BYE at 28 + 16 = 44,
    // so their types are at 29 and 45.
    EXPECT_EQ(rtcp[29], 202);
    EXPECT_EQ(rtcp[28 + 16 + 1], 203);
    ASSERT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

TEST(ScriptServer, RtpBuilderHeaderOptions) {
    RtpFields s;
    s.pt = 96;
    s.marker = true;
    s.seq = 0x1234;
    s.timestamp = 0xA0B0C0D0;
    s.csrc = {1, 2};
    s.extension = true;
    s.ext_data = {9, 9, 9, 9, 9};  // padded to 8 bytes
    s.payload = {0x47, 0x00};
    Bytes b = build_rtp(s);
    // In order: fixed header, two CSRC entries of 4 bytes, extension header, padded extension data
    // and payload, 34 bytes in all.
    ASSERT_EQ(b.size(), 12u + 8u + 4u + 8u + 2u);
    // Version 2 in the top two bits, the extension flag, and the CSRC count in the low four bits.
    EXPECT_EQ(b[0], 0x80 | 0x10 | 2);
    EXPECT_EQ(b[1], 0x80 | 96);
    EXPECT_EQ(b[4], 0xA0);
    EXPECT_EQ(b[22], 0);  // extension length (words), high byte
    // The extension header starts at 12 + 8 = 20 and its length field at 22. The 5 data bytes
    // padded to 8 make 2 words.
    EXPECT_EQ(b[23], 2);
    // The payload follows the extension: 20 + 4 + 8 = 32.
    EXPECT_EQ(b[32], 0x47);
    EXPECT_EQ(build_rtcp_205(7), (Bytes{0x80, 205, 0, 1, 0, 0, 0, 7}));
    EXPECT_EQ(build_interleaved(1, {5, 6}), (Bytes{'$', 1, 0, 2, 5, 6}));
}

TEST(ScriptServer, CloseIsOrderlyAndResetIsAbortive) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        RtspScriptServer srv;
        // The request must be read before the connection ends: on Linux, closing a TCP socket with
        // unread data sends a reset, and the two cases would look the same to the client.
        srv.expect("OPTIONS");
        if (reset) srv.reset(); else srv.close();
        srv.start();
        RawClient c;
        ASSERT_TRUE(c.connect(srv.port()));
        ASSERT_TRUE(c.send(std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
        int r = c.wait_closed(3000);
        // wait_closed() gives 0 for an orderly end of stream and the errno value for an abortive
        // one.
        EXPECT_EQ(r, reset ? ECONNRESET : 0);
        ASSERT_TRUE(srv.wait_done(3000));
        EXPECT_TRUE(srv.ok()) << srv.error_text();
    }
}

TEST(ScriptServer, AcceptsConnectionsInSequence) {
    RtspScriptServer srv;
    // The first connection is reset after one request; the script then accepts another, and its
    // last step waits for the client to hang up.
    srv.expect("OPTIONS").reset().accept_next().expect("OPTIONS", {"CSeq: 1"}).reply(200).expect_close();
    srv.start();
    RawClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    ASSERT_TRUE(c.send(std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
    EXPECT_EQ(c.wait_closed(3000), ECONNRESET);
    ASSERT_TRUE(c.connect(srv.port()));
    ASSERT_TRUE(c.send(std::string("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n")));
    ASSERT_TRUE(c.read_reply());
    // The script ends with expect_close(), so the client has to close before wait_done() can
    // succeed.
    c.close();
    ASSERT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    EXPECT_EQ(srv.connections(), 2);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].conn, 0);
    EXPECT_EQ(reqs[1].conn, 1);
}

TEST(ScriptServer, WaitsForClientBytesAndFrames) {
    RtspScriptServer srv;
    // The byte count covers the whole connection, including frames already consumed by the first
    // wait: two frames of 4 + 4 bytes plus 5 loose ones make 21.
    srv.wait_frames(2, 1).wait_bytes(8 + 8 + 5).send_text("done");
    srv.start();
    RawClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    ASSERT_TRUE(c.send(build_interleaved(1, {1, 2, 3, 4})));
    ASSERT_TRUE(c.send(build_interleaved(1, {5, 6, 7, 8})));
    ASSERT_TRUE(c.send(std::string("abcde")));  // a partial head counts as bytes
    EXPECT_TRUE(c.read_until("done"));
    ASSERT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    EXPECT_EQ(srv.frames(1).size(), 2u);
    // Both frames were sent on channel 1, so asking for channel 0 must give none.
    EXPECT_EQ(srv.frames(0).size(), 0u);
    EXPECT_EQ(srv.bytes_received(), 21u);
}

TEST(ScriptServer, EveryWaitIsBounded) {
    // Silent client: the expect times out, the script aborts and reports both.
    {
        RtspScriptServer srv;
        srv.expect("OPTIONS", {}, 200).reply(200);
        srv.start();
        RawClient c;
        ASSERT_TRUE(c.connect(srv.port()));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(srv.wait_done(3000));
        // Well above the 200 ms limit to tolerate a slow machine, yet low enough to show that the
        // step's own timeout ended the wait.
        EXPECT_LT(ms_since(t0), 1500);
        EXPECT_TRUE(has_error(srv, "no request within 200 ms")) << srv.error_text();
        EXPECT_TRUE(has_error(srv, "script aborted")) << srv.error_text();
    }
    // No client at all: the implicit accept gives up.
    {
        RtspScriptServer srv;
        // Shortens the wait for a client, which here never connects, so the test does not sit
        // through the default.
        srv.set_accept_timeout_ms(100);
        srv.expect("OPTIONS");
        srv.start();
        ASSERT_TRUE(srv.wait_done(2000));
        EXPECT_TRUE(has_error(srv, "no connection accepted")) << srv.error_text();
    }
    // Destroying a server that is still waiting returns quickly.
    {
        // Taken outside the inner scope, so the time includes both destructors. The pending step
        // would wait 60 seconds, so finishing within one second shows that it was interrupted.
        auto t0 = std::chrono::steady_clock::now();
        {
            RtspScriptServer srv;
            srv.expect("OPTIONS", {}, 60000);
            srv.start();
            RawClient c;
            ASSERT_TRUE(c.connect(srv.port()));
        }
        EXPECT_LT(ms_since(t0), 1000);
    }
    // An endless head is cut off at the bound instead of being buffered forever.
    {
        RtspScriptServer srv;
        srv.expect("OPTIONS");
        srv.start();
        RawClient c;
        ASSERT_TRUE(c.connect(srv.port()));
        // Goes 100 bytes past the limit and contains no blank line, so the head cannot end
        // normally.
        ASSERT_TRUE(c.send(std::string(kScriptMaxHeadBytes + 100, 'A')));
        ASSERT_TRUE(srv.wait_done(7000));
        EXPECT_TRUE(has_error(srv, "request head longer than")) << srv.error_text();
    }
}

TEST(ScriptServer, FrameInsideReplyHeadAndSilenceCheck) {
    RtspScriptServer srv;
    // Default field values suffice, because the test compares the frame's bytes as a whole and
    // does not look at their meaning.
    Bytes frame = build_interleaved(0, build_rtp(RtpFields{}));
    srv.expect("PLAY")
        .reply_with_frame(make_reply(200), 10, frame)
        .expect_no_request(300)   // the client sends a second request: reported
        .expect_no_request(200);  // and then stays quiet: no further error
    srv.start();
    RawClient c;
    ASSERT_TRUE(c.connect(srv.port()));
    ASSERT_TRUE(c.send(std::string("PLAY * RTSP/1.0\r\nCSeq: 4\r\n\r\n")));
    std::string want = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
    auto got = c.read_exact(want.size() + frame.size());
    ASSERT_TRUE(got);
    Bytes expect = to_bytes(want);
    // Rebuilds the stream the client should see. The first 10 bytes are "RTSP/1.0 2", so the frame
    // lands inside the status code.
    expect.insert(expect.begin() + 10, frame.begin(), frame.end());
    EXPECT_EQ(*got, expect);
    // Sent after the reply has been read in full, so it arrives while the server is checking for
    // silence.
    ASSERT_TRUE(c.send(std::string("PAUSE * RTSP/1.0\r\nCSeq: 5\r\n\r\n")));
    ASSERT_TRUE(srv.wait_done(3000));
    // A single error also shows that an unexpected request does not abort the script; an abort
    // would add its own message.
    ASSERT_EQ(srv.errors().size(), 1u) << srv.error_text();
    EXPECT_TRUE(has_error(srv, "unexpected request 'PAUSE * RTSP/1.0'")) << srv.error_text();
}

TEST(ScriptServer, UnansweredPortNeitherAcceptsNorRefuses) {
    UnansweredPort up;
    ASSERT_TRUE(up.ok());
    RawClient c;
    auto t0 = std::chrono::steady_clock::now();
    // The attempt must fail by running out its 500 ms; the elapsed time tells this apart from a
    // refusal, with 50 ms of tolerance.
    EXPECT_FALSE(c.connect(up.port(), 500));
    EXPECT_GE(ms_since(t0), 450);  // a refusal would come back at once
}
