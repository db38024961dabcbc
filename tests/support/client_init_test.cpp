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
#include "support/monitor.h"
#include "support/version.h"

namespace {

// Restores the library globals so each case starts as a fresh process would.
// CTest runs each case in a process of its own, so these are the values a
// process starts with (the fixture below restores them after each case).
TEST(ClientGlobals, StartValues) {
    EXPECT_EQ(nPauseTime, 3600);
    EXPECT_EQ(log_flg, 0);
    EXPECT_STREQ(TestUrl, "");
}

class ClientInit : public testing::Test {
protected:
    void SetUp() override {
        log_flg = 0;
        nPauseTime = 3600;
        TestUrl[0] = '\0';
        client = std::make_unique<vdp_client>();
        std::memset(client.get(), 0, sizeof(vdp_client));
        path = testing::TempDir() + "qmx_client_" + std::to_string(getpid()) + ".conf";
    }
    void TearDown() override {
        std::remove(path.c_str());
        log_flg = 0;
        nPauseTime = 3600;
        TestUrl[0] = '\0';
    }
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
    const std::vector<std::string> want = {"load_conf: read " + path + "\n", "FileLog 1\n", "nPauseTime 20\n", "TestURL rtsp://10.0.0.9/vod/a.ts\n",
                                           "testServerIP 10.0.0.1\n", "testServerPort 8554\n"};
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
    EXPECT_TRUE(log.contains("KeepAlive 20\n"));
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
    EXPECT_TRUE(log.contains("testServerPort abc\n"));
}

TEST_F(ClientInit, KeysInOtherSectionsAreNotRead) {
    write("TestURL=rtsp://x/\n[Gloval]\nTestServerIP=1.1.1.1\n[TestServer]\nFileLog=5\n");
    load_conf(client.get(), path.c_str());
    EXPECT_EQ(client->test_flags, 0);
    EXPECT_EQ(log_flg, 0);
    EXPECT_STREQ(TestUrl, "");
    EXPECT_STREQ(client->test_ip, "");
    const std::vector<std::string> want = {"load_conf: read " + path + "\n",
                                           "load_conf: key TestURL outside any section in " + path + ", ignored\n",
                                           "load_conf: unknown key TestServerIP in [Gloval] of " + path + ", ignored\n",
                                           "load_conf: unknown key FileLog in [TestServer] of " + path + ", ignored\n"};
    EXPECT_EQ(log.lines(), want);
}

// A misspelt section or key is read as nothing, so it is named in one log
// line; names that differ only in case are the known ones.
TEST_F(ClientInit, UnknownNamesAreLoggedOnceEach) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;  // after "load_conf: read", with PATH for the file
        int pause_time;
    };
    const Case kCases[] = {
        {"[Global]\nPauseTime=5\nFileLog=1\n", {"load_conf: unknown section [Global] in PATH, ignored\n"}, 3600},
        {"[Gloval]\nPauseTme=5\n", {"load_conf: unknown key PauseTme in [Gloval] of PATH, ignored\n"}, 3600},
        {"[Gloval]\nPauseTime=9\n[Extra]\n[TestServer]\nTestUrl2=x\n",
         {"nPauseTime 9\n", "load_conf: unknown section [Extra] in PATH, ignored\n",
          "load_conf: unknown key TestUrl2 in [TestServer] of PATH, ignored\n"},
         9},
        {"[gloval]\npausetime=7\nMONITORING=0\nfilelog=0\n[TESTSERVER]\ntestserverport=1\n",
         {"FileLog 0\n", "nPauseTime 7\n", "testServerPort 1\n"},
         7},
        {"; comment only\n", {}, 3600},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        nPauseTime = 3600;
        log.clear();
        write(c.text);
        load_conf(client.get(), path.c_str());
        std::vector<std::string> want = {"load_conf: read " + path + "\n"};
        for (std::string l : c.lines) {
            if (const auto at = l.find("PATH"); at != std::string::npos) l.replace(at, 4, path);
            want.push_back(l);
        }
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
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"load_conf: no configuration file " + path + ".absent, defaults kept\n"});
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
    EXPECT_TRUE(log.contains("TestURL too long"));
    EXPECT_TRUE(log.contains("testServerIP too long"));

    // The widest values that fit are taken.
    write("[TestServer]\nTestURL=" + url4095 + "\nTestServerIP=" + ip31 + "\n");
    load_conf(client.get(), path.c_str());
    EXPECT_EQ(client->test_flags, TEST_URL | TEST_IP);
    EXPECT_EQ(std::string(client->test_ip), ip31);
    EXPECT_EQ(std::string(TestUrl), url4095);
}

TEST_F(ClientInit, ModelAnswerIsCachedOnceKnown) {
    struct Step {
        const char* product;  // nullptr: property unset
        int want;
        bool reset_first;
    };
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
    qmx::client::reset_model_cache();
}

// vdp_InitClient reads the build's configuration folder (resource-locked).
TEST_F(ClientInit, InitClientReadsConfigurationFolder) {
    qmxtest::ConfFile conf("[Gloval]\nMonitoring=0\nPauseTime=7\n[TestServer]\nTestServerIP=10.1.2.3\nTestServerPort=9\n");
    EXPECT_EQ(vdp_InitClient(client.get()), 0);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front().rfind("## qmxrtsp.so ver[" QMX_VERSION_TEXT ".26]  compile date[", 0), 0u) << lines.front();
    EXPECT_EQ(lines.front().substr(lines.front().size() - 3), "] \n");
    EXPECT_EQ(lines.back(), "--- Load conf..Test Flag[2176] IP[10.1.2.3] Port[9]\n");
    EXPECT_EQ(client->test_flags, TEST_IP | TEST_PORT);  // 2176
    EXPECT_STREQ(client->test_ip, "10.1.2.3");
    EXPECT_EQ(client->test_port, 9);
    EXPECT_EQ(nPauseTime, 7);
    EXPECT_FALSE(qmx::monitor_thread_alive());

    conf.remove();
    log.clear();
    std::memset(client.get(), 0, sizeof(vdp_client));
    EXPECT_EQ(vdp_InitClient(client.get()), 0);
    EXPECT_EQ(log.lines().back(), "--- Load conf..Test Flag[0] IP[] Port[0]\n");
    EXPECT_EQ(client->test_flags, 0);
    EXPECT_EQ(nPauseTime, 7);  // a missing file keeps what the last one set
    EXPECT_EQ(vdp_InitClient(nullptr), 0);
}

}  // namespace
