/*
 * Checks whether an RTSP server can be played by sending it OPTIONS and then DESCRIBE over one TCP
 * connection, and collects a printable transcript and a verdict. probe() drives the work: it opens
 * a Connection, runs both requests through exchange(), then has the library's own parser read the
 * description. Errors travel upwards as text, where an empty string means success, and the first
 * non-empty one becomes the verdict. Received bytes stay in the Connection's buffer until a whole
 * reply has been cut from it, so open() must come first and replies are read in request order.
 */
#include "probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mono_clock.h"
#include "qmx_tools_version.h"
#include "qmxrtsp/vdp_client.h"
#include "rtsp_msg.h"

namespace qmxplay {

using qmxtools::mono_ms;

namespace {

constexpr int kConnectTimeoutMs = 5000;
// Also the time budget for sending a request, see send_all().
constexpr int kReplyTimeoutMs = 5000;
constexpr std::size_t kMaxHead = 12288;   // the library's own bound on a reply head
constexpr std::size_t kMaxBody = 65536;
constexpr std::size_t kShownLine = 200;   // longest line shown of what the server sent

// Printable form of a line from the server.
std::string shown(std::string_view s) {
    std::string o;
    // The cast keeps bytes from 0x80 up, such as UTF-8, out of the control range where char is
    // signed. A tab or an escape character becomes '?'.
    for (char c : s.substr(0, kShownLine)) o += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (s.size() > kShownLine) o += "...";
    return o;
}

// The first line of `s`, without its line end, as shown.
std::string first_line(std::string_view s) {
    // Without a newline, find() gives npos and the whole text is kept.
    s = s.substr(0, s.find('\n'));
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return shown(s);
}

// Owns one socket and the bytes received on it. Pass it by reference: a copy would hold the same
// descriptor and both destructors would close it.
class Connection {
public:
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // "" on success, else the verdict.
    std::string open(const std::string& host, int port) {
        where_ = host + ":" + std::to_string(port);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
            return "host \"" + host + "\" not resolved (the library takes IPv4 addresses and host names)";
        // Only the first result is used, and it is copied because the list is freed next. The
        // lookup was given no service, so the port is filled in afterwards.
        sockaddr_in a = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
        ::freeaddrinfo(res);
        a.sin_port = htons(static_cast<uint16_t>(port));
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        // From here on messages name the numeric address that is really tried, not the host name.
        where_ = std::string(ip) + ":" + std::to_string(port);
        // Non-blocking, so that connect() returns at once and poll() can bound the wait.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return std::string("cannot open a socket: ") + std::strerror(errno);
        int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int err = r == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, kConnectTimeoutMs) <= 0)
                return "no answer from " + where_ + " within " + std::to_string(kConnectTimeoutMs / 1000) +
                       " s (connect timed out)";
            // Writable only means that the attempt has ended. SO_ERROR tells how, and replaces
            // EINPROGRESS in err; 0 means connected.
            socklen_t l = sizeof err;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &l);
        }
        if (err == ECONNREFUSED) return "connection refused by " + where_;
        if (err != 0) return "cannot connect to " + where_ + ": " + std::strerror(err);
        return "";
    }
    // Sends all of `text` or returns false. One deadline covers the whole text, however many
    // partial sends it takes.
    bool send_all(const std::string& text) {
        std::size_t off = 0;
        int64_t end = mono_ms() + kReplyTimeoutMs;
        while (off < text.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the process.
            ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            // The socket buffer is full: wait in slices of 100 ms so that the deadline is looked
            // at between them.
            pollfd p{fd_, POLLOUT, 0};
            if (mono_ms() > end || ::poll(&p, 1, 100) < 0) return false;
        }
        return true;
    }
    // Reads one reply. "" on success, else the verdict for `method`.
    std::string read_reply(const std::string& method, qmxtools::Reply& reply, std::string& head, std::string& body) {
        // Head and body share this deadline, so a server that trickles bytes cannot extend it.
        int64_t end = mono_ms() + kReplyTimeoutMs;
        std::size_t head_end = 0;
        while ((head_end = qmxtools::find_head_end(buf_)) == 0) {
            if (buf_.size() >= kMaxHead) return "the answer to " + method + " has a head of 12288 bytes or more";
            // Not RTSP: say so as soon as the first line is in.
            if (buf_.size() >= 5 && buf_.compare(0, 5, "RTSP/") != 0)
                return "the answer to " + method + " is not RTSP: \"" + first_line(buf_) +
                       "\"";
            std::string e = fill(end);
            if (e == "eof")
                return buf_.empty() ? "the server closed the connection without answering " + method
                                    : "the server closed the connection in the middle of its answer to " + method;
            if (!e.empty()) return e + " waiting for the answer to " + method;
        }
        head = buf_.substr(0, head_end);
        // Needed again here: a head that is complete when the loop first tests it never reaches
        // the check inside the loop.
        if (head.compare(0, 5, "RTSP/") != 0)
            return "the answer to " + method + " is not RTSP: \"" + first_line(head) + "\"";
        if (!qmxtools::parse_reply_head(head, reply))
            return "malformed answer to " + method + ": \"" + first_line(head) + "\"";
        // Stays 0 without a Content-Length, and the body is then empty.
        std::size_t want = 0;
        if (const std::string* cl = reply.header("Content-Length")) {
            auto n = qmxtools::parse_cseq(*cl);
            if (!n || *n > kMaxBody) return "the answer to " + method + " has a bad or too large Content-Length";
            want = *n;
        }
        // With a head of 120 bytes and a Content-Length of 300, this reads until 420 bytes are
        // buffered.
        while (buf_.size() < head_end + want) {
            std::string e = fill(end);
            if (e == "eof") return "the server closed the connection in the middle of its answer to " + method;
            if (!e.empty()) return e + " waiting for the body of the answer to " + method;
        }
        body = buf_.substr(head_end, want);
        // Removes just this reply. Had 500 bytes been buffered in that case, the last 80 would
        // stay for the next call.
        buf_.erase(0, head_end + want);
        return "";
    }
    const std::string& where() const { return where_; }

