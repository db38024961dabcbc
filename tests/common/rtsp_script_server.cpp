/*
 * Plays a scripted RTSP peer on the loopback interface. Chained builder calls append steps to
 * steps_, and start() launches a thread that accepts a connection and runs the steps in order
 * until one returns false. The Runner on that thread owns the socket, splits incoming bytes into
 * requests and '$' frames, and hands them both to the script and to the server's records. Those
 * records, the error list and the done flag are shared with the test's thread under mu_, and cv_
 * wakes waiters; steps_ has no lock, so steps must be added before start(). UnansweredPort stands
 * apart: it keeps a listening port whose connection queue is already full.
 */
#include "common/rtsp_script_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qmxtest {

namespace {

constexpr int kPollSliceMs = 50;         // longest blocking wait between stop checks
constexpr int kCloseDrainMs = 200;       // graceful close: how long to read after FIN
constexpr size_t kReadChunkBytes = 65536;

// Uses the steady clock, so a change of the system time can't stretch or cut a deadline.
int64_t mono_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 0x7F can be,
        // hence the cast.
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// Strips spaces and tabs only; a text made of nothing else becomes empty.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// The search resumes behind the inserted text, so a replacement that itself contains the pattern
// isn't expanded again. from must not be empty: find() would match at every position and the loop
// would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

const char* reason_phrase(int code) {
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 451: return "Parameter Not Understood";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 457: return "Invalid Range";
    case 461: return "Unsupported Transport";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A code outside the table still gets a phrase, so a script can send unusual status codes in a
    // well-formed status line.
    default: return "Status";
    }
}

// Parses one request head (raw ends with the empty line). Never fails: a malformed
// line simply yields empty fields, which the expectations then report.
ReceivedRequest parse_head(std::string raw) {
    ReceivedRequest r;
    r.raw = std::move(raw);
    // The view points into r.raw, so r.raw must stay unchanged until parsing is over.
    std::string_view v(r.raw);
    size_t pos = 0;
    bool first = true;
    while (pos < v.size()) {
        size_t eol = v.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = v.size();
        std::string_view line = v.substr(pos, eol - pos);
        // For a last line without CRLF this lands past the end of the view, which simply ends the
        // loop.
        pos = eol + 2;
        if (first) {
            first = false;
            r.request_line = std::string(line);
            size_t s1 = line.find(' ');
            size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
            r.method = std::string(line.substr(0, s1));
            if (s1 != std::string_view::npos)
                r.uri = std::string(line.substr(s1 + 1, s2 == std::string_view::npos ? s2 : s2 - s1 - 1));
            if (s2 != std::string_view::npos) r.version = std::string(line.substr(s2 + 1));
            continue;
        }
        if (line.empty()) continue;
        // Splitting at the first colon keeps later colons, as in a URL, inside the value.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            // A line without a colon is kept as a name with an empty value, so has_header() can
            // still find it.
            r.headers.emplace_back(trim(line), std::string());
            continue;
        }
        r.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    std::string cs = r.header("CSeq");
    if (!cs.empty()) {
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(cs.c_str(), &end, 10);
        // The number must fill the whole value and fit 32 bits; "12x" leaves cseq unset. The range
        // test is needed where unsigned long has 64 bits.
        if (errno == 0 && end && *end == '\0' && n <= 0xFFFFFFFFul) r.cseq = static_cast<uint32_t>(n);
    }
    return r;
}

}  // namespace

// ---- ReceivedRequest ---------------------------------------------------------

std::string ReceivedRequest::header(std::string_view name) const {
    // The first match in arrival order wins and case is ignored. An absent header and an empty one
    // both give an empty string; has_header() tells them apart.
    for (const auto& [n, val] : headers)
        if (iequals(n, name)) return val;
    return {};
}

bool ReceivedRequest::has_header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.first, name)) return true;
    return false;
}

// Compares a complete line byte for byte, case included, unlike the header lookups. The request
// line takes part too, as raw holds the entire head.
bool ReceivedRequest::has_line(std::string_view line) const {
    std::string_view v(raw);
    size_t pos = 0;
    while (pos < v.size()) {
        size_t eol = v.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = v.size();
        if (v.substr(pos, eol - pos) == line) return true;
        pos = eol + 2;
    }
    return false;
}

