// qmxvod against a hand-driven RTSP client: the session exchange, what is
// streamed for plain play, seek, pause, speed and trick play, malformed input,
// and several sessions at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/sample_media.h"
#include "common/wait_until.h"
#include "rtsp_msg.h"
#include "ts_index.h"
#include "vod_harness.h"

using namespace qmxtest;
using qmxvod::kTsPacketBytes;

namespace {

// Several tests depend on this length: the seeks to 6.5 s and the rewind from 8 s must lie inside
// it, and the time limits for speed and fast forward are computed from it.
constexpr int kSampleSeconds = 10;
constexpr int kVideoPid = 256;  // sample_media's programme
constexpr int kAudioPid = 257;

double elapsed_s(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads media until the server's BYE (or `limit_s`); returns the TS bytes.
std::string play_to_end(RawClient& c, double limit_s, bool* got_bye) {
    // There is no channel check here, so callers that compare the result with the file rely on
    // rtp_payload() giving nothing for RTCP frames.
    std::string ts;
    *got_bye = false;
    auto t0 = std::chrono::steady_clock::now();
    while (elapsed_s(t0) < limit_s) {
        auto f = c.read_frame(1000);
        // A silent second is not taken as the end, because only a BYE or the time limit stops the
        // loop. The limit is tested between reads, so the last read can overrun it by up to its
        // own 1000 ms wait.
        if (!f) continue;
        auto p = rtp_payload(*f);
        ts.append(p.begin(), p.end());
        auto types = rtcp_types(*f);
        // 203 is the RTCP packet type of BYE. The payload was appended before this check, so
        // leaving the loop here drops nothing that was already read.
        if (std::find(types.begin(), types.end(), 203) != types.end()) {
            *got_bye = true;
            break;
        }
    }
    return ts;
}

struct PacketInfo {
    int pid;
    bool random_access;
    int64_t pts;  // -1 when the packet starts no PES with a PTS
};

std::vector<PacketInfo> packets_of(const std::string& ts) {
    std::vector<PacketInfo> out;
    // Input is expected to start on a packet boundary. A trailing piece shorter than one packet is
    // left out, and empty input gives an empty list.
    for (std::size_t off = 0; off + kTsPacketBytes <= ts.size(); off += kTsPacketBytes) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(ts.data() + off);
        qmxvod::TsHeader h = qmxvod::parse_ts_header(p);
        // A packet whose header does not parse still gets an entry, with pid -1. That keeps list
        // positions equal to packet positions, which the seek test needs when it looks at entries
        // 0, 1 and 2, and -1 matches no expected pid.
        out.push_back({h.ok ? h.pid : -1, h.random_access, qmxtools::packet_pes_pts(p, h)});
    }
    return out;
}

class VodTest : public ::testing::Test {
protected:
    // A skip or a fatal failure in SetUp() keeps gtest from running the test body, so the bodies
    // can use server_, file_ and index_ without checking them. gtest builds a new fixture for each
    // test, so each one also gets its own server and request log.
    void SetUp() override {
        media_ = sample_media(kSampleSeconds);
        if (!media_) GTEST_SKIP() << "sample media unavailable: " << media_.skip_reason;
        file_ = read_file(media_.path);
        ASSERT_TRUE(qmxvod::build_index(media_.path, index_, err_)) << err_;
        // args() is called here and not in a constructor, where the override of a derived fixture
        // would not be reached yet.
        server_ = std::make_unique<VodServer>(media_.path, args());
        ASSERT_TRUE(*server_) << server_->error();
    }
    virtual std::vector<std::string> args() { return {}; }
    SampleMedia media_;
    std::string file_;
    // Built by the test from the same media file. It supplies the expected PMT pid and first PTS,
    // and the zero point for turning a PTS into seconds.
    qmxvod::TsIndex index_;
    std::string err_;
    std::unique_ptr<VodServer> server_;
};

// For tests that compare bytes and not timing: with --fast the server does not hold the stream to
// real time, so a whole file arrives without a ten-second wait. Tests of pause, speed and trick
// play use VodTest, where pacing matters.
class VodFastTest : public VodTest {
protected:
    std::vector<std::string> args() override { return {"--fast"}; }
};

// Walks one connection through the requests in protocol order, since PLAY needs the session that
// SETUP creates. Frames are read by hand instead of with play_to_end(), because the RTP headers
// are checked too.
TEST_F(VodFastTest, SessionExchangeAndPlainPlayServesTheFileUnchanged) {
    RawClient c;
    ASSERT_TRUE(c.connect(server_->port()));
    auto o = c.request("OPTIONS", server_->url());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 200);
    for (const char* m : {"DESCRIBE", "SETUP", "PLAY", "PAUSE", "TEARDOWN"})
        EXPECT_NE(o->header("Public").find(m), std::string::npos) << m;

