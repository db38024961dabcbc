// qmxvod as a child process of a test, and a small RTSP client that sees the
// server's replies and interleaved frames in arrival order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"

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

struct RtspReply {
    int status = 0;
    std::string head;
    std::string body;
    std::string header(const std::string& name) const;  // "" when absent
};

struct Frame {
    int channel = 0;
    std::vector<uint8_t> data;
};

class StreamClient {
public:
    ~StreamClient();
    bool connect(uint16_t port);
    void close();
    bool send(const std::string& text);
    // Sends a request with CSeq (auto-numbered), the session once known, and
    // `headers` (each "Name: value"), then reads up to its reply. Frames met on
    // the way are kept in frames().
    std::optional<RtspReply> request(const std::string& method, const std::string& url,
                                     const std::vector<std::string>& headers = {}, int timeout_ms = 3000);
    // Next reply (frames before it are kept).
    std::optional<RtspReply> read_reply(int timeout_ms = 3000);
    // Next frame; nullopt on time-out or a reply (which is kept in replies_).
    std::optional<Frame> read_frame(int timeout_ms = 3000);
    // OPTIONS/DESCRIBE/SETUP on `url`; false on any failure.
    bool setup(const std::string& url);
    std::vector<Frame>& frames() { return frames_; }
    const std::string& session() const { return session_; }
    bool eof() const { return eof_; }

private:
    bool fill(int64_t deadline_us);
    // One item from the buffer: 1 frame, 2 reply, 0 incomplete.
    int take(Frame& f, RtspReply& r);
    int fd_ = -1;
    bool eof_ = false;
    uint32_t cseq_ = 1;
    std::string session_;
    std::string buf_;
    std::vector<Frame> frames_;
    std::vector<RtspReply> replies_;
};

// TS payload of an RTP frame (interleave channel 0), empty for anything else.
std::vector<uint8_t> rtp_payload(const Frame& f);
// RTCP packet types in a channel-1 frame, in order.
std::vector<int> rtcp_types(const Frame& f);

std::string read_file(const std::string& path);
std::string run_capture(const std::string& shell_command, int timeout_s, int* status = nullptr);

}  // namespace qmxtest
