// qmxvod: a small RTSP/1.0 video-on-demand server for transport-stream files,
// RTP (payload type 33) interleaved on the RTSP connection.
//
// The listener (listener.cpp) accepts connections and runs each on its own
// thread as a Connection (connection.h): the socket loop and the request
// framing. Its RtspMethods (rtsp_methods.h) answer the requests, its
// Streamer (streamer.h) composes the media, both into its OutputQueue
// (output_queue.h); rtp_packets.h builds the RTP and RTCP frames.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "index_cache.h"
#include "request_log.h"

namespace qmxvod {

struct ServerOptions {
    std::string dir = ".";
    std::string address = "127.0.0.1";
    int port = 8554;
    bool fast = false;           // send as fast as TCP allows instead of PCR pacing
    std::string log_requests;    // file that gets one line per request and stream event
    int max_clients = 32;
    bool quiet = false;
    std::vector<std::string> files;  // the .ts files of `dir`, sorted: one URL line each at start
};

// Shared by the listener and every connection thread. `opt` is set by main()
// before the listener starts and read-only after.
struct ServerContext {
    ServerOptions opt;
    IndexCache cache;
    RequestLog log;
    std::atomic<bool> stop{false};  // set by the signal handler
};

// Serves one accepted connection until the peer leaves, the session times
// out or the server stops. Closes `fd`.
void serve_connection(ServerContext& ctx, int fd, int conn_id);

// Binds, prints the URL base and serves until `ctx.stop`. Returns the exit code.
int run_server(ServerContext& ctx);

}  // namespace qmxvod
