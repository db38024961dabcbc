#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/log_capture.h"
#include "conf_file.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/log_lines.h"
#include "support/monitor.h"

namespace {

using namespace std::chrono_literals;
using qmxtest::ConfFile;
using qmxtest::wait_for;

// The start of the monitor's line (its numbers vary).
const std::string kUsage = qmxtest::log_head(qmx::log_lines::kMonitorUsage, "%3.1f");

class Monitor : public testing::Test {
protected:
    void TearDown() override {
        stop_monitoring();
        // The thread is detached; make sure it is gone before the next test.
        EXPECT_TRUE(wait_for([] { return !qmx::monitor_thread_alive(); }, 3s));
    }
    qmxtest::LogCapture log;
};

TEST_F(Monitor, SwitchedOffCreatesNoThread) {
    const char* kOff[] = {nullptr, "[Gloval]\nMonitoring=0\n", "[Gloval]\nMonitoring=abc\n", "[Gloval]\nFileLog=1\n",
                          "[Other]\nMonitoring=1\n"};
    for (const char* text : kOff) {
        SCOPED_TRACE(text ? text : "no file");
        ConfFile conf;
        if (text) conf.write(text);
        unsigned created = qmx::monitor_threads_created();
        EXPECT_EQ(start_monitoring(nullptr), 0);
        EXPECT_FALSE(qmx::monitor_thread_alive());
        EXPECT_EQ(qmx::monitor_threads_created(), created);
    }
    EXPECT_EQ(stop_monitoring(), 0);
    EXPECT_EQ(log.count(kUsage), 0u);
}

TEST_F(Monitor, LogsEverySecondUntilStopped) {
    ConfFile conf("[Gloval]\nMonitoring = 1\n");
    unsigned created = qmx::monitor_threads_created();
    EXPECT_EQ(start_monitoring(nullptr), 0);
    EXPECT_TRUE(qmx::monitor_thread_alive());
    EXPECT_EQ(qmx::monitor_threads_created(), created + 1);
    // A second start while it runs leaves it alone.
    EXPECT_EQ(start_monitoring(nullptr), 0);
    EXPECT_EQ(qmx::monitor_threads_created(), created + 1);

    ASSERT_TRUE(wait_for([&] { return log.count(kUsage) >= 2; }, 4s));
    std::string line;
    for (const auto& l : log.lines())
        if (l.rfind(kUsage, 0) == 0) line = l;
    // Same numbers printed again in the expected layout give the same line.
    float usage = -1;
    unsigned rss = 0, fds = 0;
    // The line's own format, read back: "%3.1f" as "%f" and so on.
    std::string scan;
    for (const char* f = qmx::log_lines::kMonitorUsage; *f != '\0'; ++f) {
        scan += *f;
        if (*f == '%')
            while ((f[1] >= '0' && f[1] <= '9') || f[1] == '.') ++f;
    }
    ASSERT_EQ(std::sscanf(line.c_str(), scan.c_str(), &usage, &rss, &fds), 3) << line;
    EXPECT_EQ(line, qmxtest::log_text(qmx::log_lines::kMonitorUsage, static_cast<double>(usage), rss, fds));
    EXPECT_GT(rss, 0u);
    EXPECT_GE(fds, 4u);

    EXPECT_EQ(stop_monitoring(), 0);
    ASSERT_TRUE(wait_for([] { return !qmx::monitor_thread_alive(); }, 3s));
    size_t after_stop = log.count(kUsage);
    EXPECT_FALSE(wait_for([&] { return log.count(kUsage) != after_stop; }, 1200ms)) << "logged after it ended";
}

TEST_F(Monitor, RestartRightAfterStopKeepsOneThread) {
    ConfFile conf("[Gloval]\nMonitoring=1\n");
    unsigned created = qmx::monitor_threads_created();
    start_monitoring(nullptr);
    ASSERT_TRUE(wait_for([&] { return log.count(kUsage) >= 1; }, 3s));
    std::this_thread::sleep_for(100ms);  // well inside the next cycle's sleep
    // The stopped thread is still inside its cycle: the start revives it
    // rather than running a second one beside it.
    stop_monitoring();
    start_monitoring(nullptr);
    EXPECT_EQ(qmx::monitor_threads_created(), created + 1);
    size_t seen = log.count(kUsage);
    ASSERT_TRUE(wait_for([&] { return log.count(kUsage) >= seen + 2; }, 4s));
    EXPECT_TRUE(qmx::monitor_thread_alive());

    // Once the old thread has really ended, a start creates a new one.
    stop_monitoring();
    ASSERT_TRUE(wait_for([] { return !qmx::monitor_thread_alive(); }, 3s));
    start_monitoring(nullptr);
    EXPECT_EQ(qmx::monitor_threads_created(), created + 2);
    EXPECT_TRUE(qmx::monitor_thread_alive());
}

TEST_F(Monitor, SwitchTurnedOffInFileEndsThread) {
    ConfFile conf("[Gloval]\nMonitoring=2\n");
    start_monitoring(nullptr);
    ASSERT_TRUE(qmx::monitor_thread_alive());
    conf.write("[Gloval]\nMonitoring=0\n");
    EXPECT_EQ(start_monitoring(nullptr), 0);
    EXPECT_TRUE(wait_for([] { return !qmx::monitor_thread_alive(); }, 3s));
    // A missing file switches it off just the same.
    conf.write("[Gloval]\nMonitoring=1\n");
    start_monitoring(nullptr);
    ASSERT_TRUE(qmx::monitor_thread_alive());
    conf.remove();
    start_monitoring(nullptr);
    EXPECT_TRUE(wait_for([] { return !qmx::monitor_thread_alive(); }, 3s));
}

TEST_F(Monitor, StopWithoutThreadChangesNothing) {
    EXPECT_EQ(stop_monitoring(), 0);
    EXPECT_EQ(stop_monitoring(), 0);
    EXPECT_FALSE(qmx::monitor_thread_alive());
}

}  // namespace