    auto d = c.request("DESCRIBE", server_->url(), {"Accept: application/sdp"});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->header("Content-Type"), "application/sdp");
    EXPECT_NE(d->body.find("a=videopid:256\r\n"), std::string::npos) << d->body;
    EXPECT_NE(d->body.find("a=videotype:27\r\n"), std::string::npos);
    EXPECT_NE(d->body.find("a=audiopid:257\r\n"), std::string::npos);
    EXPECT_NE(d->body.find("a=audiotype:15\r\n"), std::string::npos);
    EXPECT_NE(d->body.find("a=firstpts:" + std::to_string(index_.first_pts_raw) + "\r\n"), std::string::npos);
    EXPECT_NE(d->body.find("m=video 0 RTP/AVP 33\r\n"), std::string::npos);
    EXPECT_NE(d->body.find("a=rtpmap:33 MP2T/90000\r\n"), std::string::npos);
    std::size_t r = d->body.find("a=range:npt=0-");
    ASSERT_NE(r, std::string::npos);
    // 14 is the length of "a=range:npt=0-", so atof starts at the end time and stops at the line
    // break. With a 10 s sample, 9.5 to 10.5 is accepted.
    double dur = std::atof(d->body.c_str() + r + 14);
    EXPECT_NEAR(dur, kSampleSeconds, 0.5);

    // The refused UDP transport comes first on purpose of the sequence: the same connection must
    // still accept a SETUP over TCP afterwards.
    auto udp = c.request("SETUP", server_->url(), {"Transport: RTP/AVP;unicast;client_port=5000-5001"});
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->status, 461);
    auto s = c.request("SETUP", server_->url(), {"Transport: RTP/AVP/TCP;interleaved=0-1"});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->status, 200);
    EXPECT_FALSE(c.session().empty());
    EXPECT_NE(s->header("Transport").find("interleaved=0-1"), std::string::npos);

    auto p = c.request("PLAY", server_->url(), {"Range: npt=0.000-", "Speed: 1.0"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 200);
    EXPECT_EQ(p->header("Session"), c.session());
    // rfind with position 0 can match only at the start, so this is a prefix test; the server may
    // add an end time after the dash.
    EXPECT_EQ(p->header("Range").rfind("npt=0.000-", 0), 0u) << p->header("Range");
    EXPECT_NE(p->header("RTP-Info").find("seq="), std::string::npos);

    // Every RTP packet: version 2, payload type 33, 7 TS packets (the last may be
    // shorter), sequence numbers in steps of one; the payloads are the file.
    std::string ts;
    bool bye = false;
    int rtp = 0;
    int last_seq = -1;
    auto t0 = std::chrono::steady_clock::now();
    while (!bye && elapsed_s(t0) < 20) {
        auto f = c.read_frame(2000);
        if (!f) break;
        if (f->channel == 0) {
            // 12 bytes of RTP header plus at least one TS packet, 200 bytes in all. This has to be
            // a fatal check because the header bytes are indexed right after it.
            ASSERT_GE(f->data.size(), 12u + kTsPacketBytes);
            EXPECT_EQ(f->data[0] & 0xc0, 0x80);
            // The mask drops the marker bit, which shares this byte with the payload type.
            EXPECT_EQ(f->data[1] & 0x7f, 33);
            EXPECT_LE(f->data.size(), 12u + 7 * kTsPacketBytes);
            // The sequence number is 16 bits, high byte first. The first packet may carry any
            // number, hence the -1 start of last_seq, and the mask in the comparison lets 65535 be
            // followed by 0.
            int seq = (f->data[2] << 8) | f->data[3];
            if (last_seq >= 0) {
                EXPECT_EQ(seq, (last_seq + 1) & 0xffff);
            }
            last_seq = seq;
            ++rtp;
            auto pl = rtp_payload(*f);
            ts.append(pl.begin(), pl.end());
        }
        auto types = rtcp_types(*f);
        bye = std::find(types.begin(), types.end(), 203) != types.end();
    }
    EXPECT_TRUE(bye);
    EXPECT_EQ(ts.size(), file_.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole media files, as
    // EXPECT_EQ would.
    EXPECT_TRUE(ts == file_) << "served bytes differ from the file";
    // Rounds up to full groups of seven: 14 TS packets give (14 + 6) / 7 = 2 RTP packets, and 15
    // give 3. A server that sent short packets in mid-stream would exceed this count.
    EXPECT_EQ(rtp, static_cast<int>((file_.size() / kTsPacketBytes + 6) / 7));

    auto t = c.request("TEARDOWN", server_->url());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, 200);
    auto again = c.request("PLAY", server_->url());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 454) << "the session is gone after TEARDOWN";
}

