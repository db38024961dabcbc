// qmxvod's streamer on a clock the test drives: plain play is paced by the
// file's PCR times the rate Speed and Scale give, trick play sends the
// pictures the scale reaches, each once and in order, skips pictures for a
// reader that falls behind, and ends with BYE or the end-of-rewind packet.
// Also the RTCP builder's wall-clock field.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/sample_media.h"
#include "rtp_packets.h"
#include "streamer.h"
#include "vod_harness.h"

using namespace qmxtest;

namespace {

constexpr int kSampleSeconds = 10;
constexpr int64_t kT0 = 1'000'000'000;  // fake monotonic time of the PLAY
constexpr int64_t kStepUs = 20'000;
constexpr uint32_t kRtpBase = 1000;

struct SentFrame {
    int64_t at_us;  // fake time of the produce() that made it
    Frame frame;
};

uint32_t rtp_time_of(const Frame& f) {
    return (uint32_t{f.data[4]} << 24) | (uint32_t{f.data[5]} << 16) | (uint32_t{f.data[6]} << 8) | f.data[7];
}

bool has_rtcp(const Frame& f, int type) {
    auto t = rtcp_types(f);
    return std::find(t.begin(), t.end(), type) != t.end();
}

class StreamerTest : public ::testing::Test {
protected:
    void SetUp() override {
        media_ = sample_media(kSampleSeconds);
        if (!media_) GTEST_SKIP() << "sample media unavailable: " << media_.skip_reason;
        auto idx = std::make_shared<qmxvod::TsIndex>();
        std::string err;
        ASSERT_TRUE(qmxvod::build_index(media_.path, *idx, err)) << err;
        idx_ = idx;
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
        int fd = ::open(media_.path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        streamer_.open(idx_, fd, qmxvod::StreamIds{0x1234, 100, kRtpBase});
    }
    void TearDown() override {
        for (int fd : sv_)
            if (fd >= 0) ::close(fd);
    }
    qmxvod::PlayStarted play(double speed, double scale, std::optional<double> start = std::nullopt) {
        qmxvod::PlayArgs a;
        a.start = start;
        a.speed = speed;
        a.scale = scale;
        return streamer_.play(a, kT0);
    }
    // produce() at `now`; with `drain`, the socket takes everything queued.
    void step(int64_t now, bool drain = true) {
        streamer_.produce(now);
        if (!drain) return;
        ASSERT_TRUE(out_.flush(sv_[0]));
        ASSERT_TRUE(out_.empty()) << "the socket pair took less than one step's output";
        char b[65536];
        for (;;) {
            ssize_t n = ::recv(sv_[1], b, sizeof b, MSG_DONTWAIT);
            if (n <= 0) break;
            wire_.append(b, static_cast<std::size_t>(n));
        }
        std::size_t off = 0;
        while (wire_.size() - off >= 4) {
            ASSERT_EQ(wire_[off], '$');
            std::size_t len = (static_cast<uint8_t>(wire_[off + 2]) << 8) | static_cast<uint8_t>(wire_[off + 3]);
            if (wire_.size() - off - 4 < len) break;
            Frame f;
            f.channel = static_cast<uint8_t>(wire_[off + 1]);
            f.data.assign(wire_.begin() + static_cast<long>(off + 4), wire_.begin() + static_cast<long>(off + 4 + len));
            sent_.push_back({now, std::move(f)});
            off += 4 + len;
        }
        wire_.erase(0, off);
    }
    // Programme seconds of an RTP frame's time stamp, from the PLAY's start.
    double media_s(const Frame& f, uint32_t start_rtptime) const {
        return static_cast<double>(static_cast<int32_t>(rtp_time_of(f) - start_rtptime)) / 90000.0;
    }
    // Index of the key whose first packet has this RTP time (-1: none).
    long key_of(const Frame& f) const {
        for (std::size_t k = 0; k < idx_->keys.size(); ++k)
            if (kRtpBase + static_cast<uint32_t>(idx_->packet_time(idx_->keys[k].packet)) == rtp_time_of(f))
                return static_cast<long>(k);
        return -1;
    }
    // Distinct pictures in the order sent, with the fake time each came at.
    std::vector<std::pair<long, int64_t>> pictures() const {
        std::vector<std::pair<long, int64_t>> out;
        for (const auto& s : sent_) {
            if (s.frame.channel != 0) continue;
            long k = key_of(s.frame);
            if (out.empty() || out.back().first != k) out.push_back({k, s.at_us});
        }
        return out;
    }

    SampleMedia media_;
    std::shared_ptr<const qmxvod::TsIndex> idx_;
    int sv_[2] = {-1, -1};
    qmxvod::RequestLog log_;  // not opened: lines go nowhere
    qmxvod::OutputQueue out_;
    qmxvod::Streamer streamer_{out_, false, qmxvod::ConnectionLog(log_, 1)};
    std::string wire_;
    std::vector<SentFrame> sent_;
};

TEST_F(StreamerTest, PlainPlayIsPacedByThePcrAtTheRateOfSpeedAndSlowScale) {
    struct Case {
        double speed, scale, rate;
    };
    for (const Case c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{1, 0.5, 0.5}, Case{2, 0.5, 1}}) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << " scale " << c.scale);
        sent_.clear();
        auto started = play(c.speed, c.scale, 0.0);
        const int64_t span_us = 2'000'000;
        double reached = 0;
        for (int64_t now = kT0; now <= kT0 + span_us; now += kStepUs) {
            step(now);
            double allowed = c.rate * static_cast<double>(now - kT0) / 1e6;
            for (const auto& s : sent_) {
                if (s.frame.channel != 0 || s.at_us != now) continue;
                double m = media_s(s.frame, started.rtptime);
                EXPECT_LE(m, allowed + 1e-3) << "sent ahead of its time at +" << (now - kT0) << " us";
                reached = std::max(reached, m);
            }
            // What is not sent yet is not due yet.
            EXPECT_GT(streamer_.next_wake(INT64_MAX), now);
        }
        // And nothing due was held back: the stream reached the rate's
        // position, less one PCR step of the interpolation.
        EXPECT_NEAR(reached, c.rate * span_us / 1e6, 0.05);
        EXPECT_EQ(streamer_.mode(), qmxvod::Mode::kPlaying);
        streamer_.pause(kT0 + span_us);
    }
}

