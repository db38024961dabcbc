/*
 * Builds expected log lines from printf formats and stores the messages that the platform's log
 * hook delivers, so a test can compare the two. The hook appends under the same mutex that the
 * readers take, so logging and checking may happen on different threads.
 */
#include "common/log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/platform.h"

namespace qmxtest {

namespace {

std::string vformat(const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    // Measuring uses up `ap`, hence the copy for the second pass. A length of 5 gives a
    // 5-character string and a limit of 6, for the terminator; an error or zero length gives "".
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

}  // namespace

std::string log_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vformat(fmt, ap);
    va_end(ap);
    return out;
}

std::string log_head(const char* fmt, const char* stop, ...) {
    const char* end = std::strstr(fmt, stop);
    if (end == nullptr) throw std::invalid_argument(std::string("no \"") + stop + "\" in \"" + fmt + "\"");
    // With "took %d ms at %s" and stop " at", head is "took %d ms" and takes one argument.
    const std::string head(fmt, end);
    va_list ap;
    va_start(ap, stop);
    std::string out = vformat(head.c_str(), ap);
    va_end(ap);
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

// Takes no lock itself: count() does, and std::mutex cannot be locked twice by one thread.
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
