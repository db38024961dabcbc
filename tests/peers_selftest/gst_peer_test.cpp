// Checks the GStreamer peer and the sample generator: a third-party client plays
// it, its SDP carries the system's attributes, it delivers the file byte for byte,
// and Range seeks (forward and backward) land where they should.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "common/child_process.h"
#include "common/gst_peer.h"
#include "common/raw_client.h"
#include "common/sample_media.h"

using namespace qmxtest;

namespace {

// Serves a generated media file from a GstPeer and compares what a client receives with the file
// on disk. RawSession speaks RTSP on one TCP connection where media is interleaved with the
// replies, so both come out of the same RawClient. A streaming test calls setup(), sends PLAY
// through request() and then reads frames through io(). For seeks, first_rtp_payload() takes a
// packet's bytes and position_in() looks them up in the file to turn them back into seconds. That
// conversion needs the duration the file was generated with, hence one shared constant.
constexpr int kSampleSeconds = 30;

// A path that cannot be opened yields an empty vector, not an exception, so callers see the
// failure as a size of zero.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Text after `key` up to the end of its line (or up to `stop`), "" if absent.
std::string value_after(const std::string& text, const std::string& key, char stop = '\r') {
    size_t p = text.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    while (p < text.size() && text[p] == ' ') ++p;
    // The carriage return ends the value whatever stop is: "Session: AB;timeout=30" read with ';'
    // gives "AB", and a header without parameters still ends at its own line.
    size_t e = text.find_first_of(std::string("\r") + stop, p);
    return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// A hand-driven RTSP session over one connection.
class RawSession {
public:
    // gtest's ASSERT macros cannot be used in a constructor, so the result is stored and callers
    // must check connected() before the first request.
    explicit RawSession(const GstPeer& peer) : url_(peer.url()) { connected_ = c_.connect(peer.port()); }
    bool connected() const { return connected_; }

    // Sends a request and returns its reply (frames before it are set aside).
    std::string request(const std::string& method, const std::string& extra = "") {
        std::string r = method + " " + url_ + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq_++) +
                        "\r\nUser-Agent: selftest\r\n";
        if (!session_.empty()) r += "Session: " + session_ + "\r\n";
        // extra must be empty or hold complete header lines, each ending in CRLF, because the CRLF
        // added here is the blank line that closes the request.
        r += extra + "\r\n";
        if (!c_.send(r)) return {};
        auto reply = c_.read_reply(5000);
        if (!reply) return {};
        // The id comes from the first reply that has a Session header and goes out with later
        // requests. The leading CRLF ties the match to the start of a header line, and the ';'
        // stop drops parameters such as the timeout, which are not part of the id.
        if (session_.empty()) session_ = value_after(reply->text(), "\r\nSession:", ';');
        return reply->text();
    }

    // Runs the exchanges that precede PLAY; && stops at the first one that fails. SETUP asks for
    // RTP on channel 0 and RTCP on channel 1 of this connection, which the frame readers below
    // rely on. rfind at position 0 is a prefix test, so the empty string from a failed request
    // counts as failure.
    bool setup() {
        return request("OPTIONS").rfind("RTSP/1.0 200", 0) == 0 &&
               request("DESCRIBE", "Accept: application/sdp\r\n").rfind("RTSP/1.0 200", 0) == 0 &&
               (setup_reply = request("SETUP", "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")).rfind("RTSP/1.0 200", 0) == 0;
    }

    std::string setup_reply;

    RawClient& io() { return c_; }

private:
    RawClient c_;
    std::string url_;
    std::string session_;
    int cseq_ = 1;
    bool connected_ = false;
};

// Reads frames until the first RTP packet; returns its TS payload.
std::vector<uint8_t> first_rtp_payload(RawClient& c, int timeout_ms) {
    // The deadline ends the loop when frames keep arriving but none of them carries RTP; a silent
    // connection is ended by the timeout of the read itself.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        auto f = c.read_frame(timeout_ms);
        if (!f) return {};
        // Drops the 12-byte fixed RTP header. This relies on packets without CSRC entries or an
        // extension, whose bytes would otherwise lead the result and spoil the lookup in
        // position_in().
        if (f->channel == 0 && f->data.size() > 12) return std::vector<uint8_t>(f->data.begin() + 12, f->data.end());
    }
    return {};
}

