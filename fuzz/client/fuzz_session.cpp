// A whole session played from a fuzzed server byte stream: the player
// connects to a loopback listener of this target, which writes the input as
// the server's side of the connection, while the target drives the session
// through set-up, play, pause, seek and stop from its own thread, as the
// client layer does.
//
// Input: segments split by the four bytes "~~~~". The first segment is
// written as soon as the connection is accepted (the set-up replies); every
// later one starts with a command byte, carried out before the rest of the
// segment is written:
//   'p' PLAY from 0 ("Range")      'c' PLAY without a position
//   'z' PAUSE                      'k' seek: PLAY from 10 s
//   'f' PLAY at scale 2            'w' PLAY at scale -2
//   'r' receiver report            'g' PLAY of the queue-throttle kind
//   't' stop (TEARDOWN when streaming); the rest is written once the
//       TEARDOWN has arrived, as its reply, and the run ends
//   'n' the rest goes to the player's next connection (when it reconnects)
//   any other byte: no command.
// Before each command the target waits until the player has taken every
// written byte and its thread sleeps, or the thread ended, or 1 s passed.
// After the last segment the connection is reset and the player is stopped
// and released. Every wait is bounded, so no input stalls the run.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../buffer/fuzz_common.h"
#include "engine/engine.h"
#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSep = "~~~~";
constexpr size_t kMaxInput = 1 << 16;
constexpr int kMaxSegments = 24;
constexpr int kSettleMs = 1000;     // longest wait for the player to take the bytes
constexpr int kAcceptMs = 1500;     // longest wait for a (re)connection
constexpr int kStopBoundMs = 4000;  // a stop that takes longer is a hang

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Loopback listener shared by all runs.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::fprintf(stderr, "fuzz_session: no loopback listener\n");
            std::abort();
        }
        port = ntohs(a.sin_port);
    }
    // Connections left over from an earlier run.
    void drain() {
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            ::close(c);
        }
    }
    int accept_within(int ms) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, ms) <= 0) return -1;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
        return c;
    }
};

