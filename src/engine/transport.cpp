// The player's one TCP connection: bounded connect, close, exact-count sends
// of req_buf, and the exact-count receive into rx_buf that only the exported
// byte-wise readers use (the session thread reads through session_input.h).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "engine/connection_health.h"
#include "engine/engine.h"
#include "engine/player_private.h"
#include "support/log_lines.h"

namespace {

constexpr int kIoFlags = MSG_NOSIGNAL | MSG_WAITALL;
constexpr int kRecvTimeoutS = 1;  // paces every receive loop: deadlines are looked at once a second
constexpr int kSendTimeoutS = 1;  // no blocking send on the socket ever waits longer than this
constexpr int kMsPerS = 1000;
constexpr int kSendPollSliceMs = 1000;  // longest single wait of the send loop

// Creating, closing and shutting down a descriptor happen under this lock,
// so a stop on another thread never shuts down a number that was just
// closed and handed to somebody else. Never held while waiting. It also
// guards each player's send_mark (player_private.h). One for the process: it
// is held only for a few system calls, never across a wait.
std::mutex g_sock_mu;

using qmx::engine::SendMark;
using qmx::engine::state_of;

// Notes how a send on `fd` ended, unless the player has moved on to another
// connection meanwhile: a request cut after `sent` of `len` bytes (sent > 0)
// breaks the connection for good; one that put out nothing leaves it stalled
// until a send gets a byte out again.
void note_send_end(qmxrtsp_player* p, int fd, uint32_t sent, uint32_t len, const char* why) {
    qmx::LeafLock g(g_sock_mu);
    if (qmx::aload(p->sock) != fd || fd == -1) return;
    SendMark& m = state_of(p)->send_mark;
    if (sent == len) {  // went out whole: the connection carries requests again
        if (m == SendMark::kStalled) m = SendMark::kClear;
        return;
    }
    if (why == nullptr || m == SendMark::kBroken) return;
    const bool broken = sent > 0;
    if (!broken && m == SendMark::kStalled) return;  // still stalled: said once already
    m = broken ? SendMark::kBroken : SendMark::kStalled;
    if (broken) {
        vxlog("QMXRTSP/RTSP: send failed after %u of %u bytes (%s): no more requests on this connection\n", sent,
              len, why);
    } else {
        vxlog("QMXRTSP/RTSP: send of %u bytes failed, nothing went out (%s): the next request is tried again\n",
              len, why);
    }
}

// True when the last send on the player's connection put out nothing in the
// whole socket time-out and none has got a byte out since.
bool stalled(const qmxrtsp_player* p) {
    qmx::LeafLock g(g_sock_mu);
    return state_of(p)->send_mark == SendMark::kStalled;
}

void close_locked(qmxrtsp_player* p) {
    int fd = qmx::aload(p->sock);
    if (fd == -1) return;
    state_of(p)->send_mark = SendMark::kClear;
    qmx::astore(p->sock, -1);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// The connect's system error goes to the player's own field, and to the
// record's reply.code, where callers of the exported connect look for it.
void note_connect_errno(qmxrtsp_player* p, int e) {
    qmx::astore(state_of(p)->connect_errno, e);
    qmx::astore(p->reply.code, e);
}

bool set_nonblock(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0) return false;
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, fl) == 0;
}

// Waits for the connect to finish. poll instead of select: a descriptor
// number of 1024 or more would overrun an fd_set.
bool wait_connected(qmxrtsp_player* p, int fd, bool watch_stop) {
    const int total_ms = p->param.soc_timeout * kMsPerS;
    int waited_ms = 0;
    for (;;) {
        if (watch_stop && !qmx::engine::th_running(p)) return false;
        int slice = total_ms - waited_ms;
        if (watch_stop && slice > qmx::engine::kConnectSliceMs) slice = qmx::engine::kConnectSliceMs;
        if (slice < 0) slice = 0;
        pollfd pfd{};
        pfd.fd = fd;
        pfd.events = POLLIN | POLLOUT;
        int r = ::poll(&pfd, 1, slice);
        if (r < 0) {
            if (errno == EINTR) continue;
            // A failed wait is a failed connect.
            note_connect_errno(p, errno);
            return false;
        }
        if (r == 0) {
            waited_ms += slice;
            if (waited_ms >= total_ms) return false;  // the error stays EINPROGRESS
            continue;
        }
        if ((pfd.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        note_connect_errno(p, err);
        return err == 0;
    }
}

}  // namespace

namespace qmx::engine {

bool connection_broken(const qmxrtsp_player* p) {
    qmx::LeafLock g(g_sock_mu);
    return state_of(p)->send_mark == SendMark::kBroken;
}

void shutdown_socket(qmxrtsp_player* p) {
    qmx::LeafLock g(g_sock_mu);
    int fd = qmx::aload(p->sock);
    if (fd != -1) ::shutdown(fd, SHUT_RDWR);
}

int connect_watch(qmxrtsp_player* p, bool watch_stop) {
    int fd;
    {
        qmx::LeafLock g(g_sock_mu);
        close_locked(p);
        qmx::astore(state_of(p)->connect_errno, 0);
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            note_connect_errno(p, errno);
            return QMX_ERR_SOCKET;
        }
        qmx::astore(p->sock, fd);
    }

    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval rcv{kRecvTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    timeval snd{kSendTimeoutS, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);

    set_nonblock(fd, true);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&p->addr), sizeof p->addr) == 0) {
        ok = true;
    } else {
        int e = errno;
        note_connect_errno(p, e);
        if (e == EINPROGRESS) ok = wait_connected(p, fd, watch_stop);
    }
    set_nonblock(fd, false);

    if (ok) {
        vxlog(qmx::log_lines::kConnect);
        return QMX_OK;
    }
    vxlog(qmx::log_lines::kConnectError);
    _qmxrtsp_player_close_socket(p);
    return QMX_ERR_SOCKET;
}

