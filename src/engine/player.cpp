// Player record: allocation, the server address taken from the URL, host
// resolution and the process-wide agent identity sent in "User-Agent".
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "platform/platform.h"
#include "support/paths.h"

namespace {

constexpr const char kSchemeTvs[] = "tvsrtsp://";
constexpr const char kSchemeRtsp[] = "rtsp://";
constexpr int kTestIpFlag = 0x80;
constexpr int kTestPortFlag = 0x800;

constexpr size_t kAgentProductBytes = 64;
constexpr size_t kAgentVersionBytes = 64;
constexpr size_t kAgentMacBytes = 32;
constexpr size_t kVersionLineBytes = 92;
constexpr size_t kProductBuiltMinLen = 8;  // longer than "VDP SDK": the property was read
constexpr size_t kVersionTrimFrom = 6;     // the first six characters are never trimmed

constexpr const char kProductInit[] = "VDP SDK";
constexpr const char kVersionInit[] = "1.0.2";
constexpr const char kMacInit[] = "ab:cd:ef:gh:ij:kl";

// The identity is written by whichever thread allocates a player first and
// read by every request of every player; one mutex covers both, and readers
// take a copy so they never see a half-written string.
std::mutex g_agent_mu;
char agent_product[kAgentProductBytes] = "VDP SDK";
char agent_version[kAgentVersionBytes] = "1.0.2";
char agent_mac[kAgentMacBytes] = "ab:cd:ef:gh:ij:kl";

// Copies src, cut to the capacity of dst (always NUL-terminated).
void copy_cut(char* dst, size_t cap, const char* src) {
    size_t n = std::strlen(src);
    if (n > cap - 1) n = cap - 1;
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

// Must be called with g_agent_mu held.
void build_agent_locked() {
    char prop[qmx::platform::kPropValueMax] = {};
    qmx::platform::property_get("ro.build.product", prop);
    if (prop[0] != '\0') {
        char joined[kAgentProductBytes + 2 + qmx::platform::kPropValueMax];
        std::snprintf(joined, sizeof joined, "%s v%s", agent_product, prop);
        copy_cut(agent_product, sizeof agent_product, joined);
    }

    if (FILE* f = std::fopen(qmx::config_file("version.txt").c_str(), "r")) {
        char line[kVersionLineBytes] = {};
        if (!std::fgets(line, static_cast<int>(sizeof line), f)) line[0] = '\0';
        copy_cut(agent_version, sizeof agent_version, line);
        size_t n = std::strlen(agent_version);
        if (n >= kVersionTrimFrom) {
            for (size_t i = n - 1; i >= kVersionTrimFrom; --i) {
                if (agent_version[i] == ' ' || agent_version[i] == '\n') agent_version[i] = '\0';
            }
        }
        std::fclose(f);
    }

    char mac[kAgentMacBytes];
    if (_qmxrtsp_getMacAddr(mac) == 0) {
        copy_cut(agent_mac, sizeof agent_mac, mac);
    } else {
        vxlog("--- Not get MacAddress!!\n");
    }
    vxlog("--- getAgentInfo : %s_%s_%s \n", agent_product, agent_version, agent_mac);
}

// Name resolution runs on the caller's thread inside vdp_Setup. A numeric
// address never blocks; a name is looked up on a helper thread and given up
// after kResolveTimeoutS, so a dead resolver cannot hold the caller forever.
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

// atoi rules (blanks, sign, leading digits) without its overflow.
long parse_leading_int(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX) v = INT_MAX;  // saturates and stays there
    }
    return neg ? -v : v;
}

void free_player(qmxrtsp_player* p) {
    if (!p) return;
    _qmxrtsp_tsdmxr_release(&p->tsdmxr);
    std::free(p->req_buf);
    std::free(p->rx_buf);
    std::free(p->url);
    std::free(p);
}

}  // namespace

