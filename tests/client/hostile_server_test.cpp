// Hostile servers against whole sessions through the vdp_* API. Each row of
// the table is one scripted server behaviour with the outcome the client must
// reach written in the row: vdp_Setup's result, the OnPlayReturn code or
// OnEvent type that ends it (or that none comes), the stream bytes that must
// still arrive intact, one log line, and the time it may take. Every row also
// tears the session down within its bound; leaks are left to LSan, which
// checks each row's process at exit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/script_helpers.h"
#include "client/session_client.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "engine/connection_health.h"
#include "support/log_lines.h"

namespace {

using namespace qmxtest;
namespace ll = qmx::log_lines;
using Clock = std::chrono::steady_clock;

constexpr int kNone = -1;
constexpr double kSocTimeoutS = 5.0;      // vdp_Setup's socket time-out
constexpr double kTeardownBoundS = 1.5;   // vdp_Teardown with a server that is gone or silent
constexpr double kStalledBoundS = kSocTimeoutS + 2.0;  // a command on a connection that cannot send
constexpr size_t kBlock = VDP_BLOCK_BYTES;
constexpr uint32_t kTailFrames = 53;      // 53 RTP frames of 7 TS packets = 7 whole blocks
const std::string kSession = "12345678ABCDEF01";  // the script server's {session}
constexpr int kSocTimeout = 5;  // as logged
// The start of the line that says the PLAY's reply was read (its time varies).
const std::string kPlayReplyRead = log_head(ll::kSessionReplyReceived, " %u ms", "PLAY", 4u);

enum class Drive {
    kSetup,  // vdp_Setup only
    kPlay,   // vdp_Setup, vdp_Play(-1)
    kStall,  // kPlay; once the data is in, the server stops reading: vdp_Pause and vdp_Teardown timed
};

struct Outcome {
    int setup = 0;              // vdp_Setup's result
    int play_return = kNone;    // OnPlayReturn code that must come; kNone: no OnPlayReturn at all
    int event = kNone;          // OnEvent type (last_event) that must come
    std::string log = {};       // text that one log message must contain (empty: none)
    double within_s = 3.0;      // the outcome is reached within this many seconds of vdp_Setup
    double settle_s = 0.2;      // then nothing else may be reported for this long
};

struct Row {
    const char* id;
    std::function<void(RtspScriptServer&)> script;  // the server's whole side
    Drive drive;
    Outcome want;
    Bytes data = {};  // stream bytes the server sends, in order: at least their whole blocks arrive, unchanged
    std::function<void(SessionClient&)> check = nullptr;  // fields of the record, events
    bool unanswered_connect = false;  // the URL names a port that never completes a connect
};

// ---- script pieces ------------------------------------------------------------

RtspScriptServer::StreamOpts from(uint16_t seq, uint32_t packet) {
    RtspScriptServer::StreamOpts o;
    o.first_seq = seq;
    o.first_packet = packet;
    return o;
}

// Set-up and an accepted PLAY; the script goes on from there.
RtspScriptServer& playing(RtspScriptServer& s, const std::string& sdp = make_sdp()) {
    s.handshake(sdp);
    return play_ok(s.expect("PLAY"));
}

// A reply head of exactly `total` bytes: `start` (status and headers, each
// ending in CR LF), a padding header, the empty line.
std::string head_of(size_t total, const std::string& start) {
    const std::string pre = start + "X-Pad: ";
    const size_t pad = total - pre.size() - 4;
    return pre + std::string(pad, 'p') + "\r\n\r\n";
}

std::string play_reply_start() { return "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: " + kSession + "\r\n"; }

std::string with_length(const std::string& value) {
    return play_reply_start() + "Content-length: " + value + "\r\n\r\n";
}

// Bytes with no '$' and no CR, so that they cannot start a frame or end a head.
Bytes garbage(size_t n) {
    Bytes b(n);
    uint32_t x = 0x9E3779B9u;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        uint8_t c = static_cast<uint8_t>(x >> 24);
        if (c == '$' || c == '\r') c = 0xA5;
        v = c;
    }
    return b;
}