TEST_F(VodFastTest, SeekStartsAtTheKeyframeBeforeThePosition) {
    // 3.0 falls on a whole second and 6.5 between two, so with keyframes a second apart both an
    // exact and an in-between position are tried. Each pass opens its own connection and session.
    for (double target : {3.0, 6.5}) {
        RawClient c;
        ASSERT_TRUE(c.connect(server_->port()));
        ASSERT_TRUE(c.setup(server_->url()));
        char range[64];
        std::snprintf(range, sizeof range, "Range: npt=%.3f-", target);
        auto p = c.request("PLAY", server_->url(), {range});
        ASSERT_TRUE(p);
        ASSERT_EQ(p->status, 200);
        bool bye = false;
        std::string ts = play_to_end(c, 15, &bye);
        EXPECT_TRUE(bye);
        auto pk = packets_of(ts);
        ASSERT_GT(pk.size(), 3u);
        // PAT and PMT first, so a decoder can start here.
        EXPECT_EQ(pk[0].pid, 0);
        EXPECT_EQ(pk[1].pid, index_.pmt_pid);
        ASSERT_EQ(pk[2].pid, kVideoPid);
        EXPECT_TRUE(pk[2].random_access);
        ASSERT_GE(pk[2].pts, 0);
        // PTS values are 33 bits wide and wrap, so the value is first unwrapped relative to the
        // first PTS of the file. Dividing the distance by the 90 kHz clock gives seconds: 270000
        // ticks are 3.0 s.
        double at = static_cast<double>(qmxvod::unwrap33(index_.first_pts, pk[2].pts) - index_.first_pts) / 90000.0;
        EXPECT_LE(at, target + 0.001);
        // For target 6.5 the two bounds accept a start after 5.45 s and up to 6.501 s, one
        // keyframe interval plus a small tolerance.
        EXPECT_GT(at, target - 1.05) << "keyframes come every second";
        // From there on, the rest of the file unchanged.
        std::string rest = ts.substr(2 * kTsPacketBytes);
        ASSERT_FALSE(rest.empty());
        // The two leading table packets are cut off because the server puts them in front of the
        // seek point, so they need not precede it in the file. The first packet after them is then
        // used to locate that point.
        std::size_t at_off = file_.find(rest.substr(0, kTsPacketBytes));
        ASSERT_NE(at_off, std::string::npos);
        // A match that is not on a packet boundary would be a chance hit inside other data, and
        // the comparison below would then prove nothing.
        EXPECT_EQ(at_off % kTsPacketBytes, 0u);
        EXPECT_TRUE(file_.compare(at_off, std::string::npos, rest) == 0);
    }
}

