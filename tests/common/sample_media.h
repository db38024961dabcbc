// Sample MPEG-TS programmes (H.264 + AAC) generated with ffmpeg at test time.
#pragma once

#include <string>

namespace qmxtest {

struct SampleMedia {
    std::string path;         // file in the build tree; empty when unavailable
    std::string skip_reason;  // why it is unavailable (ffmpeg missing, generation failed)
    explicit operator bool() const { return !path.empty(); }
};

// Path of a sample of `seconds` seconds (video PID 256 type 27, audio PID 257 type 15,
// constant 600 kbit/s mux rate, a keyframe every second). Generated once per build tree
// and reused; generation is bounded to two minutes.
SampleMedia sample_media(int seconds = 30);

}  // namespace qmxtest

// In a test body: declares `var` (a SampleMedia) or skips the test with the reason.
#define QMX_REQUIRE_SAMPLE(var, seconds)                                     \
    ::qmxtest::SampleMedia var = ::qmxtest::sample_media(seconds);           \
    if (!var) GTEST_SKIP() << "sample media unavailable: " << var.skip_reason
