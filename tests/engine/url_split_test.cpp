// The URL splitter: which pieces would be resolved and which port is read,
// without any name lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/url.h"

namespace {

TEST(SplitUrl, Table) {
    struct Case {
        const char* url;
        bool accepted;
        size_t scheme_len;
        std::vector<std::string> hosts;
        bool has_port;
        int64_t port;
    };
    const Case cases[] = {
        {"rtsp://10.0.0.1:8554/vod/a.ts", true, 7, {"10.0.0.1"}, true, 8554},
        {"tvsrtsp://h:554/x", true, 10, {"h"}, true, 554},
        {"http://h:554/x", false, 0, {}, false, 0},
        // No ':' before the '/': the whole server part is read as the port.
        {"rtsp://h/x", true, 7, {}, true, 0},
        {"rtsp://h:8554", true, 7, {"h"}, false, 0},
        {"rtsp://h", true, 7, {}, false, 0},
        // Every ':' before the first '/' ends a host piece; the last wins.
        {"rtsp://a:b:554/x", true, 7, {"a", "b"}, true, 554},
        {"rtsp://:554/x", true, 7, {""}, true, 554},
        // A ':' after the '/' is not looked at.
        {"rtsp://h:1/x:2", true, 7, {"h"}, true, 1},
        {"rtsp://h: -12x/", true, 7, {"h"}, true, -12},
        {"rtsp://h:99999999999999999999/x", true, 7, {"h"}, true, int64_t{1} << 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        qmx::engine::UrlPieces u;
        u.port = 77;
        ASSERT_EQ(qmx::engine::split_url(c.url, &u), c.accepted);
        EXPECT_EQ(u.scheme_len, c.scheme_len);
        std::vector<std::string> hosts;
        qmx::engine::for_each_host(u.server, [&](std::string_view h) { hosts.emplace_back(h); });
        EXPECT_EQ(hosts, c.hosts);
        EXPECT_EQ(u.has_port, c.has_port);
        EXPECT_EQ(u.port, c.port);
    }
}

}  // namespace
