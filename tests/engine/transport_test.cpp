// Connection and byte transport: connect results, descriptors above 1024,
// receive deadlines without spinning, reply reading over a socket pair.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "engine/connection_health.h"
#include "engine_helpers.h"
#include "support/log_lines.h"

using namespace qmxtest;
namespace ll = qmx::log_lines;

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(bool listening = true) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (listening) ::listen(fd, 4);
    }
    ~Listener() { ::close(fd); }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/x"; }
};

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double since_s(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(Connect, RefusedAtOnceWithErrno) {
    int port;
    {
        Listener l(false);  // bound, not listening: the port refuses
        port = l.port;
        TestPlayer tp("rtsp://127.0.0.1:" + std::to_string(port) + "/x", 2);
        LogCapture log;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(_qmxrtsp_player_connect(tp.player), 105);
        EXPECT_LT(since_s(t0), 1.0);
        EXPECT_EQ(tp.player->reply.code, ECONNREFUSED);
        EXPECT_EQ(tp.player->sock, -1);
        EXPECT_TRUE(log.contains(log_text(ll::kConnectError)));
    }
}

TEST(Connect, SucceedsTwiceClosingTheFirstAndCloseIsIdempotent) {
    Listener l;
    TestPlayer tp(l.url());
    LogCapture log;
    ASSERT_EQ(_qmxrtsp_player_connect(tp.player), 0);
    int a1 = ::accept(l.fd, nullptr, nullptr);
    ASSERT_EQ(_qmxrtsp_player_connect(tp.player), 0);
    int a2 = ::accept(l.fd, nullptr, nullptr);
    char c;
    // The first connection was closed (reset, as SO_LINGER 0 asks).
    EXPECT_LE(::recv(a1, &c, 1, 0), 0);
    EXPECT_NE(tp.player->sock, -1);
    EXPECT_EQ(log.count(log_text(ll::kConnect)), 2u);
    // The player's socket is the second connection (its number may be the
    // first one's again, so compare the ports).
    auto local_port = [](int fd) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
    };
    auto peer_port = [](int fd) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
    };
    EXPECT_NE(local_port(tp.player->sock), 0);
    EXPECT_EQ(local_port(tp.player->sock), peer_port(a2));
    _qmxrtsp_player_close_socket(tp.player);
    EXPECT_EQ(tp.player->sock, -1);
    _qmxrtsp_player_close_socket(tp.player);
    ::close(a1);
    ::close(a2);
}

TEST(Connect, WorksWithDescriptorsAbove1024) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const rlim_t want = 1200;
    if (rl.rlim_cur < want) {
        if (rl.rlim_max < want) GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << rl.rlim_max << " below 1200";
        rlimit up = rl;
        up.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &up), 0);
    }
    // Occupy the low numbers so that the player's socket lands above 1024.
    std::vector<int> fillers;
    int base = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(base, 0);
    for (int fd = 0; fd < 1100; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        if (::dup2(base, fd) == fd) fillers.push_back(fd);
    }
    Listener l;
    ASSERT_GT(l.fd, 1024);
    TestPlayer tp(l.url());
    ASSERT_EQ(_qmxrtsp_player_connect(tp.player), 0);
    EXPECT_GT(tp.player->sock, 1024);
    _qmxrtsp_player_close_socket(tp.player);
    // Refused on a high descriptor too (pending error read after the wait).
    Listener dead(false);
    TestPlayer tp2(dead.url());
    EXPECT_EQ(_qmxrtsp_player_connect(tp2.player), 105);
    EXPECT_EQ(tp2.player->reply.code, ECONNREFUSED);
    for (int fd : fillers) ::close(fd);
    ::close(base);
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(Transport, ZeroLengthsTouchNothing) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    tp.player->req_len = 0;
    EXPECT_EQ(_qmxrtsp_player_send(tp.player), 0);  // sock is -1: not used
    tp.player->rx_want = 0;
    tp.player->last_io = 0;
    EXPECT_EQ(_qmxrtsp_player_recv(tp.player), 0);
    EXPECT_NE(tp.player->last_io, 0);
}