// Position in seconds of `payload` in a constant-rate file of `secs` seconds, -1 if absent.
double position_in(const std::vector<uint8_t>& file, const std::vector<uint8_t>& payload, int secs) {
    auto it = std::search(file.begin(), file.end(), payload.begin(), payload.end());
    // std::search finds an empty payload at the very start of the file, so without this check a
    // missing packet would read as position 0.
    if (payload.empty() || it == file.end()) return -1;
    // Offset maps to time linearly because the rate is constant: a match two thirds into a 30
    // second file gives 20.
    return static_cast<double>(it - file.begin()) / static_cast<double>(file.size()) * secs;
}

}  // namespace

TEST(SampleMedia, GeneratesAndCachesATransportStream) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    auto bytes = read_file(media.path);
    // Has to end the test on failure, since the checks below index up to byte 188, the start of
    // the second TS packet.
    ASSERT_GT(bytes.size(), 100000u);
    EXPECT_EQ(bytes.size() % 188, 0u);
    EXPECT_EQ(bytes[0], 0x47);
    EXPECT_EQ(bytes[188], 0x47);
    auto t0 = std::chrono::steady_clock::now();
    SampleMedia again = sample_media(kSampleSeconds);
    EXPECT_EQ(again.path, media.path);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));  // cached, not regenerated
}

TEST(GstPeer, FfmpegPlaysItOverTcp) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    GstPeer::Options o;
    o.fast = true;
    QMX_REQUIRE_GST_PEER(peer, media.path, o);
    // The process id keeps runs that share a temporary directory from overwriting each other's
    // output.
    std::string out = ::testing::TempDir() + "/gst_peer_ffmpeg_" + std::to_string(::getpid()) + ".ts";
    // The tcp option makes ffmpeg take the media interleaved on the RTSP connection, and copy
    // passes the streams through without re-encoding, so the output size can be compared with the
    // input.
    int rc = run_program({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-rtsp_transport", "tcp", "-i",
                          peer.url(), "-c", "copy", "-f", "mpegts", out},
                         60000);
    EXPECT_EQ(rc, 0);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // ffmpeg remuxes (and drops the mux's null packets), so compare sizes loosely.
    EXPECT_GT(st.st_size, static_cast<off_t>(read_file(media.path).size() / 2));
    ::unlink(out.c_str());
}

TEST(GstPeer, DescribeCarriesTheSystemAttributesOnlyWhenAsked) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    for (bool attrs : {true, false}) {
        SCOPED_TRACE(attrs ? "--sdp-attrs" : "plain");
        GstPeer::Options o;
        o.sdp_attrs = attrs;
        QMX_REQUIRE_GST_PEER(peer, media.path, o);
        RawSession s(peer);
        ASSERT_TRUE(s.connected());
        std::string r = s.request("DESCRIBE", "Accept: application/sdp\r\n");
        ASSERT_EQ(r.rfind("RTSP/1.0 200", 0), 0u) << r;
        if (attrs) {
            // Matching the CRLF on both sides demands the whole line, so a value of 2560 would not
            // pass for 256.
            EXPECT_NE(r.find("\r\na=videopid:256\r\n"), std::string::npos) << r;
            EXPECT_NE(r.find("\r\na=videotype:27\r\n"), std::string::npos) << r;
            EXPECT_NE(r.find("\r\na=audiopid:257\r\n"), std::string::npos) << r;
            EXPECT_NE(r.find("\r\na=audiotype:15\r\n"), std::string::npos) << r;
            std::string pts = value_after(r, "\r\na=firstpts:");
            // Ends the test on a missing value, because std::stoll below throws on an empty
            // string.
            ASSERT_FALSE(pts.empty()) << r;
            EXPECT_EQ(pts.find_first_not_of("0123456789"), std::string::npos) << pts;
            EXPECT_GT(std::stoll(pts), 0);
            std::string end = value_after(r, "\r\na=range:npt=0-");
            ASSERT_FALSE(end.empty()) << r;
            EXPECT_NEAR(std::stod(end), kSampleSeconds, 0.5);
            size_t ranges = 0;
            // Each search resumes one character past the last hit, so a second range line at
            // session or media level would be counted too.
            for (size_t p = r.find("a=range:"); p != std::string::npos; p = r.find("a=range:", p + 1)) ++ranges;
            EXPECT_EQ(ranges, 1u) << r;
        } else {
            EXPECT_EQ(r.find("a=videopid:"), std::string::npos) << r;
            EXPECT_EQ(r.find("a=firstpts:"), std::string::npos) << r;
        }
    }
}

