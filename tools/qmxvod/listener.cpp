// The listener: binds, names the URL base on standard output, accepts
// connections and runs each on a thread of its own, up to --max-clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "server.h"

namespace qmxvod {

namespace {

constexpr int kPollStepMs = 200;  // longest wait for a connection; bounds the reaction to a stop
constexpr std::size_t kListedFiles = 20;  // URL lines at start; a longer folder gets a count

// The Worker lives in the list until its thread is joined, because destroying a std::thread that
// is still joinable ends the process. `done` is atomic since the worker thread writes it while the
// accept loop reads it.
struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};  // set by the worker thread as it ends
};

}  // namespace

int run_server(ServerContext& ctx) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        std::perror("qmxvod: socket");
        return 1;
    }
    int one = 1;
    // Lets a restarted server bind the port while connections of the previous run still linger in
    // TIME_WAIT.
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ctx.opt.port));
    if (inet_pton(AF_INET, ctx.opt.address.c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "qmxvod: not an IPv4 address: %s\n", ctx.opt.address.c_str());
        ::close(ls);
        return 2;
    }
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
        std::fprintf(stderr, "qmxvod: cannot listen on %s:%d: %s\n", ctx.opt.address.c_str(), ctx.opt.port,
                     std::strerror(errno));
        ::close(ls);
        return 1;
    }
    // Reads the bound address back, since with port 0 the kernel picks the port and only the
    // socket knows it. The URLs below use this value, not ctx.opt.port.
    socklen_t al = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    int port = ntohs(a.sin_port);
    std::printf("qmxvod: serving %s on rtsp://%s:%d/\n", ctx.opt.dir.c_str(), ctx.opt.address.c_str(), port);
    // One pasteable URL per programme. 0.0.0.0 is where to listen, not where
    // to connect: those lines name the URL that works from this machine.
    const bool any = a.sin_addr.s_addr == htonl(INADDR_ANY);
    const std::string base =
        (any ? "from this machine: rtsp://127.0.0.1:" : "play rtsp://" + ctx.opt.address + ":") + std::to_string(port);
    // With 25 files, 20 URL lines are printed and then "and 5 more".
    std::size_t listed = std::min(ctx.opt.files.size(), kListedFiles);
    for (std::size_t i = 0; i < listed; ++i) std::printf("qmxvod: %s/%s\n", base.c_str(), ctx.opt.files[i].c_str());
    if (ctx.opt.files.size() > listed)
        std::printf("qmxvod: and %zu more .ts files in %s\n", ctx.opt.files.size() - listed, ctx.opt.dir.c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
    // for the URL would see nothing while the loop below runs.
    std::fflush(stdout);

    std::list<std::unique_ptr<Worker>> workers;
    int next_id = 1;
    while (!ctx.stop.load()) {
        // Ended workers are reaped here, on each round. `done` is the thread's last step, so
        // join() hardly waits, and the erase frees a place under max_clients.
        for (auto it = workers.begin(); it != workers.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        pollfd p{ls, POLLIN, 0};
        int r = ::poll(&p, 1, kPollStepMs);
        // A timeout (0) and an interrupted poll (-1) both go back to the loop condition, which is
        // where a stop is noticed.
        if (r <= 0) continue;
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        int fd = ::accept4(ls, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (static_cast<int>(workers.size()) >= ctx.opt.max_clients) {
            static const char kBusy[] = "RTSP/1.0 503 Service Unavailable\r\n\r\n";
            // MSG_NOSIGNAL keeps a client that has already left from raising SIGPIPE, and
            // MSG_DONTWAIT keeps a slow one from holding up the accept loop. The size leaves out
            // the terminating NUL.
            ssize_t ignored = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            ::close(fd);
            ctx.log.line("refused: too many clients");
            continue;
        }
        int id = next_id++;
        if (!ctx.opt.quiet) {
            char ip[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            std::fprintf(stderr, "qmxvod: c%d from %s:%d\n", id, ip, ntohs(peer.sin_port));
        }
        auto w = std::make_unique<Worker>();
        // Moving the unique_ptr into the list leaves the Worker at the same address, so the thread
        // may keep this pointer.
        Worker* wp = w.get();
        try {
            // `fd` and `id` are locals of this round and are captured by value. `ctx` can go by
            // reference because all workers are joined before run_server returns.
            w->thread = std::thread([&ctx, fd, id, wp] {
                serve_connection(ctx, fd, id);
                wp->done.store(true);
            });
        } catch (const std::exception&) {
            ::close(fd);
            continue;
        }
        workers.push_back(std::move(w));
    }
    // Each connection ends by itself once ctx.stop is set; the wait keeps `ctx` valid for them
    // until then.
    for (auto& w : workers) w->thread.join();
    ::close(ls);
    // Ids start at 1, so a next_id of 4 means 3 connections. Refused clients took no id and are
    // not counted.
    std::printf("qmxvod: stopped after %d connection%s\n", next_id - 1, next_id == 2 ? "" : "s");
    std::fflush(stdout);
    return 0;
}

}  // namespace qmxvod
