// The process-wide agent identity sent in "User-Agent": product property,
// version file and MAC address, built once and read by every request.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/engine.h"
#include "platform/config_dir.h"
#include "platform/platform.h"
#include "support/locks.h"
#include "support/log_lines.h"
#include "support/version.h"

namespace {

constexpr size_t kAgentProductBytes = 64;
constexpr size_t kAgentVersionBytes = 64;
constexpr size_t kAgentMacBytes = 32;
constexpr size_t kVersionLineBytes = 92;
constexpr size_t kProductBuiltMinLen = 8;  // longer than "VDP SDK": the property was read
constexpr size_t kVersionTrimFrom = 6;     // the first six characters are never trimmed

constexpr const char kProductInit[] = "VDP SDK";
constexpr const char kVersionInit[] = QMX_VERSION_TEXT;
constexpr const char kMacInit[] = "ab:cd:ef:gh:ij:kl";

// The identity is written by whichever thread allocates a player first and
// read by every request of every player; one mutex (a leaf lock) covers
// both, and readers take a copy so they never see a half-written string.
std::mutex g_agent_mu;
char agent_product[kAgentProductBytes] = "VDP SDK";
char agent_version[kAgentVersionBytes] = QMX_VERSION_TEXT;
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

    if (FILE* f = std::fopen(qmx::platform::config_file("version.txt").c_str(), "r")) {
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
        vxlog(qmx::log_lines::kAgentNoMac);
    }
    vxlog(qmx::log_lines::kAgentInfo, agent_product, agent_version, agent_mac);
}

}  // namespace

namespace qmx::engine {

void agent_build_once() {
    // A product property that could not be read leaves the short initial
    // string, so the next allocation tries again.
    qmx::LeafLock g(g_agent_mu);
    if (std::strlen(agent_product) < kProductBuiltMinLen) build_agent_locked();
}

size_t agent_user_agent(char* out, size_t cap) {
    qmx::LeafLock g(g_agent_mu);
    int n = std::snprintf(out, cap, "%s_%s_%s", agent_product, agent_version, agent_mac);
    if (n < 0) return 0;
    return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

void agent_reset_for_test() {
    qmx::LeafLock g(g_agent_mu);
    copy_cut(agent_product, sizeof agent_product, kProductInit);
    copy_cut(agent_version, sizeof agent_version, kVersionInit);
    copy_cut(agent_mac, sizeof agent_mac, kMacInit);
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API void _qmxrtsp_player_getAgentInfo(void) {
    qmx::LeafLock g(g_agent_mu);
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

}  // extern "C"
