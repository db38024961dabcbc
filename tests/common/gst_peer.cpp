/*
 * Starts the RTSP peer program and learns which port it serves. The constructor passes port 0,
 * then reads the child's stdout through ChildProcess until a PORT line gives the number; on
 * failure port_ stays 0 and error_ holds the reason. Without QMX_GST_PEER_PATH at compile time,
 * construction does nothing but record that reason.
 */
#include "common/gst_peer.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

namespace qmxtest {

std::string GstPeer::unavailable_reason() {
#ifdef QMX_GST_PEER_PATH
    // Checked at run time as well, because a path compiled in may no longer exist or be
    // executable.
    if (::access(QMX_GST_PEER_PATH, X_OK) != 0)
        return std::string("GStreamer peer binary missing: ") + QMX_GST_PEER_PATH;
    return "";
#else
    return "GStreamer RTSP server library (libgstrtspserver-1.0-dev) was not found at configure time";
#endif
}

GstPeer::GstPeer(const std::string& media_path, const Options& o) : mount_(o.mount) {
#ifdef QMX_GST_PEER_PATH
    error_ = unavailable_reason();
    if (!error_.empty()) return;
    std::vector<std::string> argv = {QMX_GST_PEER_PATH, "--port", "0", "--mount", o.mount,
                                     "--max-seconds", std::to_string(o.max_seconds)};
    if (o.sdp_attrs) argv.push_back("--sdp-attrs");
    if (o.fast) argv.push_back("--fast");
    argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
    argv.push_back(media_path);
    if (!child_.start(argv, true)) {
        error_ = "cannot start " + argv[0];
        return;
    }
    // Bounded overall, not per line, so a chatty peer cannot keep us here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.start_timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = left.count() > 0 ? child_.read_line(static_cast<int>(left.count())) : std::nullopt;
        // A peer that exits early ends up here too, since read_line() also returns nothing at EOF.
        if (!line) {
            error_ = "no \"PORT n\" line from the peer within " + std::to_string(o.start_timeout_ms) + " ms";
            child_.stop();
            return;
        }
        // Other output is skipped, as is a number outside 1 to 65535; "PORT 8554" is parsed from
        // offset 5 and gives 8554.
        if (line->rfind("PORT ", 0) == 0) {
            long p = std::strtol(line->c_str() + 5, nullptr, 10);
            if (p > 0 && p < 65536) {
                port_ = static_cast<uint16_t>(p);
                return;
            }
        }
    }
#else
    (void)media_path;
    (void)o;
    error_ = unavailable_reason();
#endif
}

GstPeer::~GstPeer() { child_.stop(); }

std::string GstPeer::url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + mount_; }

}  // namespace qmxtest
