#include "common/log_capture.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace qmxtest {

std::string log_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

LogCapture::LogCapture() { qmx::platform::set_log_hook(&LogCapture::hook, this); }

LogCapture::~LogCapture() { qmx::platform::set_log_hook(nullptr, nullptr); }

void LogCapture::hook(int, const char*, const char* text, void* ctx) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.emplace_back(text);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
}

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

size_t LogCapture::count(const std::string& needle) const {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(mu_);
    lines_.clear();
}

}  // namespace qmxtest