TEST(GstPeer, DeliversTheFileByteForByteUntilBye) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    GstPeer::Options o;
    o.fast = true;
    QMX_REQUIRE_GST_PEER(peer, media.path, o);
    RawSession s(peer);
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.setup());
    std::string play = s.request("PLAY", "Range: npt=0-\r\n");
    ASSERT_EQ(play.rfind("RTSP/1.0 200", 0), 0u) << play;
    std::vector<uint8_t> got;
    size_t rtp = 0;
    bool bye = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bye && std::chrono::steady_clock::now() < until) {
        auto fr = s.io().read_frame(5000);
        ASSERT_TRUE(fr) << "stream stalled after " << got.size() << " bytes";
        const std::vector<uint8_t>& f = fr->data;
        if (fr->channel == 0) {
            // The mask removes the marker bit and leaves the payload type; 33 is the static RTP
            // type for MPEG transport streams.
            ASSERT_EQ(f[1] & 0x7F, 33);
            // 7 TS packets each; only the last one may carry fewer.
            ASSERT_TRUE(f.size() > 12 && f.size() <= 12u + 7 * 188 && (f.size() - 12) % 188 == 0) << f.size();
            // A short packet is accepted just when it completes the file: the bytes collected so
            // far plus this payload must equal the file size.
            if (f.size() < 12u + 7 * 188) {
                ASSERT_EQ(got.size() + f.size() - 12, read_file(media.path).size());
            }
            got.insert(got.end(), f.begin() + 12, f.end());
            ++rtp;
        } else {
            // Walks a compound RTCP packet. The length field counts 32-bit words minus one, so a
            // value of 6 advances 4 * 7 = 28 bytes. The step is at least 4, so the loop ends even
            // on a zero length. Type 203 is BYE.
            for (size_t off = 0; off + 4 <= f.size(); off += 4 * (((f[off + 2] << 8) | f[off + 3]) + 1))
                if (f[off + 1] == 203) bye = true;
        }
    }
    EXPECT_TRUE(bye);
    auto file = read_file(media.path);
    ASSERT_EQ(got.size(), file.size());
    EXPECT_TRUE(got == file);
}

TEST(GstPeer, RangeSeeksForwardAndBackward) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    GstPeer::Options o;
    o.session_timeout = 30;
    QMX_REQUIRE_GST_PEER(peer, media.path, o);
    auto file = read_file(media.path);
    RawSession s(peer);
    ASSERT_TRUE(s.connected());
    ASSERT_TRUE(s.setup());
    EXPECT_NE(s.setup_reply.find(";timeout=30\r\n"), std::string::npos) << s.setup_reply;

    std::string play = s.request("PLAY", "Range: npt=20-\r\n");
    ASSERT_EQ(play.rfind("RTSP/1.0 200", 0), 0u) << play;
    // Matches a prefix, so the peer may answer with 20 or with decimals such as 20.000.
    EXPECT_NE(play.find("Range: npt=20"), std::string::npos) << play;
    double at = position_in(file, first_rtp_payload(s.io(), 5000), kSampleSeconds);
    // Keyframes are a second apart: data starts at the one at or before the target.
    EXPECT_GE(at, 18.8);
    // The keyframe lies between 19 and 20 seconds; the limits leave 0.2 below and 0.1 above that.
    EXPECT_LE(at, 20.1);

    ASSERT_EQ(s.request("PAUSE").rfind("RTSP/1.0 200", 0), 0u);
    play = s.request("PLAY", "Range: npt=5-\r\n");
    ASSERT_EQ(play.rfind("RTSP/1.0 200", 0), 0u) << play;
    // Packets queued before the PAUSE may still come: look for the new position.
    auto t0 = std::chrono::steady_clock::now();
    double back = -1;
    // Packets from the first PLAY sit near 20 and new ones near 5, so 10 separates them. A result
    // of -1, for no packet or no match, also keeps looking, and the count bounds the search.
    for (int i = 0; i < 400 && (back < 0 || back > 10); ++i)
        back = position_in(file, first_rtp_payload(s.io(), 3000), kSampleSeconds);
    EXPECT_GE(back, 3.8);
    EXPECT_LE(back, 5.1);
    // The backward seek must not stall the stream for the time difference.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}