Bytes tail_bytes(uint32_t first_packet = 0) { return stream_payload_bytes(kTailFrames, first_packet); }

std::string sdp_with(std::vector<std::string> lines, double duration = 3600.0) {
    SdpFields s;
    s.duration_s = duration;
    s.extra_lines = std::move(lines);
    return make_sdp(s);
}

// The set-up a server refuses in the same way four times: the session thread
// gives up after its fourth attempt.
void four_times(RtspScriptServer& s, const std::function<void(RtspScriptServer&)>& attempt) {
    for (int i = 0; i < 4; ++i) {
        attempt(s);
        if (i < 3) s.accept_next();
    }
}

// ---- the table ---------------------------------------------------------------------

std::vector<Row> make_table() {
    std::vector<Row> t;
    const Bytes tail = tail_bytes();

    t.push_back({"HeadOf12287BytesIsAccepted",
                 [](RtspScriptServer& s) {
                     s.handshake().expect("PLAY").reply_raw(head_of(12287, play_reply_start())).stream(kTailFrames);
                 },
                 Drive::kPlay, {.event = QMX_EVENT_PLAYING, .log = kPlayReplyRead}, tail});

    t.push_back({"HeadOf12288BytesFailsWith1001",
                 [](RtspScriptServer& s) {
                     s.handshake().expect("PLAY").reply_raw(head_of(12288, play_reply_start())).stream(3);
                 },
                 Drive::kPlay,
                 // The head is never parsed: detail 0, which OnPlayReturn knows as 300.
                 {.play_return = 300, .log = log_text(ll::kPlayReturnEvent, 0, 1001)}});

    t.push_back({"ContentLengthMinusOneOnDescribeEndsTheSetup",
                 [](RtspScriptServer& s) {
                     four_times(s, [](RtspScriptServer& x) {
                         x.expect("OPTIONS").reply(200).expect("DESCRIBE").reply_raw(
                             "RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\nContent-length: -1\r\n\r\nv=0\r\n");
                     });
                 },
                 Drive::kSetup, {.setup = 101, .log = log_text(ll::kSessionGivesUp, 4, 200)}});

    for (const char* v : {"-1", "2147483648", "99999999999"}) {
        t.push_back({nullptr,
                     [v = std::string(v)](RtspScriptServer& s) {
                         s.handshake().expect("PLAY").reply_raw(with_length(v)).stream(3);
                     },
                     Drive::kPlay,
                     // 1001 with the status 200 as detail: OnPlayReturn(300).
                     {.play_return = 300, .log = log_text(ll::kPlayReturnEvent, 200, 1001)}});
    }
    t[t.size() - 3].id = "ContentLengthMinusOneOnPlay";
    t[t.size() - 2].id = "ContentLengthTwoToThe31";
    t[t.size() - 1].id = "ContentLength99999999999";

    t.push_back({"ContentLengthNotANumberMeansNoBody",
                 [](RtspScriptServer& s) {
                     // "abc" reads as 0: no body. The three stray bytes after the head are
                     // dropped when the next '$' cuts them short.
                     s.handshake().expect("PLAY").reply_raw(with_length("abc") + "xyz").stream(kTailFrames);
                 },
                 Drive::kPlay, {.event = QMX_EVENT_PLAYING, .log = kPlayReplyRead}, tail});

    {
        // Three RTP frames of the largest interleaved length, 65535 bytes (the
        // receive buffer grows), then the usual frames.
        constexpr size_t kPayload = 65535 - 12;
        const Bytes big = ts_packets(0, 1100);
        Bytes data;
        std::vector<Bytes> frames;
        for (int i = 0; i < 3; ++i) {
            RtpFields r;
            r.seq = static_cast<uint16_t>(1 + i);
            r.payload.assign(big.begin() + static_cast<long>(i * kPayload), big.begin() + static_cast<long>((i + 1) * kPayload));
            data.insert(data.end(), r.payload.begin(), r.payload.end());
            frames.push_back(build_rtp(r));
        }
        const Bytes more = tail_bytes(2000);
        data.insert(data.end(), more.begin(), more.end());
        t.push_back({"FramesOf65535Bytes",
                     [frames](RtspScriptServer& s) {
                         auto& x = playing(s);
                         for (const Bytes& f : frames) x.send_frame(0, f);
                         x.stream(kTailFrames, from(4, 2000));
                     },
                     Drive::kPlay, {.event = QMX_EVENT_PLAYING, .log = kPlayReplyRead}, data});
    }

    t.push_back({"FramesOnChannels2To255AreWalkedAsRtcp",
                 [](RtspScriptServer& s) {
                     auto& x = playing(s);
                     RtpFields r;  // sequence 0: read as RTCP, a length field of 0 ends the walk
                     r.payload = ts_packets(9000, 1);
                     for (int ch = 2; ch <= 255; ++ch) x.send_frame(static_cast<uint8_t>(ch), build_rtp(r));
                     x.stream(kTailFrames);
                 },
                 Drive::kPlay, {.log = log_text(ll::kRtcpReceived, "UNKNOWN", 33u)}, tail,
                 [](SessionClient& sc) { EXPECT_EQ(sc.frend_list().size(), 0u); }});

    {
        Bytes sr = build_rtcp_sr(0x0BADF00D, 0x1122334455667788ull);
        Bytes sdes = build_rtcp_sdes(0x0BADF00D, "cname");
        sdes[2] = 0xFF;  // length field 65535 words, in a frame of a few bytes
        sdes[3] = 0xFF;
        Bytes app = build_rtcp(204, 0, Bytes(8, 0));
        app[3] = 100;
        Bytes cut_sr(sr.begin(), sr.begin() + 12);  // length field 6, NTP time stamp not in the frame
        const Bytes frames[] = {concat({sr, sdes}), app, Bytes{0x80, 200, 0}, cut_sr};
        std::vector<Bytes> fs(std::begin(frames), std::end(frames));
        t.push_back({"RtcpLengthsRunningPastTheFrame",
                     [fs](RtspScriptServer& s) {
                         auto& x = playing(s);
                         for (const Bytes& f : fs) x.send_rtcp(f);
                         x.stream(kTailFrames);
                     },
                     Drive::kPlay, {.log = log_text(ll::kRtcpReceived, "SDES", 202u)}, tail,
                     [](SessionClient& sc) {
                         EXPECT_EQ(sc.c.player->sr_lsr, 0x33445566u);  // from the whole SR only
                     }});
    }

    {
        RtpFields good;  // 15 CSRCs and an extension inside the frame: the payload follows them
        good.seq = 1;
        good.csrc.assign(15, 0xC5C5C5C5u);
        good.extension = true;
        good.ext_data = Bytes(8, 0xEE);
        good.payload = ts_packets(7000, 7);
        RtpFields short_csrc;  // 15 CSRCs in a 40-byte frame
        short_csrc.seq = 2;
        short_csrc.csrc.assign(15, 1);
        Bytes f2 = build_rtp(short_csrc);
        f2.resize(40);
        RtpFields long_ext = good;  // extension length 65535 words
        long_ext.seq = 3;
        Bytes f3 = build_rtp(long_ext);
        f3[12 + 60 + 2] = 0xFF;
        f3[12 + 60 + 3] = 0xFF;
        RtpFields ext_cut;  // the extension header itself is cut
        ext_cut.seq = 4;
        ext_cut.extension = true;
        Bytes f4 = build_rtp(ext_cut);
        f4.resize(14);
        std::vector<Bytes> fs = {build_rtp(good), f2, f3, f4};
        t.push_back({"RtpHeadersRunningPastTheFrame",
                     [fs](RtspScriptServer& s) {
                         auto& x = playing(s);
                         for (const Bytes& f : fs) x.send_frame(0, f);
                         x.stream(kTailFrames, from(5, 0));
                     },
                     Drive::kPlay, {.event = QMX_EVENT_PLAYING, .log = kPlayReplyRead},
                     concat({good.payload, tail})});
    }

    t.push_back({"ReplyToACommandNeverSent",
                 [](RtspScriptServer& s) {
                     // No command is pending: any CSeq is accepted, and the reply counts
                     // for the last request sent (PLAY, CSeq 4).
                     playing(s).stream(20).reply_raw("RTSP/1.0 200 OK\r\nCSeq: 77\r\nSession: {session}\r\n\r\n")
                         .stream(kTailFrames - 20, from(21, 140));
                 },
                 Drive::kPlay, {.event = QMX_EVENT_PLAYING, .log = log_text(ll::kSessionReplyReceived, "PLAY", 4u, 0u)},
                 tail,
                 [](SessionClient& sc) {
                     EXPECT_TRUE(sc.wait_for([&] { return sc.events.size() >= 2; }, 2000));
                     EXPECT_EQ(sc.event_list(), (std::vector<int>{QMX_EVENT_PLAYING, QMX_EVENT_PLAYING}));
                     EXPECT_EQ(qmx::aload(sc.c.player->recv_cseq), 77);
                 }});

    t.push_back({"SessionHeaderChangesMidSession",
                 [](RtspScriptServer& s) {
                     s.handshake().expect("PLAY").reply(200, {"Session: 87654321"}).stream(3);
                 },
                 Drive::kPlay, {.play_return = 300, .log = log_text(ll::kPlayReturnEvent, 200, 103)}});

    t.push_back({"BinaryGarbageAfterAValidReply",
                 [](RtspScriptServer& s) { playing(s).send(garbage(4000)).stream(kTailFrames); },
                 Drive::kPlay, {.event = QMX_EVENT_PLAYING, .log = kPlayReplyRead}, tail});

    {
        std::string sdp;
        sdp.reserve(600000);
        for (int i = 0; i < 100000 - 12; ++i) sdp += "a=f\r\n";
        sdp += make_sdp();
        t.push_back({"SdpOf100000Lines", [sdp](RtspScriptServer& s) { s.handshake(sdp); }, Drive::kSetup,
                     {.log = log_text(ll::kSdpVideoPid, 256)}, {},
                     [](SessionClient& sc) {
                         EXPECT_EQ(sc.c.video_pid, 256);
                         EXPECT_EQ(sc.c.audio_pid, 257);
                         EXPECT_FLOAT_EQ(sc.c.duration, 3600.0f);
                     }});
    }

    {
        std::string drm = "k=drm:";
        for (int i = 0; i < 250000; ++i) drm += "QUJD";  // "ABC", one million characters
        t.push_back({"DrmValueOfOneMillionCharactersIsCut",
                     [drm](RtspScriptServer& s) { s.handshake(sdp_with({drm})); }, Drive::kSetup,
                     {}, {},
                     [](SessionClient& sc) {
                         EXPECT_EQ(sc.c.drm_flag, 1);
                         EXPECT_EQ(sc.c.drm_len, 1024);
                         EXPECT_EQ(std::string(reinterpret_cast<const char*>(sc.c.drm_data), 6), "ABCABC");
                     }});
    }

    t.push_back({"DrmValueNotBase64",
                 [](RtspScriptServer& s) { s.handshake(sdp_with({"k=drm:!!!!****@@@@~~~"})); }, Drive::kSetup,
                 // Invalid characters count as zero bits: 3 whole groups, 9 zero bytes.
                 {.log = log_text(ll::kSdpDrm, 1)}, {},
                 [](SessionClient& sc) {
                     EXPECT_EQ(sc.c.drm_flag, 1);
                     EXPECT_EQ(sc.c.drm_len, 9);
                     EXPECT_EQ(Bytes(sc.c.drm_data, sc.c.drm_data + 9), Bytes(9, 0));
                 }});

    t.push_back({"PidsOutOfRangeArePassedOn",
                 [](RtspScriptServer& s) {
                     SdpFields d;
                     d.video_pid = 8192;
                     d.audio_pid = -1;  // the line is written below
                     d.extra_lines = {"a=audiopid:-1"};
                     s.handshake(make_sdp(d));
                 },
                 // Only an answer with both PIDs 0 is refused.
                 Drive::kSetup, {.log = log_text(ll::kSdpVideoPid, 8192)}, {},
                 [](SessionClient& sc) {
                     EXPECT_EQ(sc.c.video_pid, 8192);
                     EXPECT_EQ(sc.c.audio_pid, -1);
                 }});

    t.push_back({"PidOf99999999999Saturates",
                 [](RtspScriptServer& s) {
                     SdpFields d;
                     d.video_pid = -1;
                     d.audio_pid = -1;
                     d.extra_lines = {"a=videopid:99999999999", "a=audiopid:-99999999999"};
                     s.handshake(make_sdp(d));
                 },
                 Drive::kSetup, {.log = log_text(ll::kSdpVideoPid, INT_MAX)}, {},
                 [](SessionClient& sc) {
                     EXPECT_EQ(sc.c.video_pid, INT_MAX);
                     EXPECT_EQ(sc.c.audio_pid, INT_MIN);
                 }});

    // a=range: values. An end that does not fit 64-bit ticks saturates; an end
    // before the start or NaN leaves the default duration of 0.1 s.
    const float kHuge = static_cast<float>(static_cast<double>(INT64_MAX) / 90000.0);
    struct RangeCase {
        const char* id;
        const char* line;
        float duration;
        std::string log;
    };
    for (const RangeCase& rc : {RangeCase{"RangeEnd1e308", "a=range:npt=0-1e308", kHuge, log_head(ll::kSdpDuration, "%5.2f")},
                                RangeCase{"RangeEndMinus5", "a=range:npt=0--5", 0.1f, log_text(ll::kSdpDefaultDuration, 0.1)},
                                RangeCase{"RangeEndNan", "a=range:npt=0-nan", 0.1f, log_text(ll::kSdpDefaultDuration, 0.1)},
                                RangeCase{"RangeEndInf", "a=range:npt=0-inf", kHuge, log_head(ll::kSdpDuration, "%5.2f")}}) {
        const std::string sdp = sdp_with({rc.line}, -1);
        const float want = rc.duration;
        t.push_back({rc.id, [sdp](RtspScriptServer& s) { s.handshake(sdp); }, Drive::kSetup, {.log = rc.log}, {},
                     [want](SessionClient& sc) { EXPECT_FLOAT_EQ(sc.c.duration, want); }});
    }

    t.push_back({"HeadTrickledOneBytePer50ms",
                 [](RtspScriptServer& s) {
                     // 30 bytes over 1.5 s: each byte arrives well within the receive time-out.
                     s.expect("OPTIONS").send_text("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 1, 50);
                     s.expect("DESCRIBE").reply(200, {}, make_sdp());
                     s.expect("SETUP").reply(200, {"Session: {session}"});
                 },
                 Drive::kSetup, {.log = log_text(ll::kReplyHead, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n"), .within_s = 3.5}});

    t.push_back({"ConnectNeverAnswered", [](RtspScriptServer&) {}, Drive::kSetup,
                 {.setup = 101, .log = log_text(ll::kSetupFailedCode, EINPROGRESS), .within_s = kSocTimeoutS + 1.5}, {}, nullptr,
                 true});

    // A server that accepts and then never writes, at each step of the set-up.
    struct Silent {
        const char* id;
        std::function<void(RtspScriptServer&)> script;
    };
    for (const Silent& sl : {Silent{"SilentAtOptions", [](RtspScriptServer& s) { s.expect("OPTIONS").sleep_ms(9000); }},
                             Silent{"SilentAtDescribe",
                                    [](RtspScriptServer& s) {
                                        s.expect("OPTIONS").reply(200).expect("DESCRIBE").sleep_ms(9000);
                                    }},
                             Silent{"SilentAtSetup",
                                    [](RtspScriptServer& s) {
                                        s.expect("OPTIONS").reply(200).expect("DESCRIBE").reply(200, {}, make_sdp());
                                        s.expect("SETUP").sleep_ms(9000);
                                    }}}) {
        t.push_back({sl.id, sl.script, Drive::kSetup,
                     {.setup = 101,
                      .log = log_text(ll::kRecvTimeout, "_qmxrtsp_player_recv", kSocTimeout),
                      .within_s = kSocTimeoutS + 1.5}});
    }

    t.push_back({"SilentAtPlay", [](RtspScriptServer& s) { s.handshake().expect("PLAY").sleep_ms(9000); },
                 Drive::kPlay,
                 {.play_return = 105,
                  .log = log_text(ll::kSessionSilent, "_qmxrtsp_player_recvSync", kSocTimeout),
                  .within_s = kSocTimeoutS + 1.5}});

    t.push_back({"SendingSideShutDownWhilePlaying",
                 [](RtspScriptServer& s) { playing(s).stream(kTailFrames).shutdown_send(); }, Drive::kPlay,
                 {.play_return = 105,
                  .log = log_text(ll::kSessionSilent, "_qmxrtsp_player_recvSync", kSocTimeout),
                  .within_s = kSocTimeoutS + 1.5},
                 tail});

    t.push_back({"StopsReadingSoPauseAndTeardownCannotBeSent",
                 [](RtspScriptServer& s) { playing(s).stream(kTailFrames).stop_reading().keepalive(30000, 20); }, Drive::kStall,
                 // The server still sends (packets without payload) but reads nothing. The
                 // PAUSE's send runs out its time-out without a byte out (105); the TEARDOWN
                 // is still tried, and fails at once on the socket that takes nothing.
                 {.within_s = 3.0},
                 tail});

    t.push_back({"ByeThenSilenceIsTheEndNotAFailure",
                 [](RtspScriptServer& s) { playing(s).stream(kTailFrames).send_rtcp(build_rtcp_bye(1)).sleep_ms(9000); },
                 Drive::kPlay,
                 {.play_return = 3,
                  .log = log_text(ll::kDeliveryBye, "_qmxrtsp_buffer_thread"),
                  .settle_s = kSocTimeoutS + 1.5},
                 tail});

    t.push_back({"PayloadType96EndsTheSession",
                 [](RtspScriptServer& s) {
                     RtpFields r;
                     r.pt = 96;
                     r.seq = kTailFrames + 1;
                     r.payload = ts_packets(0, 1);
                     playing(s).stream(kTailFrames).send_rtp(r).stream(kTailFrames, from(kTailFrames + 2, 5000));
                 },
                 Drive::kPlay, {.play_return = 300, .log = log_text(ll::kPlayReturnEvent, 0, 201)}, tail});

    t.push_back({"EmptyFramesAreDropped",
                 [](RtspScriptServer& s) {
                     playing(s).send_frame(0, {}).send_frame(1, {}).send_frame(0, Bytes{0x80}).stream(kTailFrames);
                 },
                 Drive::kPlay, {.event = QMX_EVENT_PLAYING},
                 tail});

    t.push_back({"FrameCutByAReset",
                 [](RtspScriptServer& s) {
                     RtpFields r;
                     r.seq = 1;
                     r.payload = ts_packets(0, 7);
                     Bytes half = build_interleaved(0, build_rtp(r));
                     half.resize(half.size() / 2);
                     playing(s).send(half).reset();
                 },
                 Drive::kPlay, {.play_return = 105, .log = log_text(ll::kSessionSocketErrorEnd)}});

    return t;
}

const std::vector<Row>& table() {
    static const std::vector<Row> t = make_table();
    return t;
}

double since_s(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Fills the client's side of the connection and the server's receive
// buffer while the server reads nothing, so that the next request cannot be
// sent: bytes go in until none has moved for 300 ms. The receiving kernel may
// compact its queue and open the window again a little later, so the fill is
// topped up after a pause until a top-up takes nothing (bounded at 64 MB and
// 8 rounds).
void fill_send_side(int fd) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const Bytes chunk(4096, 'f');
    size_t total = 0;
    auto fill_until_stuck = [&] {
        size_t added = 0;
        auto last_progress = Clock::now();
        while (total < (64u << 20) && since_s(last_progress) < 0.3) {
            ssize_t k = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (k > 0) {
                total += static_cast<size_t>(k);
                added += static_cast<size_t>(k);
                last_progress = Clock::now();
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (size_t n = chunk.size() / 2; n > 0; n /= 2) {  // the last few bytes of room
            for (int i = 0; i < 4 && ::send(fd, chunk.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL) > 0; ++i) {
                total += n;
                added += n;
            }
        }
        return added;
    };
    fill_until_stuck();
    int rounds = 1;
    for (; rounds < 8; ++rounds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        if (fill_until_stuck() == 0) break;
    }
    std::printf("filled the connection with %zu bytes in %d rounds\n", total, rounds);
}

class HostileServer : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileServer, EndsWithTheOutcomeOfItsRow) {
    const Row& row = table()[GetParam()];
    const Outcome& want = row.want;
    LogCapture log;
    RtspScriptServer srv;
    std::optional<UnansweredPort> dead;
    row.script(srv);
    srv.start();
    std::string url = srv.url();
    if (row.unanswered_connect) {
        dead.emplace();
        ASSERT_TRUE(dead->ok());
        url = "rtsp://127.0.0.1:" + std::to_string(dead->port()) + "/vod";
    }
    SessionClient sc(url);

    const auto t0 = Clock::now();
    ASSERT_EQ(vdp_Setup(&sc.c), want.setup) << srv.error_text();
    if (want.setup != 0) {
        EXPECT_LT(since_s(t0), want.within_s);
        expect_released(sc.c);
        if (!want.log.empty()) {
            EXPECT_TRUE(log.contains(want.log)) << "no log line with: " << want.log;
        }
        return;
    }
    if (row.drive != Drive::kSetup) {
        ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    }

    const size_t whole = row.data.size() / kBlock * kBlock;
    const double left = std::max(0.1, want.within_s - since_s(t0));
    const int left_ms = static_cast<int>(left * 1000);
    if (whole > 0) {
        EXPECT_TRUE(sc.wait_bytes(whole, left_ms)) << sc.bytes().size() << " of " << whole << " bytes";
    }
    if (want.event != kNone) {
        EXPECT_TRUE(sc.wait_event(want.event, left_ms));
    }
    if (want.play_return != kNone) {
        EXPECT_TRUE(sc.wait_play_return(want.play_return, std::max(100, static_cast<int>(want.within_s * 1000 -
                                                                                            since_s(t0) * 1000))));
    }
    EXPECT_LT(since_s(t0), want.within_s);

    if (row.drive == Drive::kStall) {
        fill_send_side(sc.c.sock);
        auto t1 = Clock::now();
        EXPECT_EQ(vdp_Pause(&sc.c), QMX_ERR_SOCKET);
        // Nothing went out: the connection still takes the next request.
        EXPECT_FALSE(qmx::engine::connection_broken(sc.c.player));
        std::printf("vdp_Pause on the stalled connection: %.2f s\n", since_s(t1));
        EXPECT_LT(since_s(t1), kStalledBoundS);
    }

    // Nothing else is reported meanwhile: one OnPlayReturn at most, and only
    // the one the row names. The wait ends early on any other.
    sc.wait_for(
        [&] {
            const auto& r = sc.play_returns;
            return r.size() > 1 || (!r.empty() && r.front() != want.play_return);
        },
        static_cast<int>(want.settle_s * 1000));
    const auto returns = sc.play_return_list();
    if (want.play_return == kNone) {
        EXPECT_TRUE(returns.empty()) << "OnPlayReturn(" << returns.front() << ")";
    } else {
        EXPECT_EQ(returns, std::vector<int>{want.play_return});
    }

    const Bytes got = sc.bytes();
    EXPECT_GE(got.size(), whole);
    EXPECT_LE(got.size(), row.data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), row.data.begin(), row.data.begin() + std::min(got.size(), row.data.size())))
        << "delivered bytes differ from the served ones";
    if (row.check) row.check(sc);

    const auto t2 = Clock::now();
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    std::printf("vdp_Teardown: %.2f s\n", since_s(t2));
    EXPECT_LT(since_s(t2), row.drive == Drive::kStall ? kStalledBoundS : kTeardownBoundS);
    expect_released(sc.c);
    if (!want.log.empty()) {
        EXPECT_TRUE(log.contains(want.log)) << "no log line with: " << want.log;
    }
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileServer, ::testing::Range<size_t>(0, table().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return std::string(table()[i.param].id); });

}  // namespace
