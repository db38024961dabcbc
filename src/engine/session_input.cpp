// The session thread's buffered receive side (session_input.h).
#include "engine/session_input.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "buffer/queue_producer.h"
#include "engine/engine.h"
#include "engine/session_signal.h"
#include "support/test_point.h"

namespace qmx::engine {

namespace {

// One batch; after the start of a frame of the largest size (65535 bytes
// and its header) has been moved to the front there is room for its rest.
// (256 KiB measured worse on the desk: the kernel's copy into the larger
// buffer took several times the CPU at 20 Mbit/s, for the same receives.)
constexpr size_t kBufferBytes = 128 * 1024;
// Stream data is read when this much is buffered in the socket (a read that
// fills the buffer), or when a batch wait (kBatchWaitMs) ends, whichever
// comes first. Below about 26 Mbit/s the wait ends first: 25 reads a second,
// each of them a wake of this thread and one of the delivery thread, where a
// 64 KiB mark made 38 at 20 Mbit/s for the same bound on the delay.
constexpr int kBatchBytes = 128 * 1024;
constexpr int kLowatRefreshMs = 1000;       // the batch mark is set again at least this often
// A request counts as awaiting its reply (no batch waits, reading through
// back-pressure) for twice the longest wait of its sender, so the reply is
// read promptly for the whole of that wait, with as much again to spare.
constexpr int64_t kCommandWaitUs = 2 * kLongReplyWaitMs * 1000;

std::atomic<uint32_t> g_high_mark{2 * kThrottleBytes};
std::atomic<uint32_t> g_low_mark{kThrottleBytes};

void set_lowat(qmxrtsp_player* p, int v) {
    setsockopt(player_sock(p), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
}

// `now_us`: the session thread's last read of the clock, which a command
// sent since may postdate (a negative age is a fresh command).
bool fresh_pending_locked(const qmxrtsp_player* p, int64_t now_us) {
    for (const qmxrtsp_cmd* c = p->pending; c; c = c->next) {
        if (now_us - static_cast<int64_t>(c->sent_us) < kCommandWaitUs) return true;
    }
    return false;
}

}  // namespace

SessionInput::SessionInput() : buf_(static_cast<uint8_t*>(std::malloc(kBufferBytes))) {}

SessionInput::~SessionInput() { std::free(buf_); }

void SessionInput::clear() {
    end_batch();
    pos_ = end_ = 0;
    lowat_ = 1;
    active = false;
    held_ = false;
}

void SessionInput::consume(size_t n) {
    pos_ += n;
    if (pos_ >= end_) pos_ = end_ = 0;
}

void SessionInput::refresh_clock() { read_us_ = qmx::mono_us(); }

void SessionInput::end_batch() {
    if (batch_ == nullptr) return;
    qmx::buffer::queue_batch_end(batch_);
    batch_ = nullptr;
}

SessionInput::Fill SessionInput::fill(qmxrtsp_player* p, int timeout_ms, bool batch) {
    // Everything taken from the last receive is queued: the delivery thread
    // may look at it while this thread waits.
    end_batch();
    if (!batch && lowat_ != 1) {
        set_lowat(p, 1);
        lowat_ = 1;
    }
    const int fd = player_sock(p);
    pollfd pfd{};
    pfd.fd = fd;
    pfd.events = POLLIN;
    const int r = ::poll(&pfd, 1, timeout_ms);
    const int poll_errno = errno;
    // The one clock read of this wait and receive.
    refresh_clock();
    if (r < 0) {
        if (poll_errno == EINTR) return Fill::kNothing;
        error_ = poll_errno;
        return Fill::kError;
    }
    // Without a batch mark an empty poll means an empty socket; with one,
    // the bytes below the mark are taken now.
    if (r == 0 && !batch) return Fill::kNothing;
    if (pos_ > 0) {
        // The start of a frame that the last reads brought only in part
        // goes to the front: every receive lands at the start of the
        // buffer, whose first few pages stay in the cache, at the price of
        // moving at most one frame's bytes.
        std::memmove(buf_, buf_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    const ssize_t n = ::recv(fd, buf_ + end_, kBufferBytes - end_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
        end_ += static_cast<size_t>(n);
        active = true;
        qmx::astore(p->last_io, read_s());
        if (p->queue != nullptr) {
            qmx::buffer::queue_batch_begin(p->queue);
            batch_ = p->queue;
        }
        return Fill::kGot;
    }
    if (n == 0) return Fill::kClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Fill::kNothing;
    error_ = errno;
    return Fill::kError;
}

bool SessionInput::prepare_batch(qmxrtsp_player* p) {
    TryCmdLock g(p);
    if (!g.held() || fresh_pending_locked(p, read_us_)) {
        lowat_ = 0;  // the command's sender set it
        return false;
    }
    const int64_t now = read_ms();
    if (lowat_ != kBatchBytes || now - lowat_set_ms_ >= kLowatRefreshMs) {
        set_lowat(p, kBatchBytes);
        lowat_ = kBatchBytes;
        lowat_set_ms_ = now;
    }
    return true;
}

bool SessionInput::update_backpressure(qmxrtsp_player* p) {
    const uint32_t amount = p->queue ? qmx::aload(p->queue->amount) : 0;
    const uint32_t high = g_high_mark.load(std::memory_order_relaxed);
    // Reasons to read on above the mark: the pre-buffer waits for stream
    // bytes that only reading brings; a reply is read through the stream,
    // within a bound.
    auto read_on = [&] {
        if (p->queue && qmx::aload(p->queue->prebuffer) >= 1) return true;
        return static_cast<uint64_t>(amount) < static_cast<uint64_t>(high) + kReadThroughBytes &&
               command_waits(p, read_us_);
    };
    if (!held_) {
        if (amount < high || read_on()) return false;
        held_ = true;
        end_batch();  // the caller pauses: the delivery thread must drain meanwhile
        vxlog("QMXRTSP/RTSP: %u bytes queued, stream reading held back\n", amount);
        qmx::test_point::reach(qmx::test_point::Point::kStreamReadingHeld);
        return true;
    }
    if (amount < g_low_mark.load(std::memory_order_relaxed)) {
        held_ = false;
        // The silence clock starts again: the socket was left alone on purpose.
        qmx::astore(p->last_io, now_s());
        vxlog("QMXRTSP/RTSP: %u bytes queued, stream reading goes on\n", amount);
        return false;
    }
    if (read_on()) return false;
    end_batch();
    return true;
}

bool grow_rx(qmxrtsp_player* p, uint32_t need) {
    const uint32_t cap = ((need + 16) / 16) * 16;
    char* nb = static_cast<char*>(std::malloc(cap));
    std::free(p->rx_buf);
    p->rx_buf = nb;
    if (!nb) {
        p->rx_cap = 0;
        return false;
    }
    p->rx_cap = cap;
    return true;
}

bool command_waits(qmxrtsp_player* p, int64_t now_us) {
    TryCmdLock g(p);
    return !g.held() || fresh_pending_locked(p, now_us);
}

bool reply_awaited_locked(const qmxrtsp_player* p) { return fresh_pending_locked(p, qmx::mono_us()); }

int read_more(qmxrtsp_player* p, SessionInput& in, time_t started, bool batch) {
    errno = 0;
    int quiet_ms = 0;  // waited in vain since the last data or the last silent second
    for (;;) {
        if (!th_running(p)) return QMX_ERR_SOCKET;
        // The clock as the last receive read it: the caller either took
        // `started` from it, or is in the middle of an item that receive
        // brought.
        const long elapsed = static_cast<long>(in.read_s() - started);
        if (elapsed >= p->param.soc_timeout) {
            log_recv_timeout(elapsed);
            return QMX_ERR_SOCKET;
        }
        const bool b = batch && in.prepare_batch(p);
        switch (in.fill(p, b ? kBatchWaitMs : kStepMs, b)) {
            case SessionInput::Fill::kGot:
                return QMX_OK;
            case SessionInput::Fill::kNothing:
                in.active = false;
                quiet_ms += b ? kBatchWaitMs : kStepMs;
                if (quiet_ms >= kStepMs) {
                    in.silent_second();
                    quiet_ms = 0;
                }
                break;
            case SessionInput::Fill::kClosed:
                // A closed peer answers at once: pause instead of spinning
                // until the deadline.
                usleep(kClosedPeerRetryUs);
                break;
            case SessionInput::Fill::kError:
                log_recv_error(in.error());
                return QMX_ERR_SOCKET;
        }
    }
}

int feed_until_item(qmxrtsp_player* p, SessionInput& in, bool frame, StreamReader::Status* st) {
    time_t started = in.read_s();
    bool header_known = false;
    for (;;) {
        in.consume(in.reader.feed(in.data(), in.avail(), reinterpret_cast<uint8_t*>(p->rx_buf), p->rx_cap, st));
        if (*st != StreamReader::Status::kMore) return QMX_OK;
        if (frame && !header_known && in.reader.frame_bytes_needed() > StreamReader::kFrameHeaderBytes) {
            header_known = true;
            started = in.read_s();
        }
        const int r = read_more(p, in, started, frame);
        if (r != QMX_OK) return r;
    }
}

int read_reply(qmxrtsp_player* p, SessionInput& in, qmxrtsp_cmd** cmd, bool first_buffered) {
    using Status = StreamReader::Status;
    *cmd = nullptr;
    qmx::astore(p->reply.code, 0);
    const uint32_t limit = reply_head_limit(p);
    if (!p->rx_buf || limit == 0) return QMX_ERR_NOMEM;
    if (first_buffered) {
        in.reader.expect_item(limit);
    } else {
        in.reader.expect_head(limit);
    }

    // One deadline for the whole head, one for the body.
    in.refresh_clock();
    Status st;
    int r = feed_until_item(p, in, false, &st);
    if (r != QMX_OK) return r;
    if (st == Status::kDollar) return QMX_ERR_INTERLEAVED;
    if (st != Status::kHead) return QMX_ERR_NOMEM;  // head too long
    // reply_head_read, shared with the byte-wise reader, takes the head's
    // length from rx_len and leaves the body's in rx_want.
    p->rx_len = in.reader.held();

    int result = QMX_OK;
    r = reply_head_read(p, cmd, &result);
    if (*cmd) in.reply_taken();
    if (r != QMX_OK || p->rx_want == 0) return r != QMX_OK ? r : result;

    in.reader.expect_body(p->rx_want);
    r = feed_until_item(p, in, false, &st);
    if (r != QMX_OK) return r;
    if (st != Status::kBody) return QMX_ERR_NOMEM;  // no room: the buffer was grown for it
    reply_body_read(p);
    return result;
}

void set_backpressure_marks(uint32_t high, uint32_t low) {
    g_high_mark.store(high, std::memory_order_relaxed);
    g_low_mark.store(low, std::memory_order_relaxed);
}

}  // namespace qmx::engine
