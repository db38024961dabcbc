// Third-party RTSP clients against qmxvod: ffmpeg and GStreamer's rtspsrc
// record what it serves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <vector>
#include <unistd.h>

#include "common/child_process.h"
#include "common/sample_media.h"
#include "vod_harness.h"

using namespace qmxtest;

namespace {

constexpr int kSampleSeconds = 10;

bool have(const char* prog) {
    int st = 0;
    run_capture(std::string("command -v ") + prog, 5, &st);
    return st == 0;
}

int64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// rtspsrc's debug log (rtspsrc:5) names the BYE it ends a stream on:
// "... source 1a2b3c4d, stream 1a2b3c4d, session 0 received BYE". It ends the
// stream only when the BYE's SSRC is the one SETUP announced, so both must match.
bool saw_own_bye(const std::string& log) {
    std::istringstream ss(log);
    std::string line;
    while (std::getline(ss, line)) {
        std::size_t bye = line.find(" received BYE");
        std::size_t src = line.find(" source ");
        std::size_t str = line.find(", stream ");
        if (bye == std::string::npos || src == std::string::npos || str == std::string::npos || str < src) continue;
        std::string a = line.substr(src + 8, str - src - 8);
        std::size_t comma = line.find(',', str + 9);
        if (comma == std::string::npos) continue;
        if (!a.empty() && a == line.substr(str + 9, comma - str - 9)) return true;
    }
    return false;
}

std::string temp_path(const char* tag) {
    return "/tmp/qmxvod-" + std::string(tag) + "-" + std::to_string(getpid()) + ".ts";
}

// "stream_index,pts,size" per packet, as ffprobe lists them.
std::vector<std::string> packets(const std::string& path) {
    std::string out = run_capture("ffprobe -v error -show_entries packet=stream_index,pts,size -of csv=p=0 " + path, 60);
    std::vector<std::string> v;
    std::istringstream ss(out);
    std::string line;
    while (std::getline(ss, line)) {
        while (!line.empty() && line.back() == ',') line.pop_back();  // empty side-data column
        if (!line.empty()) v.push_back(line);
    }
    return v;
}

std::string codecs(const std::string& path) {
    return run_capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + path, 30);
}

