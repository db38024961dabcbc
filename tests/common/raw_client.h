// Minimal blocking TCP client for tests that speak RTSP by hand (fixture
// self-tests, raw exchanges with a real server). Every read has a deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmxtest {

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connect(uint16_t port, int timeout_ms = 2000);  // 127.0.0.1 only
    bool send(const std::string& data);
    bool send(const std::vector<uint8_t>& data);
    // Reads until `needle` has arrived (returns everything read up to and including it;
    // bytes after it stay buffered). nullopt on time-out, EOF or error.
    std::optional<std::string> read_until(const std::string& needle, int timeout_ms = 2000);
    // Reads exactly n bytes.
    std::optional<std::vector<uint8_t>> read_exact(size_t n, int timeout_ms = 2000);
    // One RTSP reply: head plus Content-Length body. '$' frames met before the head are
    // skipped and counted in *skipped_frames if given.
    std::optional<std::string> read_reply(int timeout_ms = 2000, int* skipped_frames = nullptr);
    // One interleaved frame: returns channel in *channel and the payload.
    std::optional<std::vector<uint8_t>> read_frame(uint8_t* channel, int timeout_ms = 2000);
    // Waits for the server to close: 0 = orderly EOF, the errno of a failed read (e.g.
    // ECONNRESET), or -1 on time-out. Data that arrives meanwhile is discarded.
    int wait_closed(int timeout_ms = 2000);
    void close();
    int fd() const { return fd_; }

private:
    bool fill(int64_t deadline_us);  // one read into buf_; false on EOF/error/time-out
    int fd_ = -1;
    int last_errno_ = 0;
    bool eof_ = false;
    std::vector<uint8_t> buf_;
};

}  // namespace qmxtest
