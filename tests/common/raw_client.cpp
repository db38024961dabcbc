/*
 * Speaks RTSP over one loopback TCP connection, with poll() bounding each wait. fill() is the one
 * place that receives, appending to buf_; the read functions consume from its front. Replies and
 * interleaved frames share that stream, so read_reply() puts frames it meets into frames_ and
 * read_frame() puts a reply into replies_. request() builds on send() and read_reply() and
 * remembers the session for later requests.
 */
#include "common/raw_client.h"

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

namespace qmxtest {

namespace {
int64_t mono_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
constexpr size_t kMaxReplyHeadBytes = 65536;
constexpr size_t kMaxReplyBodyBytes = 1 << 20;
constexpr size_t kMaxKeptFrames = 1 << 16;  // frames kept while waiting for a reply

std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}
}  // namespace

std::string RtspReply::header(const std::string& name) const {
    // The leading CR LF ties the match to the start of a header line. Lowering keeps every offset,
    // so a position found in h also holds in head and the value keeps its case.
    const std::string want = "\r\n" + lower(name) + ":";
    const std::string h = lower(head);
    const size_t p = h.find(want);
    if (p == std::string::npos) return "";
    size_t v = p + want.size();
    const size_t e = h.find("\r\n", v);
    while (v < e && head[v] == ' ') ++v;
    return head.substr(v, e - v);
}

RawClient::~RawClient() { close(); }

// frames_, session_, cseq_ and last_errno_ are kept, so a request after a reconnect still carries
// the old session and the next CSeq.
void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
    replies_.clear();
    eof_ = false;
}

bool RawClient::connect(uint16_t port, int timeout_ms) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Non-blocking mode leaves all waiting to poll(), which is what lets the time-outs hold;
    // TCP_NODELAY sends small requests without delay.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) {
            close();
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        // POLLOUT is raised for a failed connect as well, so SO_ERROR gives the real outcome.
        if (::poll(&p, 1, timeout_ms) != 1 || ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close();
            return false;
        }
    }
    return true;
}

bool RawClient::send(const std::string& data) { return send(std::vector<uint8_t>(data.begin(), data.end())); }

bool RawClient::send(const std::vector<uint8_t>& data) {
    if (fd_ < 0) return false;
    size_t off = 0;
    int64_t deadline = mono_us() + 5000000;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
        // SIGPIPE, which by default would end the test process.
        ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (r > 0) {
            off += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR) && mono_us() < deadline) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        return false;
    }
    return true;
}

