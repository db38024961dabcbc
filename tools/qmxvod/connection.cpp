/*
 * Runs one client in a single loop: each pass lets the streamer queue output, checks the
 * time-outs, sleeps in poll, then receives and sends. Received bytes gather in in_, from which
 * process_input() takes whole requests for methods_; methods_ and streamer_ share the output queue
 * out_. Once process_input() returns false, closing_ stops streaming and reading, the queue gets a
 * short time to empty, and linger_close() follows.
 */
#include "connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "mono_clock.h"
#include "rtsp_msg.h"

namespace qmxvod {

using namespace qmxtools;

namespace {

constexpr int64_t kIdleTimeoutUs = 60'000'000;    // silent client that is not being streamed to
constexpr int64_t kStallTimeoutUs = 20'000'000;   // queued output that the peer does not take
constexpr int64_t kCloseLingerUs = 2'000'000;     // time to flush a last error reply
constexpr std::size_t kMaxQueuedBytes = 1 << 20;  // all output; beyond it the client is dropped
constexpr int kPollStepMs = 200;                  // longest sleep; bounds the reaction to a stop
constexpr std::size_t kRecvChunkBytes = 16384;

}  // namespace

void Connection::run() {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // last_rx_ starts as 0, so without this the first idle check would not measure from the start
    // of the connection.
    last_rx_ = mono_us();
    out_.set_last_progress(last_rx_);
    std::vector<char> buf(kRecvChunkBytes);
    while (!ctx_.stop.load() && !dead_) {
        int64_t now = mono_us();
        if (!closing_) streamer_.produce(now);
        if (closing_ && (out_.empty() || now - closing_since_ > kCloseLingerUs)) break;
        if (!streamer_.streaming() && now - last_rx_ > kIdleTimeoutUs) {
            log_("close idle");
            break;
        }
        if (!out_.empty() && now - out_.last_progress_us() > kStallTimeoutUs) {
            log_("close stalled");
            break;
        }
        int64_t wake = streamer_.next_wake(now + kPollStepMs * 1000);
        // Rounded up to whole milliseconds: 1500 us gives 2 ms. Rounded down, a wait under 1 ms
        // would become 0 and the loop would spin until the wake time.
        int timeout_ms = wake <= now ? 0 : static_cast<int>((wake - now + 999) / 1000);
        pollfd p{fd_, static_cast<short>((closing_ ? 0 : POLLIN) | (out_.empty() ? 0 : POLLOUT)), 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & POLLNVAL) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            // POLLIN is not asked for while closing, so only a hang-up or an error leads here, and
            // waiting for the flush has no more use.
            if (closing_) break;
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0) break;
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            } else {
                last_rx_ = mono_us();
                in_.append(buf.data(), static_cast<std::size_t>(n));
                if (!process_input()) {
                    closing_ = true;
                    closing_since_ = mono_us();
                }
            }
        }
        if ((p.revents & POLLOUT) && !out_.flush(fd_)) dead_ = true;
        if (out_.bytes() > kMaxQueuedBytes) {
            log_("close overflow");
            break;
        }
    }
    if (closing_ && !dead_) linger_close();
    log_("closed");
}

// After a last error reply: stop sending, then read and drop what the client
// still sends for a moment, so closing does not reset the connection before
// the client has read the reply.
void Connection::linger_close() {
    ::shutdown(fd_, SHUT_WR);
    int64_t until = mono_us() + kCloseLingerUs / 4;
    std::size_t drained = 0;
    char buf[4096];
    while (drained < kMaxQueuedBytes) {
        int64_t left = until - mono_us();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        // The added 1 keeps a remainder under 1 ms from becoming a poll that does not wait.
        if (::poll(&p, 1, static_cast<int>(left / 1000 + 1)) <= 0) break;
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

// Splits the input into the client's interleaved frames (receiver reports,
// dropped) and requests.
bool Connection::process_input() {
    std::size_t pos = 0;
    bool keep = true;
    while (keep) {
        // skip_ outlives the call: with 300 bytes to discard and 100 received, those 100 go, skip_
        // becomes 200 and the loop ends until more input comes.
        if (skip_ > 0) {
            std::size_t k = std::min(skip_, in_.size() - pos);
            pos += k;
            skip_ -= k;
            if (skip_ > 0) break;
        }
        while (pos < in_.size() && (in_[pos] == '\r' || in_[pos] == '\n')) ++pos;
        if (pos >= in_.size()) break;
        if (in_[pos] == '$') {
            if (in_.size() - pos < 4) break;
            // The length is two bytes, high byte first: 0x01 0x2c is 300.
            skip_ = (static_cast<uint8_t>(in_[pos + 2]) << 8) | static_cast<uint8_t>(in_[pos + 3]);
            pos += 4;
            continue;
        }
        std::string_view rest(in_.data() + pos, in_.size() - pos);
        std::size_t end = find_head_end(rest.substr(0, std::min(rest.size(), kMaxHeadBytes + 3)));
        // No end of the head yet: a short rest waits for more input, but one above kMaxHeadBytes
        // is refused, which bounds what a client can make in_ hold.
        if (end == 0) {
            if (rest.size() > kMaxHeadBytes) {
                log_("head too long -> 400");
                methods_.reply(400, std::nullopt, {}, {}, false);
                keep = false;
            }
            break;
        }
        Request req;
        HeadStatus hs = parse_request_head(rest.substr(0, end), req);
        // Read even from a malformed head, so that the error replies below can carry the number.
        std::optional<uint32_t> cseq;
        if (const std::string* c = req.header("CSeq")) cseq = parse_cseq(*c);
        std::size_t body = 0;
        if (const std::string* cl = req.header("Content-Length")) {
            // parse_cseq serves as the number parser here. Without a usable length the start of
            // the next request is unknown, so the connection ends after the reply.
            auto n = parse_cseq(*cl);
            if (!n) {
                log_("bad Content-Length -> 400");
                methods_.reply(400, cseq, {}, {}, false);
                keep = false;
                break;
            }
            if (*n > kMaxBodyBytes) {
                log_("body too long -> 413");
                methods_.reply(413, cseq, {}, {}, false);
                keep = false;
                break;
            }
            body = *n;
        }
        // pos has not moved, so the head stays in in_ and is parsed again when more bytes arrive.
        if (rest.size() < end + body) break;  // body still on its way
        pos += end + body;
        // This request is already consumed whole, so the next one can still be found and the
        // connection goes on, unlike after the length errors above.
        if (hs == HeadStatus::kBadVersion) {
            log_(req.method + " bad version -> 505");
            methods_.reply(505, cseq, {}, {}, false);
            continue;
        }
        if (hs != HeadStatus::kOk) {
            log_("malformed request -> 400");
            methods_.reply(400, cseq, {}, {}, false);
            continue;
        }
        keep = methods_.dispatch(req, cseq);
    }
    in_.erase(0, pos);
    return keep;
}

// Owns fd and closes it on return; Connection does not. An exception that left the thread function
// would end the whole process, so it is caught here and costs one connection. `c` lives inside the
// try block and is gone before the descriptor is closed.
void serve_connection(ServerContext& ctx, int fd, int conn_id) {
    try {
        Connection c(ctx, fd, conn_id);
        c.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qmxvod: connection %d: %s\n", conn_id, e.what());
    }
    ::close(fd);
}

}  // namespace qmxvod
