/*
 * Collects log messages through the platform's log hook while the object lives. hook() gets the
 * object back from the context pointer and appends the text under mu_; the readers take the same
 * lock, so messages may arrive from other threads during a check.
 */
#include "common/log_capture.h"

#include "platform/platform.h"

namespace qmxtest {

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

// count() takes the non-recursive mu_, so it must not be held here.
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