// Leaves {cseq} as a placeholder, because the number is known only when the step runs and fill()
// sees the request being answered.
std::string make_reply(int code, const std::vector<std::string>& header_lines, const std::string& body) {
    std::string r = "RTSP/1.0 " + std::to_string(code) + " " + reason_phrase(code) + "\r\nCSeq: {cseq}\r\n";
    for (const auto& h : header_lines) r += h + "\r\n";
    // The size is taken before fill() runs, so it holds for a body whose length fill() leaves
    // unchanged.
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

// ---- Runner: one connection's state on the server thread ------------------------

class RtspScriptServer::Runner final : public RtspScriptServer::Io {
public:
    // Only a reference to the server is kept, so the server must outlive the Runner; stop()
    // ensures this by joining the thread that holds it.
    explicit Runner(RtspScriptServer& srv) : srv_(srv) {}
    ~Runner() override { drop(); }

    std::string label;  // "step N (what)" of the running step, for error texts

    bool connected() const { return fd_ >= 0; }
    // Also true after a reset or another receive error, not just after an orderly close. It keeps
    // its value until the next accept_conn().
    bool peer_closed() const { return eof_; }
    // Counts raw bytes on the current connection, including frame headers and input that could not
    // be parsed.
    size_t conn_bytes() const { return conn_bytes_; }

    bool accept_conn(int timeout_ms) {
        // Closes a connection still open, so the Runner holds at most one socket.
        drop();
        int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
        while (!srv_.stop_) {
            int left = static_cast<int>((deadline - mono_us()) / 1000);
            if (left <= 0) break;
            pollfd p{srv_.listen_fd_, POLLIN, 0};
            int n = ::poll(&p, 1, std::min(left, kPollSliceMs));
            if (n <= 0) continue;
            int fd = ::accept(srv_.listen_fd_, nullptr, nullptr);
            // The listening socket is non-blocking, so if the client vanished between poll and
            // accept, this fails at once and the wait goes on.
            if (fd < 0) continue;
            // With Nagle's algorithm off, small writes go out without waiting for
            // acknowledgements, which the chunked send steps rely on for their timing.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            // Per-connection state starts afresh here, and unread requests of the old connection
            // are dropped. last_ is kept, so fill() can still refer to the previous request.
            fd_ = fd;
            eof_ = false;
            conn_bytes_ = 0;
            in_.clear();
            pending_.clear();
            broken_ = false;
            deaf_ = false;
            {
                std::lock_guard<std::mutex> g(srv_.mu_);
                // Connections are numbered from 0, and the number is stamped on each request and
                // frame.
                conn_ = srv_.connections_++;
            }
            return true;
        }
        fail("no connection accepted within " + std::to_string(timeout_ms) + " ms");
        return false;
    }

    // Waits up to timeout_ms for client bytes and parses them. Returns true when bytes came.
    bool pump(int timeout_ms) {
        if (fd_ < 0 || eof_ || deaf_) {
            // Nothing can be read in these states, so sleeping stands in for the poll; otherwise
            // the callers' deadline loops would spin at full speed.
            sleep_bounded(std::min(timeout_ms, kPollSliceMs));
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // The wait is capped at one slice, so a false result doesn't mean that timeout_ms has
        // passed. Callers loop against their own deadline and check stop_ between slices.
        int n = ::poll(&p, 1, std::max(0, std::min(timeout_ms, kPollSliceMs)));
        if (n <= 0) return false;
        return read_available();
    }

    bool read_available() {
        if (deaf_) return false;
        bool got = false;
        uint8_t buf[kReadChunkBytes];
        // At most 64 reads of 64 KiB, 4 MiB in all, are done per call, so a client that sends
        // without pause can't keep the callers from checking their deadline or stop_.
        for (int rounds = 0; rounds < 64 && fd_ >= 0 && !eof_; ++rounds) {
            ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                got = true;
                conn_bytes_ += static_cast<size_t>(r);
                {
                    std::lock_guard<std::mutex> g(srv_.mu_);
                    srv_.bytes_received_ += static_cast<size_t>(r);
                }
                // Once framing is lost, bytes are still counted but no longer stored, so in_
                // doesn't grow.
                if (!broken_) in_.insert(in_.end(), buf, buf + r);
                parse_items();
                srv_.cv_.notify_all();
                continue;
            }
            // Means there is nothing to read now. An interrupted call is treated alike, as the
            // next pump() tries again.
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            eof_ = true;  // 0: orderly close; <0: reset or other failure
        }
        return got;
    }

    // Splits the input into '$' frames and request heads.
    void parse_items() {
        // pos moves only past complete items. An incomplete one ends the loop and stays in in_
        // until more bytes arrive, so an item may be spread over many reads.
        size_t pos = 0;
        while (!broken_ && pos < in_.size()) {
            if (in_[pos] == '$') {
                if (in_.size() - pos < 4) break;
                // The frame header is '$', a channel byte and a big-endian 16-bit length. The
                // bytes 24 01 00 08 announce 8 payload bytes on channel 1, so 12 bytes must be
                // present before the frame is taken.
                size_t len = static_cast<size_t>(in_[pos + 2]) << 8 | in_[pos + 3];
                if (in_.size() - pos < 4 + len) break;
                ReceivedFrame f;
                f.conn = conn_;
                f.t_ms = srv_.elapsed_ms();
                f.channel = in_[pos + 1];
                // Only the payload is stored; the 4 header bytes are left out.
                f.data.assign(in_.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                              in_.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
                srv_.record_frame(std::move(f));
                pos += 4 + len;
                continue;
            }
            if (in_[pos] == '\r' || in_[pos] == '\n') {  // stray line ends between requests
                ++pos;
                continue;
            }
            // This view looks straight into in_, which is why consumed bytes are erased only after
            // the loop.
            std::string_view v(reinterpret_cast<const char*>(in_.data()) + pos, in_.size() - pos);
            size_t end = v.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                // Without this check a client that never ends its head would make the buffer grow
                // without limit.
                if (v.size() > kScriptMaxHeadBytes) {
                    fail("request head longer than " + std::to_string(kScriptMaxHeadBytes) + " bytes");
                    broken_ = true;
                }
                break;
            }
            // A head that arrives complete in one read skips the check above, so the limit is
            // applied here again.
            if (end + 4 > kScriptMaxHeadBytes) {
                fail("request head longer than " + std::to_string(kScriptMaxHeadBytes) + " bytes");
                broken_ = true;
                break;
            }
            ReceivedRequest r = parse_head(std::string(v.substr(0, end + 4)));
            // No Content-Length means no body, and the next item starts right behind the empty
            // line.
            size_t body_len = 0;
            std::string cl = r.header("Content-Length");
            if (!cl.empty()) {
                body_len = static_cast<size_t>(std::strtoul(cl.c_str(), nullptr, 10));
                if (body_len > kScriptMaxBodyBytes) {
                    fail("request body of " + cl + " bytes is over the limit");
                    broken_ = true;
                    break;
                }
            }
            // The request is recorded only once its body is there; until then the head is parsed
            // again on each read. The body limit checked above also keeps this sum from
            // overflowing.
            if (v.size() < end + 4 + body_len) break;  // body not complete yet
            r.body = std::string(v.substr(end + 4, body_len));
            r.conn = conn_;
            r.t_ms = srv_.elapsed_ms();
            // Two copies are kept: pending_ feeds the script's steps, while the server's list is
            // for the test's thread and keeps requests no step has taken.
            pending_.push_back(r);
            srv_.record_request(std::move(r));
            pos += end + 4 + body_len;
        }
        // Removes what was consumed in one go, rather than shifting the buffer once per item.
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
    }

    std::optional<ReceivedRequest> next_request(int timeout_ms) override {
        int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
        // The queue is looked at first, so requests that came in during earlier steps are handed
        // out in order, even after the client has closed. With a timeout of 0 only such queued
        // requests are returned.
        while (pending_.empty() && !srv_.stop_ && fd_ >= 0 && !eof_ && !broken_) {
            int left = static_cast<int>((deadline - mono_us()) / 1000);
            if (left <= 0) break;
            pump(left);
        }
        if (pending_.empty()) return std::nullopt;
        ReceivedRequest r = std::move(pending_.front());
        pending_.pop_front();
        // Set when a step takes the request, not when it arrives, so with pipelined requests
        // fill() answers the one the script is handling.
        last_ = r;
        return r;
    }

    // The pointer refers to the Runner's own copy, whose content the next successful
    // next_request() overwrites.
    const ReceivedRequest* last_request() const override { return last_ ? &*last_ : nullptr; }

    bool send(const Bytes& data) override {
        if (fd_ < 0) {
            fail("send without a connection");
            return false;
        }
        size_t sent = 0;
        // The stall limit runs from the last byte accepted, not from the start, so a large send to
        // a slow client may take longer as long as it advances.
        int64_t last_progress = mono_us();
        while (sent < data.size()) {
            // A stop ends the send without an error, since it is the test that is ending the
            // script.
            if (srv_.stop_) return false;
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE
            // would by default kill the test process.
            ssize_t r = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r > 0) {
                sent += static_cast<size_t>(r);
                last_progress = mono_us();
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (mono_us() - last_progress > static_cast<int64_t>(kScriptDefaultTimeoutMs) * 1000) {
                    fail("send stalled: the client read nothing for " +
                         std::to_string(kScriptDefaultTimeoutMs) + " ms");
                    return false;
                }
                // Keep reading while the client's window is full, so a client that sends
                // while it cannot keep up never deadlocks against us.
                pollfd p{fd_, static_cast<short>(deaf_ ? POLLOUT : (POLLOUT | POLLIN)), 0};
                // While the connection is deaf POLLIN isn't requested, so this waits only for room
                // to send.
                if (::poll(&p, 1, kPollSliceMs) > 0 && (p.revents & POLLIN)) read_available();
                continue;
            }
            // Saved at once because later calls may change errno, and send_quiet() needs the value
            // afterwards.
            send_errno_ = errno;
            if (!(quiet_ && (send_errno_ == EPIPE || send_errno_ == ECONNRESET)))
                fail(std::string("send failed: ") + std::strerror(send_errno_));
            return false;
        }
        return true;
    }

    // Send that treats a vanished client as the end of the step rather than a fault.
    enum class SendResult { kOk, kPeerGone, kFailed };
    SendResult send_quiet(const Bytes& data) {
        quiet_ = true;
        // Cleared because a stall or a stop returns false without setting it; a leftover EPIPE
        // would then be taken for a departed client.
        send_errno_ = 0;
        bool ok = send(data);
        quiet_ = false;
        if (ok) return SendResult::kOk;
        if (send_errno_ == EPIPE || send_errno_ == ECONNRESET) return SendResult::kPeerGone;
        return SendResult::kFailed;
    }

    void fail(const std::string& what) override {
        srv_.record_error(label.empty() ? what : label + ": " + what);
    }

    std::string fill(const std::string& text) const override {
        std::string s = text;
        // "0" is used when no request has been taken yet or its CSeq did not parse.
        replace_all(s, "{cseq}", last_ && last_->cseq ? std::to_string(*last_->cseq) : "0");
        replace_all(s, "{session}", srv_.session_id_);
        replace_all(s, "{port}", std::to_string(srv_.port_));
        // Done last, so braces inside the client's URI are not expanded as placeholders.
        replace_all(s, "{url}", last_ ? last_->uri : std::string());
        return s;
    }

    // Stays for ms, recording what arrives.
    void idle(int ms) {
        // Lasts the full time even if the client closes, because pump() then sleeps instead of
        // reading.
        int64_t deadline = mono_us() + static_cast<int64_t>(ms) * 1000;
        while (!srv_.stop_) {
            int left = static_cast<int>((deadline - mono_us()) / 1000);
            if (left <= 0) break;
            pump(left);
        }
    }

    bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
        int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
        // The condition is tested before the clock, so one that already holds succeeds even with a
        // timeout of 0. Don't call this with srv_.mu_ held: pump() takes that mutex when it
        // records.
        while (!cond()) {
            if (srv_.stop_) return false;
            int left = static_cast<int>((deadline - mono_us()) / 1000);
            if (left <= 0) return false;
            pump(left);
        }
        return true;
    }

    void close_graceful() {
        // Sends a FIN first and then waits up to 200 ms for the client's. A deaf connection can't
        // see that FIN and waits the full time. Requests already queued stay available.
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_WR);
        // Reading until the client's FIN keeps unread bytes from turning our close into a reset.
        wait_for([this] { return eof_; }, kCloseDrainMs);
        ::close(fd_);
        fd_ = -1;
    }

    void shutdown_send() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }

    void close_reset() {
        if (fd_ < 0) return;
        // Linger switched on with a time of 0 makes close() discard unsent data and send a reset
        // instead of a FIN.
        linger lg{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd_);
        fd_ = -1;
    }

    // While deaf, client data piles up in the kernel until the TCP window closes and the client's
    // writes stall. A close by the client goes unnoticed too.
    void set_deaf(bool on) { deaf_ = on; }

    // Closes without draining, so unread input may turn the close into a reset. Calling it twice
    // is harmless because fd_ becomes -1.
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void sleep_bounded(int ms) {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

private:
    RtspScriptServer& srv_;
    // -1 means no connection; the methods that close it set this, so a descriptor isn't closed
    // twice.
    int fd_ = -1;
    int conn_ = -1;
    bool eof_ = false;
    // Set when a head or body exceeds its limit. The start of the next item is then unknown, so
    // parsing stays off until a new connection.
    bool broken_ = false;
    bool deaf_ = false;  // stop_reading(): nothing is read from the connection
    // True only during send_quiet(); send() then reports no error for EPIPE or ECONNRESET.
    bool quiet_ = false;
    int send_errno_ = 0;
    size_t conn_bytes_ = 0;
    // Received bytes not yet parsed, starting at an item boundary.
    Bytes in_;
    std::deque<ReceivedRequest> pending_;
    std::optional<ReceivedRequest> last_;
};