TEST_F(StreamerTest, FastForwardSendsEachPictureOnceWhenTheScaleReachesItThenSaysBye) {
    const double scale = 4.0;
    auto started = play(1.0, scale, 0.0);
    EXPECT_DOUBLE_EQ(started.pos, 0.0);
    int64_t now = kT0;
    for (int i = 0; i < 2000 && streamer_.mode() == qmxvod::Mode::kTrick; ++i, now += kStepUs) step(now);
    ASSERT_EQ(streamer_.mode(), qmxvod::Mode::kEnded);
    auto pics = pictures();
    ASSERT_GE(pics.size(), static_cast<std::size_t>(kSampleSeconds - 2));
    for (std::size_t i = 0; i < pics.size(); ++i) {
        long k = pics[i].first;
        ASSERT_GE(k, 0) << "a frame that starts at no picture";
        // Every picture, in order: a reader that keeps up misses none.
        EXPECT_EQ(k, static_cast<long>(i));
        // Sent at the first tick at which the scale reached it.
        double reached_at = scale * static_cast<double>(pics[i].second - kT0) / 1e6;
        EXPECT_GE(reached_at + 1e-9, idx_->npt_of_key(k)) << "picture " << k << " early";
        EXPECT_LT(reached_at - scale * kStepUs / 1e6, idx_->npt_of_key(k)) << "picture " << k << " late";
    }
    ASSERT_FALSE(sent_.empty());
    EXPECT_TRUE(has_rtcp(sent_.back().frame, qmxvod::kRtcpBye));
    double end_at = scale * static_cast<double>(sent_.back().at_us - kT0) / 1e6;
    EXPECT_GE(end_at, idx_->duration_s());
    EXPECT_LT(end_at - scale * kStepUs / 1e6, idx_->duration_s());
}

