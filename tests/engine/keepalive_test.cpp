// The keep-alive interval and the two figures a server gives for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/keepalive.h"

namespace {

using namespace qmx::engine;

TEST(KeepAliveInterval, FromSettingServerAndDescription) {
    struct Row {
        int setting, session_s, sdp_s;
        int64_t ms;
    } rows[] = {
        {kKeepAliveAuto, 0, 0, 30000},   // nothing named: the default
        {kKeepAliveAuto, 60, 0, 55000},  // a server's time-out less 5 s
        {kKeepAliveAuto, 6, 0, 3000},    // a short one less half of it
        {kKeepAliveAuto, 1, 0, 1000},    // never below a second
        {kKeepAliveAuto, 0, 20, 15000},  // the description's figure when the Session header has none
        {kKeepAliveAuto, 40, 20, 35000}, // the Session header's comes first
        {10, 60, 20, 10000},             // a setting is the interval itself
        {0, 60, 20, 0},                  // switched off
    };
    for (const Row& r : rows)
        EXPECT_EQ(keepalive_interval_ms(r.setting, r.session_s, r.sdp_s), r.ms)
            << r.setting << " " << r.session_s << " " << r.sdp_s;
}

TEST(KeepAliveInterval, SessionHeaderTimeout) {
    struct Row {
        const char* value;
        int s;
    } rows[] = {
        {"12345678;timeout=60", 60}, {"12345678; Timeout = 6", 6}, {"12345678", 0},
        {"12345678;timeout=", 0},    {"12345678;timeout=-5", 0},   {"12345678;timeoutx=5", 0},
        {"1;foo=2;timeout=9", 9},    {"1;timeout=99999999999", 86400},
    };
    for (const Row& r : rows) EXPECT_EQ(session_timeout_s(r.value), r.s) << r.value;
    EXPECT_EQ(session_timeout_s(nullptr), 0);
}

TEST(KeepAliveInterval, DescriptionValueStopsAtItsLine) {
    struct Row {
        std::string body;
        int s;
    } rows[] = {
        {"v=0\r\na=keepalive:20\r\na=ifr:1\r\n", 20},
        {"v=0\na=keepalive: 7", 7},
        {"a=keepalive:\r\n99\r\n", 0},   // the digits on the next line are not its value
        {"a=keepalive:-3\r\n", 0},
        {"xa=keepalive:5\r\n", 0},
        {"v=0\r\n", 0},
    };
    for (const Row& r : rows) EXPECT_EQ(sdp_keepalive_s(r.body.data(), r.body.size()), r.s) << r.body;
    // Only `len` bytes are read: a value cut by the end of the range.
    const char cut[] = "a=keepalive:45";
    EXPECT_EQ(sdp_keepalive_s(cut, std::strlen(cut) - 1), 4);
}

}  // namespace
