// The GStreamer RTSP server peer (qmx_gst_peer) as a child process of a test.
//
//   QMX_REQUIRE_SAMPLE(media, 30);
//   qmxtest::GstPeer peer(media.path, {.sdp_attrs = true});
//   if (!peer) GTEST_SKIP() << peer.error();   // or FAIL(), see unavailable_reason()
//   ... connect the client to peer.url() ("rtsp://127.0.0.1:<port>/vod") ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace qmxtest {

class GstPeer {
public:
    struct Options {
        bool sdp_attrs = false;   // a=videopid/audiopid/videotype/audiotype/firstpts and a=range:npt=0-D
        bool fast = false;        // rate control off after each PLAY: send as fast as TCP allows
        std::string mount = "/vod";
        int max_seconds = 600;    // the peer exits by itself after this long
        int start_timeout_ms = 10000;
        std::vector<std::string> extra_args;
    };

    // "" when the peer binary was built, else why not (GStreamer RTSP server missing).
    static std::string unavailable_reason();

    explicit GstPeer(const std::string& media_path) : GstPeer(media_path, Options{}) {}
    GstPeer(const std::string& media_path, const Options& opts);
    ~GstPeer();  // stops and reaps the child (bounded)
    GstPeer(const GstPeer&) = delete;
    GstPeer& operator=(const GstPeer&) = delete;

    explicit operator bool() const { return port_ != 0; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }
    std::string url() const;  // "rtsp://127.0.0.1:<port><mount>"
    pid_t pid() const { return child_.pid(); }
    // Stops the peer now (SIGTERM, then SIGKILL after 3 s).
    void stop() { child_.stop(); }

private:
    ChildProcess child_;
    uint16_t port_ = 0;
    std::string mount_;
    std::string error_;
};

// In a test body: declares `var` (a GstPeer serving `path` with `opts`) or skips.
#define QMX_REQUIRE_GST_PEER(var, path, ...)                                        \
    if (!::qmxtest::GstPeer::unavailable_reason().empty())                          \
        GTEST_SKIP() << ::qmxtest::GstPeer::unavailable_reason();                   \
    ::qmxtest::GstPeer var(path, ##__VA_ARGS__);                                    \
    if (!var) FAIL() << "GStreamer peer did not start: " << var.error()

}  // namespace qmxtest