int recv_watch(qmxrtsp_player* p, bool watch_stop, time_t started) {
    // The deadline runs from `started` (the start of the call unless the
    // caller gives an earlier one) and is looked at after every receive, so
    // bytes that keep trickling in do not hold it off. A local copy keeps it
    // from moving when another thread's request stores last_io.
    const time_t now = now_s();
    if (started == 0) started = now;
    qmx::astore(p->last_io, now);
    errno = 0;
    uint32_t got = 0;
    const uint32_t want = p->rx_want;
    while (got < want) {
        if (watch_stop && !th_running(p)) return QMX_ERR_SOCKET;
        if (!p->rx_buf || static_cast<uint64_t>(p->rx_len) + want > p->rx_cap) return QMX_ERR_SOCKET;
        ssize_t n = ::recv(player_sock(p), p->rx_buf + p->rx_len + got, want - got, kIoFlags);
        if (n > 0) got += static_cast<uint32_t>(n);
        if (got == want) break;
        int e = n >= 0 ? 0 : errno;
        if (e == 0 || e == EINTR || e == EAGAIN) {
            long elapsed = static_cast<long>(now_s() - started);
            if (elapsed >= p->param.soc_timeout) {
                log_recv_timeout(elapsed);
                break;
            }
            // A closed peer answers at once: pause instead of spinning until
            // the deadline.
            if (n == 0) usleep(kClosedPeerRetryUs);
            continue;
        }
        log_recv_error(e);
        break;
    }
    return got == want ? QMX_OK : QMX_ERR_SOCKET;
}

void log_recv_timeout(long elapsed) {
    vxlog(qmx::log_lines::kRecvTimeout, "_qmxrtsp_player_recv", static_cast<int>(elapsed));
}

void log_recv_error(int e) {
    vxlog(qmx::log_lines::kRecvError, "_qmxrtsp_player_recv", e, std::strerror(e));
}

void expect_reply(qmxrtsp_player* p) {
    // The session thread may be waiting for a larger amount of stream data;
    // from now on any byte wakes it, so the reply is read as it arrives.
    int one = 1;
    setsockopt(player_sock(p), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

int send_buffered(qmxrtsp_player* p, int64_t deadline_ms) {
    const uint32_t len = p->req_len;
    if (len == 0) return QMX_OK;
    // A request behind a half-sent one would reach the server as garbage.
    if (connection_broken(p)) return QMX_ERR_SOCKET;
    const int fd = player_sock(p);
    // After a send that got nothing out in the whole time-out, a socket that
    // still takes nothing fails the next send at once instead of making its
    // caller wait the time-out again; one byte out and it waits as usual.
    const bool retry = stalled(p);
    const int64_t idle_ms = static_cast<int64_t>(p->param.soc_timeout) * kMsPerS;
    int64_t progress = mono_ms();
    uint32_t sent = 0;
    const char* why = nullptr;
    // The socket blocks; each send is made without waiting and the waits
    // happen in poll, so both deadlines hold to the millisecond.
    while (sent < len) {
        ssize_t n = ::send(fd, p->req_buf + sent, len - sent, kIoFlags | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            progress = mono_ms();
            continue;
        }
        const int e = n == 0 ? 0 : errno;
        if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) {
            why = std::strerror(e);
            break;
        }
        if (retry && sent == 0 && e != EINTR) {
            why = "the connection still takes nothing";
            break;
        }
        const int64_t now = mono_ms();
        if (now - progress >= idle_ms) {
            why = "no progress for the socket time-out";
            break;
        }
        int64_t until = progress + idle_ms;
        if (deadline_ms > 0 && deadline_ms < until) until = deadline_ms;
        if (now >= until) {
            // The command's own bound: a request not begun is not a fault of
            // the connection.
            if (sent > 0) why = "the command's time ran out";
            break;
        }
        pollfd pfd{};
        pfd.fd = fd;
        pfd.events = POLLOUT;
        const int64_t wait = until - now < kSendPollSliceMs ? until - now : kSendPollSliceMs;
        (void)::poll(&pfd, 1, static_cast<int>(wait));
    }
    if (sent == len && !retry) return QMX_OK;
    note_send_end(p, fd, sent, len, why);
    return sent == len ? QMX_OK : QMX_ERR_SOCKET;
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API int _qmxrtsp_player_connect(qmxrtsp_player* p) { return qmx::engine::connect_watch(p, false); }

QMXRTSP_API void _qmxrtsp_player_close_socket(qmxrtsp_player* p) {
    if (!p) return;
    qmx::LeafLock g(g_sock_mu);
    close_locked(p);
}

QMXRTSP_API int _qmxrtsp_player_send(qmxrtsp_player* p) { return qmx::engine::send_buffered(p, 0); }

QMXRTSP_API int _qmxrtsp_player_recv(qmxrtsp_player* p) { return qmx::engine::recv_watch(p, false, 0); }

}  // extern "C"
