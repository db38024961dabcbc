// Client start-up: the library globals, the configuration reader and the
// model test.
#include "client/init.h"

#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "engine/keepalive.h"
#include "platform/config_dir.h"
#include "platform/platform.h"
#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"
#include "support/ini.h"
#include "support/log_lines.h"
#include "support/version.h"

extern "C" {
QMXRTSP_API int log_flg = 0;
QMXRTSP_API char TestUrl[4096] = {};
}

int nPauseTime = qmx::client::kDefaultPauseTimeS;

namespace {

constexpr const char* kVersionText = QMX_VERSION_TEXT;
constexpr int kBuildNumber = 26;
constexpr int kModelUnknown = -1;
// Both product names compared below are exactly 8 characters long, so a longer product string such
// as "QRM-A470X" still counts as a match.
constexpr std::size_t kModelPrefixChars = 8;

// -1 not yet known, 0 another model, 1 one of the two models.
std::atomic<int> g_model{kModelUnknown};

// Copies `value` into a field of `cap` bytes when it fits with its NUL.
bool copy_fitting(char* dst, std::size_t cap, const char* value) {
    // The length leaves out the NUL, so a value as long as the field is already too wide: with a
    // cap of 4096, 4095 characters fit and 4096 are refused. On refusal `dst` keeps what it held.
    std::size_t n = std::strlen(value);
    if (n >= cap) return false;
    std::memcpy(dst, value, n + 1);
    return true;
}

// Every section and key that the library reads from qmxrtsp.conf: load_conf
// reads these, but for [Gloval] Monitoring, which the resource monitor reads.
// Names compare without regard to case, as the lookups do.
struct KnownSection {
    const char* name;
    const char* const* keys;  // ends with nullptr
};
constexpr const char* kGlovalKeys[] = {"FileLog", "PauseTime", "Monitoring", "KeepAlive", nullptr};
constexpr const char* kTestServerKeys[] = {"TestURL", "TestServerIP", "TestServerPort", nullptr};
constexpr KnownSection kKnownSections[] = {{"Gloval", kGlovalKeys}, {"TestServer", kTestServerKeys}};

const KnownSection* known_section(const char* name) {
    for (const KnownSection& s : kKnownSections)
        if (strcasecmp(s.name, name) == 0) return &s;
    return nullptr;
}

// A misspelt name is read as no name at all: one log line says which.
// Keys inside an unknown section are covered by that section's line.
void report_unknown(const char* section, const char* key, void* path) {
    const auto* file = static_cast<const char*>(path);
    if (key == nullptr) {
        if (known_section(section) == nullptr) vxlog(qmx::log_lines::kConfUnknownSection, section, file);
        return;
    }
    if (*section == '\0') {
        vxlog(qmx::log_lines::kConfKeyOutsideSection, key, file);
        return;
    }
    const KnownSection* s = known_section(section);
    if (s == nullptr) return;
    for (const char* const* k = s->keys; *k != nullptr; ++k)
        if (strcasecmp(*k, key) == 0) return;
    vxlog(qmx::log_lines::kConfUnknownKey, key, section, file);
}

}  // namespace

namespace qmx::client {

void reset_model_cache() { g_model.store(kModelUnknown); }

}  // namespace qmx::client

extern "C" QMXRTSP_API void load_conf(vdp_client* client, const char* path) {
    if (client == nullptr || path == nullptr) return;
    qmx_ini* ini = qmx_ini_load(path);
    if (ini == nullptr) {
        if (::access(path, F_OK) != 0)
            vxlog(qmx::log_lines::kConfMissing, path);
        else
            vxlog("load_conf: cannot read %s, defaults kept\n", path);
        return;
    }
    vxlog(qmx::log_lines::kConfRead, path);
    qmx::ini_walk(ini->text, ini->end, report_unknown, const_cast<char*>(path));

    if (const char* v = qmx_ini_get(ini, "Gloval", "FileLog")) {
        log_flg = std::atoi(v);
        vxlog(qmx::log_lines::kConfFileLog, log_flg);
    }
    if (const char* v = qmx_ini_get(ini, "Gloval", "PauseTime")) {
        nPauseTime = std::atoi(v);
        vxlog(qmx::log_lines::kConfPauseTime, nPauseTime);
    }
    if (const char* v = qmx_ini_get(ini, "Gloval", "KeepAlive")) {
        qmx::engine::set_keepalive_setting(std::atoi(v));
        vxlog("KeepAlive %d\n", qmx::engine::keepalive_setting());
    }
    // A value wider than its field is refused whole: a cut URL or address
    // would send the session somewhere nobody configured.
    if (const char* v = qmx_ini_get(ini, "TestServer", "TestURL")) {
        if (copy_fitting(TestUrl, sizeof TestUrl, v)) {
            client->test_flags = TEST_URL;
            vxlog(qmx::log_lines::kConfTestUrl, v);
        } else {
            vxlog("TestURL too long (%zu bytes, at most %zu), ignored\n", std::strlen(v), sizeof TestUrl - 1);
        }
    }
    if (const char* v = qmx_ini_get(ini, "TestServer", "TestServerIP")) {
        vxlog(qmx::log_lines::kConfTestServerIp, v);
        if (copy_fitting(client->test_ip, sizeof client->test_ip, v)) {
            client->test_flags |= TEST_IP;
        } else {
            vxlog("testServerIP too long (%zu bytes, at most %zu), ignored\n", std::strlen(v),
                  sizeof client->test_ip - 1);
        }
    }
    if (const char* v = qmx_ini_get(ini, "TestServer", "TestServerPort")) {
        vxlog(qmx::log_lines::kConfTestServerPort, v);
        client->test_port = std::atoi(v);
        client->test_flags |= TEST_PORT;
    }
    qmx_ini_free(ini);
}

// Answers 1 or 0 once the product property could be read, and -1 until then; a caller that needs a
// certain match must compare with 1.
extern "C" QMXRTSP_API int check_A470Model(void) {
    int cached = g_model.load();
    if (cached != kModelUnknown) return cached;
    char product[qmx::platform::kPropValueMax] = {};
    // The failed read is not cached, so the next call tries the property again.
    if (qmx::platform::property_get("ro.build.product", product) <= 0) return cached;
    int answer = (std::strncmp(product, "QRM-A470", kModelPrefixChars) == 0 ||
                  std::strncmp(product, "QVL-A580", kModelPrefixChars) == 0)
                     ? 1
                     : 0;
    // Threads that get here together each work out the answer from the same property, so it does
    // not matter whose store comes last.
    g_model.store(answer);
    return answer;
}

extern "C" QMXRTSP_API int vdp_InitClient(vdp_client* client) {
    vxlog(qmx::log_lines::kInitVersion, kVersionText, kBuildNumber, __DATE__, __TIME__);
    load_conf(client, qmx::platform::config_file("qmxrtsp.conf").c_str());
    start_monitoring(nullptr);
    if (client != nullptr)
        vxlog(qmx::log_lines::kInitTestServer, client->test_flags, client->test_ip, client->test_port);
    return QMX_OK;
}