// ---- UnansweredPort ----------------------------------------------------------------

UnansweredPort::UnansweredPort() {
    // Each failure returns before port_ is assigned at the end, so port_ gets a number only when
    // the port is ready for use.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname() writes
    // it back into a for the fillers to use.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 0) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
    // Backlog 0 leaves room for one queued connection; fill it (and one more for
    // kernels that round the backlog up) so the queue stays full.
    constexpr int kFillers = 2;
    for (int i = 0; i < kFillers; ++i) {
        // Non-blocking, because a connect to a full queue may not complete and would otherwise
        // hang the constructor.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Kept open until the destructor, whatever connect returned, since they are what occupies
        // the queue.
        fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the handshakes settle
    port_ = ntohs(a.sin_port);
}

UnansweredPort::~UnansweredPort() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// ---- RtspScriptServer ----------------------------------------------------------

RtspScriptServer::RtspScriptServer() {
    // Zero point for the t_ms stamps, so they count from construction and not from start().
    t0_us_ = mono_us();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        // Setup failures are recorded instead of thrown; ok() turns false, and thread_main() skips
        // the script when there is no listening socket.
        record_error(std::string("socket: ") + std::strerror(errno));
        return;
    }
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so tests running side by side don't collide.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        record_error(std::string("bind/listen: ") + std::strerror(errno));
        ::close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    port_ = ntohs(a.sin_port);
}

