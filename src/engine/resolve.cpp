// Host resolution. A numeric address never blocks; a name is looked up on a
// helper thread and given up after kResolveTimeoutS, so a dead resolver
// cannot hold the caller (vdp_Setup) forever.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"

namespace {

uint32_t first_stream_v4(const addrinfo* res) {
    for (const addrinfo* a = res; a; a = a->ai_next) {
        if (a->ai_addr && a->ai_addrlen != 0 && a->ai_family == AF_INET && a->ai_socktype == SOCK_STREAM &&
            a->ai_addrlen >= sizeof(sockaddr_in)) {
            return reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        }
    }
    return 0;
}

// The lookup call; a test stand-in when one is set (read by the lookup
// threads, written by tests).
std::atomic<qmx::engine::LookupFn> g_lookup{nullptr};

// False when getaddrinfo found nothing; *ip is 0 when no entry fits.
bool lookup_v4(const char* host, int extra_flags, uint32_t* ip) {
    *ip = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = extra_flags;
    addrinfo* res = nullptr;
    const qmx::engine::LookupFn fn = g_lookup.load();
    if ((fn ? fn : &getaddrinfo)(host, nullptr, &hints, &res) != 0 || res == nullptr) {
        if (res) freeaddrinfo(res);
        return false;
    }
    *ip = first_stream_v4(res);
    freeaddrinfo(res);
    return true;
}

// One lookup, shared by the caller and the helper thread; its mutex is
// private to the two and nothing else is taken under it.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint32_t ip = 0;
    std::string host;
};

uint32_t lookup_bounded(const char* host) {
    std::shared_ptr<Lookup> job;
    try {
        job = std::make_shared<Lookup>();
        job->host = host;
        std::thread([job] {
            uint32_t ip = 0;
            lookup_v4(job->host.c_str(), 0, &ip);
            std::lock_guard<std::mutex> g(job->mu);
            job->ip = ip;
            job->done = true;
            job->cv.notify_all();
        }).detach();
    } catch (...) {
        return 0;  // no memory or no thread: the host stays unresolved
    }
    std::unique_lock<std::mutex> g(job->mu);
    if (!job->cv.wait_for(g, std::chrono::seconds(qmx::engine::kResolveTimeoutS), [&] { return job->done; })) {
        vxlog("-------------------host %s not resolved within %d s\n", host, qmx::engine::kResolveTimeoutS);
        return 0;
    }
    return job->ip;
}

}  // namespace

namespace qmx::engine {

void set_lookup_for_test(LookupFn fn) { g_lookup.store(fn); }

}  // namespace qmx::engine

extern "C" QMXRTSP_API uint32_t _qmxrtsp_host_ip(const char* host) {
    if (!host || !*host) return 0;
    uint32_t ip = 0;
    if (lookup_v4(host, AI_NUMERICHOST, &ip)) return ip;
    // Not a numeric address: a real lookup, bounded in time.
    return lookup_bounded(host);
}