// Everything received before, during and after the pause goes into one string in arrival order.
// Comparing that with the start of the file shows both a gap and a repeat, since either one shifts
// all later bytes.
TEST_F(VodTest, PauseStopsTheStreamAndPlayResumesWhereItStopped) {
    RawClient c;
    ASSERT_TRUE(c.connect(server_->port()));
    ASSERT_TRUE(c.setup(server_->url()));
    ASSERT_EQ(c.request("PLAY", server_->url(), {"Range: npt=0.000-"})->status, 200);
    std::string ts;
    auto t0 = std::chrono::steady_clock::now();
    while (elapsed_s(t0) < 1.5) {
        auto f = c.read_frame(500);
        if (f) {
            auto pl = rtp_payload(*f);
            ts.append(pl.begin(), pl.end());
        }
    }
    auto pz = c.request("PAUSE", server_->url());
    ASSERT_TRUE(pz);
    EXPECT_EQ(pz->status, 200);
    for (auto& f : c.frames()) {  // frames that were on their way before the reply
        auto pl = rtp_payload(f);
        ts.append(pl.begin(), pl.end());
    }
    // These frames are already in ts. Leaving them here could make them count as media after the
    // pause, or be added a second time.
    c.frames().clear();
    // Nothing more while paused.
    auto quiet = c.read_frame(800);
    // Only channel 0, which carries RTP, has to be silent; an RTCP frame on the other channel is
    // allowed.
    EXPECT_FALSE(quiet && quiet->channel == 0) << "media after the PAUSE reply";
    ASSERT_GT(ts.size(), 0u);
    // At real-time pace 1.5 s is roughly 15% of the sample. The bound of one half leaves room for
    // an initial burst but still fails if the file is sent unpaced.
    ASSERT_LT(ts.size(), file_.size() / 2) << "real-time pacing: 1.5 s of a 10 s file";

    auto pl = c.request("PLAY", server_->url());  // no Range: resume
    ASSERT_TRUE(pl);
    EXPECT_EQ(pl->status, 200);
    t0 = std::chrono::steady_clock::now();
    while (elapsed_s(t0) < 1.0) {
        auto f = c.read_frame(500);
        if (f) {
            auto p2 = rtp_payload(*f);
            ts.append(p2.begin(), p2.end());
        }
    }
    ASSERT_LE(ts.size(), file_.size());
    EXPECT_TRUE(file_.compare(0, ts.size(), ts) == 0) << "the stream went on where it paused, nothing lost";
}

TEST_F(VodTest, SpeedMultipliesTheDeliveryRate) {
    RawClient c;
    ASSERT_TRUE(c.connect(server_->port()));
    ASSERT_TRUE(c.setup(server_->url()));
    auto t0 = std::chrono::steady_clock::now();
    // The clock starts before the request, so its round trip counts too. At speed 4 the 10 s
    // sample should take 2.5 s, and the limits below accept 1.5 to 4.0 s; the lower one catches a
    // server that ignores pacing altogether.
    ASSERT_EQ(c.request("PLAY", server_->url(), {"Range: npt=0.000-", "Speed: 4.0"})->status, 200);
    bool bye = false;
    std::string ts = play_to_end(c, 15, &bye);
    double took = elapsed_s(t0);
    EXPECT_TRUE(bye);
    EXPECT_TRUE(ts == file_);
    EXPECT_LT(took, kSampleSeconds / 4.0 + 1.5);
    EXPECT_GT(took, kSampleSeconds / 4.0 - 1.0);
}

TEST_F(VodTest, FastForwardSendsKeyframesOnlyAndEndsWithBye) {
    RawClient c;
    ASSERT_TRUE(c.connect(server_->port()));
    ASSERT_TRUE(c.setup(server_->url()));
    auto t0 = std::chrono::steady_clock::now();
    auto p = c.request("PLAY", server_->url(), {"Range: npt=1.000-", "Speed: 1.0", "Scale: 4.0"});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->status, 200);
    EXPECT_EQ(p->header("Scale"), "4.000");
    bool bye = false;
    std::string ts = play_to_end(c, 10, &bye);
    double took = elapsed_s(t0);
    EXPECT_TRUE(bye);
    EXPECT_LT(took, (kSampleSeconds - 1) / 4.0 + 1.5) << "scale 4 covers 9 s in about 2.3 s";
    std::vector<double> key_times;
    for (const auto& k : packets_of(ts)) {
        // Audio packets fail this check, as trick play may carry only the tables and video.
        EXPECT_TRUE(k.pid == 0 || k.pid == index_.pmt_pid || k.pid == kVideoPid) << "pid " << k.pid;
        // Only a packet that starts a picture has a PTS. The packets that continue it report -1
        // and are passed over, so key_times gets one entry per picture.
        if (k.pid == kVideoPid && k.pts >= 0) {
            EXPECT_TRUE(k.random_access) << "only random-access pictures in trick play";
            key_times.push_back(static_cast<double>(qmxvod::unwrap33(index_.first_pts, k.pts) - index_.first_pts) /
                                90000.0);
        }
    }
    ASSERT_GE(key_times.size(), 4u);
    EXPECT_TRUE(std::is_sorted(key_times.begin(), key_times.end()));
    EXPECT_LE(key_times.front(), 1.001) << "starts at the keyframe at or before the position";
    // With the check above, this accepts a first picture from the start of the file up to 1.001 s.
    EXPECT_GT(key_times.front(), 1.0 - 1.05);
}

