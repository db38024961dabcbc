// A whole vdp_* session against GStreamer's RTSP server serving a sample
// programme: the delivered bytes are the file's, across pause, continue and
// seek.
#include <gtest/gtest.h>

#include <algorithm>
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

    ASSERT_EQ(vdp_Pause(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PAUSED));
    usleep(300 * 1000);  // what was under way when the pause was answered comes in
    const size_t paused_at = sc.bytes().size();
    EXPECT_FALSE(sc.wait_bytes(paused_at + 2 * kBlock + 1, 500));  // the server has stopped sending

    ASSERT_EQ(vdp_Continue(&sc.c), 0);
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_RESUMED, 5000));
    ASSERT_TRUE(sc.wait_bytes(paused_at + 10 * kBlock, 5000));
    const auto before_seek = sc.bytes();
    EXPECT_TRUE(is_prefix_of(before_seek, file));  // continued where it paused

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
                        file))
        skip += kBlock;
    std::vector<uint8_t> jumped(after.begin() + static_cast<long>(skip), after.end());
    ASSERT_GE(jumped.size(), 10 * kBlock);
    const long at = offset_in(file, std::vector<uint8_t>(jumped.begin(), jumped.begin() + 1316));
    ASSERT_GE(at, 0);
    const double at_s = static_cast<double>(at) / bytes_per_s;
    EXPECT_GT(at_s, 18.0);  // the key frame at or before 20 s
    EXPECT_LT(at_s, 20.5);
    ASSERT_LE(static_cast<size_t>(at) + jumped.size(), file.size());
    EXPECT_TRUE(std::equal(jumped.begin(), jumped.end(), file.begin() + at));

    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
}

}  // namespace
