// Scripted RTSP server for engine and client tests.
//
// The server listens on 127.0.0.1 (ephemeral port), accepts the client's
// connection and plays a script of steps on its own thread: expect a request,
// send a reply, send interleaved RTP/RTCP frames, stay silent, close or reset
// the connection, accept the next one. Every request and every interleaved
// frame the client sends is recorded for later assertions. Failed
// expectations are collected as text (errors(), ok()); nothing is thrown
// across threads, every wait is bounded, and the destructor stops the thread
// within about a second.
//
//   qmxtest::RtspScriptServer srv;
//   srv.expect("OPTIONS", {"CSeq: 1"}).reply(200, {"Public: OPTIONS, DESCRIBE, SETUP, PLAY"})
//      .expect("DESCRIBE").reply(200, {"Content-Type: application/sdp"}, sdp)
//      .expect("SETUP").reply(200, {"Session: {session}", "Transport: RTP/AVP/TCP;interleaved=0-1"})
//      .expect("PLAY").reply(200, {"Session: {session}", "Range: npt=0-"})
//      .stream(50)
//      .expect("TEARDOWN").reply(200);
//   srv.start();
//   ... run the client against srv.url() ...
//   EXPECT_TRUE(srv.wait_done(5000));
//   EXPECT_TRUE(srv.ok()) << srv.error_text();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/packets.h"

namespace qmxtest {

constexpr int kScriptDefaultTimeoutMs = 5000;   // any single wait of a step
constexpr size_t kScriptMaxHeadBytes = 16384;   // longest request head accepted
constexpr size_t kScriptMaxBodyBytes = 65536;   // longest request body accepted

// One request head (and body, if it had a Content-Length) sent by the client.
struct ReceivedRequest {
    int conn = 0;          // 0 for the first accepted connection, 1 for the next ...
    int64_t t_ms = 0;      // arrival, milliseconds since the server was created
    std::string raw;       // head exactly as received, final empty line included
    std::string request_line;  // first line without CR LF
    std::string method, uri, version;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, value trimmed
    std::string body;
    std::optional<uint32_t> cseq;

    // First value of a header, name compared ignoring ASCII case; "" if absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // True when one of the head's lines is exactly `line` (without CR LF).
    bool has_line(std::string_view line) const;
};

// One interleaved frame ('$', channel, 16-bit length, data) sent by the client.
struct ReceivedFrame {
    int conn = 0;
    int64_t t_ms = 0;
    uint8_t channel = 0;
    Bytes data;  // without the 4-byte interleave header
};

// What an expect step checks. Empty fields are not checked.
struct RequestCheck {
    std::string method;                 // e.g. "DESCRIBE"
    std::string request_line;           // exact first line, e.g. "OPTIONS rtsp://127.0.0.1:554/vod RTSP/1.0"
    std::vector<std::string> lines;     // header lines that must appear exactly, e.g. "CSeq: 1"
    std::vector<std::string> absent;    // header names that must not appear (case ignored)
    // Extra check: return "" when the request is fine, else a description of the fault.
    std::function<std::string(const ReceivedRequest&)> predicate;
    int timeout_ms = kScriptDefaultTimeoutMs;
};

// RTSP reply text: "RTSP/1.0 <code> <reason>\r\nCSeq: {cseq}\r\n" + each header line +
// "Content-Length: n" when body is not empty + empty line + body. Placeholders are
// filled when the reply is sent (see RtspScriptServer::reply_raw).
std::string make_reply(int code, const std::vector<std::string>& header_lines = {},
                       const std::string& body = {});

// ---- the server -----------------------------------------------------------

// A port on 127.0.0.1 where a connect neither succeeds nor is refused: a listener
// that never accepts, its one-entry queue already filled, so further SYNs go
// unanswered and a client's connect runs into its own time-out.
class UnansweredPort {
public:
    UnansweredPort();
    ~UnansweredPort();
    UnansweredPort(const UnansweredPort&) = delete;
    UnansweredPort& operator=(const UnansweredPort&) = delete;
    uint16_t port() const { return port_; }
    bool ok() const { return port_ != 0; }

private:
    int listen_fd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
};

class RtspScriptServer {
public:
    // Context handed to custom steps (action()). Runs on the server thread.
    class Io {
    public:
        virtual ~Io() = default;
        virtual bool send(const Bytes& data) = 0;          // false: send failed (recorded)
        virtual std::optional<ReceivedRequest> next_request(int timeout_ms) = 0;
        virtual const ReceivedRequest* last_request() const = 0;
        virtual void fail(const std::string& what) = 0;    // record an error
        virtual std::string fill(const std::string& text) const = 0;  // placeholder substitution
    };

