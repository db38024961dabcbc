#pragma once

#include <string>

namespace qmxplay {

struct DemoOptions {
    std::string dir;       // work folder; default /tmp/qmxplay-demo
    std::string vod_path;  // qmxvod; default next to qmxplay, then PATH
};

// Generates a sample, serves it with qmxvod on 127.0.0.1, plays it with a
// scripted pause, seek and fast forward, and shows what ffprobe makes of the
// recording. Returns the exit status.
int run_demo(const DemoOptions& d);

}  // namespace qmxplay
