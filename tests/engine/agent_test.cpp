// The process-wide agent identity: product property, version file rules,
// MAC address, and building it once without racing its readers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "engine_helpers.h"
#include "platform/config_dir.h"
#include "support/version.h"
#include "support/log_lines.h"

using namespace qmxtest;
namespace ll = qmx::log_lines;

namespace {

void write_version(const char* text) {
    std::string dir = qmx::platform::kVersionPath;
    dir.erase(dir.rfind('/'));
    ::mkdir(dir.c_str(), 0755);
    FILE* f = std::fopen(qmx::platform::kVersionPath, "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text, f);
    std::fclose(f);
}

// product_version (the MAC part, which depends on the machine, cut off).
std::string product_version() {
    std::string ua = user_agent();
    return ua.substr(0, ua.rfind('_'));
}

}  // namespace

// One test: the version file is shared by the whole build tree.
TEST(AgentIdentity, PropertyVersionFileAndRebuildRules) {
    LogCapture log;
    ::unsetenv("QMXRTSP_PROP_ro_build_product");
    std::remove(qmx::platform::kVersionPath);
    qmx::engine::agent_reset_for_test();
    _qmxrtsp_player_getAgentInfo();
    EXPECT_EQ(product_version(), "VDP SDK_" QMX_VERSION_TEXT);  // nothing to read: initial values
    EXPECT_TRUE(log.contains(log_head(ll::kAgentInfo, "%s \n", "VDP SDK", QMX_VERSION_TEXT)));

    struct Case {
        const char* file;
        const char* version;
    };
    const Case cases[] = {
        {"12.0.3\n", "12.0.3"},
        {"1.0.3\n", "1.0.3\n"},  // positions below 6 are never trimmed
        {"", ""},
        {"2.5.1-rc1  \n", "2.5.1-rc1"},
        {"1.2.3.4\r\n", "1.2.3.4\r"},  // carriage returns stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        qmx::engine::agent_reset_for_test();
        write_version(c.file);
        _qmxrtsp_player_getAgentInfo();
        EXPECT_EQ(product_version(), std::string("VDP SDK_") + c.version);
    }

    // Without the product property every allocation tries again; once it
    // was read the identity stays.
    qmx::engine::agent_reset_for_test();
    write_version("3.3.3.3\n");
    {
        TestPlayer tp("rtsp://127.0.0.1:554/x");
        ASSERT_EQ(tp.alloc_result, 0);
    }
    EXPECT_EQ(product_version(), "VDP SDK_3.3.3.3");
    ::setenv("QMXRTSP_PROP_ro_build_product", "stb9", 1);
    write_version("4.4.4.4\n");
    {
        TestPlayer tp("rtsp://127.0.0.1:554/x");
    }
    EXPECT_EQ(product_version(), "VDP SDK vstb9_4.4.4.4");
    write_version("5.5.5.5\n");
    {
        TestPlayer tp("rtsp://127.0.0.1:554/x");
    }
    EXPECT_EQ(product_version(), "VDP SDK vstb9_4.4.4.4");
    ::unsetenv("QMXRTSP_PROP_ro_build_product");
    std::remove(qmx::platform::kVersionPath);
}

TEST(AgentIdentity, MacAddressFormatOrUntouched) {
    char buf[32] = "untouched";
    int r = _qmxrtsp_getMacAddr(buf);
    if (r == 0) {
        // Six upper-case hexadecimal pairs joined by colons.
        const std::string mac = buf;
        ASSERT_EQ(mac.size(), 17u) << mac;
        for (size_t i = 0; i < mac.size(); ++i) {
            if (i % 3 == 2) {
                EXPECT_EQ(mac[i], ':') << mac;
            } else {
                EXPECT_TRUE((mac[i] >= '0' && mac[i] <= '9') || (mac[i] >= 'A' && mac[i] <= 'F')) << mac;
            }
        }
    } else {
        EXPECT_EQ(r, -1);
        EXPECT_STREQ(buf, "untouched");
    }
}

TEST(AgentIdentity, ConcurrentAllocationsAndRequestsDoNotRace) {
    ::setenv("QMXRTSP_PROP_ro_build_product", "race", 1);
    qmx::engine::agent_reset_for_test();
    std::vector<std::thread> ts;
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([i, &seen] {
            TestPlayer tp("rtsp://127.0.0.1:554/x");
            if (tp.alloc_result != 0) return;
            SockPair sp;
            tp.player->sock = sp.give_a();
            {
                qmx::engine::CmdLock g(tp.player);
                _qmxrtsp_player_send_request(tp.player, QMX_METHOD_OPTIONS);
            }
            std::string req = sp.read_b();
            size_t at = req.find("User-Agent: ");
            if (at != std::string::npos) seen[i] = req.substr(at, req.find("\r\n", at) - at);
        });
    }
    for (auto& t : ts) t.join();
    ::unsetenv("QMXRTSP_PROP_ro_build_product");
    for (const auto& s : seen) {
        // Each request saw a whole identity; once built it is the same for all.
        EXPECT_EQ(s.rfind("User-Agent: VDP SDK", 0), 0u) << s;
        EXPECT_EQ(s.find("vrace vrace"), std::string::npos) << s;  // built once
    }
    EXPECT_NE(user_agent().find("VDP SDK vrace_"), std::string::npos);
}
