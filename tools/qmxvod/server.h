// qmxvod: a small RTSP/1.0 video-on-demand server for transport-stream files,
// RTP (payload type 33) interleaved on the RTSP connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ts_index.h"

namespace qmxvod {

struct ServerOptions {
    std::string dir = ".";
    std::string address = "127.0.0.1";
    int port = 8554;
    bool fast = false;           // send as fast as TCP allows instead of PCR pacing
    std::string log_requests;    // file that gets one line per request and stream event
    int max_clients = 32;
    bool quiet = false;
    std::string example_file;    // a file of `dir`, named in the loopback URL line
};

// Indexes are built once per file and shared by the sessions that play it.
class IndexCache {
public:
    // Null with `err` set when the file cannot be indexed.
    std::shared_ptr<const TsIndex> get(const std::string& path, std::string& err);

private:
    struct Entry {
        uint64_t size = 0;
        int64_t mtime_ns = 0;
        std::shared_ptr<const TsIndex> index;
    };
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

// Line log of requests and stream events, shared by all connections.
class RequestLog {
public:
    bool open(const std::string& path);
    void line(const std::string& text);
    ~RequestLog();

private:
    std::mutex mu_;
    FILE* f_ = nullptr;
};

struct ServerContext {
    ServerOptions opt;
    IndexCache cache;
    RequestLog log;
    std::atomic<bool> stop{false};
};

// Serves one accepted connection until the peer leaves, the session times
// out or the server stops. Closes `fd`.
void serve_connection(ServerContext& ctx, int fd, int conn_id);

// Binds, prints the URL base and serves until `ctx.stop`. Returns the exit code.
int run_server(ServerContext& ctx);

}  // namespace qmxvod
