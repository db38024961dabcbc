// vdp_strerror and the code names of vdp_client.h.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"

namespace {

// The client header's names are the engine's numbers: a drift between the
// two would make a caller's switch miss the codes the library returns.
static_assert(VDP_OK == QMX_OK && VDP_ERR_TEARDOWN_SENT == QMX_ERR_TEARDOWN_SENT && VDP_ERR_SETUP == QMX_ERR_SETUP &&
              VDP_ERR_BAD_REPLY == QMX_ERR_BAD_REPLY && VDP_ERR_SOCKET == QMX_ERR_SOCKET &&
              VDP_ERR_NOMEM == QMX_ERR_NOMEM && VDP_ERR_SCHEME == QMX_ERR_SCHEME && VDP_ERR_HOST == QMX_ERR_HOST &&
              VDP_ERR_NO_SESSION == QMX_ERR_NO_SESSION && VDP_ERR_NOT_OFFERED == QMX_ERR_NOT_OFFERED);
// VDP_RET_BAD_REPLY and VDP_RET_SOCKET are tied to the same engine numbers as VDP_ERR_BAD_REPLY
// and VDP_ERR_SOCKET above, so either prefix names the same code.
static_assert(VDP_RET_BAD_REPLY == QMX_ERR_BAD_REPLY && VDP_RET_SOCKET == QMX_ERR_SOCKET &&
              VDP_RET_PARAM_NOT_UNDERSTOOD == QMX_ERR_PARAM_NOT_UNDERSTOOD &&
              VDP_RET_INVALID_RANGE == QMX_ERR_INVALID_RANGE);
static_assert(VDP_EVENT_PAUSED == QMX_EVENT_PAUSED && VDP_EVENT_RESUMED == QMX_EVENT_RESUMED &&
              VDP_EVENT_STREAM_STATE == QMX_EVENT_STREAM_STATE && VDP_EVENT_PLAYING == QMX_EVENT_PLAYING &&
              VDP_EVENT_ERROR == QMX_EVENT_ERROR);

// Each row looks for a word that the fallback "unknown code" does not contain, so a listed code
// that drops to the fallback fails the search as well as the uniqueness check.
TEST(StrError, EveryCodeTheLibraryReportsHasItsOwnText) {
    struct Case {
        int code;
        const char* must_contain;  // a word that says which code it is
    };
    const Case kCases[] = {
        {VDP_OK, "success"},
        {VDP_ERR_TEARDOWN_SENT, "TEARDOWN"},
        {VDP_RET_END_OF_STREAM, "end of stream"},
        {VDP_RET_HEADER_NOT_VALID, "456"},
        {VDP_ERR_SETUP, "set up"},
        {VDP_RET_NOT_FOUND, "404"},
        {VDP_ERR_BAD_REPLY, "reply"},
        {VDP_ERR_SOCKET, "PauseTime"},  // both meanings of 105
        {VDP_ERR_SOCKET, "connection lost"},
        {VDP_RET_SERVER_ERROR, "server error"},
        {VDP_RET_PARAM_NOT_UNDERSTOOD, "451"},
        {VDP_RET_INVALID_RANGE, "457"},
        {VDP_ERR_NOMEM, "memory"},
        {VDP_ERR_SCHEME, "URL"},
        {VDP_ERR_HOST, "resolved"},
        {VDP_ERR_NO_SESSION, "no session"},
        {VDP_ERR_NOT_OFFERED, "not offered"},
    };
    // Texts seen so far, and the codes they came from; the second set lets a code have several
    // rows.
    std::set<std::string> texts;
    std::set<int> codes;
    for (const Case& c : kCases) {
        const char* t = vdp_strerror(c.code);
        // Must stop the test here: building a std::string from a null pointer below would be
        // undefined.
        ASSERT_NE(t, nullptr) << c.code;
        EXPECT_NE(std::string(t).find(c.must_contain), std::string::npos) << c.code << ": " << t;
        // Only the first row of a code adds its text. VDP_ERR_SOCKET has two rows with one text,
        // so without this test its second row would be reported as a repeat.
        if (codes.insert(c.code).second) {
            EXPECT_TRUE(texts.insert(t).second) << c.code << " repeats a text: " << t;
        }
    }
    // Values on either side of the known ranges and between them; STREQ compares characters, so
    // the pointer returned does not matter.
    for (int unknown : {-1, 2, 104, 200, 1002, 1010, 99999}) EXPECT_STREQ(vdp_strerror(unknown), "unknown code") << unknown;
}

}  // namespace
