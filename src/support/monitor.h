// Resource monitor internals: the /proc samplers and the usage arithmetic of
// the monitor thread, visible to tests. The thread itself is started and
// stopped through start_monitoring() / stop_monitoring().
#pragma once

#include <cstdint>

namespace qmx {

inline constexpr uint64_t kTicksUnreadable = ~uint64_t{0};

// User plus system ticks of process `pid` from /proc/<pid>/stat, summed in
// 32 bits; kTicksUnreadable when the file cannot be read or parsed.
uint64_t read_process_ticks(int pid);
// Same from one line of that file (pure).
uint64_t parse_process_ticks(const char* line);

// user + nice + system + idle of the aggregate "cpu" line of /proc/stat;
// 0 when it cannot be read.
uint64_t read_system_ticks();
// Same from that line (pure); missing numbers count as 0.
uint64_t parse_system_ticks(const char* line);

// Lines of `path` (normally /proc/cpuinfo) that begin with "processor".
int count_cpus(const char* path = "/proc/cpuinfo");

// VmRSS in kB from `path` (normally /proc/self/status); -1 without such a line.
int read_rss_kb(const char* path = "/proc/self/status");

// Entries of /proc/<pid>/fd/, "." and ".." and the directory stream's own
// descriptor included: N open descriptors read as N + 3. 0 when the folder
// cannot be opened.
unsigned count_open_fds(int pid);

// Percent of one CPU: scale * (p2 - p1) / (t2 - t1) in single precision,
// with the differences modulo 2^64 and 1e-5 as divisor when no tick passed.
float cpu_usage(int64_t cpu_scale, uint64_t p1, uint64_t p2, uint64_t t1, uint64_t t2);

// For tests: whether a monitor thread exists (running or finishing its last
// cycle), and how many threads start_monitoring has created so far.
bool monitor_thread_alive();
unsigned monitor_threads_created();

}  // namespace qmx
