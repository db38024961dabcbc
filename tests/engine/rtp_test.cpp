// RTP/RTCP frames through _qmxrtsp_player_parse_rtp with a real queue, and
// the receiver report.
#include <gtest/gtest.h>

#include <cstring>

#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "engine_helpers.h"

using namespace qmxtest;

namespace {

// Places a frame in the receive buffer, as if it had just been read from the socket, and parses it
// there. In these tests channel 0 carries RTP and channel 1 RTCP.
int feed(qmxrtsp_player* p, const Bytes& frame, int channel) {
    EXPECT_LE(frame.size(), p->rx_cap);
    // An empty vector may have a null data pointer, which memcpy must not be given. Skipping the
    // copy also leaves the old buffer content in place, which the "empty frame" row relies on.
    if (!frame.empty()) std::memcpy(p->rx_buf, frame.data(), frame.size());
    p->rx_len = static_cast<uint32_t>(frame.size());
    return _qmxrtsp_player_parse_rtp(p, channel);
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
// shifted into the sign bit.
uint32_t be32(const uint8_t* b) { return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]; }

}  // namespace

// Malformed frames are dropped with result 0 and queue nothing, while a payload type other than
// the expected one is reported as 201.
TEST(ParseRtp, PayloadOffsetsAndBounds) {
    struct Case {
        const char* name;
        Bytes frame;
        int result;
        size_t queued;     // stream bytes queued
        // For the "csrc 2 + extension 1" row this is 12 for the fixed header, 2 * 4 for the CSRC
        // list, 4 for the extension header and 4 for its data: 28.
        size_t first_at;   // offset of the payload in the frame
    };
    Bytes payload = ts_packets(0, 2);
    RtpFields plain;
    plain.payload = payload;
    RtpFields ext;
    ext.csrc = {1, 2};
    ext.extension = true;
    ext.ext_data = Bytes(4, 0xEE);
    ext.payload = payload;
    Bytes short_csrc = build_rtp(plain);
    // The low four bits of the first byte are the CSRC count. 15 entries would put the payload at
    // 12 + 60 = 72, beyond the 40 bytes kept.
    short_csrc[0] |= 0x0F;  // 15 CSRC claimed, frame too short for them
    short_csrc.resize(40);
    Bytes ext_cut = build_rtp(ext);
    // The extension header starts at 12 + 8 = 20 and needs four bytes, but only one of them is
    // left.
    ext_cut.resize(21);  // extension header does not fit
    Bytes ext_long = build_rtp(ext);
    ext_long[22] = 0xFF;  // extension length 0xFF01 words: runs past the frame
    ext_long[23] = 0x01;
    RtpFields pt96 = plain;
    pt96.pt = 96;
    const Case cases[] = {
        {"plain", build_rtp(plain), 0, payload.size(), 12},
        {"csrc 2 + extension 1", build_rtp(ext), 0, payload.size(), 28},
        {"csrc list past frame", short_csrc, 0, 0, 0},
        {"extension header cut", ext_cut, 0, 0, 0},
        {"extension past frame", ext_long, 0, 0, 0},
        {"payload type 96", build_rtp(pt96), 201, 0, 0},
        {"version bits clear", Bytes{0x00, 33, 0, 1}, 0, 0, 0},
        {"one byte", Bytes{0x80}, 0, 0, 0},
        {"eleven bytes", Bytes{0x80, 33, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
        {"empty frame", Bytes{}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlayer tp("rtsp://127.0.0.1:554/x");
        // A stale first byte that would pass as RTP if read.
        tp.player->rx_buf[0] = static_cast<char>(0x80);
        EXPECT_EQ(feed(tp.player, c.frame, 0), c.result);
        auto items = drain(tp.queue);
        ASSERT_EQ(items.ts.size(), c.queued);
        if (c.queued) {
            // Comparing the bytes as well as the count catches a payload that starts at the wrong
            // offset.
            EXPECT_TRUE(std::equal(items.ts.begin(), items.ts.end(), c.frame.begin() + c.first_at));
        }
    }
}

// rtp_cycles counts the wraps of the 16-bit sequence number. In the third row 65535 to 0 is one
// wrap, and neither repeated number adds another.
TEST(ParseRtp, SequenceWrapAndSsrcInReceiverReport) {
    struct Case {
        const char* name;
        std::vector<uint16_t> seqs;
        uint16_t cycles, last;
    };
    const Case cases[] = {
        {"wrap", {65534, 65535, 0, 1}, 1, 1},
        {"first number 0", {0}, 0, 0},
        {"a number repeated on both sides of the wrap", {65535, 65535, 0, 0}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlayer tp("rtsp://127.0.0.1:554/x");
        qmxrtsp_player* p = tp.player;
        for (uint16_t seq : c.seqs) {
            RtpFields r;
            r.seq = seq;
            r.ssrc = 0xCAFEBABE;
            r.payload = ts_packets(seq & 3, 1);
            ASSERT_EQ(feed(p, build_rtp(r), 0), 0);
        }
        EXPECT_EQ(p->rtp_cycles, c.cycles);
        EXPECT_EQ(p->rtp_seq, c.last);
        EXPECT_EQ(p->server_ssrc, 0xCAFEBABEu);
        p->client_ssrc = 0x01020304;
        uint8_t rr[36];
        qmx::engine::build_rr(rr, p, 123, nullptr);
        // The report carries the cycles in the upper 16 bits and the last number in the lower: one
        // wrap and last number 1 give 65537. The offset is 4 bytes of interleaved framing plus 16
        // into the RTCP packet.
        EXPECT_EQ(be32(rr + 20), c.cycles * 65536u + c.last);
        EXPECT_EQ(be32(rr + 28), 0u);  // no SR yet: LSR and DLSR 0
        EXPECT_EQ(be32(rr + 32), 0u);
    }
}

TEST(ParseRtp, RtcpCompoundByeAndUnknownTypes) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    qmxrtsp_player* p = tp.player;
    LogCapture log;
    const uint64_t ntp = 0x1122334455667788ull;
    Bytes sr = build_rtcp_sr(0xAABBCCDD, ntp);
    ASSERT_EQ(sr[3], 6);  // length field 6
    // Two packets in one frame: the walk must use the first one's length, (6 + 1) * 4 = 28 bytes,
    // to find the SDES behind it.
    ASSERT_EQ(feed(p, concat({sr, build_rtcp_sdes(0xAABBCCDD, "srv")}), 1), 0);
    // LSR is the middle 32 bits of the 64-bit NTP stamp, so 0x11223344 55667788 gives 0x33445566.
    EXPECT_EQ(p->sr_lsr, 0x33445566u);
    EXPECT_NE(p->sr_time, 0u);
    ASSERT_EQ(feed(p, build_rtcp_bye(1), 1), 0);
    // The BYE sets this mark; RtcpReadsStayInsideTheFrame uses it to show that a BYE was not
    // reached.
    EXPECT_EQ(p->is_bof, 1);
    ASSERT_EQ(feed(p, build_rtcp_205(1), 1), 0);
    ASSERT_EQ(feed(p, build_rtcp(210, 0, Bytes(4, 0)), 1), 0);
    auto items = drain(tp.queue);
    EXPECT_EQ(items.rtcp, (std::vector<int>{200, 202, 203, 205, 210}));  // each one passed on, unknown ones too
}

TEST(ParseRtp, RtcpReadsStayInsideTheFrame) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    qmxrtsp_player* p = tp.player;
    Bytes sr = build_rtcp_sr(1, 0x1122334455667788ull);
    // A sender report whose 64-bit NTP stamp (bytes 8-15) is not wholly in
    // the frame is announced but leaves LSR and its time alone; 16 bytes do.
    for (size_t len : {12, 14, 15}) {
        SCOPED_TRACE(len);
        ASSERT_EQ(feed(p, Bytes(sr.begin(), sr.begin() + static_cast<long>(len)), 1), 0);
        EXPECT_EQ(p->sr_lsr, 0u);
        EXPECT_EQ(p->sr_time, 0u);
    }
    ASSERT_EQ(feed(p, Bytes(sr.begin(), sr.begin() + 16), 1), 0);
    EXPECT_EQ(p->sr_lsr, 0x33445566u);
    EXPECT_NE(p->sr_time, 0u);
    p->sr_lsr = 0;
    p->sr_time = 0;
    // A length field that claims more than the frame: the walk stops.
    Bytes big = build_rtcp(202, 0, Bytes(4, 0));
    // 0xFFFF claims 65536 words, or 262144 bytes. The packet itself is still announced, but the
    // 0x80 after it must not be taken for the start of another.
    big[2] = 0xFF;
    big[3] = 0xFF;
    ASSERT_EQ(feed(p, concat({big, Bytes{0x80}}), 1), 0);
    // Length field 0 ends the walk after the first packet.
    Bytes zero{0x80, 201, 0, 0, 0x80, 203, 0, 1, 0, 0, 0, 0};
    // The second packet here is a BYE (203). If the walk went on to it, is_bof would be set and
    // 203 would be in the list below.
    ASSERT_EQ(feed(p, zero, 1), 0);
    EXPECT_EQ(p->is_bof, 0);
    auto items = drain(tp.queue);
    // Four sender reports of 12, 14, 15 and 16 bytes, then the first packet of each of the last
    // two frames.
    EXPECT_EQ(items.rtcp, (std::vector<int>{200, 200, 200, 200, 202, 201}));
}

TEST(ParseRtp, ThrottlesOnceAboveTwentyMillionBytes) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    qmxrtsp_player* p = tp.player;
    SockPair sp;
    p->sock = sp.give_a();
    // The throttle request is an ordinary PLAY, so the session needs to be ready and streaming
    // with a socket for it to go out.
    qmx::astore(p->sess_flags, QMX_SESS_READY);
    p->public_mask = 0x3F;
    qmx::engine::set_session_state(p, qmx::engine::SessionState::kStreaming);
    RtpFields r;
    r.payload = ts_packets(0, 7);
    Bytes frame = build_rtp(r);
    // Exactly the threshold does not throttle.
    std::vector<uint8_t> block(20000000 - 3 * 1316, 0);
    // One frame carries 7 * 188 = 1316 bytes, so the block is 3948 bytes short of the threshold
    // and the next three frames fill it exactly.
    ASSERT_EQ(_qmxrtsp_queue_push(tp.queue, RTSP_DATA_TS, block.data(), (uint32_t)block.size()), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(feed(p, frame, 0), 0);
    ASSERT_EQ(tp.queue->amount, 20000000u);
    EXPECT_EQ(p->throttled, 0);
    // The first of these frames takes the queue to 20001316 bytes and triggers the PLAY. The other
    // three are also above the threshold but must not send another.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(feed(p, frame, 0), 0);
    EXPECT_EQ(p->throttled, 1);
    std::string sent = sp.read_b();
    size_t plays = 0;
    for (size_t at = sent.find("PLAY "); at != std::string::npos; at = sent.find("PLAY ", at + 1)) ++plays;
    EXPECT_EQ(plays, 1u) << sent;
    EXPECT_NE(sent.find("Speed: 1.0\r\n"), std::string::npos);
    // No Range, because a position would restart the stream elsewhere and empty the queue.
    EXPECT_EQ(sent.find("Range:"), std::string::npos);
    EXPECT_EQ(sent.find("Scale:"), std::string::npos);
}

TEST(ReceiverReport, ExactBytes) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    qmxrtsp_player* p = tp.player;
    p->client_ssrc = 0x11223344;
    p->server_ssrc = 0x55667788;
    p->rtp_cycles = 2;
    p->rtp_seq = 0x0102;
    p->sr_lsr = 0xA1B2C3D4;
    p->sr_time = 5000000;
    uint8_t rr[36];
    uint32_t dlsr = 0;
    // 1.5 seconds in units of 1/65536 s is 98304, or 0x00018000, which is also the last field of
    // the expected bytes.
    qmx::engine::build_rr(rr, p, 5000000 + 1500000, &dlsr);
    // The first four bytes are the interleaved frame header: '$', channel 1 and length 32. The
    // RTCP length field 7 gives the same size, (7 + 1) * 4 = 32. Loss and jitter are sent as 0.
    const uint8_t want[36] = {0x24, 1,    0,    32,   0x81, 201,  0,    7,    0x11, 0x22, 0x33, 0x44,
                              0x55, 0x66, 0x77, 0x88, 0,    0,    0,    0,    0,    2,    0x01, 0x02,
                              0,    0,    0,    0,    0xA1, 0xB2, 0xC3, 0xD4, 0,    1,    0x80, 0x00};
    EXPECT_EQ(dlsr, 98304u);
    EXPECT_EQ(0, std::memcmp(rr, want, 36));
}

TEST(ReceiverReport, SentOnTheWireUnderTheLock) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    qmxrtsp_player* p = tp.player;
    SockPair sp;
    p->sock = sp.give_a();
    p->server_ssrc = 7;
    // Set on the same monotonic clock as the report, 1.5 s back, so the delay has a known lower
    // bound.
    p->sr_time = static_cast<uint64_t>(qmx::mono_us()) - 1500000;
    LogCapture log;
    _qmxrtsp_player_send_rr(p);
    std::string got = sp.read_b();
    ASSERT_EQ(got.size(), 36u);
    const auto* b = reinterpret_cast<const uint8_t*>(got.data());
    const uint32_t dlsr = be32(b + 32);
    EXPECT_GE(dlsr, 98304u);
    // The time spent between setting sr_time and sending can only add to the delay; 6554 units
    // allow 0.1 s for it.
    EXPECT_LT(dlsr, 98304u + 6554u);  // within 0.1 s
}
