// Line log of requests and stream events (--log-requests), shared by all
// connections.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace qmxvod {

class RequestLog {
public:
    bool open(const std::string& path);  // main thread, before the listener starts
    void line(const std::string& text);  // any thread
    ~RequestLog();

private:
    std::mutex mu_;
    FILE* f_ = nullptr;
};

// One connection's lines, tagged "c<id> ".
class ConnectionLog {
public:
    ConnectionLog(RequestLog& log, int id) : log_(log), id_(id) {}
    void operator()(const std::string& s) const {
        std::string l = "c";
        l += std::to_string(id_);
        l += ' ';
        l += s;
        log_.line(l);
    }

private:
    RequestLog& log_;
    int id_;
};

}  // namespace qmxvod
