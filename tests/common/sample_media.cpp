/*
 * Turns a duration into the path of a cached sample file, running a shell script when the file is
 * missing or empty. Each failure returns an empty path with a reason, which QMX_REQUIRE_SAMPLE
 * turns into a skipped test.
 */
#include "common/sample_media.h"

#include <sys/stat.h>

#include <mutex>

#include "common/child_process.h"

namespace qmxtest {

namespace {
constexpr int kGenerateTimeoutMs = 120000;
constexpr int kExitNoFfmpeg = 77;  // make_sample.sh's "ffmpeg missing"
}  // namespace

SampleMedia sample_media(int seconds) {
#if defined(QMX_MAKE_SAMPLE_SH) && defined(QMX_SAMPLE_DIR)
    // Held through generation, so a second thread asking for the same length waits and then finds
    // the finished file.
    static std::mutex mu;
    std::lock_guard<std::mutex> g(mu);
    if (seconds <= 0 || seconds > 3600) return {"", "bad sample duration " + std::to_string(seconds)};
    std::string path = std::string(QMX_SAMPLE_DIR) + "/sample_" + std::to_string(seconds) + "s.ts";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return {path, ""};
    int rc = run_program({"/bin/sh", QMX_MAKE_SAMPLE_SH, path, std::to_string(seconds)}, kGenerateTimeoutMs);
    if (rc == kExitNoFfmpeg) return {"", "ffmpeg is not installed"};
    if (rc != 0) return {"", "make_sample.sh failed with status " + std::to_string(rc)};
    // A zero exit status alone is not enough: the file must exist and hold bytes.
    if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return {"", "make_sample.sh wrote no file"};
    return {path, ""};
#else
    (void)seconds;
    return {"", "sample generation not configured in this build"};
#endif
}

}  // namespace qmxtest