TEST_F(StreamerTest, RewindWalksThePicturesBackAndEndsAtTheStart) {
    auto started = play(1.0, -4.0, 8.0);
    EXPECT_DOUBLE_EQ(started.pos, 8.0);
    int64_t now = kT0;
    for (int i = 0; i < 2000 && streamer_.mode() == qmxvod::Mode::kTrick; ++i, now += kStepUs) step(now);
    ASSERT_EQ(streamer_.mode(), qmxvod::Mode::kAtStart);
    auto pics = pictures();
    ASSERT_FALSE(pics.empty());
    EXPECT_EQ(pics.front().first, idx_->key_at_or_before(8.0));
    for (std::size_t i = 1; i < pics.size(); ++i) EXPECT_EQ(pics[i].first, pics[i - 1].first - 1);
    EXPECT_EQ(pics.back().first, 0);
    EXPECT_TRUE(has_rtcp(sent_.back().frame, qmxvod::kRtcpFrEnd));
    EXPECT_DOUBLE_EQ(streamer_.position(now), 0.0);
}

TEST_F(StreamerTest, AReaderThatFallsBehindInTrickPlaySkipsPictures) {
    play(1.0, 4.0, 0.0);
    // The reader takes nothing for 2 s (8 s of programme): a few pictures
    // queue up to the cap, the rest are passed over.
    const int64_t resume = kT0 + 2'000'000;
    for (int64_t now = kT0; now < resume; now += kStepUs) step(now, false);
    EXPECT_GT(out_.media_bytes(), 0u);
    step(resume);
    step(resume + kStepUs);
    auto pics = pictures();
    ASSERT_GE(pics.size(), 2u);
    EXPECT_EQ(pics.front().first, 0);
    // Once it reads again, the picture the scale has reached comes next,
    // not the ones passed meanwhile.
    EXPECT_EQ(pics.back().first, idx_->key_at_or_before(4.0 * static_cast<double>(resume + kStepUs - kT0) / 1e6));
    EXPECT_GT(pics.back().first - pics[pics.size() - 2].first, 1);
    EXPECT_LT(pics.size(), static_cast<std::size_t>(pics.back().first + 1));
}

TEST(RtcpFrame, SenderReportCarriesTheWallClockAsNtpTime) {
    qmxvod::SenderState s{0xa1b2c3d4, 77, 5, 6580};
    // 1.5 s after the Unix epoch: NTP seconds 2208988801, fraction one half.
    std::string f = qmxvod::rtcp_frame(3, s, 1'500'000, qmxvod::kRtcpBye);
    ASSERT_GE(f.size(), 4u + 28);
    EXPECT_EQ(f[0], '$');
    EXPECT_EQ(f[1], 3);
    auto word = [&](std::size_t at) {
        return (uint32_t{static_cast<uint8_t>(f[at])} << 24) | (uint32_t{static_cast<uint8_t>(f[at + 1])} << 16) |
               (uint32_t{static_cast<uint8_t>(f[at + 2])} << 8) | static_cast<uint8_t>(f[at + 3]);
    };
    EXPECT_EQ(word(4 + 8), 2208988801u);
    EXPECT_EQ(word(4 + 12), 0x80000000u);
    EXPECT_EQ(word(4 + 16), 77u);
    EXPECT_EQ(word(4 + 20), 5u);
    EXPECT_EQ(word(4 + 24), 6580u);
    Frame fr;
    fr.channel = 1;
    fr.data.assign(f.begin() + 4, f.end());
    EXPECT_EQ(rtcp_types(fr), (std::vector<int>{200, 202, 203}));
}

}  // namespace
