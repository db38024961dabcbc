// A whole vdp_* session against GStreamer's RTSP server serving a sample
// programme: the delivered bytes are the file's, across pause, continue and
// seek.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "client/script_helpers.h"
#include "client/session_client.h"
#include "common/gst_peer.h"
#include "common/sample_media.h"

namespace {

using namespace qmxtest;

constexpr int kSampleSeconds = 30;
constexpr size_t kBlock = VDP_BLOCK_BYTES;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Offset of `part` in `file`, or -1.
long offset_in(const std::vector<uint8_t>& file, const std::vector<uint8_t>& part) {
    auto it = std::search(file.begin(), file.end(), part.begin(), part.end());
    return it == file.end() ? -1 : static_cast<long>(it - file.begin());
}

bool is_prefix_of(const std::vector<uint8_t>& got, const std::vector<uint8_t>& file) {
    return got.size() <= file.size() && std::equal(got.begin(), got.end(), file.begin());
}

size_t common_prefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// The server's RTP payload: 7 TS packets. Played from 0, payload n is the
// file's bytes [n * kPayload, (n + 1) * kPayload).
constexpr size_t kPayload = 7 * 188;
// GStreamer's server (1.22) drops the RTP packets that are on their way out
// when it handles a PAUSE: their sequence numbers are skipped (the next PLAY's
// RTP-Info starts after them) and their bytes never reach the socket. Seen
// under load, one packet at a time; this many are let pass.
constexpr size_t kMostDropped = 7;

// What the server sent when `got` is the file played from 0 with at most
// kMostDropped whole payloads missing, at a payload boundary in [from, until]:
// the file without them. Empty when `got` is anything else.
std::vector<uint8_t> as_sent(const std::vector<uint8_t>& got, const std::vector<uint8_t>& file, size_t from,
                             size_t until) {
    const size_t same = common_prefix(got, file);
    if (same == got.size()) return file;
    const size_t gap = same - same % kPayload;  // a payload's first bytes (sync byte, PID) may match
    if (gap < from || gap > until) return {};
    const size_t rest = got.size() - gap;
    for (size_t n = 1; n <= kMostDropped; ++n) {
        const size_t resume = gap + n * kPayload;
        if (resume + rest > file.size()) break;
        if (!std::equal(got.begin() + static_cast<long>(gap), got.end(), file.begin() + static_cast<long>(resume)))
            continue;
        std::vector<uint8_t> sent(file.begin(), file.begin() + static_cast<long>(gap));
        sent.insert(sent.end(), file.begin() + static_cast<long>(resume), file.end());
        return sent;
    }
    return {};
}

TEST(GstSession, PlayPauseContinueSeekTeardown) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    GstPeer::Options o;
    o.sdp_attrs = true;
    QMX_REQUIRE_GST_PEER(peer, media.path, o);
    const auto file = read_file(media.path);
    ASSERT_GT(file.size(), 100000u);
    const double bytes_per_s = static_cast<double>(file.size()) / kSampleSeconds;

    SessionClient sc(peer.url());
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    EXPECT_EQ(sc.c.video_pid, 256);
    EXPECT_EQ(sc.c.video_type, 27);
    EXPECT_EQ(sc.c.audio_pid, 257);
    EXPECT_EQ(sc.c.audio_type, 15);
    EXPECT_NEAR(sc.c.duration, kSampleSeconds, 0.5);
    EXPECT_GT(sc.c.first_pts, 0);

    // Ten seconds of programme, in real time.
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    const size_t ten_s = static_cast<size_t>(10 * bytes_per_s);
    ASSERT_TRUE(sc.wait_bytes(ten_s, 20000)) << sc.bytes().size();
    EXPECT_TRUE(is_prefix_of(sc.bytes(), file));
    for (int n : sc.sizes()) ASSERT_EQ(n, static_cast<int>(kBlock));

    const size_t before_pause = sc.bytes().size();
    ASSERT_EQ(vdp_Pause(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PAUSED));
    // The stream bytes that came before the reply were handed out ahead of the
    // event; after it only what the server still sends behind its reply can
    // come, with the staged partial block it completes. A stream going on at
    // the programme's rate would bring 11 blocks in this time.
    const size_t paused_at = sc.bytes().size();
    EXPECT_FALSE(sc.wait_bytes(paused_at + 2 * kBlock + 1, 1500)) << sc.bytes().size() - paused_at;