// The thread uses this object's members, so it must be joined before they are destroyed.
RtspScriptServer::~RtspScriptServer() { stop(); }

// path is appended as it is, so it needs its own leading slash.
std::string RtspScriptServer::url(const std::string& path) const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

// A step that returns false aborts the script. One that only records an error and returns true
// lets the following steps run.
RtspScriptServer& RtspScriptServer::add(std::string what, std::function<bool(Runner&)> fn) {
    steps_.push_back(Step{std::move(what), std::move(fn)});
    return *this;
}

RtspScriptServer& RtspScriptServer::expect(const RequestCheck& c) {
    std::string what = "expect " + (c.method.empty() ? std::string("request") : c.method);
    // The check is captured by copy, as the step runs later on the server thread when the caller's
    // object may be gone.
    return add(what, [c](Runner& r) {
        auto req = r.next_request(c.timeout_ms);
        if (!req) {
            r.fail(r.peer_closed() ? "client closed the connection before the request"
                                   : "no request within " + std::to_string(c.timeout_ms) + " ms");
            return false;  // nothing sensible can follow a missing request
        }
        // Mismatches from here on are recorded without ending the step, so one run reports all
        // differences in a request.
        if (!c.method.empty() && req->method != c.method)
            r.fail("method is '" + req->method + "', want '" + c.method + "'; request line '" +
                   req->request_line + "'");
        if (!c.request_line.empty() && req->request_line != c.request_line)
            r.fail("request line is '" + req->request_line + "', want '" + c.request_line + "'");
        for (const auto& l : c.lines)
            if (!req->has_line(l)) r.fail("line '" + l + "' missing from:\n" + req->raw);
        for (const auto& n : c.absent)
            if (req->has_header(n)) r.fail("header '" + n + "' present in:\n" + req->raw);
        if (c.predicate) {
            // The predicate returns an error text, and an empty one means the request passed.
            std::string e = c.predicate(*req);
            if (!e.empty()) r.fail(e);
        }
        return true;
    });
}

