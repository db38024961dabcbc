// One client connection: the socket loop (poll, receive, send, time-outs),
// the split of the input into requests and the client's interleaved frames,
// and the closing linger. Runs on its own thread.
#pragma once

#include <cstddef>
#include <string>

#include "output_queue.h"
#include "request_log.h"
#include "rtsp_methods.h"
#include "server.h"
#include "streamer.h"

namespace qmxvod {

class Connection {
public:
    Connection(ServerContext& ctx, int fd, int id)
        : ctx_(ctx),
          fd_(fd),
          log_(ctx.log, id),
          streamer_(out_, ctx.opt.fast, log_),
          methods_(ctx, out_, streamer_, log_) {}
    void run();

private:
    // False means: send what is queued, then close.
    bool process_input();
    void linger_close();

    ServerContext& ctx_;
    int fd_;
    ConnectionLog log_;
    OutputQueue out_;
    Streamer streamer_;
    RtspMethods methods_;
    bool closing_ = false;
    bool dead_ = false;
    int64_t closing_since_ = 0;
    int64_t last_rx_ = 0;

    std::string in_;
    std::size_t skip_ = 0;  // bytes of a client's interleaved frame still to discard
};

}  // namespace qmxvod