TEST_F(VodTest, RewindGoesBackThroughKeyframesAndSignalsTheStart) {
    RawClient c;
    ASSERT_TRUE(c.connect(server_->port()));
    ASSERT_TRUE(c.setup(server_->url()));
    auto p = c.request("PLAY", server_->url(), {"Range: npt=8.000-", "Scale: -8.0"});
    ASSERT_TRUE(p);
    ASSERT_EQ(p->status, 200);
    std::vector<double> key_times;
    bool frend = false;
    auto t0 = std::chrono::steady_clock::now();
    // play_to_end() does not fit here, because it waits for a BYE and a rewind ends with RTCP type
    // 205 instead. At scale -8 the 8 s back to the start take about one second, well inside the 5
    // s limit.
    while (!frend && elapsed_s(t0) < 5) {
        auto f = c.read_frame(1000);
        if (!f) continue;
        auto pl = rtp_payload(*f);
        // Each frame can be parsed alone because an RTP payload holds whole TS packets, so no
        // packet is split between two frames.
        for (const auto& k : packets_of(std::string(pl.begin(), pl.end())))
            if (k.pid == kVideoPid && k.pts >= 0)
                key_times.push_back(
                    static_cast<double>(qmxvod::unwrap33(index_.first_pts, k.pts) - index_.first_pts) / 90000.0);
        auto types = rtcp_types(*f);
        frend = std::find(types.begin(), types.end(), 205) != types.end();
        EXPECT_EQ(std::count(types.begin(), types.end(), 203), 0) << "no BYE when rewinding";
    }
    EXPECT_TRUE(frend) << "RTCP type 205 at the start of the file";
    ASSERT_GE(key_times.size(), 3u);
    // Sorted when read from the back means the times never increase in order of arrival. Equal
    // neighbours are allowed.
    EXPECT_TRUE(std::is_sorted(key_times.rbegin(), key_times.rend()));
    EXPECT_LE(key_times.back(), 1.0);
    EXPECT_NE(server_->request_log().find("event FREND"), std::string::npos);
    // After the start was reached, a plain PLAY starts from the beginning again.
    auto again = c.request("PLAY", server_->url(), {"Scale: 1.0"});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
}

