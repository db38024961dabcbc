// The server address of an rtsp:// or tvsrtsp:// URL, split without looking
// anything up: the splitter is pure, so it can be fuzzed and tested apart
// from name resolution.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace qmx::engine {

struct UrlPieces {
    size_t scheme_len = 0;  // bytes of "rtsp://" or "tvsrtsp://"
    // Every piece that a ':' ends before the first '/', in order. Each is
    // resolved in turn and the last address found wins.
    std::vector<std::string_view> hosts;
    bool has_port = false;  // a '/' ended the server part
    int64_t port = 0;       // number before that '/' (after the last ':'); atoi rules
};

// Splits `url` (a C string) into `out`; the views point into `url`. False
// when the scheme is neither of the two accepted ones. May throw
// std::bad_alloc.
bool split_url(const char* url, UrlPieces* out);

}  // namespace qmx::engine