RtspScriptServer& RtspScriptServer::expect(const std::string& method, std::vector<std::string> lines,
                                           int timeout_ms) {
    RequestCheck c;
    c.method = method;
    c.lines = std::move(lines);
    c.timeout_ms = timeout_ms;
    return expect(c);
}

RtspScriptServer& RtspScriptServer::reply(int code, std::vector<std::string> header_lines, std::string body) {
    return reply_raw(make_reply(code, header_lines, body));
}

RtspScriptServer& RtspScriptServer::reply_raw(const std::string& text) {
    // Placeholders are filled when the step runs, so they reflect the last request taken by then.
    return add("reply", [text](Runner& r) { return r.send(to_bytes(r.fill(text))); });
}

RtspScriptServer& RtspScriptServer::reply_with_frame(const std::string& text, size_t split_at, const Bytes& frame) {
    return add("reply with frame", [text, split_at, frame](Runner& r) {
        Bytes all = to_bytes(r.fill(text));
        // The offset counts bytes of the filled text and is capped at its end. A split_at of 10
        // puts the frame right after "RTSP/1.0 2", in the middle of the status code.
        size_t at = std::min(split_at, all.size());
        all.insert(all.begin() + static_cast<std::ptrdiff_t>(at), frame.begin(), frame.end());
        return r.send(all);
    });
}

