// The server address of an rtsp:// or tvsrtsp:// URL, split without looking
// anything up: the splitter is pure, so it can be fuzzed and tested apart
// from name resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qmx::engine {

struct UrlPieces {
    size_t scheme_len = 0;  // bytes of "rtsp://" or "tvsrtsp://"
    // The text between the scheme and the first '/' (or the end). Its host
    // pieces (for_each_host) are resolved in turn; the last address found
    // wins.
    std::string_view server;
    bool has_port = false;  // a '/' ended the server part
    int64_t port = 0;       // number before that '/' (after the last ':'); atoi rules
};

// Splits `url` (a C string) into `out`; the view points into `url`. False
// when the scheme is neither of the two accepted ones. Allocates nothing.
bool split_url(const char* url, UrlPieces* out);

// Calls fn(piece) for every piece of `server` that a ':' ends, in order.
template <class Fn>
void for_each_host(std::string_view server, Fn fn) {
    size_t start = 0;
    for (size_t i = 0; i < server.size(); ++i) {
        if (server[i] != ':') continue;
        fn(server.substr(start, i - start));
        start = i + 1;
    }
}

}  // namespace qmx::engine
