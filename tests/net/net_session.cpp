// One whole session on the public vdp_* API across an emulated access link
// (tests/net/net_scenario.sh builds the link and starts qmxvod):
//   qmx_net_session SCENARIO URL MEDIA SERVER_PID CUT_COMMAND HEAL_COMMAND
// Every delivered byte is compared with the served file. Prints one line of
// figures, "net SCENARIO: ... | ok" or "... | FAIL: why"; exit status 0 or 1.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"

namespace {

constexpr int kSocTimeoutS = 5;  // the library's socket time-out
constexpr size_t kTsPacket = 188;

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int64_t ms) {
    if (ms <= 0) return;
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// What the callbacks saw. Written by the delivery thread (and by the session
// thread for a pause report), read by the main thread; all under mu.
struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    const uint8_t* file = nullptr;
    size_t file_size = 0;
    uint64_t delivered = 0;  // stream bytes handed to OnRecvData
    uint64_t offset = 0;     // file offset the next byte should come from
    int jumps = 0;           // blocks that did not continue the file where the last one ended
    int64_t last_jump = 0;   // file offset found minus the one expected, of the last jump
    uint64_t jump_to = 0;    // file offset of the last jump's new data
    int64_t jump_ms = -1;    // when it came
    uint64_t before_jump = 0;  // bytes delivered before the block that held it
    uint64_t unknown = 0;    // bytes found nowhere in the file
    int64_t first_ms = -1;   // first block after mark()
    int64_t last_ms = -1;    // last block
    int64_t max_gap_ms = 0;  // longest time between two blocks since mark()
    std::vector<std::pair<int, int64_t>> returns;  // OnPlayReturn codes and when
    std::vector<std::pair<int, int64_t>> events;   // OnEvent types and when

    void mark() {
        std::lock_guard<std::mutex> g(mu);
        first_ms = -1;
        max_gap_ms = 0;
    }
    template <class F>
    bool wait(F pred, int64_t ms) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    // Where `d` continues in the file: the leading packets that match at the
    // expected offset are taken as they are; the rest is looked up.
    void take(const uint8_t* d, size_t n, int64_t t) {
        size_t k = 0;
        while (k < n && offset + k + kTsPacket <= file_size &&
               std::memcmp(file + offset + k, d + k, std::min(kTsPacket, n - k)) == 0)
            k += kTsPacket;
        k = std::min(k, n);
        offset += k;
        if (k == n) return;
        // A server starts new data (a seek) with its tables: up to four
        // packets found somewhere in the file, then the file from one place.
        const void* at = nullptr;
        uint64_t pos = 0;
        for (int lead = 0; lead <= 4 && k < n; ++lead) {
            const size_t probe = std::min(n - k, 10 * kTsPacket);
            at = memmem(file, file_size, d + k, probe);
            pos = at ? static_cast<uint64_t>(static_cast<const uint8_t*>(at) - file) : 0;
            if (at && pos + (n - k) <= file_size && std::memcmp(file + pos, d + k, n - k) == 0) break;
            at = nullptr;
            if (n - k < kTsPacket || !memmem(file, file_size, d + k, kTsPacket)) break;
            k += kTsPacket;
        }
        if (!at) {
            unknown += n - k;
            // QMX_NET_DUMP=FILE: such blocks are appended there, to look at.
            if (const char* dump = std::getenv("QMX_NET_DUMP")) {
                if (FILE* f = std::fopen(dump, "ab")) {
                    std::fwrite(d, 1, n, f);
                    std::fclose(f);
                }
            }
            return;
        }
        ++jumps;
        before_jump = delivered;
        last_jump = static_cast<int64_t>(pos) - static_cast<int64_t>(offset);
        jump_to = pos;
        jump_ms = t;
        offset = pos + (n - k);
    }
};

Seen seen;

