// The server address taken from the URL: the pure splitter, then the step
// that resolves its host pieces and applies the test overrides.
#include "engine/url.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/engine.h"
#include "support/log_lines.h"
#include "support/parse_int.h"

namespace {

constexpr const char kSchemeTvs[] = "tvsrtsp://";
constexpr const char kSchemeRtsp[] = "rtsp://";

// The resolve step: the log lines of the server part, each host piece
// resolved (or the test address instead), the port (or the test port).
void resolve_pieces(const qmx::engine::UrlPieces& u, qmxrtsp_url* out, const char* test_ip, int test_port,
                    int test_flags) {
    qmx::engine::for_each_host(u.server, [&](std::string_view h) {
        const std::string host(h);
        vxlog(qmx::log_lines::kUrlHost, host.c_str());
        if (test_flags & TEST_IP) {
            out->addr.sin_addr.s_addr = _qmxrtsp_host_ip(test_ip);
            vxlog(qmx::log_lines::kUrlTestHost, test_ip ? test_ip : "");
        } else {
            out->addr.sin_addr.s_addr = _qmxrtsp_host_ip(host.c_str());
        }
    });
    if (!u.has_port) return;
    // Cut to what an int holds, symmetrically: the port is read with atoi's
    // rules, so its range is atoi's.
    const int port = static_cast<int>(u.port > INT_MAX ? INT_MAX : (u.port < -INT_MAX ? -INT_MAX : u.port));
    out->addr.sin_port = htons(static_cast<uint16_t>(port));
    vxlog(qmx::log_lines::kUrlPort, port);
    if (test_flags & TEST_PORT) {
        out->addr.sin_port = htons(static_cast<uint16_t>(test_port));
        vxlog(qmx::log_lines::kUrlTestPort, test_port);
    }
}

}  // namespace

namespace qmx::engine {

bool split_url(const char* url, UrlPieces* out) {
    *out = UrlPieces{};
    if (std::strncmp(url, kSchemeTvs, sizeof kSchemeTvs - 1) == 0) {
        out->scheme_len = sizeof kSchemeTvs - 1;
    } else if (std::strncmp(url, kSchemeRtsp, sizeof kSchemeRtsp - 1) == 0) {
        out->scheme_len = sizeof kSchemeRtsp - 1;
    } else {
        return false;
    }
    const char* server = url + out->scheme_len;
    const char* start = server;  // of the piece after the last ':'
    for (const char* c = server;; ++c) {
        if (*c == ':') {
            start = c + 1;
        } else if (*c == '/' || *c == '\0') {
            out->server = std::string_view(server, static_cast<size_t>(c - server));
            // The piece ends at the '/', where the digits end at the latest.
            out->has_port = *c == '/';
            if (out->has_port) out->port = parse_leading_int(start);
            return true;
        }
    }
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API int _qmxrtsp_player_setUrl(const char* url, qmxrtsp_url* out, const char* test_ip, int test_port,
                                       int test_flags) {
    if (!out) return QMX_ERR_SCHEME;
    std::memset(out, 0, sizeof *out);
    if (!url) return QMX_ERR_SCHEME;
    qmx::engine::UrlPieces u;
    if (!qmx::engine::split_url(url, &u)) return QMX_ERR_SCHEME;
    out->url = strdup(url);
    if (!out->url) return QMX_ERR_NOMEM;
    out->addr.sin_family = AF_INET;
    out->addr.sin_port = htons(qmx::engine::kDefaultPort);
    out->addr.sin_addr.s_addr = 0;

    vxlog(qmx::log_lines::kUrl, url + u.scheme_len);
    try {
        resolve_pieces(u, out, test_ip, test_port, test_flags);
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

}  // extern "C"