private:
    // "" when bytes came, "eof", or a verdict fragment.
    std::string fill(int64_t end) {
        int64_t left = end - mono_ms();
        if (left <= 0) return "no answer within " + std::to_string(kReplyTimeoutMs / 1000) + " s";
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r == 0) return "no answer within " + std::to_string(kReplyTimeoutMs / 1000) + " s";
        if (r < 0) return std::string("poll failed: ") + std::strerror(errno);
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n == 0) return "eof";
        if (n < 0) {
            // Nothing was read, but the callers loop on their own size checks and simply call
            // again until the deadline.
            if (errno == EAGAIN || errno == EINTR) return "";
            // A reset is reported like an orderly close, so the callers word both the same way.
            if (errno == ECONNRESET) return "eof";
            return std::string("receive failed: ") + std::strerror(errno);
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return "";
    }

    int fd_ = -1;
    std::string where_;
    // Received but not yet consumed; it outlives a read_reply() call.
    std::string buf_;
};

// Appends each non-empty line of `text` with `prefix`. Blank lines are dropped, so "a\r\n\r\nb"
// gives two entries, and a last line without a newline still counts.
void add_lines(std::vector<std::string>& out, const std::string& prefix, const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(prefix + shown(line));
    }
}

// Runs one request on `c`; "" when it was answered 200.
std::string exchange(Connection& c, ProbeResult& r, const std::string& method, const std::string& url, int cseq,
                     const std::string& extra, std::string& body) {
    // `extra` must be empty or whole header lines ending in CRLF, because the final CRLF here
    // closes the head.
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                      "\r\nUser-Agent: qmxplay/" QMX_TOOLS_VERSION " probe\r\n" + extra + "\r\n";
    // Recorded before sending, so the transcript also shows a request that failed.
    add_lines(r.transcript, "> ", req);
    if (!c.send_all(req)) return "cannot send " + method + " to " + c.where() + ": " + std::strerror(errno);
    qmxtools::Reply reply;
    std::string head;
    std::string e = c.read_reply(method, reply, head, body);
    if (!e.empty()) return e;
    // Recorded before the status test, so a refusal such as 404 appears in the transcript too.
    add_lines(r.transcript, "< ", head);
    if (reply.status != 200)
        return "server answered " + std::to_string(reply.status) + " " + reply.reason + " to " + method;
    return "";
}

}  // namespace

// Stops at the first failure with its text as the verdict. `described` is set once both requests
// got a 200, and `usable` only at the very end.
ProbeResult probe(const ProbeTarget& t) {
    ProbeResult r;
    Connection c;
    r.transcript.push_back("connecting to " + t.host + ":" + std::to_string(t.port));
    if (std::string e = c.open(t.host, t.port); !e.empty()) {
        r.verdict = e;
        return r;
    }
    std::string body;
    if (std::string e = exchange(c, r, "OPTIONS", t.url, 1, "", body); !e.empty()) {
        r.verdict = e;
        return r;
    }
    if (std::string e = exchange(c, r, "DESCRIBE", t.url, 2, "Accept: application/sdp\r\n", body); !e.empty()) {
        r.verdict = e;
        return r;
    }
    add_lines(r.transcript, "< ", body);
    // The library's own reader, on a scratch record, says what it will take.
    auto scratch = std::make_unique<vdp_client>();
    // Zeroed so that a field the parser does not set reads as 0, which the PID test below takes as
    // absent.
    std::memset(scratch.get(), 0, sizeof(vdp_client));
    // The parser works on its own copy, so `body` keeps what the server sent.
    std::string text = body;
    _qmxrtsp_parse_describe(scratch.get(), text.data(), static_cast<int>(text.size()));
    r.described = true;
    r.stream.duration_s = scratch->duration;
    r.stream.video_pid = scratch->video_pid;
    r.stream.video_type = scratch->video_type;
    r.stream.audio_pid = scratch->audio_pid;
    r.stream.audio_type = scratch->audio_type;
    r.stream.first_pts = static_cast<long long>(scratch->first_pts);
    r.stream.ifr = scratch->ifr;
    r.stream.drm_len = scratch->drm_len;
    // One stream is enough: a description with only an audio PID passes.
    if (r.stream.video_pid == 0 && r.stream.audio_pid == 0) {
        r.verdict =
            "the description has no a=videopid:/a=audiopid: lines (this library needs the VOD attributes; a "
            "standard RTSP server does not send them)";
        return r;
    }
    r.usable = true;
    r.verdict = "OPTIONS and DESCRIBE are answered and the description names the stream";
    return r;
}

}  // namespace qmxplay