TEST(Transport, ClosedPeerEndsAtDeadlineWithoutSpinning) {
    TestPlayer tp("rtsp://127.0.0.1:554/x", 2);
    SockPair sp;
    tp.player->sock = sp.give_a();
    ::close(sp.b);
    sp.b = -1;
    LogCapture log;
    tp.player->rx_len = 0;
    tp.player->rx_want = 10;
    const double cpu0 = thread_cpu_s();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_qmxrtsp_player_recv(tp.player), 105);
    const double wall = since_s(t0);
    EXPECT_GE(wall, 1.0);  // whole seconds from time(): between 1 and 2 s
    EXPECT_LT(wall, 3.0);
    EXPECT_LT(thread_cpu_s() - cpu0, 0.2 * wall);  // sleeps between tries
}

TEST(Transport, TrickleFailsAtTheDeadline) {
    TestPlayer tp("rtsp://127.0.0.1:554/x", 1);
    SockPair sp;
    tp.player->sock = sp.give_a();
    std::thread writer([&] {
        for (int i = 0; i < 8; ++i) {
            ::send(sp.b, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    tp.player->rx_len = 0;
    tp.player->rx_want = 100;
    EXPECT_EQ(_qmxrtsp_player_recv(tp.player), 105);
    writer.join();
}

// The send deadline restarts with every bit of progress: a peer that keeps
// reading, slowly, lets a send run well past soc_timeout; a peer that reads
// nothing ends it after soc_timeout seconds without progress.
TEST(Transport, SendDeadlineRestartsOnProgress) {
    struct Case {
        const char* name;
        bool reader;
    } cases[] = {{"slow reader", true}, {"no reader", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        TestPlayer tp(l.url(), 2);
        ASSERT_EQ(_qmxrtsp_player_connect(tp.player), 0);  // sets the socket's own time-outs too
        int peer = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        // Small buffers, so that a few hundred kilobytes fill them.
        int small = 16384;
        setsockopt(tp.player->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // A request far larger than the request buffer, sent from a buffer of
        // the test's own.
        constexpr uint32_t kBytes = 1536 * 1024;
        char* own = static_cast<char*>(std::malloc(kBytes));
        ASSERT_NE(own, nullptr);
        std::memset(own, 'r', kBytes);
        char* kept = tp.player->req_buf;
        tp.player->req_buf = own;
        tp.player->req_len = kBytes;

        std::atomic<size_t> got{0};
        std::atomic<bool> stop{false};
        std::thread drain;
        if (c.reader) {
            // 32 KiB every 100 ms: about 320 KiB a second, gaps far below
            // soc_timeout.
            drain = std::thread([&] {
                std::vector<char> buf(32768);
                while (!stop && got < kBytes) {
                    ssize_t n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n > 0) got += static_cast<size_t>(n);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
        // Watchdog: a send that never gives up is ended by a reset after 8 s
        // (and then fails the time check below) instead of hanging the test.
        std::thread watchdog([&] {
            for (int i = 0; i < 800 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!stop) ::shutdown(peer, SHUT_RDWR);
        });
        auto t0 = std::chrono::steady_clock::now();
        const int r = _qmxrtsp_player_send(tp.player);
        const double took = since_s(t0);
        stop = true;
        watchdog.join();
        if (drain.joinable()) drain.join();
        if (c.reader) {
            EXPECT_EQ(r, 0);
            // Beyond any deadline counted from the start (2 s in whole
            // seconds, so at most 3 s).
            EXPECT_GT(took, 3.2);
        } else {
            EXPECT_EQ(r, 105);
            EXPECT_GE(took, 1.0);
            EXPECT_LT(took, 4.5);
        }
        tp.player->req_buf = kept;
        std::free(own);
        ::close(peer);
    }
}

namespace {

// Reads what the peer has been sent until nothing more comes for 100 ms.
std::string drain_peer(int peer) {
    std::vector<char> buf(65536);
    std::string got;
    for (int quiet = 0, i = 0; quiet < 10 && i < 10000; ++i) {
        ssize_t n = ::recv(peer, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf.data(), static_cast<size_t>(n));
            quiet = 0;
        } else {
            ++quiet;
            usleep(10 * 1000);
        }
    }
    return got;
}

// True when `s` is only the byte `c`, then `tail` (filler still in flight
// may come before what the test looks for).
bool filler_then(const std::string& s, char c, const std::string& tail) {
    if (s.size() < tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0) return false;
    return s.find_first_not_of(c) >= s.size() - tail.size();
}

bool writable(int fd) {
    pollfd pfd{fd, POLLOUT, 0};
    return ::poll(&pfd, 1, 100) == 1 && (pfd.revents & POLLOUT) != 0;
}

}  // namespace

// Only a request cut half way breaks the connection. A send that got nothing
// out (the command's own bound, or the whole time-out) leaves it usable: the
// next send fails at once while the socket still takes nothing, and goes out
// once it does. A half-sent request refuses every later send and request at
// once (a request without using up a CSeq) until a new connection replaces it.
TEST(Transport, OnlyAHalfSentRequestBreaksTheConnection) {
    qmxtest::LogCapture quiet;
    Listener l;
    TestPlayer tp(l.url(), 1);
    qmxrtsp_player* p = tp.player;
    ASSERT_EQ(_qmxrtsp_player_connect(p), 0);
    int peer = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    int small = 8192;
    setsockopt(p->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The peer reads nothing: fill everything between the two.
    std::vector<char> junk(65536, 'j');
    for (int quiet = 0, i = 0; quiet < 10 && i < 10000; ++i) {
        if (::send(p->sock, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            quiet = 0;
        } else {
            ++quiet;
            usleep(10 * 1000);
        }
    }
    std::memcpy(p->req_buf, "OPTIONS * RTSP/1.0\r\n\r\n", 22);
    p->req_len = 22;
    {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(qmx::engine::send_buffered(p, qmx::engine::mono_ms() + 200), 105);
        EXPECT_LT(since_s(t0), 0.6);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_qmxrtsp_player_send(p), 105);  // soc_timeout 1 s without progress
    EXPECT_GE(since_s(t0), 0.95);
    EXPECT_FALSE(qmx::engine::connection_broken(p));

    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_qmxrtsp_player_send(p), 105);  // still nothing taken: at once
    EXPECT_LT(since_s(t0), 0.1);
    EXPECT_FALSE(qmx::engine::connection_broken(p));

    // The peer reads again: once the socket takes bytes, sends go out.
    size_t drained = 0;
    for (int i = 0; i < 30 && !writable(p->sock); ++i) drained += drain_peer(peer).size();
    ASSERT_GT(drained, 0u);
    ASSERT_TRUE(writable(p->sock));
    _qmxrtsp_player_send_rr(p);  // the keep-alive goes out again
    // Filler still in flight comes first; the report is the last 36 bytes.
    constexpr size_t kRr = qmx::engine::kRrBytes;
    std::string rr_seen;
    auto rr_last = [&] { return rr_seen.size() >= kRr && rr_seen.compare(rr_seen.size() - kRr, 2, "$\x01") == 0; };
    for (int i = 0; i < 30 && !rr_last(); ++i) rr_seen += drain_peer(peer);
    ASSERT_GE(rr_seen.size(), kRr);
    const std::string rr = rr_seen.substr(rr_seen.size() - kRr);
    EXPECT_TRUE(filler_then(rr_seen, 'j', rr));
    EXPECT_EQ(rr.substr(0, 2), std::string("$\x01", 2));  // an interleaved frame on the RTCP channel

    // A request far larger than what lies between the two, the peer deaf
    // again: part of it goes, then nothing for the time-out.
    constexpr uint32_t kBytes = 1536 * 1024;
    std::vector<char> own(kBytes, 'r');
    char* kept = p->req_buf;
    p->req_buf = own.data();
    p->req_len = kBytes;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_qmxrtsp_player_send(p), 105);
    EXPECT_GE(since_s(t0), 0.95);
    p->req_buf = kept;
    EXPECT_TRUE(qmx::engine::connection_broken(p));

    ASSERT_GT(drain_peer(peer).size(), 0u);  // a server reading again changes nothing
    std::memcpy(p->req_buf, "OPTIONS * RTSP/1.0\r\n\r\n", 22);
    p->req_len = 22;
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(_qmxrtsp_player_send(p), 105);
    const uint32_t cseq = p->cseq;
    EXPECT_EQ(_qmxrtsp_player_send_request(p, QMX_METHOD_OPTIONS), 105);
    EXPECT_LT(since_s(t0), 0.1);
    EXPECT_EQ(p->cseq, cseq);
    const std::string after = drain_peer(peer);
    EXPECT_EQ(after.find_first_not_of('r'), std::string::npos);  // no more than the cut request's rest

    ASSERT_EQ(_qmxrtsp_player_connect(p), 0);
    int peer2 = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer2, 0);
    EXPECT_FALSE(qmx::engine::connection_broken(p));
    EXPECT_EQ(_qmxrtsp_player_send_request(p, QMX_METHOD_OPTIONS), 0);
    ::close(peer);
    ::close(peer2);
}

TEST(RecvReply, HeadBodyDollarAndLimits) {
    struct Case {
        const char* name;
        std::string wire;
        int preread;  // 1: first byte placed in rx_buf before the call
        int result;
        bool cmd;       // a command was popped
        std::string body;
    };
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
    const Case cases[] = {
        {"no body", ok + "\r\n", 0, 0, true, ""},
        {"body", ok + "Content-Length: 5\r\n\r\nv=0\r\n", 0, 0, true, "v=0\r\n"},
        {"preread byte", ok + "\r\n", 1, 0, true, ""},
        {"404 body read", "RTSP/1.0 404 NF\r\nCSeq: 1\r\nContent-Length: 3\r\n\r\nabc", 0, 103, true, "abc"},
        {"457", "RTSP/1.0 457 Bad Range\r\nCSeq: 1\r\n\r\n", 0, 457, true, ""},
        {"dollar in head", "RTSP/1.0 200 OK\r\nCSe$", 0, 1010, false, ""},
        {"not rtsp", "HTTP/1.0 200 OK\r\n\r\n", 0, 201, true, ""},
        {"bad length", ok + "Content-Length: -1\r\n\r\n", 0, 1001, true, ""},
        {"body grows buffer", ok + "Content-Length: 20000\r\n\r\n" + std::string(20000, 'b'), 0, 0, true,
         std::string(20000, 'b')},
        {"body of the largest length", ok + "Content-Length: 1048576\r\n\r\n" + std::string(1048576, 'm'), 0, 0, true,
         std::string(1048576, 'm')},
        {"length one past the largest", ok + "Content-Length: 1048577\r\n\r\n", 0, 1001, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlayer tp("rtsp://127.0.0.1:554/x");
        SockPair sp;
        tp.player->sock = sp.give_a();
        auto* pend = static_cast<qmxrtsp_cmd*>(calloc(1, sizeof(qmxrtsp_cmd)));
        pend->cseq = 1;
        tp.player->pending = pend;
        std::string wire = c.wire;
        if (c.preread) {
            tp.player->rx_buf[0] = wire[0];
            wire.erase(0, 1);
        }
        std::thread writer([&] { ::send(sp.b, wire.data(), wire.size(), MSG_NOSIGNAL); });
        qmxrtsp_cmd* cmd = nullptr;
        EXPECT_EQ(_qmxrtsp_player_recv_reply(tp.player, &cmd, c.preread), c.result);
        // A body left unread must not hold the writer up.
        ::shutdown(tp.player->sock, SHUT_RD);
        writer.join();
        EXPECT_EQ(cmd != nullptr, c.cmd);
        if (cmd) {
            EXPECT_EQ(cmd, pend);
            free(cmd);
        }
        if (!c.body.empty()) {
            EXPECT_EQ(tp.player->rx_len, c.body.size() + 1);
            EXPECT_EQ(std::string(tp.player->rx_buf, c.body.size()), c.body);
            EXPECT_EQ(tp.player->rx_buf[c.body.size()], '\0');
        }
    }
}

TEST(RecvReply, HeadLimitAt12288Bytes) {
    for (size_t total : {size_t{12287}, size_t{12288}}) {
        SCOPED_TRACE(total);
        TestPlayer tp("rtsp://127.0.0.1:554/x");
        SockPair sp;
        tp.player->sock = sp.give_a();
        std::string head = "RTSP/1.0 200 OK\r\nX: ";
        head += std::string(total - head.size() - 4, 'h') + "\r\n\r\n";
        ASSERT_EQ(head.size(), total);
        std::thread writer([&] { ::send(sp.b, head.data(), head.size(), MSG_NOSIGNAL); });
        qmxrtsp_cmd* cmd = nullptr;
        EXPECT_EQ(_qmxrtsp_player_recv_reply(tp.player, &cmd, 0), total == 12287 ? 0 : 1001);
        writer.join();
        free(cmd);
    }
}

TEST(RecvReply, ErrorStatusIgnoredAfterBye) {
    TestPlayer tp("rtsp://127.0.0.1:554/x");
    SockPair sp;
    tp.player->sock = sp.give_a();
    tp.player->is_bof = 1;
    LogCapture log;
    sp.write_b("RTSP/1.0 451 X\r\n\r\n");
    qmxrtsp_cmd* cmd = nullptr;
    EXPECT_EQ(_qmxrtsp_player_recv_reply(tp.player, &cmd, 0), 0);  // ignored: no error, no command
    EXPECT_EQ(cmd, nullptr);
}

namespace {

// A loopback listener whose accept queue is full: further connects get no
// answer (their SYNs are dropped), which stands in for a host that does not
// reply. Returns false when the system answers them anyway.
struct Blackhole {
    Listener l{false};
    std::vector<int> fillers;
    bool ok = false;
    Blackhole() {
        ::listen(l.fd, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(l.port);
        for (int i = 0; i < 16 && !ok; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            fillers.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) ok = true;  // this one hangs: the queue is full
        }
    }
    ~Blackhole() {
        for (int fd : fillers) ::close(fd);
    }
};

}  // namespace

TEST(Connect, UnansweredTimesOutWithEinprogressAndStopCutsTheWait) {
    Blackhole bh;
    if (!bh.ok) GTEST_SKIP() << "loopback answers every connect; no unanswered address to test with";
    {
        TestPlayer tp(bh.l.url(), 1);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(_qmxrtsp_player_connect(tp.player), 105);
        const double took = since_s(t0);
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 1.8);
        EXPECT_EQ(tp.player->reply.code, EINPROGRESS);
        EXPECT_EQ(tp.player->sock, -1);
    }
    {
        // The session thread's connect wait gives way to a stop at once.
        TestPlayer tp(bh.l.url(), 5);
        ASSERT_EQ(_qmxrtsp_player_start(tp.player), 0);
        ASSERT_TRUE(qmxtest::wait_until([&] { return qmx::aload(tp.player->reply.code) == EINPROGRESS; }, 3000));
        ASSERT_TRUE(tp.running());
        auto t0 = std::chrono::steady_clock::now();
        _qmxrtsp_player_release(&tp.player);
        EXPECT_LT(since_s(t0), 0.5);
        // A stop is no connect failure: nothing queued.
        EXPECT_TRUE(drain(tp.queue).events.empty());
    }
}