RtspScriptServer& RtspScriptServer::send(Bytes data, size_t chunk, int delay_ms) {
    return add("send", [data = std::move(data), chunk, delay_ms](Runner& r) {
        // A chunk of 0 sends everything at once. Otherwise 10 bytes with a chunk of 4 go out as 4,
        // 4 and 2.
        if (chunk == 0) return r.send(data);
        for (size_t off = 0; off < data.size(); off += chunk) {
            size_t n = std::min(chunk, data.size() - off);
            if (!r.send(Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                              data.begin() + static_cast<std::ptrdiff_t>(off + n))))
                return false;
            // No delay follows the last chunk. idle() is used instead of a plain sleep, so client
            // data is still recorded between chunks.
            if (off + n < data.size()) r.idle(delay_ms);
        }
        return true;
    });
}

RtspScriptServer& RtspScriptServer::send_text(const std::string& text, size_t chunk, int delay_ms) {
    // The text goes out literally; unlike reply_raw(), placeholders are not filled in.
    return send(to_bytes(text), chunk, delay_ms);
}

RtspScriptServer& RtspScriptServer::send_frame(uint8_t channel, const Bytes& payload) {
    return send(build_interleaved(channel, payload));
}

// RTP goes on channel 0 and RTCP on channel 1, matching the interleaved=0-1 that handshake()
// announces.
RtspScriptServer& RtspScriptServer::send_rtp(const RtpFields& fields) { return send_frame(0, build_rtp(fields)); }

RtspScriptServer& RtspScriptServer::send_rtcp(const Bytes& rtcp) { return send_frame(1, rtcp); }

RtspScriptServer& RtspScriptServer::stream(uint32_t frames, StreamOpts o) {
    return add("stream " + std::to_string(frames) + " frames", [frames, o](Runner& r) {
        for (uint32_t i = 0; i < frames; ++i) {
            RtpFields s;
            // Wraps as a 16-bit sequence number: with first_seq 65535 the second frame gets 0.
            s.seq = static_cast<uint16_t>(o.first_seq + i);
            s.timestamp = i * o.ts_step;
            s.ssrc = o.ssrc;
            // Each frame starts where the previous one's packets ended, so packet numbers run on
            // without a gap across the stream.
            s.payload = ts_packets(o.first_packet + i * static_cast<uint32_t>(kTsPacketsPerRtp),
                                   static_cast<uint32_t>(kTsPacketsPerRtp), o.pid);
            Bytes f = build_interleaved(0, build_rtp(s));
            if (o.stop_quietly_on_close) {
                auto res = r.send_quiet(f);
                // Under this option a client that hangs up ends the step as a success, and the
                // remaining frames are skipped.
                if (res == Runner::SendResult::kPeerGone) return true;
                if (res == Runner::SendResult::kFailed) return false;
            } else if (!r.send(f)) {
                return false;
            }
            if (o.gap_us > 0) {
                // idle() takes whole milliseconds and reads meanwhile; 2500 us becomes idle(2).
                // Shorter gaps use a plain sleep, during which nothing is read.
                if (o.gap_us >= 1000) r.idle(o.gap_us / 1000);
                else std::this_thread::sleep_for(std::chrono::microseconds(o.gap_us));
            }
        }
        return true;
    });
}

RtspScriptServer& RtspScriptServer::sleep_ms(int ms) {
    return add("sleep " + std::to_string(ms) + " ms", [ms](Runner& r) {
        r.idle(ms);
        return true;
    });
}

RtspScriptServer& RtspScriptServer::stop_reading() {
    // Stays in force over later steps until resume_reading() or a new connection.
    return add("stop reading", [](Runner& r) {
        r.set_deaf(true);
        return true;
    });
}

RtspScriptServer& RtspScriptServer::resume_reading() {
    return add("resume reading", [](Runner& r) {
        r.set_deaf(false);
        return true;
    });
}

