/*
 * Checks the samplers for CPU ticks, CPU count, memory and open descriptors, and the usage formula
 * built on ticks, against fixed text, temporary files and the live process. The parsers get string
 * literals, so wrapped sums and cut-off lines can be tried without such a state in the kernel.
 * Readers that take a path get a file from write_temp, which the calling test removes again. Live
 * readings cannot be known in advance, so they are checked against a lower bound, an earlier
 * reading or an independent count. The tests share no state and do not depend on their order.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/monitor.h"

namespace {

// The PID in the name keeps test processes running side by side apart. The unnamed stream is
// destroyed at the end of its statement, so the file is flushed and closed before the path is
// returned.
std::string write_temp(const std::string& name, const std::string& bytes) {
    std::string path = testing::TempDir() + "qmx_mon_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(MonitorSamplers, ProcessTicksParse) {
    // utime (field 14) 111 + stime (field 15) 222; the name holds blanks and ')'.
    EXPECT_EQ(qmx::parse_process_ticks("1234 (a b) c) S 1 2 3 4 5 6 7 8 9 10 111 222 0 0 20 0 1 0 5 6 7\n"), 333u);
    // 4294967295 + 2 is 4294967297, which leaves 1 modulo 2^32.
    EXPECT_EQ(qmx::parse_process_ticks("7 (x) R 1 2 3 4 5 6 7 8 9 10 4294967295 2 0 0\n"), 1u) << "32-bit sum";
    EXPECT_EQ(qmx::parse_process_ticks("no parenthesis here"), qmx::kTicksUnreadable);
    // The line ends at field 5, before utime.
    EXPECT_EQ(qmx::parse_process_ticks("7 (x) R 1 2"), qmx::kTicksUnreadable);
}

TEST(MonitorSamplers, ProcessTicksOfThisProcess) {
    if (std::getenv("QMX_TEST_EMULATOR") != nullptr) {
        GTEST_SKIP() << "under " << std::getenv("QMX_TEST_EMULATOR")
                     << ": qemu-user fakes this process's /proc/PID/stat with zero CPU times";
    }
    uint64_t before = qmx::read_process_ticks(getpid());
    ASSERT_NE(before, qmx::kTicksUnreadable);
    // Burn CPU until the kernel has charged at least one more tick (bounded).
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    uint64_t after = before;
    // Volatile, so the compiler cannot drop the loop that burns the CPU time.
    volatile unsigned sink = 0;
    while (after == before && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 1000000; ++i) sink = sink + static_cast<unsigned>(i);
        after = qmx::read_process_ticks(getpid());
    }
    EXPECT_GT(after, before);
    // This PID is far above the largest one Linux hands out (4194304), so no such process exists.
    EXPECT_EQ(qmx::read_process_ticks(0x7ffffff0), qmx::kTicksUnreadable);
}

TEST(MonitorSamplers, SystemTicks) {
    // Only user, nice, system and idle count.
    EXPECT_EQ(qmx::parse_system_ticks("cpu  1 2 3 4 50 60 70 0 0 0\n"), 10u);
    EXPECT_EQ(qmx::parse_system_ticks("cpu  18446744073709551615 1 0 0\n"), 0u) << "64-bit wrap";
    // Missing fields add nothing to the sum.
    EXPECT_EQ(qmx::parse_system_ticks("cpu 5"), 5u);
    EXPECT_EQ(qmx::parse_system_ticks(""), 0u);
    EXPECT_GT(qmx::read_system_ticks(), 0u);
}

TEST(MonitorSamplers, CpuCountMatchesLineStartsOnly) {
    // A line longer than the 128-byte buffer comes in pieces; a piece that
    // happens to start with "processor" is not a line.
    std::string longline = "flags\t: " + std::string(120 - 8, 'x') + "processor : 9\n";
    std::string path = write_temp("cpuinfo", "processor\t: 0\nmodel\t: x\n" + longline + "processor\t: 1\n\n");
    EXPECT_EQ(qmx::count_cpus(path.c_str()), 2);
    std::remove(path.c_str());
    EXPECT_EQ(qmx::count_cpus("/nonexistent/cpuinfo"), 0);
    EXPECT_GE(qmx::count_cpus(), 1);
}

TEST(MonitorSamplers, ResidentSetSize) {
    // VmPeak comes first with another number, so 1234 shows that the label was matched.
    std::string with = write_temp("status1", "Name:\tx\nVmPeak:\t  99 kB\nVmRSS:\t    1234 kB\n");
    std::string without = write_temp("status2", "Name:\tx\nVmPeak:\t  99 kB\n");
    EXPECT_EQ(qmx::read_rss_kb(with.c_str()), 1234);
    EXPECT_EQ(qmx::read_rss_kb(without.c_str()), -1);
    EXPECT_EQ(qmx::read_rss_kb("/nonexistent/status"), -1);
    std::remove(with.c_str());
    std::remove(without.c_str());
    EXPECT_GT(qmx::read_rss_kb(), 0);
}

unsigned open_descriptors() {
    unsigned n = 0;
    // Asking for the flags opens nothing, so the count does not disturb itself.
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

TEST(MonitorSamplers, DescriptorCountIsOpenPlusThree) {
    unsigned before = qmx::count_open_fds(getpid());
    EXPECT_EQ(before, open_descriptors() + 3);
    std::vector<int> extra;
    for (int i = 0; i < 5; ++i) extra.push_back(open("/dev/null", O_RDONLY));
    EXPECT_EQ(qmx::count_open_fds(getpid()), before + 5);
    EXPECT_EQ(qmx::count_open_fds(getpid()), open_descriptors() + 3);
    for (int fd : extra) close(fd);
    EXPECT_EQ(qmx::count_open_fds(0x7ffffff0), 0u);
}

TEST(MonitorSamplers, Usage) {
    // Four CPUs (scale 400), two kept busy: 200 of 400 system ticks.
    EXPECT_FLOAT_EQ(qmx::cpu_usage(400, 1000, 1200, 5000, 5400), 200.0f);
    // No system tick passed: divide by 1e-5, not by zero.
    EXPECT_FLOAT_EQ(qmx::cpu_usage(400, 10, 11, 7, 7), 400.0f / 1e-5f);
    EXPECT_FLOAT_EQ(qmx::cpu_usage(400, 10, 10, 7, 7), 0.0f);
    // An unreadable first sample (all ones) wraps modulo 2^64.
    EXPECT_FLOAT_EQ(qmx::cpu_usage(100, qmx::kTicksUnreadable, 5, 0, 100), 6.0f);
    // The scale is a plain factor: with 0 even 1000 process ticks give 0.
    EXPECT_FLOAT_EQ(qmx::cpu_usage(0, 0, 1000, 0, 100), 0.0f);
}

}  // namespace
