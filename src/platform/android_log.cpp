#include <atomic>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "platform/platform.h"

#if defined(__ANDROID__)
#include <android/log.h>
#else
#include <sys/syscall.h>
#include <sys/time.h>
#endif

namespace qmx::platform {

namespace {

std::atomic<LogHook> g_hook{nullptr};
std::atomic<void*> g_hook_ctx{nullptr};
// Calls of a hook still running: set_log_hook waits for them, so the owner of
// the old hook may free it as soon as set_log_hook returns.
std::atomic<int> g_hook_calls{0};
constexpr int kHookDrainSteps = 50000;  // x 100 us: a hook held 5 s is a test's own hang

#if !defined(__ANDROID__)
// Desk sink, chosen once from the environment:
//   QMXRTSP_LOG=off (or 0)   drop every message
//   QMXRTSP_LOG_FILE=path    append to that file instead of standard error
struct DeskSink {
    FILE* out = stderr;
    bool off = false;
    std::mutex mu;
    DeskSink() {
        const char* mode = std::getenv("QMXRTSP_LOG");
        if (mode && (std::strcmp(mode, "off") == 0 || std::strcmp(mode, "0") == 0)) off = true;
        const char* path = std::getenv("QMXRTSP_LOG_FILE");
        if (!off && path && *path) {
            FILE* f = std::fopen(path, "a");
            if (f) {
                std::setvbuf(f, nullptr, _IOLBF, 0);
                out = f;
            }
        }
    }
};

DeskSink& desk_sink() {
    static DeskSink sink;
    return sink;
}

char priority_letter(int priority) {
    static const char kLetters[] = "??VDIWEF";
    return (priority >= 2 && priority <= 7) ? kLetters[priority] : 'V';
}

// logcat's threadtime prefix: "MM-DD hh:mm:ss.mmm  PID  TID V TAG: ".
void write_prefix(FILE* out, int priority, const char* tag, const timeval& tv, long pid, long tid) {
    std::tm t{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &t);
    std::fprintf(out, "%02d-%02d %02d:%02d:%02d.%03ld %5ld %5ld %c %s: ", t.tm_mon + 1, t.tm_mday, t.tm_hour,
                 t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec / 1000), pid, tid, priority_letter(priority), tag);
}
#endif

}  // namespace

void set_log_hook(LogHook hook, void* ctx) {
    // The hook goes first, then the calls that loaded it drain (both
    // sequentially consistent: a writer that reads no call in flight knows
    // every later call sees no hook), and only then the context changes.
    g_hook.store(nullptr);
    for (int i = 0; i < kHookDrainSteps && g_hook_calls.load() != 0; ++i) usleep(100);
    g_hook_ctx.store(ctx);
    g_hook.store(hook);
}

void log_write(int priority, const char* tag, const char* text) {
    if (g_hook.load() != nullptr) {
        g_hook_calls.fetch_add(1);
        const LogHook hook = g_hook.load();
        if (hook != nullptr) hook(priority, tag, text, g_hook_ctx.load());
        g_hook_calls.fetch_sub(1);
        if (hook != nullptr) return;
    }
#if defined(__ANDROID__)
    __android_log_print(priority, tag, "%s", text);
#else
    DeskSink& sink = desk_sink();
    if (sink.off) return;
    // logcat's threadtime form, one prefixed line per line of the message,
    // so two sessions of one process can be told apart by their thread.
    // Empty lines (a message's own trailing line feed among them) are
    // dropped.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const long pid = static_cast<long>(getpid());
    const long tid = static_cast<long>(syscall(SYS_gettid));
    // The innermost lock of the library: vxlog runs under any of the others
    // (support/locks.h), and nothing is taken under this one.
    std::lock_guard<std::mutex> guard(sink.mu);
    for (const char* line = text; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        std::size_t n = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
        std::size_t shown = n;
        if (shown > 0 && line[shown - 1] == '\r') --shown;
        if (shown > 0) {
            write_prefix(sink.out, priority, tag, tv, pid, tid);
            std::fwrite(line, 1, shown, sink.out);
            std::fputc('\n', sink.out);
        }
        line += n;
        if (*line == '\n') ++line;
    }
#endif
}

}  // namespace qmx::platform
