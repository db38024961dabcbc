// Minimal blocking RTSP/TCP client for tests that speak RTSP by hand (fixture
// self-tests, raw exchanges with a real server, the tools' server): replies
// and interleaved frames in arrival order. Every read has a deadline and the
// buffered input is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qmxtest {

struct RtspReply {
    int status = 0;
    std::string head;  // status line to the empty line, CR LF included
    std::string body;  // Content-Length bytes
    std::string header(const std::string& name) const;  // first value, name case ignored; "" when absent
    std::string text() const { return head + body; }
};

// One interleaved frame ('$', channel, 16-bit length, data).
struct Frame {
    int channel = 0;
    std::vector<uint8_t> data;  // without the 4-byte interleave header
};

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
    // Next reply: head plus Content-Length body. Frames met before it are kept in frames().
    std::optional<RtspReply> read_reply(int timeout_ms = 3000);
    // Next frame; nullopt on time-out, or on a reply (kept for read_reply).
    std::optional<Frame> read_frame(int timeout_ms = 3000);
    // Sends a request with CSeq (numbered from 1), the session once known, and
    // `headers` (each "Name: value"), then reads up to its reply.
    std::optional<RtspReply> request(const std::string& method, const std::string& url,
                                     const std::vector<std::string>& headers = {}, int timeout_ms = 3000);
    // OPTIONS/DESCRIBE/SETUP (interleaved TCP) on `url`; false on any failure.
    bool setup(const std::string& url);
    // Waits for the server to close: 0 = orderly EOF, the errno of a failed read (e.g.
    // ECONNRESET), or -1 on time-out. Data that arrives meanwhile is discarded.
    int wait_closed(int timeout_ms = 2000);
    void close();
    int fd() const { return fd_; }
    bool eof() const { return eof_; }
    std::vector<Frame>& frames() { return frames_; }
    const std::string& session() const { return session_; }

private:
    bool fill(int64_t deadline_us);  // one read into buf_; false on EOF/error/time-out
    // Parses one reply from the front of buf_ (its first byte is not '$').
    std::optional<RtspReply> take_reply(int64_t deadline_us);
    std::optional<Frame> take_frame(int64_t deadline_us);
    int fd_ = -1;
    int last_errno_ = 0;
    bool eof_ = false;
    uint32_t cseq_ = 1;
    std::string session_;
    std::vector<uint8_t> buf_;
    std::vector<Frame> frames_;
    std::vector<RtspReply> replies_;
};

}  // namespace qmxtest
