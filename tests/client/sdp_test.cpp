// Session description reader: line walk, attribute table, duration rules and
// the DRM blob.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/log_lines.h"

namespace {

namespace ll = qmx::log_lines;
using qmxtest::log_text;

std::unique_ptr<vdp_client> fresh() {
    auto c = std::make_unique<vdp_client>();
    std::memset(c.get(), 0, sizeof(vdp_client));
    return c;
}

// Parses `sdp` as the engine hands it over: NUL-terminated, len counting the NUL.
void parse(vdp_client* c, const std::string& sdp) {
    std::vector<char> buf(sdp.begin(), sdp.end());
    buf.push_back('\0');
    _qmxrtsp_parse_describe(c, buf.data(), static_cast<int>(buf.size()));
}

std::string b64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = _base64_enc(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                        out.data());
    out.resize(static_cast<size_t>(n));
    return out;
}

struct DurationCase {
    const char* sdp;
    float duration;
};

TEST(SdpReader, DurationRules) {
    const DurationCase cases[] = {
        {"a=range:npt=0-3600.5\n", 3600.5f},
        {"a=range:    npt=0-10\n", 10.0f},        // spaces after the prefix are skipped
        {"a=range:npt=100-160.25\r\n", 60.25f},
        {"a=range:npt=10-\n", 0.1f},              // open end counts as 0
        {"a=range:npt=20-10\n", 0.1f},            // end before start
        {"a=range:clock=19961108T143720Z-\n", 0.1f},  // not npt: no positions
        {" a=range:npt=0-50\n", 0.1f},            // a leading space hides the line
        {"A=range:npt=0-50\n", 0.1f},             // prefixes are case-sensitive
        {"v=0\n", 0.1f},                          // no range at all
    };
    for (const auto& tc : cases) {
        auto c = fresh();
        parse(c.get(), tc.sdp);
        EXPECT_FLOAT_EQ(c->duration, tc.duration) << tc.sdp;
    }
}

TEST(SdpReader, DurationLogs) {
    qmxtest::LogCapture cap;
    auto c = fresh();
    parse(c.get(), "a=range:npt=0-3600.5\n");
    EXPECT_FLOAT_EQ(c->duration, 3600.5f);
    EXPECT_TRUE(cap.contains(log_text(ll::kSdpDuration, 3600.5)));
    EXPECT_FALSE(cap.contains(log_text(ll::kSdpDefaultDuration, 0.1)));

    // The computed value is logged before the default replaces it.
    cap.clear();
    auto d = fresh();
    parse(d.get(), "a=range:npt=10-\n");
    EXPECT_FLOAT_EQ(d->duration, 0.1f);
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{log_text(ll::kSdpDuration, -10.0),
                                                  log_text(ll::kSdpDefaultDuration, 0.1)}));

    // len 0 examines nothing but still applies the default.
    cap.clear();
    auto e = fresh();
    char empty[] = "a=ifr:3";
    _qmxrtsp_parse_describe(e.get(), empty, 0);
    EXPECT_EQ(e->ifr, 0);
    EXPECT_FLOAT_EQ(e->duration, 0.1f);
    EXPECT_EQ(cap.lines().size(), 1u);
}

TEST(SdpReader, AttributesAndLineEnds) {
    qmxtest::LogCapture cap;
    auto c = fresh();
    // CR LF, bare LF, bare CR and an embedded NUL all end lines.
    std::string sdp = "v=0\r\na=videotype:27\r\na=videopid:  256\na=audiopid:257\ra=audiotype:15\r\n"
                      "a=ifr:7\r\na=firstpts:8589934592\r\na=keepalive:30\r\n";
    sdp += std::string("a=range:npt=0-5", 15) + '\0' + "a=ifr:9\n";
    parse(c.get(), sdp);
    EXPECT_EQ(c->video_type, 27);
    EXPECT_EQ(c->video_pid, 256);
    EXPECT_EQ(c->audio_pid, 257);
    EXPECT_EQ(c->audio_type, 15);
    EXPECT_EQ(c->ifr, 9);  // a later line of the same kind wins
    EXPECT_EQ(c->first_pts, 8589934592LL);
    EXPECT_FLOAT_EQ(c->duration, 5.0f);
    // One line for each of the nine recognised lines, in their order, and
    // nothing more: the empty lines between CR and LF and the unknown "v=0"
    // log nothing, and a positive duration needs no default. A type line
    // before its PID line logs the PID as it stood.
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                               log_text(ll::kSdpVideoPidType, 0, 27),
                               log_text(ll::kSdpVideoPid, 256),
                               log_text(ll::kSdpAudioPid, 257),
                               log_text(ll::kSdpAudioPidType, 257, 15),
                               log_text(ll::kSdpIfr, 7),
                               log_text(ll::kSdpFirstPts, 8589934592LL),
                               log_text(ll::kSdpKeepAlive, 30),
                               log_text(ll::kSdpDuration, 5.0),
                               log_text(ll::kSdpIfr, 9),
                           }));
}

