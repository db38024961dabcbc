#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "client/init.h"
#include "common/log_capture.h"
#include "conf_file.h"
#include "engine/keepalive.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/log_lines.h"
#include "support/monitor.h"
#include "support/version.h"

namespace {

namespace ll = qmx::log_lines;
using qmxtest::log_head;
using qmxtest::log_text;

// Restores the library globals so each case starts as a fresh process would.
// CTest runs each case in a process of its own, so these are the values a
// process starts with (the fixture below restores them after each case).
TEST(ClientGlobals, StartValues) {
    EXPECT_EQ(nPauseTime, 3600);
    EXPECT_EQ(log_flg, 0);
    EXPECT_STREQ(TestUrl, "");
}

// Gives each case a zeroed client record, a configuration path of its own and a running log
// capture. The globals are reset both before and after, because a load changes only what the file
// sets and earlier values would otherwise show through.
class ClientInit : public testing::Test {
protected:
    void SetUp() override {
        log_flg = 0;
        nPauseTime = 3600;
        TestUrl[0] = '\0';
        client = std::make_unique<vdp_client>();
        std::memset(client.get(), 0, sizeof(vdp_client));
        // The process number keeps cases that run at the same time in separate processes from
        // writing to one file.
        path = testing::TempDir() + "qmx_client_" + std::to_string(getpid()) + ".conf";
    }
    void TearDown() override {
        std::remove(path.c_str());
        log_flg = 0;
        nPauseTime = 3600;
        TestUrl[0] = '\0';
    }
    // The stream is a temporary, so the file is closed and complete when this returns and
    // load_conf can read it at once.
    void write(const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }

