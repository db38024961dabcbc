#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

#if defined(__ANDROID__)
#include <android/log.h>
#endif

namespace qmx::platform {

namespace {

std::atomic<LogHook> g_hook{nullptr};
std::atomic<void*> g_hook_ctx{nullptr};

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
#endif

}  // namespace

void set_log_hook(LogHook hook, void* ctx) {
    g_hook_ctx.store(ctx);
    g_hook.store(hook);
}

void log_write(int priority, const char* tag, const char* text) {
    if (LogHook hook = g_hook.load()) {
        hook(priority, tag, text, g_hook_ctx.load());
        return;
    }
#if defined(__ANDROID__)
    __android_log_print(priority, tag, "%s", text);
#else
    DeskSink& sink = desk_sink();
    if (sink.off) return;
    // logcat's brief form: "V/TAG: text". Messages often carry their own line
    // feed; add one only when missing so each message is one line.
    std::size_t n = std::strlen(text);
    bool nl = n > 0 && text[n - 1] == '\n';
    std::lock_guard<std::mutex> guard(sink.mu);
    std::fprintf(sink.out, "%c/%s: %s%s", priority_letter(priority), tag, text, nl ? "" : "\n");
#endif
}

}  // namespace qmx::platform
