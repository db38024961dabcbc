// Resource monitor: a detached thread that logs the process's CPU usage,
// resident memory and descriptor count once a second.
//
// At most one monitor thread exists at a time. start_monitoring marks the
// monitor active itself, under a lock, before it creates the thread; the
// thread decides under the same lock, between cycles, whether to go on, and
// clears `thread_alive` in the same step as it decides to end. A start that
// comes while a stopped thread is still inside its last cycle therefore
// revives that thread instead of creating a second one.
#include "support/monitor.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/config_dir.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/locks.h"
#include "support/log_lines.h"

namespace qmx {

namespace {

constexpr int kLineBytes = 128;
constexpr int kStatLineBytes = 1024;
constexpr int kFdPathBytes = 64;
constexpr unsigned kCycleSeconds = 1;
constexpr int kPercent = 100;
constexpr float kNoTicksDivisor = 1e-5f;

std::mutex g_lock;
std::atomic<int> monitoring_enabled{0};
std::atomic<bool> monitoring_active{false};
bool thread_alive = false;            // guarded by g_lock
std::atomic<unsigned> threads_created{0};

struct File {
    FILE* f;
    explicit File(const char* path) : f(std::fopen(path, "r")) {}
    ~File() {
        if (f) std::fclose(f);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
};

// Reads the next line into buf (at most size - 1 bytes, as fgets does) and
// says whether it starts a line of the file: a line longer than the buffer
// comes in several pieces, and only the first may be matched by prefix.
struct LineReader {
    FILE* f;
    bool at_line_start = true;
    bool next(char* buf, int size, bool& starts_line) {
        if (std::fgets(buf, size, f) == nullptr) return false;
        starts_line = at_line_start;
        std::size_t n = std::strlen(buf);
        at_line_start = n > 0 && buf[n - 1] == '\n';
        return true;
    }
};

bool keep_running() {
    LeafLock guard(g_lock);
    if (monitoring_active.load() && monitoring_enabled.load() != 0) return true;
    thread_alive = false;
    return false;
}

void* monitoring_thread(void*) {
    int pid = static_cast<int>(getpid());
    int64_t cpu_scale = int64_t{count_cpus()} * kPercent;
    std::printf("pid %d", pid);
    while (keep_running()) {
        uint64_t p1 = read_process_ticks(pid);
        uint64_t t1 = read_system_ticks();
        sleep(kCycleSeconds);
        uint64_t p2 = read_process_ticks(pid);
        uint64_t t2 = read_system_ticks();
        std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                    static_cast<unsigned long long>(t1), static_cast<unsigned long long>(t2));
        float usage = cpu_usage(cpu_scale, p1, p2, t1, t2);
        int rss = read_rss_kb();
        unsigned fds = count_open_fds(static_cast<int>(getpid()));
        vxlog(qmx::log_lines::kMonitorUsage, static_cast<double>(usage), static_cast<unsigned>(rss), fds);
    }
    return nullptr;
}

// The "Monitoring" switch of section "Gloval"; 0 when the file or key is missing.
int read_switch() {
    qmx_ini* ini = qmx_ini_load(platform::config_file("qmxrtsp.conf").c_str());
    if (ini == nullptr) return 0;
    int value = 0;
    if (const char* text = qmx_ini_get(ini, "Gloval", "Monitoring")) {
        value = std::atoi(text);
        std::printf("Monitoring %s\n", text);
    }
    qmx_ini_free(ini);
    return value;
}

}  // namespace

uint64_t parse_process_ticks(const char* line) {
    // The command name (field 2) is "(name)" and may itself hold spaces or
    // parentheses; the fields after it start behind its last ')'.
    const char* close = std::strrchr(line, ')');
    if (close == nullptr) return kTicksUnreadable;
    unsigned utime = 0;
    unsigned stime = 0;
    if (std::sscanf(close + 1, " %*c %*d%*d %*d %*d %*d %*u %*u %*u %*u %*u%u %u", &utime, &stime) != 2)
        return kTicksUnreadable;
    return static_cast<uint32_t>(utime + stime);
}

uint64_t read_process_ticks(int pid) {
    char path[kFdPathBytes];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    File file(path);
    if (file.f == nullptr) return kTicksUnreadable;
    char line[kStatLineBytes];
    if (std::fgets(line, sizeof line, file.f) == nullptr) return kTicksUnreadable;
    return parse_process_ticks(line);
}

uint64_t parse_system_ticks(const char* line) {
    unsigned long long user = 0, nice = 0, system = 0, idle = 0;
    std::sscanf(line, "%*s %llu %llu %llu %llu", &user, &nice, &system, &idle);
    return static_cast<uint64_t>(user) + nice + system + idle;
}

uint64_t read_system_ticks() {
    File file("/proc/stat");
    if (file.f == nullptr) return 0;
    char line[kLineBytes];
    if (std::fgets(line, sizeof line, file.f) == nullptr) return 0;
    return parse_system_ticks(line);
}

int count_cpus(const char* path) {
    File file(path);
    if (file.f == nullptr) return 0;
    LineReader reader{file.f};
    char line[kLineBytes];
    bool starts = false;
    int count = 0;
    while (reader.next(line, sizeof line, starts))
        if (starts && std::strncmp(line, "processor", 9) == 0) ++count;
    return count;
}

int read_rss_kb(const char* path) {
    File file(path);
    if (file.f == nullptr) return -1;
    LineReader reader{file.f};
    char line[kLineBytes];
    bool starts = false;
    while (reader.next(line, sizeof line, starts)) {
        if (!starts || std::strncmp(line, "VmRSS:", 6) != 0) continue;
        const char* d = line;
        while (*d && (*d < '0' || *d > '9')) ++d;
        return std::atoi(d);
    }
    return -1;
}

unsigned count_open_fds(int pid) {
    char path[kFdPathBytes];
    std::snprintf(path, sizeof path, "/proc/%i/fd/", pid);
    DIR* dir = opendir(path);
    if (dir == nullptr) return 0;
    unsigned count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

float cpu_usage(int64_t cpu_scale, uint64_t p1, uint64_t p2, uint64_t t1, uint64_t t2) {
    uint64_t dp = p2 - p1;
    uint64_t dt = t2 - t1;
    float numerator = static_cast<float>(static_cast<uint64_t>(cpu_scale) * dp);
    float denominator = dt == 0 ? kNoTicksDivisor : static_cast<float>(dt);
    return numerator / denominator;
}

bool monitor_thread_alive() {
    LeafLock guard(g_lock);
    return thread_alive;
}

unsigned monitor_threads_created() { return threads_created.load(); }

}  // namespace qmx

extern "C" QMXRTSP_API int start_monitoring(void* arg) {
    int enabled = qmx::read_switch();
    qmx::LeafLock guard(qmx::g_lock);
    qmx::monitoring_enabled.store(enabled);
    if (enabled == 0) {
        qmx::monitoring_active.store(false);
        return 0;
    }
    qmx::monitoring_active.store(true);
    if (qmx::thread_alive) return 0;  // running, or finishing a cycle: it goes on
    pthread_t tid;
    if (const int err = pthread_create(&tid, nullptr, qmx::monitoring_thread, arg); err != 0) {
        vxlog("-------------------%s: monitor thread not created: %s\n", "start_monitoring", std::strerror(err));
        qmx::monitoring_active.store(false);
        return 0;
    }
    qmx::thread_alive = true;
    qmx::threads_created.fetch_add(1);
    pthread_detach(tid);
    return 0;
}

extern "C" QMXRTSP_API int stop_monitoring(void) {
    qmx::LeafLock guard(qmx::g_lock);
    qmx::monitoring_active.store(false);
    return 0;
}