namespace qmx::engine {

size_t agent_user_agent(char* out, size_t cap) {
    std::lock_guard<std::mutex> g(g_agent_mu);
    int n = std::snprintf(out, cap, "%s_%s_%s", agent_product, agent_version, agent_mac);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void set_lookup_for_test(LookupFn fn) { g_lookup.store(fn); }

void agent_reset_for_test() {
    std::lock_guard<std::mutex> g(g_agent_mu);
    copy_cut(agent_product, sizeof agent_product, kProductInit);
    copy_cut(agent_version, sizeof agent_version, kVersionInit);
    copy_cut(agent_mac, sizeof agent_mac, kMacInit);
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API uint32_t _qmxrtsp_host_ip(const char* host) {
    if (!host || !*host) return 0;
    uint32_t ip = 0;
    if (lookup_v4(host, AI_NUMERICHOST, &ip)) return ip;
    // Not a numeric address: a real lookup, bounded in time.
    return lookup_bounded(host);
}

QMXRTSP_API int _qmxrtsp_player_setUrl(const char* url, qmxrtsp_url* out, const char* test_ip, int test_port,
                                       int test_flags) {
    if (!out) return QMX_ERR_SCHEME;
    std::memset(out, 0, sizeof *out);
    if (!url) return QMX_ERR_SCHEME;
    size_t skip = 0;
    if (std::strncmp(url, kSchemeTvs, sizeof kSchemeTvs - 1) == 0) {
        skip = sizeof kSchemeTvs - 1;
    } else if (std::strncmp(url, kSchemeRtsp, sizeof kSchemeRtsp - 1) == 0) {
        skip = sizeof kSchemeRtsp - 1;
    } else {
        return QMX_ERR_SCHEME;
    }
    out->url = strdup(url);
    if (!out->url) return QMX_ERR_NOMEM;
    out->addr.sin_family = AF_INET;
    out->addr.sin_port = htons(qmx::engine::kDefaultPort);
    out->addr.sin_addr.s_addr = 0;

    const char* rest = url + skip;
    vxlog("-------------------url %s\n", rest);
    // Pieces are copied out instead of cut in place: the caller's URL and
    // our copy stay exactly as given.
    std::string piece;
    try {
        const char* start = rest;
        for (const char* c = rest;; ++c) {
            if (*c == ':') {
                piece.assign(start, c);
                vxlog("-------------------host %s\n", piece.c_str());
                uint32_t ip;
                if (test_flags & kTestIpFlag) {
                    ip = _qmxrtsp_host_ip(test_ip);
                    vxlog("-------------------ch host %s\n", test_ip ? test_ip : "");
                } else {
                    ip = _qmxrtsp_host_ip(piece.c_str());
                }
                out->addr.sin_addr.s_addr = ip;
                start = c + 1;
            } else if (*c == '/') {
                piece.assign(start, c);
                long port = parse_leading_int(piece.c_str());
                out->addr.sin_port = htons(static_cast<uint16_t>(port));
                vxlog("-------------------port %d\n", static_cast<int>(port));
                if (test_flags & kTestPortFlag) {
                    out->addr.sin_port = htons(static_cast<uint16_t>(test_port));
                    vxlog("-------------------ch port %d\n", test_port);
                }
                break;
            } else if (*c == '\0') {
                break;
            }
        }
    } catch (...) {
        std::free(out->url);
        std::memset(out, 0, sizeof *out);
        return QMX_ERR_NOMEM;
    }
    if (out->addr.sin_addr.s_addr == 0) {
        std::free(out->url);
        out->url = nullptr;
        return QMX_ERR_HOST;
    }
    return QMX_OK;
}

QMXRTSP_API void _qmxrtsp_player_getAgentInfo(void) {
    std::lock_guard<std::mutex> g(g_agent_mu);
    build_agent_locked();
}

QMXRTSP_API int _qmxrtsp_getMacAddr(char* buf) {
    if (!buf) return -1;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", "eth0");
    int r = ioctl(s, SIOCGIFHWADDR, &ifr);
    ::close(s);
    if (r < 0) return -1;
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    std::snprintf(buf, 18, "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return 0;
}

QMXRTSP_API void _qmxrtsp_player_tsdmxr_event(int, int, void* player) {
    auto* p = static_cast<qmxrtsp_player*>(player);
    if (!p) return;
    (void)qmx::engine::push_event(p, static_cast<uint32_t>(qmx::aload(p->last_method)), qmx::aload(p->last_cseq), 0,
                                  0, QMX_EVENT_STREAM_STATE);
}

QMXRTSP_API int _qmxrtsp_player_alloc(qmxrtsp_player** out, const qmxrtsp_param* param, qmxrtsp_queue* queue) {
    if (!out) return QMX_ERR_NOMEM;
    *out = nullptr;
    if (!param) return QMX_ERR_SCHEME;
    auto* p = static_cast<qmxrtsp_player*>(std::calloc(1, sizeof(qmxrtsp_player)));
    if (!p) return QMX_ERR_NOMEM;

    qmxrtsp_url u{};
    int r = _qmxrtsp_player_setUrl(param->url, &u, param->test_ip, param->test_port, param->test_flags);
    if (r != QMX_OK) {
        std::free(p);
        return r;
    }

    {
        // Built once per process; a product property that could not be read
        // leaves the short initial string, so the next allocation tries again.
        std::lock_guard<std::mutex> g(g_agent_mu);
        if (std::strlen(agent_product) < kProductBuiltMinLen) build_agent_locked();
    }

    r = _qmxrtsp_tsdmxr_alloc(&p->tsdmxr, queue, _qmxrtsp_player_tsdmxr_event, p);
    if (r != QMX_OK) {
        std::free(u.url);
        std::free(p);
        return r;
    }

    p->addr = u.addr;
    p->url = u.url;
    p->queue = queue;
    p->param.soc_timeout = param->soc_timeout != 0 ? param->soc_timeout : qmx::engine::kDefaultSocTimeoutS;
    p->param.rr_interval = param->rr_interval;
    p->param.pause_timeout = param->pause_timeout;
    p->param.callback = param->callback;
    p->param.user_data = param->user_data;
    p->sock = -1;
    p->cseq = 1;
    p->scale = 1.0f;
    p->speed = 1.0f;

    p->req_buf = static_cast<char*>(std::malloc(qmx::engine::kReqBufBytes));
    p->rx_buf = static_cast<char*>(std::malloc(qmx::engine::kRxBufBytes));
    if (!p->req_buf || !p->rx_buf) {
        free_player(p);
        return QMX_ERR_NOMEM;
    }
    p->req_cap = qmx::engine::kReqBufBytes;
    p->rx_cap = qmx::engine::kRxBufBytes;

    pthread_mutex_init(&p->cmd_lock, nullptr);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&p->api_lock, &attr);
    pthread_mutexattr_destroy(&attr);

    p->pause_state = 0;
    *out = p;
    return QMX_OK;
}

}  // extern "C"
