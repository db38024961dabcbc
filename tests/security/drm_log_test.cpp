// The DRM blob of a DESCRIBE answer is key material: the logged answer shows
// the length of its "k=drm:" value, never the value, while the client record
// still receives the whole blob.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/script_helpers.h"
#include "client/session_client.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "support/log_lines.h"
#include "support/redact.h"

namespace {

using namespace qmxtest;
namespace ll = qmx::log_lines;

std::string redact(const std::string& body, size_t cap = qmx::kLogBodyBytes) {
    std::vector<char> out(cap);
    const size_t n = qmx::redact_drm(body.c_str(), out.data(), out.size());
    EXPECT_LT(n, cap);
    return std::string(out.data(), n);
}

TEST(DrmRedaction, ValueBecomesItsLength) {
    struct Case {
        std::string body, shown;
    } cases[] = {
        {"k=drm:QUJD\r\n", "k=drm:<4 bytes>\r\n"},
        {"v=0\r\nk=drm:   QUJDRA==\r\na=videopid:256\r\n", "v=0\r\nk=drm:<8 bytes>\r\na=videopid:256\r\n"},
        {"a=x\nk=drm:QUJD\nk=drm:QQ\rz", "a=x\nk=drm:<4 bytes>\nk=drm:<2 bytes>\rz"},
        {"k=drm:", "k=drm:<0 bytes>"},
        {"k=drm:QUJD", "k=drm:<4 bytes>"},  // last line without its end
        // Only a line that starts with the exact prefix is the blob, as for the reader.
        {"xk=drm:QUJD\n a=k=drm:QUJD\nK=DRM:QUJD\n", "xk=drm:QUJD\n a=k=drm:QUJD\nK=DRM:QUJD\n"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(redact(c.body), c.shown) << c.body;
}

TEST(DrmRedaction, CutToTheBufferAndNeverPastIt) {
    const std::string value(5000, 'Q');
    EXPECT_EQ(redact("k=drm:" + value + "\r\na=ifr:1\r\n"), "k=drm:<5000 bytes>\r\na=ifr:1\r\n");
    // A buffer too small for the tag cuts the tag, not into the value.
    EXPECT_EQ(redact("k=drm:" + value, 10), "k=drm:<50");
    EXPECT_EQ(redact(std::string(100, 'a'), 8), std::string(7, 'a'));
}

TEST(DrmRedaction, LoggedDescribeAnswerHoldsNoBlob) {
    // A 699-byte blob (whole base64 groups, no braces, so the reader stores
    // it unchanged): long enough that any piece of its text in the log shows.
    std::vector<unsigned char> blob(699);
    for (size_t i = 0; i < blob.size(); ++i) {
        blob[i] = static_cast<unsigned char>((i * 131 + 7) & 0xFF);
        if (blob[i] == '{' || blob[i] == '}') blob[i] = ' ';
    }
    std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(_base64_enc(blob.data(), static_cast<int>(blob.size()), b64.data())));

    LogCapture cap;
    PlayingSession run;
    SdpFields sdp;
    sdp.extra_lines = {"k=drm:" + b64};
    run.srv.handshake(make_sdp(sdp)).expect_close();  // never played: no TEARDOWN
    ASSERT_TRUE(run.start_setup());
    // The record has the whole blob ...
    SessionClient& sc = run.sc;
    EXPECT_EQ(sc.c.drm_flag, 1);
    ASSERT_EQ(sc.c.drm_len, static_cast<int>(blob.size()));
    EXPECT_EQ(std::vector<unsigned char>(sc.c.drm_data, sc.c.drm_data + blob.size()), blob);
    run.finish();

    // ... the log has the answer with the value's length in its place, and
    // not one 16-character piece of the value anywhere.
    EXPECT_TRUE(cap.contains(log_head(ll::kReplyBody, "%s")));
    EXPECT_TRUE(cap.contains("k=drm:" + log_text(ll::kRedactedValue, b64.size()) + "\r\n"));
    EXPECT_TRUE(cap.contains("a=videopid:256\r\n"));  // the rest of the answer is logged as it came
    for (size_t at = 0; at + 16 <= b64.size(); at += 8) {
        ASSERT_FALSE(cap.contains(b64.substr(at, 16))) << "blob text at " << at << " reached the log";
    }
}

}  // namespace