    ASSERT_EQ(vdp_Continue(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_RESUMED, 5000));
    ASSERT_TRUE(sc.wait_bytes(paused_at + 10 * kBlock, 5000));
    const auto before_seek = sc.bytes();
    // Continued where it paused, byte for byte, but for what the server itself
    // dropped at the pause.
    const auto sent = as_sent(before_seek, file, before_pause, paused_at + 2 * kBlock);
    ASSERT_FALSE(sent.empty()) << "the file and the delivered bytes part at " << common_prefix(before_seek, file)
                               << " of " << before_seek.size() << "; paused at " << paused_at;
    if (sent.size() < file.size())
        std::printf("the server dropped %zu bytes at the pause, after byte %zu\n", file.size() - sent.size(),
                    common_prefix(before_seek, file) / kPayload * kPayload);

    ASSERT_EQ(vdp_Seek(&sc.c, 20.0f), 0);
    ASSERT_TRUE(sc.wait_bytes(before_seek.size() + 20 * kBlock, 10000));
    const auto all = sc.bytes();
    // Data before the jump came from the old position; find where the new
    // data starts in the file and check it runs on from there.
    std::vector<uint8_t> after(all.begin() + static_cast<long>(before_seek.size()), all.end());
    // Blocks of the old position may still have been in the queue when the
    // seek came; skip those that continue the old run.
    size_t skip = 0;
    while (skip + kBlock <= after.size() &&
           is_prefix_of(std::vector<uint8_t>(all.begin(), all.begin() + static_cast<long>(before_seek.size() + skip +
                                                                                            kBlock)),
                        sent))
        skip += kBlock;
    std::vector<uint8_t> jumped(after.begin() + static_cast<long>(skip), after.end());
    ASSERT_GE(jumped.size(), 10 * kBlock);
    const long at = offset_in(file, std::vector<uint8_t>(jumped.begin(), jumped.begin() + kPayload));
    ASSERT_GE(at, 0);
    const double at_s = static_cast<double>(at) / bytes_per_s;
    EXPECT_GT(at_s, 18.0);  // the key frame at or before 20 s
    EXPECT_LT(at_s, 20.5);
    ASSERT_LE(static_cast<size_t>(at) + jumped.size(), file.size());
    EXPECT_TRUE(std::equal(jumped.begin(), jumped.end(), file.begin() + at));

    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
}

// GStreamer's server forgets a session that sent no request for its
// time-out (6 s here; it drops it about 5 s later): a pause of 15 s lives on
// the keep-alives, and the stream continues where it stopped.
TEST(GstSession, PauseLongerThanTheSessionTimeOut) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    GstPeer::Options o;
    o.sdp_attrs = true;
    o.session_timeout = 6;
    QMX_REQUIRE_GST_PEER(peer, media.path, o);
    const auto file = read_file(media.path);
    const double bytes_per_s = static_cast<double>(file.size()) / kSampleSeconds;

    SessionClient sc(peer.url());
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    ASSERT_TRUE(sc.wait_bytes(static_cast<size_t>(2 * bytes_per_s), 10000));
    const size_t before_pause = sc.bytes().size();
    ASSERT_EQ(vdp_Pause(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PAUSED));
    const size_t paused_at = sc.bytes().size();
    // The pause itself: the time under test, nothing to wait for.
    std::this_thread::sleep_for(std::chrono::seconds(15));
    EXPECT_TRUE(sc.play_return_list().empty());

    ASSERT_EQ(vdp_Continue(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_RESUMED, 5000));
    ASSERT_TRUE(sc.wait_bytes(paused_at + 20 * kBlock, 10000)) << sc.bytes().size() - paused_at;
    const auto got = sc.bytes();
    const auto sent = as_sent(got, file, before_pause, paused_at + 2 * kBlock);
    EXPECT_FALSE(sent.empty()) << "the file and the delivered bytes part at " << common_prefix(got, file) << " of "
                               << got.size() << "; paused at " << paused_at;
    EXPECT_TRUE(sc.play_return_list().empty());
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
}

}  // namespace
