// qmxvod as a child process of a test, and readers for the frames that
// common/raw_client.h's RawClient receives from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/raw_client.h"

namespace qmxtest {

// Runs tools/qmxvod on 127.0.0.1 with --port 0 over the folder of `media_path`.
class VodServer {
public:
    VodServer(const std::string& media_path, const std::vector<std::string>& extra_args = {});
    ~VodServer();
    explicit operator bool() const { return port_ != 0; }
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }
    // rtsp://127.0.0.1:<port>/<file name of the media>
    std::string url() const;
    std::string url_of(const std::string& name) const;
    const std::string& request_log_path() const { return log_path_; }
    std::string request_log() const;  // whole file
    // The log's lines without their connection tag, in order ("PLAY ... range=... -> 200").
    std::vector<std::string> request_lines() const;
    bool alive();                     // process still running and answering OPTIONS
    pid_t pid() const { return child_.pid(); }
    void stop() { child_.stop(); }

private:
    ChildProcess child_;
    uint16_t port_ = 0;
    std::string name_;
    std::string tmp_dir_;
    std::string log_path_;
    std::string error_;
};

// TS payload of an RTP frame (interleave channel 0), empty for anything else.
std::vector<uint8_t> rtp_payload(const Frame& f);
// RTCP packet types in a channel-1 frame, in order.
std::vector<int> rtcp_types(const Frame& f);

std::string read_file(const std::string& path);
std::string run_capture(const std::string& shell_command, int timeout_s, int* status = nullptr);

}  // namespace qmxtest