    struct StreamOpts {
        uint16_t first_seq = 1;
        uint32_t ssrc = 0x11223344;
        uint32_t first_packet = 0;   // TS packet counter of the first payload
        uint32_t ts_step = 3000;     // RTP timestamp increase per frame
        uint16_t pid = 0x100;
        int gap_us = 0;              // pause between frames
        bool stop_quietly_on_close = false;  // client gone mid-stream: end the step without an error
    };

    RtspScriptServer();
    ~RtspScriptServer();
    RtspScriptServer(const RtspScriptServer&) = delete;
    RtspScriptServer& operator=(const RtspScriptServer&) = delete;

    uint16_t port() const { return port_; }
    // "rtsp://127.0.0.1:<port><path>"
    std::string url(const std::string& path = "/vod") const;
    // Value of the {session} placeholder (default "12345678ABCDEF01"). Set before start().
    void set_session_id(const std::string& id) { session_id_ = id; }
    const std::string& session_id() const { return session_id_; }

    // ---- script steps (add before start()) ----
    // Accept: the first connection is accepted implicitly when the script starts.
    // Wait for the next request (recording any '$' frames before it) and check it.
    RtspScriptServer& expect(const RequestCheck& check);
    RtspScriptServer& expect(const std::string& method, std::vector<std::string> lines = {},
                             int timeout_ms = kScriptDefaultTimeoutMs);
    // Reply to the last request; see make_reply. Placeholders: {cseq} (CSeq of the last
    // request, "0" if none), {session}, {port}, {url} (request URI of the last request).
    RtspScriptServer& reply(int code, std::vector<std::string> header_lines = {},
                            std::string body = {});
    RtspScriptServer& reply_raw(const std::string& text);
    // A reply (placeholders filled) with `frame` bytes (e.g. build_interleaved(...))
    // inserted after its first `split_at` bytes, as one send.
    RtspScriptServer& reply_with_frame(const std::string& text, size_t split_at, const Bytes& frame);
    // Raw bytes, no substitution. chunk > 0 sends them in pieces of `chunk` bytes with
    // `delay_ms` between the pieces.
    RtspScriptServer& send(Bytes data, size_t chunk = 0, int delay_ms = 0);
    RtspScriptServer& send_text(const std::string& text, size_t chunk = 0, int delay_ms = 0);
    RtspScriptServer& send_frame(uint8_t channel, const Bytes& payload);
    RtspScriptServer& send_rtp(const RtpFields& fields);
    RtspScriptServer& send_rtcp(const Bytes& rtcp);  // on channel 1
    // `frames` RTP packets (PT 33, one after the other) of 7 TS packets each; the TS
    // bytes are stream_payload_bytes(frames, opts.first_packet, opts.pid).
    RtspScriptServer& stream(uint32_t frames, StreamOpts opts);
    RtspScriptServer& stream(uint32_t frames) { return stream(frames, StreamOpts{}); }
    // Stay silent for ms, still recording what the client sends.
    RtspScriptServer& sleep_ms(int ms);
    // Stop reading the connection until resume_reading() (or the next accept): what the
    // client sends stays in the socket buffers, so once they are full the client's sends
    // block. The steps in between still send (stream, send ...); sleep_ms just waits.
    RtspScriptServer& stop_reading();
    RtspScriptServer& resume_reading();
    // Wait until the client has sent at least n bytes on this connection.
    RtspScriptServer& wait_bytes(size_t n, int timeout_ms = kScriptDefaultTimeoutMs);
    // Wait until at least n frames (all connections; channel < 0: any channel) were recorded.
    RtspScriptServer& wait_frames(size_t n, int channel = -1, int timeout_ms = kScriptDefaultTimeoutMs);
    // Fail if the client sends a request within ms (frames are allowed and recorded).
    RtspScriptServer& expect_no_request(int ms);
    // Wait until the client closes its side (EOF or reset).
    RtspScriptServer& expect_close(int timeout_ms = kScriptDefaultTimeoutMs);
    // Graceful close: FIN, read what the client still sends for a short while, close.
    RtspScriptServer& close();
    // Abortive close: SO_LINGER 0, the client sees a reset.
    RtspScriptServer& reset();
    // Half close: FIN on the sending side only; what the client sends is still read.
    RtspScriptServer& shutdown_send();
    // For ms, an RTP packet without payload every gap_ms: the client keeps
    // hearing from the server but receives no stream bytes. Ends quietly when
    // the client goes.
    RtspScriptServer& keepalive(int ms, int gap_ms);
    // Close the current connection (if open) and accept the next one.
    RtspScriptServer& accept_next(int timeout_ms = kScriptDefaultTimeoutMs);
    // Custom step; return false to abort the script.
    RtspScriptServer& action(std::function<bool(Io&)> fn, std::string what = "action");