bool RawClient::fill(int64_t deadline_us) {
    if (fd_ < 0 || eof_) return false;
    for (;;) {
        // Division truncates toward zero, so a deadline just reached gives 0 and still allows one
        // poll without waiting; that is how a time-out of 0 can pick up data that has already
        // arrived.
        int left = static_cast<int>((deadline_us - mono_us()) / 1000);
        if (left < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, std::min(left, 100));
        if (n <= 0) {
            if (left == 0) return false;
            continue;
        }
        uint8_t tmp[65536];
        ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
        if (r > 0) {
            buf_.insert(buf_.end(), tmp, tmp + r);
            return true;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // eof_ covers an orderly close and a failed read alike; last_errno_ tells them apart for
        // wait_closed(). Bytes already in buf_ stay readable.
        last_errno_ = r == 0 ? 0 : errno;
        eof_ = true;
        return false;
    }
}

std::optional<std::string> RawClient::read_until(const std::string& needle, int timeout_ms) {
    int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
    for (;;) {
        auto it = std::search(buf_.begin(), buf_.end(), needle.begin(), needle.end());
        if (it != buf_.end()) {
            auto end = it + static_cast<std::ptrdiff_t>(needle.size());
            std::string out(buf_.begin(), end);
            buf_.erase(buf_.begin(), end);
            return out;
        }
        // On failure nothing is removed from buf_, so a later call can go on from the same bytes.
        if (buf_.size() > kMaxReplyBodyBytes || !fill(deadline)) return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> RawClient::read_exact(size_t n, int timeout_ms) {
    int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
    while (buf_.size() < n)
        if (!fill(deadline)) return std::nullopt;
    std::vector<uint8_t> out(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// The caller has checked that buf_ starts with '$'. Nothing is removed until the frame is whole,
// so a time-out loses no bytes. The header 24 01 00 05 (hex) gives channel 1 and 5 data bytes.
std::optional<Frame> RawClient::take_frame(int64_t deadline) {
    while (buf_.size() < 4)
        if (!fill(deadline)) return std::nullopt;
    const size_t len = static_cast<size_t>(buf_[2]) << 8 | buf_[3];
    while (buf_.size() < 4 + len)
        if (!fill(deadline)) return std::nullopt;
    Frame f;
    f.channel = buf_[1];
    f.data.assign(buf_.begin() + 4, buf_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    buf_.erase(buf_.begin(), buf_.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    return f;
}

std::optional<RtspReply> RawClient::take_reply(int64_t deadline) {
    auto left = [&] { return std::max(static_cast<int>((deadline - mono_us()) / 1000), 0); };
    auto head = read_until("\r\n\r\n", left());
    if (!head || head->size() > kMaxReplyHeadBytes) return std::nullopt;
    RtspReply r;
    r.head = std::move(*head);
    const std::string cl = r.header("Content-Length");
    // A missing or non-numeric length means no body.
    const size_t body = cl.empty() ? 0 : std::strtoul(cl.c_str(), nullptr, 10);
    if (body > kMaxReplyBodyBytes) return std::nullopt;
    if (body > 0) {
        auto b = read_exact(body, left());
        if (!b) return std::nullopt;
        r.body.assign(b->begin(), b->end());
    }
    // status stays 0 when the head does not start with RTSP/1.0 and a number.
    std::sscanf(r.head.c_str(), "RTSP/1.0 %d", &r.status);
    return r;
}

std::optional<RtspReply> RawClient::read_reply(int timeout_ms) {
    // Replies that read_frame() met come first, in arrival order.
    if (!replies_.empty()) {
        RtspReply r = std::move(replies_.front());
        replies_.erase(replies_.begin());
        return r;
    }
    const int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
    for (;;) {
        while (buf_.empty())
            if (!fill(deadline)) return std::nullopt;
        // The first byte decides: '$' opens a frame, anything else a reply.
        if (buf_[0] != '$') return take_reply(deadline);
        auto f = take_frame(deadline);
        if (!f) return std::nullopt;
        if (frames_.size() >= kMaxKeptFrames) return std::nullopt;
        frames_.push_back(std::move(*f));
    }
}

std::optional<Frame> RawClient::read_frame(int timeout_ms) {
    const int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
    while (buf_.empty())
        if (!fill(deadline)) return std::nullopt;
    if (buf_[0] == '$') return take_frame(deadline);
    if (auto r = take_reply(deadline)) replies_.push_back(std::move(*r));
    return std::nullopt;
}

std::optional<RtspReply> RawClient::request(const std::string& method, const std::string& url,
                                            const std::vector<std::string>& headers, int timeout_ms) {
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq_++) + "\r\n";
    if (!session_.empty()) req += "Session: " + session_ + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    if (!send(req)) return std::nullopt;
    // Replies are matched by order, not by CSeq, so an earlier reply still unread would be
    // returned here instead.
    auto r = read_reply(timeout_ms);
    if (r && session_.empty()) {
        const std::string s = r->header("Session");
        // "1234;timeout=60" is stored as 1234; without a ';' find() returns npos and the whole
        // value is kept.
        if (!s.empty()) session_ = s.substr(0, s.find(';'));
    }
    return r;
}

bool RawClient::setup(const std::string& url) {
    // All three requests are attempted even after a failure; the result is judged at the end.
    auto o = request("OPTIONS", url);
    auto d = request("DESCRIBE", url, {"Accept: application/sdp"});
    auto s = request("SETUP", url, {"Transport: RTP/AVP/TCP;interleaved=0-1"});
    return o && o->status == 200 && d && d->status == 200 && s && s->status == 200 && !session_.empty();
}

int RawClient::wait_closed(int timeout_ms) {
    int64_t deadline = mono_us() + static_cast<int64_t>(timeout_ms) * 1000;
    while (!eof_) {
        buf_.clear();
        // fill() also returns false at EOF, which is the result wanted here; false without eof_
        // means a time-out or no connection.
        if (!fill(deadline) && !eof_) return -1;
    }
    return last_errno_;
}

}  // namespace qmxtest