double duration(const std::string& path) {
    return std::atof(
        run_capture("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + path, 30).c_str());
}

TEST(VodThirdParty, FfmpegRecordsTheStreamsAndPackets) {
    if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    VodServer vod(media.path, {"--fast"});
    ASSERT_TRUE(vod) << vod.error();
    std::string out = temp_path("ffmpeg");
    int st = -1;
    std::string log = run_capture("ffmpeg -nostdin -hide_banner -loglevel error -y -rtsp_transport tcp -i " +
                                      vod.url() + " -c copy -f mpegts " + out,
                                  60, &st);
    ASSERT_EQ(st, 0) << log;
    EXPECT_EQ(codecs(out), codecs(media.path));
    EXPECT_NEAR(duration(out), duration(media.path), 0.5);
    // Remuxing rewrites the container, not the packets: every recorded packet is one
    // of the file's (same stream, PTS, size), and at most the last few are missing.
    auto want = packets(media.path);
    auto got = packets(out);
    std::multiset<std::string> src(want.begin(), want.end());
    for (const auto& p : got) EXPECT_EQ(src.count(p), 1u) << "unexpected packet " << p;
    EXPECT_GE(got.size() + 4, want.size());
    std::remove(out.c_str());
    std::string req = vod.request_log();
    EXPECT_NE(req.find("event BYE"), std::string::npos) << req;
    EXPECT_NE(req.find("TEARDOWN"), std::string::npos) << req;
}

// GStreamer 1.22's rtspsrc has two end-of-stream races of its own. Both need a
// BYE right behind the last RTP packet (what qmxvod and GStreamer's own RTSP
// server send) and a client thread that is slow to run, so they show under load:
//  - rtpjitterbuffer: when the EOS from the BYE is queued before the last packet
//    is pushed on, the push re-arms the NPT-stop timer without waking the timer
//    thread, then waits for that thread to drain its timers. Nothing wakes
//    either: the EOS never reaches the sink and gst-launch runs until killed.
//  - rtspsrc: on shutdown its CLOSE flushes the RTSP connection while its own
//    PAUSE is about to go out. The PAUSE never reaches the server, and the
//    failed send is posted as an error: exit status 1 after a complete recording.
// Neither is the server's doing, so the test tells them apart from a server
// fault by their traces and holds the server to what it owes the client: the
// recording (written unbuffered, so complete even when the client has to be
// stopped) is the file byte for byte, and rtspsrc's own log shows it took
// qmxvod's BYE as the end of its stream. Any other exit fails as before.
TEST(VodThirdParty, RtspsrcRecordingIsByteIdentical) {
    if (!have("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
    if (run_capture("gst-inspect-1.0 rtspsrc >/dev/null && gst-inspect-1.0 rtpmp2tdepay >/dev/null && echo ok", 30)
            .find("ok") == std::string::npos)
        GTEST_SKIP() << "GStreamer rtspsrc or rtpmp2tdepay missing";
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    VodServer vod(media.path);  // paced in real time, as a player sees it
    ASSERT_TRUE(vod) << vod.error();
    constexpr int64_t kClientLimitMs = 60'000;  // whole session, start to exit
    constexpr int64_t kAfterByeGraceMs = 5'000;  // a sound rtspsrc exits milliseconds after the BYE
    constexpr int kPollMs = 200;
    std::string out = temp_path("rtspsrc");
    std::string gst_log = temp_path("rtspsrc-gstdebug") + ".log";
    std::string gst_out = temp_path("rtspsrc-output") + ".txt";
    struct Cleanup {
        std::vector<std::string> paths;
        ~Cleanup() {
            for (const auto& p : paths) std::remove(p.c_str());
        }
    } cleanup{{out, gst_log, gst_out}};
    ChildProcess gst;
    ASSERT_TRUE(gst.start({"/bin/sh", "-c",
                           "exec env GST_DEBUG=rtspsrc:5 GST_DEBUG_NO_COLOR=1 GST_DEBUG_FILE=" + gst_log +
                               " gst-launch-1.0 -q -e rtspsrc location=" + vod.url() +
                               " protocols=tcp ! rtpmp2tdepay ! filesink buffer-mode=unbuffered location=" + out +
                               " >" + gst_out + " 2>&1"},
                          false));
    const int64_t t0 = mono_ms();
    int64_t bye_at = -1;
    int status = -1;
    bool stopped_after_bye = false;
    while (mono_ms() - t0 < kClientLimitMs) {
        status = gst.wait(kPollMs);
        if (status != -1 || !gst.running()) break;
        if (mono_ms() - t0 < kSampleSeconds * 1000) continue;  // the media itself takes this long
        if (bye_at < 0 && saw_own_bye(read_file(gst_log))) bye_at = mono_ms();
        if (bye_at >= 0 && mono_ms() - bye_at > kAfterByeGraceMs) {
            stopped_after_bye = true;  // the jitterbuffer's EOS deadlock
            break;
        }
    }
    gst.stop();
    std::string output = read_file(gst_out);
    std::string debug = read_file(gst_log);
    std::string req = vod.request_log();
    bool bye = saw_own_bye(debug);
    auto context = [&] {
        return "gst-launch status " + std::to_string(status) + " after " + std::to_string(mono_ms() - t0) +
               " ms\n--- output\n" + output + "--- rtspsrc log (tail)\n" +
               debug.substr(debug.size() > 6000 ? debug.size() - 6000 : 0) + "--- qmxvod requests\n" + req;
    };
    // The shutdown race: the error names gst_rtspsrc_pause, the server never saw
    // a PAUSE, and the connection was still up for the TEARDOWN that followed.
    std::size_t bye_line = req.find("event BYE");
    bool pause_race = status == 1 && output.find("gst_rtspsrc_pause ()") != std::string::npos &&
                      req.find(" PAUSE ") == std::string::npos && bye_line != std::string::npos &&
                      req.find("TEARDOWN", bye_line) != std::string::npos;
    if (stopped_after_bye) {
        std::printf("note: rtspsrc took the BYE but did not exit; stopped it (GStreamer jitterbuffer EOS race)\n");
    } else if (pause_race) {
        std::printf("note: rtspsrc reported its own interrupted PAUSE at shutdown (GStreamer race)\n");
    } else {
        ASSERT_EQ(status, 0) << context();
    }
    if (stopped_after_bye || pause_race) {
        EXPECT_TRUE(bye) << "rtspsrc never took qmxvod's BYE\n" << context();
    }
    EXPECT_NE(bye_line, std::string::npos) << req;
    std::string a = read_file(out), b = read_file(media.path);
    EXPECT_EQ(a.size(), b.size()) << context();
    EXPECT_TRUE(a == b) << "rtspsrc recording differs from the served file";
}

}  // namespace