TEST(SdpReader, NumbersOutOfRangeSaturate) {
    // The server's digits never overflow: values past the field's range stop
    // at its end, text after the digits is ignored as atoi does.
    auto c = fresh();
    parse(c.get(), "a=videopid:99999999999\na=audiopid:-99999999999\na=ifr:42abc\n"
                   "a=firstpts:999999999999999999999999\na=videotype: +27\na=audiotype:x1\n");
    EXPECT_EQ(c->video_pid, INT_MAX);
    EXPECT_EQ(c->audio_pid, INT_MIN);
    EXPECT_EQ(c->ifr, 42);
    EXPECT_EQ(c->first_pts, LLONG_MAX);
    EXPECT_EQ(c->video_type, 27);
    EXPECT_EQ(c->audio_type, 0);
    parse(c.get(), "a=firstpts:-999999999999999999999999\n");
    EXPECT_EQ(c->first_pts, LLONG_MIN);
}

TEST(SdpReader, LastLineNeedsATerminator) {
    auto c = fresh();
    char text[] = "a=ifr:4\na=videopid:300";
    _qmxrtsp_parse_describe(c.get(), text, static_cast<int>(std::strlen(text)));  // no NUL counted
    EXPECT_EQ(c->ifr, 4);
    EXPECT_EQ(c->video_pid, 0);
}

TEST(SdpReader, ResetsSomeFieldsAndKeepsOthers) {
    auto c = fresh();
    parse(c.get(), "a=range:npt=0-100\na=videopid:256\na=audiopid:257\na=ifr:3\na=firstpts:99\nk=drm:" +
                       b64("abc") + "\n");
    ASSERT_EQ(c->drm_flag, 1);
    ASSERT_EQ(c->drm_len, 3);
    // Second answer on the same record without these lines.
    parse(c.get(), "a=audiopid:300\n");
    EXPECT_EQ(c->video_pid, 256);  // kept
    EXPECT_EQ(c->audio_pid, 300);
    EXPECT_FLOAT_EQ(c->duration, 100.0f);  // kept, positive
    EXPECT_EQ(c->ifr, 0);
    EXPECT_EQ(c->first_pts, 0);
    EXPECT_EQ(c->drm_flag, 0);
    EXPECT_EQ(c->drm_len, 3);  // kept as it was
    for (unsigned char b : c->drm_data) ASSERT_EQ(b, 0);
}

struct DrmCase {
    std::string value;  // text after "k=drm:"
    int flag;
    int len;
    std::string stored;  // first bytes of drm_data
};

TEST(SdpReader, DrmBlob) {
    const DrmCase cases[] = {
        {b64("{ab}cd"), 1, 6, "{AB}cd"},
        {b64("a}{b"), 1, 6, std::string("a}{b\0\0", 6)},  // lenient decode keeps pad positions
        {b64("xy{zz"), 1, 6, std::string("xy{ZZ\0", 6)},   // no '}' : upper to the end
        {"QQ", 1, 0, ""},                                    // fewer than four characters
        {"   ", 0, 0, ""},                                   // only spaces: nothing changes
        {"", 0, 0, ""},
        {"  " + b64("key"), 1, 3, "key"},
    };
    for (const auto& tc : cases) {
        qmxtest::LogCapture cap;
        auto c = fresh();
        parse(c.get(), "k=drm:" + tc.value + "\r\n");
        EXPECT_EQ(c->drm_flag, tc.flag) << tc.value;
        EXPECT_EQ(c->drm_len, tc.len) << tc.value;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(c->drm_data), tc.stored.size()), tc.stored) << tc.value;
        for (size_t i = tc.stored.size(); i < sizeof c->drm_data; ++i) ASSERT_EQ(c->drm_data[i], 0) << tc.value;
        EXPECT_TRUE(cap.contains(log_text(ll::kSdpDrm, tc.flag)));
        // Neither the blob nor its text reach the log.
        for (const auto& l : cap.lines()) {
            if (!tc.stored.empty()) {
                EXPECT_EQ(l.find(tc.stored.substr(0, 3)), std::string::npos) << l;
            }
            if (tc.value.size() > 3) {
                EXPECT_EQ(l.find(tc.value), std::string::npos) << l;
            }
        }
    }
}

TEST(SdpReader, SecondDrmLineReplacesTheWholeBlob) {
    // A shorter second blob leaves no byte of the first behind it.
    for (const std::string& second : {std::string("YWI="), std::string("YQ")}) {
        auto c = fresh();
        parse(c.get(), "k=drm:" + b64("0123456789abcdef") + "\nk=drm:" + second + "\n");
        EXPECT_EQ(c->drm_flag, 1);
        const int len = second.size() >= 4 ? 3 : 0;
        EXPECT_EQ(c->drm_len, len) << second;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(c->drm_data), 2), len ? std::string("ab") : std::string(2, '\0'));
        for (size_t i = 2; i < sizeof c->drm_data; ++i) ASSERT_EQ(c->drm_data[i], 0) << second << " at " << i;
    }
}

TEST(SdpReader, OversizedDrmBlobIsCutAt1024Bytes) {
    std::string blob;
    for (int i = 0; i < 3000; ++i) blob += static_cast<char>('a' + i % 26);
    blob[2000] = '{';  // beyond the kept part: must not matter
    qmxtest::LogCapture quiet;
    auto c = fresh();
    const vdp_recv_data_fn sentinel = reinterpret_cast<vdp_recv_data_fn>(0x1234);
    c->OnRecvData = sentinel;  // the field right after drm_data
    parse(c.get(), "k=drm:" + b64(blob) + "\n");
    EXPECT_EQ(c->drm_flag, 1);
    EXPECT_EQ(c->drm_len, 1024);
    EXPECT_EQ(std::memcmp(c->drm_data, blob.data(), 1024), 0);
    EXPECT_EQ(c->OnRecvData, sentinel);
}

}  // namespace