int on_data(vdp_client*, void*, const unsigned char* d, int len) {
    const int64_t t = now_ms();
    std::lock_guard<std::mutex> g(seen.mu);
    if (seen.last_ms >= 0 && seen.first_ms >= 0) seen.max_gap_ms = std::max(seen.max_gap_ms, t - seen.last_ms);
    if (seen.first_ms < 0) seen.first_ms = t;
    seen.last_ms = t;
    seen.take(d, static_cast<size_t>(len), t);
    seen.delivered += static_cast<uint64_t>(len);
    seen.cv.notify_all();
    return 0;
}

int on_event(vdp_client* c, void*) {
    std::lock_guard<std::mutex> g(seen.mu);
    seen.events.emplace_back(c->last_event, now_ms());
    seen.cv.notify_all();
    return 0;
}

int on_play_return(vdp_client*, int code) {
    std::lock_guard<std::mutex> g(seen.mu);
    seen.returns.emplace_back(code, now_ms());
    seen.cv.notify_all();
    return 0;
}

int on_fr_end(vdp_client*, int) { return 0; }

void init_client(vdp_client* c, const std::string& url) {
    std::memset(c, 0, sizeof *c);
    std::snprintf(c->url, sizeof c->url, "%s", url.c_str());
    c->OnRecvData = on_data;
    c->OnEvent = on_event;
    c->OnPlayReturn = on_play_return;
    c->OnFrEnd = on_fr_end;
    vdp_InitClient(c);
}

// Round trip: the median time of five TCP connects to the server.
int64_t connect_rtt_ms(const std::string& host, int port) {
    std::vector<int64_t> v;
    for (int i = 0; i < 5; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        const int64_t t0 = now_ms();
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) v.push_back(now_ms() - t0);
        close(fd);
    }
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

long status_kb(const std::string& path, const char* key) {
    std::ifstream st(path);
    std::string line;
    const size_t kl = std::strlen(key);
    while (std::getline(st, line))
        if (line.compare(0, kl, key) == 0) return std::atol(line.c_str() + kl);
    return -1;
}

struct Outcome {
    std::string figures;
    std::string failure;
    void add(const std::string& s) { figures += (figures.empty() ? "" : " | ") + s; }
    void fail(const std::string& s) {
        if (failure.empty()) failure = s;
    }
    void check(bool ok, const std::string& s) {
        if (!ok) fail(s);
    }
};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

