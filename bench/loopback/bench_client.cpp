// The library's side of the loopback benchmark: a box application in
// miniature, on the public API only (linked to the shared library).
//
//   bench_client pull URL [--timeout S]
//       Sets up, plays from the start and counts the bytes OnRecvData gets
//       until the server's BYE (OnPlayReturn 3). Prints
//       bytes=N secs=S [steady_allocs=A steady_mb=M]
//       (the allocation figures when the counter of alloc_shim.c is
//       preloaded: allocations between the first 8 MB and the end).
//   bench_client latency URL [--reps N]
//       Against a real-time server (qmxvod): N sessions, each timing
//       vdp_Setup, vdp_Seek to the first OnRecvData after it, vdp_Pause to
//       its OnEvent, and vdp_Teardown. Prints one line per measure with the
//       milliseconds of every repetition.
#include <dlfcn.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qmxrtsp/vdp_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSteadyFromBytes = 8u << 20;
constexpr int kPausedEvent = 1;

struct State {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> data_calls{0};
    std::atomic<int> ended{0};       // OnPlayReturn code 3
    std::atomic<int> error{0};       // any other OnPlayReturn code
    std::atomic<int> paused{0};      // OnEvent with last_event 1
    uint64_t (*alloc_count)() = nullptr;
    std::atomic<uint64_t> allocs_at_steady{0};
    std::atomic<uint64_t> bytes_at_steady{0};
    // Posted when something the main thread waits for happens; OnRecvData
    // posts only while the main thread asks for it (latency runs), so a pull
    // costs no extra wake-up per block.
    sem_t wake;
    std::atomic<bool> post_data{false};
};

State g;

int on_data(vdp_client*, void*, const unsigned char*, int len) {
    const uint64_t before = g.bytes.fetch_add(static_cast<uint64_t>(len), std::memory_order_relaxed);
    g.data_calls.fetch_add(1, std::memory_order_relaxed);
    if (g.post_data.load(std::memory_order_relaxed)) sem_post(&g.wake);
    if (g.alloc_count && before < kSteadyFromBytes && before + static_cast<uint64_t>(len) >= kSteadyFromBytes) {
        g.allocs_at_steady = g.alloc_count();
        g.bytes_at_steady = before + static_cast<uint64_t>(len);
    }
    return 0;
}
int on_event(vdp_client* c, void*) {
    if (c->last_event == kPausedEvent) g.paused = 1;
    sem_post(&g.wake);
    return 0;
}
int on_play_return(vdp_client*, int code) {
    if (code == 3) g.ended = 1;
    else g.error = code;
    sem_post(&g.wake);
    return 0;
}
int on_fr_end(vdp_client*, int) { return 0; }

vdp_client* new_client(const std::string& url) {
    auto* c = static_cast<vdp_client*>(std::calloc(1, sizeof(vdp_client)));
    vdp_InitClient(c);
    std::snprintf(c->url, sizeof c->url, "%s", url.c_str());
    c->OnRecvData = on_data;
    c->OnEvent = on_event;
    c->OnPlayReturn = on_play_return;
    c->OnFrEnd = on_fr_end;
    return c;
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <class F>
bool wait_until(F done, double timeout_s) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += static_cast<time_t>(timeout_s);
    while (!done()) {
        if (sem_timedwait(&g.wake, &until) != 0 && errno == ETIMEDOUT) return done();
    }
    return true;
}

int pull(const std::string& url, double timeout_s) {
    vdp_client* c = new_client(url);
    g.alloc_count = reinterpret_cast<uint64_t (*)()>(dlsym(RTLD_DEFAULT, "qmx_bench_alloc_count"));
    if (int r = vdp_Setup(c); r != 0) {
        std::fprintf(stderr, "bench_client: vdp_Setup %d\n", r);
        return 1;
    }
    const auto t0 = Clock::now();
    vdp_Play(c, 0.0f);
    const bool ended = wait_until([] { return g.ended.load() || g.error.load(); }, timeout_s);
    const double secs = ms_since(t0) / 1000;
    const uint64_t allocs_end = g.alloc_count ? g.alloc_count() : 0;
    const uint64_t bytes = g.bytes.load();
    vdp_Teardown(c);
    std::printf("bytes=%llu secs=%.6f", static_cast<unsigned long long>(bytes), secs);
    if (g.alloc_count && g.bytes_at_steady > 0) {
        std::printf(" steady_allocs=%llu steady_mb=%.3f",
                    static_cast<unsigned long long>(allocs_end - g.allocs_at_steady.load()),
                    static_cast<double>(bytes - g.bytes_at_steady.load()) / 1e6);
    }
    std::printf("\n");
    if (!ended) std::fprintf(stderr, "bench_client: no end of stream within %.0f s\n", timeout_s);
    if (g.error) std::fprintf(stderr, "bench_client: OnPlayReturn %d\n", g.error.load());
    std::free(c);
    return ended && !g.error ? 0 : 1;
}

void print_series(const char* name, std::vector<double> v) {
    std::printf("%s", name);
    for (double x : v) std::printf(" %.3f", x);
    std::printf("\n");
}

int latency(const std::string& url, int reps) {
    std::vector<double> setup, seek, pause, teardown;
    for (int i = 0; i < reps; ++i) {
        g.bytes = 0;
        g.ended = 0;
        g.error = 0;
        g.paused = 0;
        vdp_client* c = new_client(url);
        auto t0 = Clock::now();
        if (int r = vdp_Setup(c); r != 0) {
            std::fprintf(stderr, "bench_client: vdp_Setup %d\n", r);
            return 1;
        }
        setup.push_back(ms_since(t0));
        g.post_data = true;
        vdp_Play(c, 0.0f);
        if (!wait_until([] { return g.data_calls.load() > 0; }, 5)) {
            std::fprintf(stderr, "bench_client: no data after PLAY\n");
            return 1;
        }
        // Seek somewhere in the first half of the programme.
        const float to = c->duration > 2 ? static_cast<float>((i * 7919) % static_cast<int>(c->duration / 2)) : 0.0f;
        t0 = Clock::now();
        vdp_Seek(c, to);
        const uint64_t calls_after_seek = g.data_calls.load();
        if (!wait_until([&] { return g.data_calls.load() > calls_after_seek; }, 5)) {
            std::fprintf(stderr, "bench_client: no data after seek\n");
            return 1;
        }
        seek.push_back(ms_since(t0));
        g.post_data = false;
        t0 = Clock::now();
        vdp_Pause(c);
        if (!wait_until([] { return g.paused.load() != 0; }, 5)) {
            std::fprintf(stderr, "bench_client: no pause event\n");
            return 1;
        }
        pause.push_back(ms_since(t0));
        t0 = Clock::now();
        vdp_Teardown(c);
        teardown.push_back(ms_since(t0));
        std::free(c);
    }
    print_series("setup_ms", setup);
    print_series("seek_to_data_ms", seek);
    print_series("pause_to_event_ms", pause);
    print_series("teardown_ms", teardown);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: bench_client pull URL [--timeout S] | latency URL [--reps N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string mode = argv[1], url = argv[2];
    double timeout_s = 120;
    int reps = 20;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--timeout")) timeout_s = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
        else return usage();
    }
    sem_init(&g.wake, 0, 0);
    if (mode == "pull") return pull(url, timeout_s);
    if (mode == "latency") return latency(url, reps);
    return usage();
}