    // Typical set-up exchange: OPTIONS, DESCRIBE (answer `sdp`), SETUP.
    RtspScriptServer& handshake(const std::string& sdp = make_sdp());

    // How long the implicit first accept waits (default kScriptDefaultTimeoutMs).
    void set_accept_timeout_ms(int ms) { accept_timeout_ms_ = ms; }

    // Run the script on the server thread. After the last step the connection stays
    // open and what the client sends is still recorded, until the client closes it or
    // the server is destroyed.
    void start();
    // Wait until the script has run (or was aborted). False on time-out.
    bool wait_done(int timeout_ms = 10000) const;
    bool done() const;
    // Stop the thread and close every socket; idempotent, also called by the destructor.
    void stop();

    // ---- results (thread-safe) ----
    bool ok() const;                           // no errors so far
    std::vector<std::string> errors() const;
    std::string error_text() const;            // errors joined by new lines
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedFrame> frames(int channel = -1) const;
    size_t bytes_received() const;             // all connections
    int connections() const;                   // connections accepted so far
    // Wait (on the test's thread) until n requests were recorded.
    bool wait_requests(size_t n, int timeout_ms = kScriptDefaultTimeoutMs) const;
    bool wait_frames_recorded(size_t n, int channel = -1, int timeout_ms = kScriptDefaultTimeoutMs) const;
    // The clock of ReceivedFrame::t_ms: milliseconds since the script started.
    int64_t elapsed_ms() const;

private:
    class Runner;
    struct Step {
        std::string what;
        std::function<bool(Runner&)> run;  // false: abort the script
    };
    RtspScriptServer& add(std::string what, std::function<bool(Runner&)> fn);
    void thread_main();
    void record_error(const std::string& e);
    void record_request(ReceivedRequest r);
    void record_frame(ReceivedFrame f);
    size_t count_frames_locked(int channel) const;

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::string session_id_ = "12345678ABCDEF01";
    int accept_timeout_ms_ = kScriptDefaultTimeoutMs;
    std::vector<Step> steps_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    bool started_ = false;
    int64_t t0_us_ = 0;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    std::vector<std::string> errors_;
    std::vector<ReceivedRequest> requests_;
    std::vector<ReceivedFrame> frames_;
    size_t bytes_received_ = 0;
    int connections_ = 0;
};

}  // namespace qmxtest
