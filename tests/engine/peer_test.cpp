// The engine against a real RTSP server: GStreamer's, serving an
// ffmpeg-made programme (skipped with the reason where either is missing).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "common/gst_peer.h"
#include "common/log_capture.h"
#include "common/sample_media.h"
#include "engine_helpers.h"
#include "support/log_lines.h"

using namespace qmxtest;
namespace ll = qmx::log_lines;

namespace {

constexpr int kSampleSeconds = 30;
constexpr size_t kRtpPayloadBytes = 7 * 188;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Position in seconds of `chunk` in a constant-rate file, -1 if absent.
double position_in(const std::vector<uint8_t>& file, const uint8_t* chunk, size_t n) {
    auto it = std::search(file.begin(), file.end(), chunk, chunk + n);
    if (it == file.end()) return -1;
    return static_cast<double>(it - file.begin()) / static_cast<double>(file.size()) * kSampleSeconds;
}

// Position of the first RTP payload of `ts` (from `from` on) that lies before
// `below` seconds in the file: stale packets of the old position may precede it.
double first_position_below(const std::vector<uint8_t>& file, const std::vector<uint8_t>& ts, size_t from,
                            double below) {
    for (size_t off = from; off + kRtpPayloadBytes <= ts.size(); off += kRtpPayloadBytes) {
        double at = position_in(file, ts.data() + off, kRtpPayloadBytes);
        if (at >= 0 && at < below) return at;
    }
    return -1;
}

bool wait_cseq(qmxrtsp_player* p, uint32_t cseq, int timeout_ms = 5000) {
    return wait_until([&] { return qmx::aload(p->recv_cseq) >= static_cast<int>(cseq); }, timeout_ms);
}

// Stops the session as a release does: TEARDOWN is the last request and its
// reply was read (the session thread ends on it).
void stop_expecting_teardown_answered(qmxrtsp_player* p) {
    _qmxrtsp_player_stop(p);
    EXPECT_EQ(qmx::aload(p->last_method), QMX_METHOD_TEARDOWN);
    EXPECT_EQ(qmx::aload(p->recv_cseq), static_cast<int>(qmx::aload(p->last_cseq)));
}

}  // namespace

TEST(EnginePeer, DeliversTheProgrammeInOrderAndTearsDown) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    GstPeer::Options o;
    o.fast = true;
    o.sdp_attrs = true;
    QMX_REQUIRE_GST_PEER(peer, media.path, o);
    const auto file = read_file(media.path);

    LogCapture log;
    TestPlayer tp(peer.url(), 5);
    ASSERT_EQ(tp.alloc_result, 0);
    ASSERT_EQ(_qmxrtsp_player_start(tp.player), 0);
    ASSERT_TRUE(tp.wait_state(QMX_STATE_READY, 10000));
    auto ev = tp.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_NE(ev[1].data.find("a=videopid:256"), std::string::npos) << ev[1].data;
    EXPECT_TRUE(tp.player->public_mask & 0x08);  // TEARDOWN offered

    ASSERT_EQ(_qmxrtsp_player_play(tp.player, -1, 1, 1, 0), 0);
    Collector col;
    ASSERT_TRUE(col.wait(
        tp.queue,
        [&](const QueueItems& q) {
            return q.ts.size() >= file.size() || std::count(q.rtcp.begin(), q.rtcp.end(), 203) > 0;
        },
        60000))
        << "received " << col.all.ts.size() << " of " << file.size();
    // The BYE may come just ahead of the last bytes.
    col.wait(tp.queue, [&](const QueueItems& q) { return q.ts.size() >= file.size(); }, 2000);
    ASSERT_EQ(col.all.ts.size(), file.size());
    EXPECT_TRUE(col.all.ts == file);
    ASSERT_NE(col.find_type(7), nullptr);
    EXPECT_EQ(col.find_type(8), nullptr);

    auto t0 = std::chrono::steady_clock::now();
    stop_expecting_teardown_answered(tp.player);
    _qmxrtsp_player_release(&tp.player);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_TRUE(log.contains(log_head(ll::kSessionReplyReceived, "(CSeq", "TEARDOWN")));  // the line operators read
}

TEST(EnginePeer, RangeSeeksAndPauseIsAcknowledged) {
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    QMX_REQUIRE_GST_PEER(peer, media.path);
    const auto file = read_file(media.path);

    TestPlayer tp(peer.url(), 5);
    ASSERT_EQ(tp.alloc_result, 0);
    ASSERT_EQ(_qmxrtsp_player_start(tp.player), 0);
    ASSERT_TRUE(tp.wait_state(QMX_STATE_READY, 10000));
    qmxrtsp_player* p = tp.player;
    Collector col;

    uint32_t cseq = p->cseq;
    ASSERT_EQ(_qmxrtsp_player_play(p, 20, 1, 1, 0), 0);
    ASSERT_TRUE(wait_cseq(p, cseq));
    ASSERT_TRUE(col.wait(tp.queue, [](const QueueItems& q) { return q.ts.size() >= kRtpPayloadBytes; }));
    const double at = position_in(file, col.all.ts.data(), kRtpPayloadBytes);
    // Keyframes are a second apart: data starts at the one at or before the target.
    EXPECT_GE(at, 18.8);
    EXPECT_LE(at, 20.1);
    EXPECT_EQ(col.find_type(7), nullptr);  // a PLAY with Range is announced by player event 2 only
    EXPECT_EQ(tp.count_events(2), 1);

    cseq = p->cseq;
    ASSERT_EQ(_qmxrtsp_player_pause(p), 0);
    qmx::astore(p->pause_state, 1);
    ASSERT_TRUE(wait_cseq(p, cseq));
    ASSERT_TRUE(col.wait(tp.queue, [](const QueueItems& q) {
        for (auto& e : q.events)
            if (e.type == 1) return true;
        return false;
    }));
    const qmxrtsp_event* paused = col.find_type(1);
    EXPECT_EQ(paused->method, (uint32_t)QMX_METHOD_PAUSE);
    EXPECT_EQ(paused->cseq, cseq);

    cseq = p->cseq;
    col.poll(tp.queue);
    const size_t before = col.all.ts.size();
    qmx::astore(p->pause_state, 0);
    ASSERT_EQ(_qmxrtsp_player_play(p, 5, 1, 1, 0), 0);
    ASSERT_TRUE(wait_cseq(p, cseq));
    ASSERT_TRUE(col.wait(tp.queue, [&](const QueueItems& q) {
        return first_position_below(file, q.ts, before, 10) >= 0;
    }, 10000));
    const double back = first_position_below(file, col.all.ts, before, 10);
    EXPECT_GE(back, 3.8);
    EXPECT_LE(back, 5.1);
    ASSERT_NE(col.find_type(2), nullptr);  // PLAY after the PAUSE
    EXPECT_EQ(col.find_type(8), nullptr);

    auto t0 = std::chrono::steady_clock::now();
    stop_expecting_teardown_answered(p);
    _qmxrtsp_player_release(&tp.player);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}