RtspScriptServer& RtspScriptServer::wait_bytes(size_t n, int timeout_ms) {
    return add("wait for " + std::to_string(n) + " bytes", [n, timeout_ms](Runner& r) {
        // The count starts with the connection, not with this step, so bytes that came earlier are
        // included.
        if (r.wait_for([&] { return r.conn_bytes() >= n; }, timeout_ms)) return true;
        r.fail("client sent " + std::to_string(r.conn_bytes()) + " bytes within " + std::to_string(timeout_ms) +
               " ms, want " + std::to_string(n));
        return false;
    });
}

RtspScriptServer& RtspScriptServer::wait_frames(size_t n, int channel, int timeout_ms) {
    return add("wait for " + std::to_string(n) + " frames", [this, n, channel, timeout_ms](Runner& r) {
        auto count = [&] {
            // The mutex is held only for the count and released before pump() runs, which locks it
            // to record frames. The count covers all connections so far.
            std::lock_guard<std::mutex> g(mu_);
            return count_frames_locked(channel);
        };
        if (r.wait_for([&] { return count() >= n; }, timeout_ms)) return true;
        r.fail("client sent " + std::to_string(count()) + " frames within " + std::to_string(timeout_ms) +
               " ms, want " + std::to_string(n));
        return false;
    });
}

RtspScriptServer& RtspScriptServer::expect_no_request(int ms) {
    return add("expect no request for " + std::to_string(ms) + " ms", [ms](Runner& r) {
        // A request already queued by earlier steps fails this at once and is taken off the queue.
        // The script goes on either way.
        if (auto req = r.next_request(ms)) r.fail("unexpected request '" + req->request_line + "'");
        return true;
    });
}

RtspScriptServer& RtspScriptServer::expect_close(int timeout_ms) {
    return add("expect close", [timeout_ms](Runner& r) {
        // Tells a connection this side has already closed from one the client left open.
        if (!r.connected()) {
            r.fail("no connection to watch");
            return false;
        }
        if (r.wait_for([&] { return r.peer_closed(); }, timeout_ms)) return true;
        r.fail("client did not close within " + std::to_string(timeout_ms) + " ms");
        return false;
    });
}

RtspScriptServer& RtspScriptServer::close() {
    return add("close", [](Runner& r) {
        r.close_graceful();
        return true;
    });
}

RtspScriptServer& RtspScriptServer::reset() {
    return add("reset", [](Runner& r) {
        r.close_reset();
        return true;
    });
}

RtspScriptServer& RtspScriptServer::shutdown_send() {
    return add("shutdown send", [](Runner& r) {
        r.shutdown_send();
        return true;
    });
}

RtspScriptServer& RtspScriptServer::keepalive(int ms, int gap_ms) {
    return add("keepalive for " + std::to_string(ms) + " ms", [this, ms, gap_ms](Runner& r) {
        const int64_t deadline = mono_us() + static_cast<int64_t>(ms) * 1000;
        RtpFields empty;
        while (!stop_ && mono_us() < deadline) {
            auto res = r.send_quiet(build_interleaved(0, build_rtp(empty)));
            // A client that leaves before the time is up ends the step as a success.
            if (res == Runner::SendResult::kPeerGone) return true;
            if (res == Runner::SendResult::kFailed) return false;
            // Only the sequence number changes between packets; the other fields keep their
            // defaults.
            ++empty.seq;
            r.idle(gap_ms);
        }
        return true;
    });
}

RtspScriptServer& RtspScriptServer::accept_next(int timeout_ms) {
    return add("accept next", [timeout_ms](Runner& r) {
        // The old connection is closed in an orderly way first; if a step has already closed it,
        // this returns at once.
        r.close_graceful();
        return r.accept_conn(timeout_ms);
    });
}

RtspScriptServer& RtspScriptServer::action(std::function<bool(Io&)> fn, std::string what) {
    // The callback gets the Runner through its Io interface, and its result decides whether the
    // script continues.
    return add(std::move(what), [fn = std::move(fn)](Runner& r) { return fn(r); });
}

RtspScriptServer& RtspScriptServer::handshake(const std::string& sdp) {
    // Adds six steps, an expect and a reply for each method. PLAY is not among them, so the script
    // must deal with it separately.
    expect("OPTIONS").reply(200, {"Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE"});
    expect("DESCRIBE").reply(200, {"Content-Type: application/sdp"}, sdp);
    expect("SETUP").reply(200, {"Transport: RTP/AVP/TCP;unicast;interleaved=0-1", "Session: {session}"});
    return *this;
}

void RtspScriptServer::start() {
    // A second call does nothing, so a server runs its script once.
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { thread_main(); });
}