void close_with_reset(int fd) {
    if (fd < 0) return;
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

struct Run {
    qmxrtsp_queue* q = nullptr;
    qmxrtsp_player* p = nullptr;
    std::unique_ptr<vdp_client> client{new vdp_client{}};
    std::atomic<int> thread_tid{0};
    int server = -1;           // our side of the connection
    std::string from_player;   // what the player sent on `server` (bounded)
    bool stopped = false;

    static void on_event(int event, char* data, int length, void* user) {
        auto* r = static_cast<Run*>(user);
        if (event == 0) r->thread_tid.store(static_cast<int>(::syscall(SYS_gettid)));
        // The client layer reads the session description here.
        if (event == 1) _qmxrtsp_parse_describe(r->client.get(), data, length);
    }
    static int on_play_return(vdp_client*, int) { return 0; }

    bool exited() const { return (qmx::aload(p->run_state) & QMX_RUN_EXITED) != 0; }

    // The session thread is asleep (blocked in a receive, a poll or a sleep).
    bool thread_sleeping() const {
        const int tid = thread_tid.load();
        if (tid == 0) return false;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;  // gone
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) return true;
        buf[n] = '\0';
        const char* rp = std::strrchr(buf, ')');
        return rp && rp[1] == ' ' && (rp[2] == 'S' || rp[2] == 'D');
    }

    size_t unread_by_player() const {
        const int fd = qmx::engine::player_sock(p);
        if (fd < 0) return 0;
        int n = 0;
        if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    void drain_player_output() {
        if (server < 0) return;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(server, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return;
            if (from_player.size() < (1u << 20)) from_player.append(buf, static_cast<size_t>(n));
        }
    }

    // Waits until the player has taken what was written and its thread
    // sleeps, or it stopped, or the bound passed.
    void settle() {
        const auto t0 = Clock::now();
        while (ms_since(t0) < kSettleMs) {
            drain_player_output();
            if (exited()) return;
            using qmx::engine::SessionState;
            const SessionState st = qmx::engine::session_state(p);
            const bool not_reading = st == SessionState::kConnect || st == SessionState::kReady;
            if ((not_reading || unread_by_player() == 0) && thread_sleeping()) return;
            usleep(50);
        }
    }

    void write_all(const uint8_t* data, size_t n) {
        const auto t0 = Clock::now();
        while (n > 0 && server >= 0 && ms_since(t0) < kSettleMs) {
            ssize_t w = ::send(server, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                data += w;
                n -= static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            drain_player_output();
            if (exited()) return;
            pollfd pfd{server, POLLOUT, 0};
            ::poll(&pfd, 1, 5);
        }
    }

    void stop_player() {
        if (stopped) return;
        const auto t0 = Clock::now();
        _qmxrtsp_player_stop(p);
        require(ms_since(t0) < kStopBoundMs);
        stopped = true;
    }

    void play(float npt, float speed, float scale, int type) {
        _qmxrtsp_player_play(p, npt, speed, scale, type);
        qmx::astore(p->is_bof, 0);
        qmx::astore(p->pause_state, 0);
    }

    // The PLAY commands: position, speed, scale and type of each.
    struct PlayCommand {
        uint8_t key;
        float npt, speed, scale;
        int type;
    };
    static constexpr PlayCommand kPlays[] = {
        {'p', 0.0f, 1.0f, 1.0f, QMX_PLAY_POSITION},   {'c', -1.0f, 1.0f, 1.0f, QMX_PLAY_CONTINUE},
        {'k', 10.0f, 1.0f, 1.0f, QMX_PLAY_POSITION},  {'f', -1.0f, 1.0f, 2.0f, QMX_PLAY_FF},
        {'w', -1.0f, 1.0f, -2.0f, QMX_PLAY_REWIND},
    };

    // Returns false when the run is over.
    bool command(uint8_t c, const uint8_t* rest, size_t n, Listener& l) {
        for (const PlayCommand& pc : kPlays) {
            if (pc.key != c) continue;
            play(pc.npt, pc.speed, pc.scale, pc.type);
            return true;
        }
        switch (c) {
            case 'g':
                _qmxrtsp_player_play(p, -1.0f, 1.0f, 1.0f, QMX_PLAY_THROTTLE);
                break;
            case 'z':
                if (_qmxrtsp_player_pause(p) == QMX_OK) {
                    qmx::astore(p->pause_state, 1);
                    qmx::astore(p->pause_time, qmx::mono_s());
                }
                break;
            case 'r':
                if (qmx::engine::session_ready(p)) _qmxrtsp_player_send_rr(p);
                break;
            case 'n': {
                if (qmx::engine::proto_state(p) != qmx::engine::SessionState::kConnect || exited()) break;
                const int c2 = l.accept_within(kAcceptMs);
                if (c2 < 0) break;
                close_with_reset(server);
                server = c2;
                from_player.clear();
                break;
            }
            case 't': {
                std::atomic<bool> done{false};
                const auto t0 = Clock::now();
                std::thread stopper([&] {
                    _qmxrtsp_player_stop(p);
                    done.store(true);
                });
                // The reply goes out once the TEARDOWN has arrived.
                while (!done.load() && ms_since(t0) < kSettleMs &&
                       from_player.find("TEARDOWN ") == std::string::npos) {
                    drain_player_output();
                    usleep(100);
                }
                if (!done.load()) write_all(rest, n);
                stopper.join();
                require(ms_since(t0) < kStopBoundMs);
                stopped = true;
                return false;
            }
            default:
                break;
        }
        return true;
    }
};

// Queue contents after a run: well-formed nodes only.
void check_queue(qmxrtsp_queue* q) {
    int guard = 0;
    while (qmxrtsp_node* n = _qmxrtsp_queue_pop(q)) {
        if (n->type == RTSP_DATA_EVENT) {
            require(n->size == sizeof(qmxrtsp_event));
            qmxrtsp_event ev;
            std::memcpy(&ev, n->data, sizeof ev);
            require(ev.type == QMX_EVENT_PAUSED || ev.type == QMX_EVENT_RESUMED || ev.type == QMX_EVENT_PLAYING ||
                    ev.type == QMX_EVENT_ERROR || ev.type == QMX_EVENT_STREAM_STATE);
        } else {
            require(n->type == RTSP_DATA_TS || n->type == RTSP_DATA_RTCP);
        }
        _qmxrtsp_queue_freeNode(&n);
        require(++guard < 1000000);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmxfuzz::quiet_log();
    if (size > kMaxInput) return 0;
    static Listener listener;
    listener.drain();

    // Segments of the input.
    std::vector<std::string_view> segs;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (;;) {
        const size_t at = in.find(kSep);
        if (at == std::string_view::npos || static_cast<int>(segs.size()) + 1 >= kMaxSegments) {
            segs.push_back(in);
            break;
        }
        segs.push_back(in.substr(0, at));
        in.remove_prefix(at + kSep.size());
    }

    Run run;
    if (_qmxrtsp_queue_alloc(&run.q, 0, QMX_QUEUE_COUNT_BYTES, 99640) != QMX_OK) return 0;
    char url[64];
    std::snprintf(url, sizeof url, "rtsp://127.0.0.1:%u/vod", listener.port);
    qmxrtsp_param prm{};
    prm.url = url;
    prm.soc_timeout = 1;
    prm.rr_interval = 1;
    prm.pause_timeout = 1;
    prm.callback = Run::on_event;
    prm.user_data = &run;
    require(_qmxrtsp_player_alloc(&run.p, &prm, run.q) == QMX_OK);
    run.client->OnPlayReturn = Run::on_play_return;
    run.client->player = nullptr;  // the record only takes the session description here
    run.p->client = run.client.get();
    require(_qmxrtsp_player_start(run.p) == QMX_OK);

    run.server = listener.accept_within(kAcceptMs);
    if (run.server >= 0) {
        const auto& first = segs[0];
        run.write_all(reinterpret_cast<const uint8_t*>(first.data()), first.size());
        run.settle();
        for (size_t i = 1; i < segs.size(); ++i) {
            const auto& s = segs[i];
            if (s.empty()) continue;
            const auto* rest = reinterpret_cast<const uint8_t*>(s.data()) + 1;
            const size_t n = s.size() - 1;
            if (!run.command(static_cast<uint8_t>(s[0]), rest, n, listener)) break;
            run.write_all(rest, n);
            run.settle();
        }
    }
    close_with_reset(run.server);
    run.server = -1;
    run.stop_player();
    const uint8_t rs = qmx::aload(run.p->run_state);
    require((rs & QMX_RUN_TH_RUNNING) == 0 && (rs & QMX_RUN_JOINABLE) == 0);
    require(run.p->rx_len <= run.p->rx_cap || run.p->rx_cap == 0);
    _qmxrtsp_player_release(&run.p);
    check_queue(run.q);
    _qmxrtsp_queue_release(&run.q);
    return 0;
}
