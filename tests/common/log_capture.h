// Captures the library's log lines for the lifetime of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qmxtest {

// A line of the library's catalogue (support/log_lines.h) as vxlog writes it
// with these arguments.
std::string log_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The start of such a line, for one whose end varies (a time): the text of
// `fmt` before `stop` (which must be in it), formatted with the arguments
// that text takes.
std::string log_head(const char* fmt, const char* stop, ...);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;  // each message as logged
    bool contains(const std::string& needle) const;  // any message contains needle
    size_t count(const std::string& needle) const;   // messages containing needle
    void clear();

private:
    static void hook(int priority, const char* tag, const char* text, void* ctx);
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace qmxtest