TEST_F(VodTest, MalformedAndRefusedRequestsGetErrorStatuses) {
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    std::string url = server_->url();
    // Well formed, but with a session id that no SETUP on this server handed out, so the session
    // lookup is what refuses it.
    std::string sessionless_play = "PLAY " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: 0123456789abcdef\r\n\r\n";
    // The requests are raw text, as many of them break the syntax. The binary case passes its
    // length of 12 explicitly, because the zero byte inside it would otherwise end the string
    // early. Channels 300-301 are refused because an interleaved channel number is a single byte.
    std::vector<Case> cases = {
        {"garbage line", "HELLO THERE\r\n\r\n", 400},
        {"binary", std::string("\x01\x02\x03\x00\xff zz\r\n\r\n", 12), 400},
        {"no CSeq", "OPTIONS * RTSP/1.0\r\n\r\n", 400},
        {"CSeq not a number", "OPTIONS * RTSP/1.0\r\nCSeq: abc\r\n\r\n", 400},
        {"CSeq too large", "OPTIONS * RTSP/1.0\r\nCSeq: 99999999999\r\n\r\n", 400},
        {"header without colon", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nBroken header\r\n\r\n", 400},
        {"version", "OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n", 505},
        {"unknown method", "FROB * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 501},
        {"record", "RECORD " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 405},
        {"missing file", "DESCRIBE " + server_->url_of("nope.ts") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"path escape", "DESCRIBE " + server_->url_of("../etc/passwd") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"hidden file", "DESCRIBE " + server_->url_of(".x.ts") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"no path", "DESCRIBE rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"unknown session", sessionless_play, 454},
        {"PAUSE without session", "PAUSE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 454},
        {"SETUP over UDP",
         "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=4000-4001\r\n\r\n", 461},
        {"SETUP without Transport", "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 461},
        {"bad interleave", "SETUP " + url + " RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=300-301\r\n\r\n",
         461},
    };
    // Each case gets a new connection, so what one request leaves behind cannot affect the next
    // case.
    for (const auto& tc : cases) {
        RawClient c;
        ASSERT_TRUE(c.connect(server_->port())) << tc.name;
        ASSERT_TRUE(c.send(tc.request)) << tc.name;
        auto r = c.read_reply(2000);
        ASSERT_TRUE(r) << tc.name;
        EXPECT_EQ(r->status, tc.status) << tc.name;
        // The connection stays usable after a refused request.
        auto o = c.request("OPTIONS", "*");
        ASSERT_TRUE(o) << tc.name;
        EXPECT_EQ(o->status, 200) << tc.name;
    }

    // Errors inside a session: bad ranges and rates, PAUSE before PLAY.
    RawClient c;
    ASSERT_TRUE(c.connect(server_->port()));
    ASSERT_TRUE(c.setup(url));
    // The session exists but nothing is playing, so the answer is 455 (not valid in this state)
    // and not the 454 that a PAUSE without a session gets.
    EXPECT_EQ(c.request("PAUSE", url)->status, 455);
    // 457 covers both a position beyond the 10 s sample and, in the next request, a range in a
    // unit other than npt. Unusable Scale and Speed values get 400 instead.
    EXPECT_EQ(c.request("PLAY", url, {"Range: npt=9999-"})->status, 457);
    EXPECT_EQ(c.request("PLAY", url, {"Range: clock=19961108T142300Z-"})->status, 457);
    EXPECT_EQ(c.request("PLAY", url, {"Scale: 0"})->status, 400);
    EXPECT_EQ(c.request("PLAY", url, {"Speed: -1"})->status, 400);
    EXPECT_EQ(c.request("PLAY", url, {"Speed: fast"})->status, 400);
    // Written out by hand to carry a foreign session id on a connection that already has a valid
    // session.
    ASSERT_TRUE(c.send("SETUP " + url + " RTSP/1.0\r\nCSeq: 90\r\nSession: 00\r\nTransport: RTP/AVP/TCP\r\n\r\n"));
    EXPECT_EQ(c.read_reply()->status, 454);
    // A receiver report between requests is read and ignored.
    std::string rr = "$\x01";
    // Completes the interleaved header: '$', channel 1, then the length as two bytes, high byte
    // first, 0 and 32. The zero is pushed separately because inside the literal it would end the
    // string. If the server misjudged the length, the GET_PARAMETER that follows would not be
    // parsed correctly.
    rr.push_back('\0');
    rr.push_back(32);
    rr.append(32, '\x81');
    ASSERT_TRUE(c.send(rr));
    EXPECT_EQ(c.request("GET_PARAMETER", url)->status, 200);

    // Connection-ending cases: a head that never ends, a body over the bound.
    {
        RawClient big;
        ASSERT_TRUE(big.connect(server_->port()));
        // No blank line is sent, so the head stays incomplete and the server has to answer from
        // its size alone.
        ASSERT_TRUE(big.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " + std::string(20000, 'a')));
        auto r = big.read_reply(2000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_FALSE(big.read_reply(2000)) << "connection closed after an overlong head";
        EXPECT_TRUE(big.eof());
    }
    {
        RawClient body;
        ASSERT_TRUE(body.connect(server_->port()));
        // The body itself is never sent, so the 413 must come from the declared length. The head
        // is complete, which is why the reply can still repeat the CSeq.
        ASSERT_TRUE(body.send("SET_PARAMETER * RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 100000\r\n\r\n"));
        auto r = body.read_reply(2000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->header("CSeq"), "7");
    }
    EXPECT_TRUE(server_->alive());
}

TEST_F(VodFastTest, SeveralSessionsAtOnceEachGetTheWholeFile) {
    constexpr int kClients = 4;
    std::vector<std::string> got(kClients);
    // int and not bool, because vector<bool> packs its elements into shared words, and threads
    // writing neighbouring entries would then race.
    std::vector<int> ok(kClients, 0);
    std::vector<std::thread> th;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value since the loop changes it while the threads run. Each
        // thread writes only its own entries of got and ok, and they are read after the joins.
        th.emplace_back([&, i] {
            RawClient c;
            // A client that fails early just returns; its ok entry stays 0 and the check after the
            // joins reports it.
            if (!c.connect(server_->port()) || !c.setup(server_->url())) return;
            auto p = c.request("PLAY", server_->url(), {"Range: npt=0-"});
            if (!p || p->status != 200) return;
            bool bye = false;
            got[i] = play_to_end(c, 20, &bye);
            ok[i] = bye;
        });
    }
    for (auto& t : th) t.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(ok[i]) << "client " << i;
        EXPECT_TRUE(got[i] == file_) << "client " << i;
    }
}

TEST_F(VodTest, AClientThatVanishesFreesItsSession) {
    {
        RawClient c;
        ASSERT_TRUE(c.connect(server_->port()));
        ASSERT_TRUE(c.setup(server_->url()));
        ASSERT_EQ(c.request("PLAY", server_->url(), {"Range: npt=0-"})->status, 200);
        // Waiting for one frame makes sure that the stream is running when the connection goes
        // away.
        ASSERT_TRUE(c.read_frame(2000));
    }  // closed without TEARDOWN
    // The server notices the closed socket in its own time, so the log is polled for up to 2 s
    // instead of being read once.
    EXPECT_TRUE(wait_until([&] { return server_->request_log().find("c1 closed") != std::string::npos; }, 2000))
        << server_->request_log();
    EXPECT_TRUE(server_->alive());
}

// Parsers of the request side: what reaches the file system and the pacing.
TEST(VodParsers, UrlsRangesAndTransports) {
    struct UrlCase {
        const char* url;
        const char* file;
    };
    // An empty result means the URL is refused. Stream suffixes and a trailing slash are dropped
    // and the scheme is matched regardless of case, while subdirectories, "..", hidden names and
    // an encoded slash are turned away.
    for (const UrlCase& u : std::initializer_list<UrlCase>{
             {"rtsp://127.0.0.1:8554/a.ts", "a.ts"},
             {"rtsp://127.0.0.1:8554/a.ts/", "a.ts"},
             {"rtsp://127.0.0.1:8554/a.ts/stream=0", "a.ts"},
             {"RTSP://h/a.ts/trackID=1", "a.ts"},
             {"tvsrtsp://127.0.0.1:8554/a.ts", "a.ts"},
             {"TVSRTSP://h/a.ts/stream=0", "a.ts"},
             {"tvsrtsp://h/../a.ts", ""},
             {"tvsrtp://h/a.ts", ""},
             {"rtsp://h/../a.ts", ""},
             {"rtsp://h/dir/a.ts", ""},
             {"rtsp://h/.hidden", ""},
             {"rtsp://h/a%2f..", ""},
             {"http://h/a.ts", ""},
             {"rtsp://h", ""},
         })
        EXPECT_EQ(qmxtools::file_of_url(u.url), u.file) << u.url;

    auto r = qmxtools::parse_npt_range("npt=12.5-20");
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(*r->start, 12.5);
    EXPECT_DOUBLE_EQ(*r->end, 20.0);
    r = qmxtools::parse_npt_range("npt=now-");
    ASSERT_TRUE(r);
    // "now" is a valid range without a start, which differs from a refused range, where the whole
    // result is empty.
    EXPECT_FALSE(r->start);
    EXPECT_FALSE(qmxtools::parse_npt_range("npt=-5-"));
    EXPECT_FALSE(qmxtools::parse_npt_range("smpte=0:10:00-"));
    // 1e999 is too large for a double and would become infinity, so it must not come through as a
    // position.
    EXPECT_FALSE(qmxtools::parse_npt_range("npt=1e999-"));

    // The client lists alternatives in order of preference. The UDP one is passed over and the
    // channels come from the TCP entry after the comma.
    auto t = qmxtools::parse_transport("RTP/AVP;unicast;client_port=1-2, RTP/AVP/TCP;unicast;interleaved=4-5");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->rtp_channel, 4);
    EXPECT_EQ(t->rtcp_channel, 5);
    EXPECT_FALSE(qmxtools::parse_transport("RTP/AVP;unicast;client_port=1-2"));
    EXPECT_FALSE(qmxtools::parse_transport("RTP/AVP/TCP;interleaved=255"));  // RTCP would be 256
}

}  // namespace