void RtspScriptServer::thread_main() {
    Runner r(*this);
    bool go = listen_fd_ >= 0;
    if (go) {
        r.label = "accept";
        go = r.accept_conn(accept_timeout_ms_);
    }
    // stop_ is checked between steps; the waits inside a step check it as well, at each slice.
    for (size_t i = 0; go && i < steps_.size() && !stop_; ++i) {
        r.label = "step " + std::to_string(i + 1) + " (" + steps_[i].what + ")";
        if (!steps_[i].run(r)) {
            // When the test itself is stopping, a step cut short is not reported as an abort.
            if (!stop_) record_error(r.label + ": script aborted");
            go = false;
        }
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // Set after an aborted script too, so waiters aren't left hanging. Changing it under the
        // mutex keeps a waiter from missing it between its check and its sleep.
        done_ = true;
    }
    cv_.notify_all();
    // Keep recording what the client sends (receiver reports, TEARDOWN ...) until it
    // closes or the test ends.
    r.label = "after script";
    while (!stop_ && r.connected() && !r.peer_closed()) r.pump(kPollSliceMs);
    while (!stop_) r.sleep_bounded(kPollSliceMs);
    // Runner's destructor closes the connection.
}

void RtspScriptServer::stop() {
    // The order matters: the flag lets the thread leave its loops, the join waits for that, and
    // only then is the listening socket closed, which the thread uses without a lock. Don't call
    // this from a step, as a thread can't join itself. Repeated calls are harmless.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // Releases waiters even if the server was never started.
        done_ = true;
    }
    cv_.notify_all();
}

bool RtspScriptServer::wait_done(int timeout_ms) const {
    std::unique_lock<std::mutex> g(mu_);
    // True means the script ended, whether by completing, by aborting or through stop(); ok()
    // tells whether errors were recorded. False means the time ran out.
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
}

bool RtspScriptServer::done() const {
    std::lock_guard<std::mutex> g(mu_);
    return done_;
}

void RtspScriptServer::record_error(const std::string& e) {
    // mu_ is not recursive, so neither this nor the other record methods may be called while
    // holding it.
    std::lock_guard<std::mutex> g(mu_);
    errors_.push_back(e);
}

void RtspScriptServer::record_request(ReceivedRequest r) {
    {
        // The inner scope unlocks before the notification, so woken threads don't run straight
        // into a held mutex.
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(std::move(r));
    }
    cv_.notify_all();
}

void RtspScriptServer::record_frame(ReceivedFrame f) {
    {
        std::lock_guard<std::mutex> g(mu_);
        frames_.push_back(std::move(f));
    }
    cv_.notify_all();
}

// The caller must hold mu_. A negative channel counts all frames.
size_t RtspScriptServer::count_frames_locked(int channel) const {
    if (channel < 0) return frames_.size();
    return static_cast<size_t>(std::count_if(frames_.begin(), frames_.end(),
                                             [channel](const ReceivedFrame& f) { return f.channel == channel; }));
}

int64_t RtspScriptServer::elapsed_ms() const { return (mono_us() - t0_us_) / 1000; }

// Covers errors recorded so far, so a final verdict should wait until the script is done.
bool RtspScriptServer::ok() const {
    std::lock_guard<std::mutex> g(mu_);
    return errors_.empty();
}

std::vector<std::string> RtspScriptServer::errors() const {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
}

std::string RtspScriptServer::error_text() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string s;
    for (const auto& e : errors_) s += e + "\n";
    return s;
}

// Returns a copy, which stays valid while the server thread goes on adding requests.
std::vector<ReceivedRequest> RtspScriptServer::requests() const {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::vector<ReceivedFrame> RtspScriptServer::frames(int channel) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<ReceivedFrame> out;
    for (const auto& f : frames_)
        if (channel < 0 || f.channel == channel) out.push_back(f);
    return out;
}

// The total over all connections, whereas the Runner's conn_bytes() starts again at 0 for each.
size_t RtspScriptServer::bytes_received() const {
    std::lock_guard<std::mutex> g(mu_);
    return bytes_received_;
}

int RtspScriptServer::connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return connections_;
}

bool RtspScriptServer::wait_requests(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

bool RtspScriptServer::wait_frames_recorded(size_t n, int channel, int timeout_ms) const {
    std::unique_lock<std::mutex> g(mu_);
    // wait_for() holds the mutex while it evaluates the condition, so the variant that doesn't
    // lock is needed here.
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                        [&] { return count_frames_locked(channel) >= n; });
}

}  // namespace qmxtest
