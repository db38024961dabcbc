/*
 * Appends whole lines to a log file under a mutex, line-buffered, and drops them when no file is
 * open.
 */
#include "request_log.h"

namespace qmxvod {

bool RequestLog::open(const std::string& path) {
    f_ = std::fopen(path.c_str(), "a");
    if (f_) std::setvbuf(f_, nullptr, _IOLBF, 0);
    return f_ != nullptr;
}

void RequestLog::line(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    if (f_) std::fprintf(f_, "%s\n", text.c_str());
}

RequestLog::~RequestLog() {
    if (f_) std::fclose(f_);
}

}  // namespace qmxvod
