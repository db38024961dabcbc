// Third-party RTSP clients against qmxvod: ffmpeg and GStreamer's rtspsrc
// record what it serves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <unistd.h>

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

TEST(VodThirdParty, RtspsrcRecordingIsByteIdentical) {
    if (!have("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 not installed";
    if (run_capture("gst-inspect-1.0 rtspsrc >/dev/null && gst-inspect-1.0 rtpmp2tdepay >/dev/null && echo ok", 30)
            .find("ok") == std::string::npos)
        GTEST_SKIP() << "GStreamer rtspsrc or rtpmp2tdepay missing";
    QMX_REQUIRE_SAMPLE(media, kSampleSeconds);
    VodServer vod(media.path);  // paced in real time, as a player sees it
    ASSERT_TRUE(vod) << vod.error();
    std::string out = temp_path("rtspsrc");
    int st = -1;
    std::string log = run_capture("gst-launch-1.0 -q -e rtspsrc location=" + vod.url() +
                                      " protocols=tcp ! rtpmp2tdepay ! filesink location=" + out,
                                  60, &st);
    ASSERT_EQ(st, 0) << log;
    std::string a = read_file(out), b = read_file(media.path);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "rtspsrc recording differs from the served file";
    std::remove(out.c_str());
}

}  // namespace
