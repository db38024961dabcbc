// URL parser over arbitrary texts after the scheme. Only inputs whose host
// pieces are numeric IPv4 addresses are tried, so no name is ever looked up.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qmxrtsp/qmxrtsp.h"

namespace {

// Every piece that the parser would resolve (text before each ':' up to the
// first '/') must be a numeric address.
bool hosts_numeric(const std::string& rest) {
    size_t start = 0;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '/') return true;
        if (rest[i] == ':') {
            const std::string host = rest.substr(start, i - start);
            if (host.find_first_not_of("0123456789.") != std::string::npos) return false;
            in_addr a{};
            if (inet_aton(host.c_str(), &a) == 0) return false;
            start = i + 1;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    rest = rest.substr(0, std::strlen(rest.c_str()));  // the parser sees a C string
    const bool test_ip = mode & 1;
    if (!test_ip && !hosts_numeric(rest)) return 0;
    std::string url = ((mode & 4) ? "tvsrtsp://" : "rtsp://") + rest;
    if (mode & 8) url = rest;  // scheme check on raw bytes
    qmxrtsp_url u{};
    const int r = _qmxrtsp_player_setUrl(url.c_str(), &u, test_ip ? "10.0.0.1" : nullptr, 1234,
                                         (test_ip ? 0x80 : 0) | ((mode & 2) ? 0x800 : 0));
    if (r == 0) {
        if (!u.url || std::strcmp(u.url, url.c_str()) != 0 || u.addr.sin_addr.s_addr == 0) std::abort();
    } else if (u.url != nullptr || (r != QMX_ERR_SCHEME && r != QMX_ERR_HOST && r != QMX_ERR_NOMEM)) {
        std::abort();
    }
    std::free(u.url);
    return 0;
}