    std::unique_ptr<vdp_client> client;
    std::string path;
    qmxtest::LogCapture log;
};

TEST_F(ClientInit, TestUrlSetsFlagsToExactly0x881) {
    write("[Gloval]\nFileLog = 1\nPauseTime = 20\n"
          "[TestServer]\nTestURL = rtsp://10.0.0.9/vod/a.ts\nTestServerIP = 10.0.0.1\nTestServerPort = 8554\n");
    client->test_flags = 0x7010;  // bits of its own, discarded by TestURL
    load_conf(client.get(), path.c_str());
    EXPECT_EQ(client->test_flags, 0x881);
    EXPECT_STREQ(client->test_ip, "10.0.0.1");
    EXPECT_EQ(client->test_port, 8554);
    EXPECT_STREQ(TestUrl, "rtsp://10.0.0.9/vod/a.ts");
    EXPECT_EQ(log_flg, 1);
    EXPECT_EQ(nPauseTime, 20);
    const std::vector<std::string> want = {log_text(ll::kConfRead, path.c_str()),
                                           log_text(ll::kConfFileLog, 1),
                                           log_text(ll::kConfPauseTime, 20),
                                           log_text(ll::kConfTestUrl, "rtsp://10.0.0.9/vod/a.ts"),
                                           log_text(ll::kConfTestServerIp, "10.0.0.1"),
                                           log_text(ll::kConfTestServerPort, "8554")};
    EXPECT_EQ(log.lines(), want);
}

// KeepAlive: seconds, 0 off, a negative value (and no key) the server's figure.
TEST_F(ClientInit, KeepAliveSetting) {
    struct Row {
        const char* text;
        int setting;
    } rows[] = {
        {"[Gloval]\nKeepAlive = 20\n", 20},
        {"[Gloval]\nKeepAlive=0\n", 0},
        {"[Gloval]\nKeepAlive=-1\n", qmx::engine::kKeepAliveAuto},
        {"[Gloval]\nKeepAlive=-7\n", qmx::engine::kKeepAliveAuto},
        {"[TestServer]\nKeepAlive=20\n", qmx::engine::kKeepAliveAuto},  // not the section of the setting
    };
    for (const Row& r : rows) {
        qmx::engine::set_keepalive_setting(qmx::engine::kKeepAliveAuto);
        write(r.text);
        load_conf(client.get(), path.c_str());
        EXPECT_EQ(qmx::engine::keepalive_setting(), r.setting) << r.text;
    }
    qmx::engine::set_keepalive_setting(qmx::engine::kKeepAliveAuto);
}

TEST_F(ClientInit, ServerOverridesAddBits) {
    write("[TestServer]\nTestServerIP=192.168.1.2\nTestServerPort=abc\n");
    client->test_flags = 0x10;
    load_conf(client.get(), path.c_str());
    EXPECT_EQ(client->test_flags, 0x10 | TEST_IP | TEST_PORT);
    EXPECT_EQ(client->test_port, 0) << "atoi of a non-number";
    EXPECT_STREQ(TestUrl, "");
    EXPECT_EQ(nPauseTime, 3600);
    EXPECT_TRUE(log.contains(log_text(ll::kConfTestServerPort, "abc")));
}

TEST_F(ClientInit, KeysInOtherSectionsAreNotRead) {
    write("TestURL=rtsp://x/\n[Gloval]\nTestServerIP=1.1.1.1\n[TestServer]\nFileLog=5\n");
    load_conf(client.get(), path.c_str());
    EXPECT_EQ(client->test_flags, 0);
    EXPECT_EQ(log_flg, 0);
    EXPECT_STREQ(TestUrl, "");
    EXPECT_STREQ(client->test_ip, "");
    const char* f = path.c_str();
    const std::vector<std::string> want = {log_text(ll::kConfRead, f),
                                           log_text(ll::kConfKeyOutsideSection, "TestURL", f),
                                           log_text(ll::kConfUnknownKey, "TestServerIP", "Gloval", f),
                                           log_text(ll::kConfUnknownKey, "FileLog", "TestServer", f)};
    EXPECT_EQ(log.lines(), want);
}

// A misspelt section or key is read as nothing, so it is named in one log
// line; names that differ only in case are the known ones.
TEST_F(ClientInit, UnknownNamesAreLoggedOnceEach) {
    const char* f = path.c_str();
    struct Case {
        const char* text;
        std::vector<std::string> lines;  // after the kConfRead line
        int pause_time;
    };
    const Case kCases[] = {
        {"[Global]\nPauseTime=5\nFileLog=1\n", {log_text(ll::kConfUnknownSection, "Global", f)}, 3600},
        {"[Gloval]\nPauseTme=5\n", {log_text(ll::kConfUnknownKey, "PauseTme", "Gloval", f)}, 3600},
        {"[Gloval]\nPauseTime=9\n[Extra]\n[TestServer]\nTestUrl2=x\n",
         {log_text(ll::kConfPauseTime, 9), log_text(ll::kConfUnknownSection, "Extra", f),
          log_text(ll::kConfUnknownKey, "TestUrl2", "TestServer", f)},
         9},
        {"[gloval]\npausetime=7\nMONITORING=0\nfilelog=0\n[TESTSERVER]\ntestserverport=1\n",
         {log_text(ll::kConfFileLog, 0), log_text(ll::kConfPauseTime, 7), log_text(ll::kConfTestServerPort, "1")},
         7},
        {"; comment only\n", {}, 3600},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        nPauseTime = 3600;
        log.clear();
        write(c.text);
        load_conf(client.get(), path.c_str());
        std::vector<std::string> want = {log_text(ll::kConfRead, f)};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        std::vector<std::string> got = log.lines();
        std::sort(want.begin() + 1, want.end());
        if (got.size() > 1) std::sort(got.begin() + 1, got.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(nPauseTime, c.pause_time);
    }
}

TEST_F(ClientInit, MissingFileChangesNothing) {
    std::memset(client->test_ip, 'q', 8);
    client->test_flags = 0x42;
    vdp_client before;
    std::memcpy(&before, client.get(), sizeof before);
    load_conf(client.get(), (path + ".absent").c_str());
    EXPECT_EQ(std::memcmp(&before, client.get(), sizeof before), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{log_text(ll::kConfMissing, (path + ".absent").c_str())});
    EXPECT_EQ(nPauseTime, 3600);
    EXPECT_EQ(log_flg, 0);
    EXPECT_STREQ(TestUrl, "");
    load_conf(nullptr, path.c_str());
    load_conf(client.get(), nullptr);
}

TEST_F(ClientInit, OverlongValuesAreRefusedWhole) {
    const std::string ip31(31, '1'), ip32(32, '2');
    const std::string url4095 = "rtsp://h/" + std::string(4095 - 9, 'u');
    const std::string url4096 = url4095 + "v";

    write("[TestServer]\nTestURL=" + url4096 + "\nTestServerIP=" + ip32 + "\n");
    std::strcpy(client->test_ip, "keep");
    client->test_flags = 0x800;
    std::strcpy(TestUrl, "rtsp://old/");
    load_conf(client.get(), path.c_str());
    EXPECT_EQ(client->test_flags, 0x800);
    EXPECT_STREQ(client->test_ip, "keep");
    EXPECT_STREQ(TestUrl, "rtsp://old/");

    // The widest values that fit are taken.
    write("[TestServer]\nTestURL=" + url4095 + "\nTestServerIP=" + ip31 + "\n");
    load_conf(client.get(), path.c_str());
    EXPECT_EQ(client->test_flags, TEST_URL | TEST_IP);
    EXPECT_EQ(std::string(client->test_ip), ip31);
    EXPECT_EQ(std::string(TestUrl), url4095);
}

// The steps depend on their order, since a step without a reset sees whatever the previous ones
// left in the cache.
TEST_F(ClientInit, ModelAnswerIsCachedOnceKnown) {
    struct Step {
        const char* product;  // nullptr: property unset
        int want;
        bool reset_first;
    };
    // Once "QVL-A580" has given 1, "other" still answers 1 because the property is no longer
    // consulted. After a reset, longer names such as "QVL-A580-ext" match, while "QRM-A47",
    // "QRM-A471" and lower case give 0. The empty product gives -1, and the last step gets 1
    // without a reset, so -1 was not kept.
    const Step kSteps[] = {
        {nullptr, -1, true},       {nullptr, -1, false},  // unreadable: not cached, asked again
        {"QVL-A580", 1, false},    {"other", 1, false},   // answer cached from now on
        {"QVL-A580-ext", 1, true}, {"QRM-A470", 1, true},  {"QRM-A47", 0, true},
        {"qrm-a470", 0, true},     {"QRM-A471", 0, true},  {"", -1, true},
        {"QRM-A470", 1, false},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.product ? s.product : "(unset)");
        if (s.reset_first) qmx::client::reset_model_cache();
        if (s.product)
            setenv("QMXRTSP_PROP_ro_build_product", s.product, 1);
        else
            unsetenv("QMXRTSP_PROP_ro_build_product");
        EXPECT_EQ(check_A470Model(), s.want);
    }
    unsetenv("QMXRTSP_PROP_ro_build_product");
    // Leaves no cached answer behind for a later case in the same process.
    qmx::client::reset_model_cache();
}

// vdp_InitClient reads the build's configuration folder (resource-locked).
TEST_F(ClientInit, InitClientReadsConfigurationFolder) {
    qmxtest::ConfFile conf("[Gloval]\nMonitoring=0\nPauseTime=7\n[TestServer]\nTestServerIP=10.1.2.3\nTestServerPort=9\n");
    EXPECT_EQ(vdp_InitClient(client.get()), 0);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind(log_head(ll::kInitVersion, "%s %s", QMX_VERSION_TEXT, 26), 0), 0u) << lines.front();
    EXPECT_EQ(lines.front().substr(lines.front().size() - 3), "] \n");
    EXPECT_EQ(lines.back(), log_text(ll::kInitTestServer, 2176, "10.1.2.3", 9));
    EXPECT_EQ(client->test_flags, TEST_IP | TEST_PORT);  // 2176
    EXPECT_STREQ(client->test_ip, "10.1.2.3");
    EXPECT_EQ(client->test_port, 9);
    EXPECT_EQ(nPauseTime, 7);
    EXPECT_FALSE(qmx::monitor_thread_alive());

    conf.remove();
    log.clear();
    std::memset(client.get(), 0, sizeof(vdp_client));
    EXPECT_EQ(vdp_InitClient(client.get()), 0);
    EXPECT_EQ(log.lines().back(), log_text(ll::kInitTestServer, 0, "", 0));
    EXPECT_EQ(client->test_flags, 0);
    EXPECT_EQ(nPauseTime, 7);  // a missing file keeps what the last one set
    EXPECT_EQ(vdp_InitClient(nullptr), 0);
}

}  // namespace