bool run_command(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Stream checks every scenario ends with: exact bytes, `jumps` expected jumps.
void check_stream(Outcome& o, int jumps) {
    std::lock_guard<std::mutex> g(seen.mu);
    o.add(fmt("%llu bytes delivered", static_cast<unsigned long long>(seen.delivered)));
    o.check(seen.delivered > 0, "no stream bytes");
    o.check(seen.unknown == 0, fmt("%llu delivered bytes are not in the file", static_cast<unsigned long long>(seen.unknown)));
    if (jumps == 0)
        o.check(seen.jumps == 0, fmt("%d breaks in the stream, the last one %+lld bytes (lost > 0, repeated < 0)",
                                     seen.jumps, static_cast<long long>(seen.last_jump)));
    else
        o.check(seen.jumps == jumps, fmt("%d breaks in the stream, %d expected", seen.jumps, jumps));
}

// The OnPlayReturn codes so far; with t_ref, each with its time after t_ref.
std::string returns_text(int64_t t_ref = -1) {
    std::string s;
    for (auto& r : seen.returns) {
        s += (s.empty() ? "" : ",") + std::to_string(r.first);
        if (t_ref >= 0) s += fmt(" at cut%+.2f s", double(r.second - t_ref) / 1000.0);
    }
    return s.empty() ? "none" : s;
}

void check_no_returns(Outcome& o) {
    std::lock_guard<std::mutex> g(seen.mu);
    o.check(seen.returns.empty(), "OnPlayReturn " + returns_text());
}

uint64_t delivered() {
    std::lock_guard<std::mutex> g(seen.mu);
    return seen.delivered;
}

bool wait_bytes(uint64_t n, int64_t ms) {
    return seen.wait([&] { return seen.delivered >= n; }, ms);
}

struct Args {
    std::string scenario, url, host, media;
    int port = 0;
    pid_t server = 0;
    std::string cut, heal;
    double rate = 0;  // file bytes per second of programme
};

// Sets up and plays from the start; `*t0` is when the first block came.
// False (the outcome failed) when the set-up fails or no data comes in 5 s.
bool play_to_first_data(vdp_client* c, const Args& a, Outcome& o, int64_t* t0) {
    init_client(c, a.url);
    if (vdp_Setup(c) != 0) {
        o.fail("vdp_Setup failed");
        return false;
    }
    seen.mark();
    o.check(vdp_Play(c, 0.0f) == 0, "vdp_Play failed");
    if (!wait_bytes(1, 5000)) {
        o.fail("no data");
        return false;
    }
    std::lock_guard<std::mutex> g(seen.mu);
    *t0 = seen.first_ms;
    return true;
}

// Set-up, first data, pause to its acknowledgement, seek to the first new data,
// teardown: each within a few round trips.
void scenario_rtt(const Args& a, Outcome& o) {
    const int64_t rtt = connect_rtt_ms(a.host, a.port);
    o.add(fmt("round trip %lld ms", static_cast<long long>(rtt)));
    if (rtt <= 0) return o.fail("no TCP connection to the server");
    // A reply queues behind the stream bytes the server sent before it (a
    // burst after the server or the link was held up): the time those take
    // at the programme's rate is allowed on top of the round trips.
    auto within = [&](const char* what, int64_t ms, int rtts, uint64_t ahead = 0) {
        const int64_t drain = static_cast<int64_t>(double(ahead) * 1000.0 / a.rate);
        o.add(fmt("%s %lld ms (%.1f rtt", what, static_cast<long long>(ms), double(ms) / double(rtt)) +
              (ahead > 2 * a.rate / 10 ? fmt(", %llu kB of stream ahead", static_cast<unsigned long long>(ahead / 1000))
                                       : std::string()) +
              ")");
        o.check(ms >= 0 && ms <= rtts * rtt + drain, fmt("%s took more than %d round trips", what, rtts));
    };
    vdp_client c;
    init_client(&c, a.url);
    int64_t t0 = now_ms();
    if (vdp_Setup(&c) != 0) return o.fail("vdp_Setup failed");
    within("set-up", now_ms() - t0, 6);  // connect, OPTIONS, DESCRIBE, SETUP

    seen.mark();
    t0 = now_ms();
    o.check(vdp_Play(&c, 0.0f) == 0, "vdp_Play failed");
    int64_t first = -1;
    if (wait_bytes(1, 5000)) {
        std::lock_guard<std::mutex> g(seen.mu);
        first = seen.first_ms - t0;
    }
    within("first data", first, 3);

    wait_bytes(static_cast<uint64_t>(2 * a.rate), 10000);
    size_t paused_events;
    {
        std::lock_guard<std::mutex> g(seen.mu);
        paused_events = seen.events.size();
    }
    uint64_t had = delivered();
    t0 = now_ms();
    // vdp_Pause returns once the reply is read; OnEvent(1) follows the stream
    // bytes queued before it, so a busy delivery thread adds to that time.
    o.check(vdp_Pause(&c) == 0, "vdp_Pause failed");
    within("pause answered", now_ms() - t0, 3, delivered() - had);
    const bool acked = seen.wait(
        [&] {
            for (size_t i = paused_events; i < seen.events.size(); ++i)
                if (seen.events[i].first == QMX_EVENT_PAUSED) return true;
            return false;
        },
        5000);
    int64_t ack_ms = -1;
    if (acked) {
        std::lock_guard<std::mutex> g(seen.mu);
        for (size_t i = paused_events; i < seen.events.size(); ++i)
            if (seen.events[i].first == QMX_EVENT_PAUSED) ack_ms = seen.events[i].second - t0;
    }
    o.add(fmt("OnEvent(1) %lld ms", static_cast<long long>(ack_ms)));
    o.check(acked && ack_ms <= 1000, "no OnEvent(1) within 1 s of vdp_Pause");

    o.check(vdp_Continue(&c) == 0, "vdp_Continue failed");
    wait_bytes(delivered() + static_cast<uint64_t>(a.rate), 10000);
    int jumps_before;
    {
        std::lock_guard<std::mutex> g(seen.mu);
        jumps_before = seen.jumps;
        had = seen.delivered;
    }
    constexpr float kSeekTo = 30.0f;
    t0 = now_ms();
    o.check(vdp_Seek(&c, kSeekTo) == 0, "vdp_Seek failed");
    const bool jumped = seen.wait([&] { return seen.jumps > jumps_before; }, 10000);
    int64_t seek_ms = -1;
    uint64_t jump_to = 0, old_bytes = 0;
    {
        std::lock_guard<std::mutex> g(seen.mu);
        if (jumped) seek_ms = seen.jump_ms - t0, jump_to = seen.jump_to, old_bytes = seen.before_jump - had;
    }
    within("seek to new data", seek_ms, 5, old_bytes);
    // The new data starts at a key picture at or before the position (one a second).
    const double at_s = double(jump_to) / a.rate;
    o.add(fmt("seek landed at %.2f s", at_s));
    o.check(jumped && at_s > kSeekTo - 2.0 && at_s <= kSeekTo + 0.5, "the seek's data is not from its position");
    wait_bytes(delivered() + static_cast<uint64_t>(a.rate), 10000);

    had = delivered();
    t0 = now_ms();
    o.check(vdp_Teardown(&c) == 0, "vdp_Teardown failed");
    within("teardown", now_ms() - t0, 3, delivered() - had);
    check_stream(o, 1);
    check_no_returns(o);
}

// Plays `secs` seconds: everything delivered exact, the programme's rate held.
void scenario_loss(const Args& a, Outcome& o) {
    int secs = 60;
    if (const char* e = std::getenv("QMX_NET_LOSS_S")) secs = std::max(5, std::atoi(e));
    vdp_client c;
    int64_t t0;
    if (!play_to_first_data(&c, a, o, &t0)) return;
    // Bounded: the programme is longer than the run and the wait ends in time.
    seen.wait([&] { return !seen.returns.empty(); }, secs * 1000LL - (now_ms() - t0));
    const int64_t t1 = now_ms();
    const uint64_t got = delivered();
    const double mbit = double(got) * 8.0 / 1e6 / (double(t1 - t0) / 1000.0);
    const double want = a.rate * 8.0 / 1e6;
    int64_t gap;
    {
        std::lock_guard<std::mutex> g(seen.mu);
        gap = seen.max_gap_ms;
    }
    o.add(fmt("%d s played", static_cast<int>((t1 - t0) / 1000)));
    o.add(fmt("%.1f Mbit/s of a %.1f Mbit/s programme", mbit, want));
    o.add(fmt("longest gap %lld ms", static_cast<long long>(gap)));
    o.check(mbit >= 0.97 * want, "the link did not keep up with the programme");
    o.check(vdp_Teardown(&c) == 0, "vdp_Teardown failed");
    check_stream(o, 0);
    check_no_returns(o);
}

// The link is cut for `cut_s` while playing.
void scenario_outage(const Args& a, Outcome& o, int cut_s) {
    vdp_client c;
    init_client(&c, a.url);
    if (vdp_Setup(&c) != 0) return o.fail("vdp_Setup failed");
    seen.mark();
    o.check(vdp_Play(&c, 0.0f) == 0, "vdp_Play failed");
    if (!wait_bytes(static_cast<uint64_t>(4 * a.rate), 15000)) return o.fail("no data before the cut");
    const int64_t t_cut = now_ms();
    if (!run_command(a.cut)) return o.fail("cannot cut the link");
    o.add(fmt("link cut for %d s", cut_s));
    if (cut_s < kSocTimeoutS) {
        sleep_ms(cut_s * 1000LL);
        const uint64_t had = delivered();
        if (!run_command(a.heal)) return o.fail("cannot heal the link");
        const int64_t t_heal = now_ms();
        // Resumed: the stream goes on past what came before the heal.
        const bool resumed =
            seen.wait([&] { return seen.delivered > had || !seen.returns.empty(); }, 15000) && delivered() > had;
        int64_t back = -1;
        int64_t gap;
        {
            std::lock_guard<std::mutex> g(seen.mu);
            if (resumed) back = seen.last_ms - t_heal;
            gap = seen.max_gap_ms;
        }
        if (resumed) wait_bytes(delivered() + static_cast<uint64_t>(3 * a.rate), 15000);
        {
            std::lock_guard<std::mutex> g(seen.mu);
            gap = seen.max_gap_ms;
            o.add(resumed ? fmt("data back %lld ms after the heal", static_cast<long long>(back))
                          : std::string("data not back"));
            if (resumed) o.add(fmt("longest gap %lld ms", static_cast<long long>(gap)));
            o.add("OnPlayReturn " + returns_text(t_cut));
        }
        o.check(resumed, "playback did not resume after the heal");
        check_no_returns(o);
        const int64_t t0 = now_ms();
        o.check(vdp_Teardown(&c) == 0, "vdp_Teardown failed");
        o.add(fmt("teardown %lld ms", static_cast<long long>(now_ms() - t0)));
        check_stream(o, 0);
        return;
    }
    // Longer than the socket time-out: 105, then a teardown that does not hang.
    const bool failed = seen.wait(
        [&] {
            for (auto& r : seen.returns)
                if (r.first == QMX_ERR_SOCKET) return true;
            return false;
        },
        (cut_s + kSocTimeoutS) * 1000LL);
    int64_t t105 = -1;
    {
        std::lock_guard<std::mutex> g(seen.mu);
        // The last block delivered: where the silence began, as the caller saw it.
        o.add(fmt("last data at cut%+.2f s", double(seen.last_ms - t_cut) / 1000.0));
        for (auto& r : seen.returns)
            if (r.first == QMX_ERR_SOCKET) {
                t105 = r.second - t_cut;
                break;
            }
        o.add("OnPlayReturn " + returns_text());
    }
    o.add(failed ? fmt("105 after %.2f s", double(t105) / 1000.0) : std::string("no 105"));
    o.check(failed, "no OnPlayReturn(105) during the outage");
    o.check(!failed || (t105 >= (kSocTimeoutS - 1) * 1000LL && t105 <= (kSocTimeoutS + 3) * 1000LL),
            fmt("105 not within %d-%d s of the cut", kSocTimeoutS - 1, kSocTimeoutS + 3));
    {
        std::lock_guard<std::mutex> g(seen.mu);
        o.check(seen.returns.size() == 1 || !failed, "other OnPlayReturn codes than one 105");
    }
    const int64_t t0 = now_ms();
    vdp_Teardown(&c);
    const int64_t td = now_ms() - t0;
    o.add(fmt("teardown %lld ms", static_cast<long long>(td)));
    o.check(td <= 2000, "vdp_Teardown took more than 2 s");
    sleep_ms(cut_s * 1000LL - (now_ms() - t_cut));
    run_command(a.heal);
    check_stream(o, 0);
}

// A link slower than the programme: the session lives, memory stays flat.
void scenario_slow(const Args& a, Outcome& o) {
    constexpr int kSecs = 30;
    const std::string self = "/proc/self/status";
    const std::string server = "/proc/" + std::to_string(a.server) + "/status";
    vdp_client c;
    int64_t t0;
    if (!play_to_first_data(&c, a, o, &t0)) return;
    long c_base = -1, s_base = -1, c_max = 0, s_max = 0;
    // Once a second: the client's anonymous memory (the served file is mapped
    // here and would count in the resident size) and the server's.
    for (int i = 0; i < kSecs; ++i) {
        sleep_ms(t0 + (i + 1) * 1000LL - now_ms());
        const long cm = status_kb(self, "RssAnon:"), sm = status_kb(server, "VmRSS:");
        if (i == 2) c_base = cm, s_base = sm;
        c_max = std::max(c_max, cm);
        s_max = std::max(s_max, sm);
    }
    const int64_t t1 = now_ms();
    const uint64_t got = delivered();
    const double mbit = double(got) * 8.0 / 1e6 / (double(t1 - t0) / 1000.0);
    o.add(fmt("%.1f Mbit/s through the link for a %.1f Mbit/s programme", mbit, a.rate * 8.0 / 1e6));
    o.add(fmt("client anon memory %ld -> max %ld kB", c_base, c_max));
    o.add(fmt("server memory %ld -> max %ld kB", s_base, s_max));
    o.check(c_base > 0 && c_max - c_base < 4 * 1024, "client memory grew by 4 MB or more");
    o.check(s_base > 0 && s_max - s_base < 4 * 1024, "server memory grew by 4 MB or more");
    o.check(mbit < 0.95 * a.rate * 8.0 / 1e6, "the link was not slower than the programme");
    o.check(vdp_Teardown(&c) == 0, "vdp_Teardown failed");
    check_stream(o, 0);
    check_no_returns(o);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s SCENARIO URL MEDIA SERVER_PID CUT_COMMAND HEAL_COMMAND\n", argv[0]);
        return 2;
    }
    Args a;
    a.scenario = argv[1];
    a.url = argv[2];
    a.media = argv[3];
    a.server = static_cast<pid_t>(std::atol(argv[4]));
    a.cut = argv[5];
    a.heal = argv[6];
    // rtsp://HOST:PORT/...
    const size_t h = a.url.find("://") + 3, colon = a.url.find(':', h), slash = a.url.find('/', h);
    a.host = a.url.substr(h, colon - h);
    a.port = std::atoi(a.url.substr(colon + 1, slash - colon - 1).c_str());

    const int fd = open(a.media.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        std::printf("net %s: FAIL: cannot read %s\n", a.scenario.c_str(), a.media.c_str());
        return 1;
    }
    void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return 1;
    seen.file = static_cast<const uint8_t*>(m);
    seen.file_size = static_cast<size_t>(st.st_size);

    // The programme's byte rate, from its duration in the description. This
    // first session also has the server index the file, which is not the
    // link's time.
    {
        vdp_client probe;
        init_client(&probe, a.url);
        if (vdp_Setup(&probe) != 0 || probe.duration <= 0) {
            std::printf("net %s: FAIL: no session with the server\n", a.scenario.c_str());
            return 1;
        }
        a.rate = double(seen.file_size) / probe.duration;
        vdp_Teardown(&probe);
    }

    Outcome o;
    if (a.scenario == "rtt")
        scenario_rtt(a, o);
    else if (a.scenario == "loss")
        scenario_loss(a, o);
    else if (a.scenario == "outage3")
        scenario_outage(a, o, 3);
    else if (a.scenario == "outage10")
        scenario_outage(a, o, 10);
    else if (a.scenario == "slow")
        scenario_slow(a, o);
    else {
        std::fprintf(stderr, "unknown scenario %s\n", a.scenario.c_str());
        return 2;
    }
    std::printf("net %s: %s | %s\n", a.scenario.c_str(), o.figures.c_str(),
                o.failure.empty() ? "ok" : ("FAIL: " + o.failure).c_str());
    std::fflush(stdout);
    return o.failure.empty() ? 0 : 1;
}
