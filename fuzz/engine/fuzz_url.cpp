// URL parser over arbitrary texts after the scheme. The library's own
// splitter says which host pieces would be resolved; only inputs whose host
// pieces are all numeric IPv4 addresses are tried, so no name is ever looked
// up.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/url.h"
#include "qmxrtsp/qmxrtsp.h"

namespace {

bool hosts_numeric(const qmx::engine::UrlPieces& u) {
    bool numeric = true;
    qmx::engine::for_each_host(u.server, [&](std::string_view h) {
        const std::string host(h);
        in_addr a{};
        if (host.find_first_not_of("0123456789.") != std::string::npos || inet_aton(host.c_str(), &a) == 0)
            numeric = false;
    });
    return numeric;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    rest = rest.substr(0, std::strlen(rest.c_str()));  // the parser sees a C string
    const bool test_ip = mode & 1;
    std::string url = ((mode & 4) ? "tvsrtsp://" : "rtsp://") + rest;
    if (mode & 8) url = rest;  // scheme check on raw bytes
    qmx::engine::UrlPieces pieces;
    const bool scheme_ok = qmx::engine::split_url(url.c_str(), &pieces);
    if (scheme_ok && !test_ip && !hosts_numeric(pieces)) return 0;
    qmxrtsp_url u{};
    const int r = _qmxrtsp_player_setUrl(url.c_str(), &u, test_ip ? "10.0.0.1" : nullptr, 1234,
                                         (test_ip ? TEST_IP : 0) | ((mode & 2) ? TEST_PORT : 0));
    if (scheme_ok != (r != QMX_ERR_SCHEME)) std::abort();
    if (r == 0) {
        if (!u.url || std::strcmp(u.url, url.c_str()) != 0 || u.addr.sin_addr.s_addr == 0) std::abort();
        if (pieces.server.find(':') == std::string_view::npos) std::abort();  // no host piece: nothing resolved
    } else if (u.url != nullptr || (r != QMX_ERR_SCHEME && r != QMX_ERR_HOST && r != QMX_ERR_NOMEM)) {
        std::abort();
    }
    std::free(u.url);
    return 0;
}
