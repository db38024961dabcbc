// The RTSP side of a connection: one handler per method, the session they
// share, and the replies they queue. Media is the Streamer's business; the
// handlers read a request's arguments, then apply them to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "output_queue.h"
#include "rtsp_msg.h"
#include "server.h"
#include "streamer.h"

namespace qmxvod {

// Owned and used by one connection thread.
class RtspMethods {
public:
    RtspMethods(ServerContext& ctx, OutputQueue& out, Streamer& streamer, ConnectionLog log)
        : ctx_(ctx), out_(out), streamer_(streamer), log_(log), rng_(std::random_device{}()) {}

    // Answers one request. False means: send what is queued, then close.
    bool dispatch(const qmxtools::Request& req, std::optional<uint32_t> cseq);
    // Queues a reply; the session header goes with it when `with_session`
    // and a session is open.
    void reply(int code, std::optional<uint32_t> cseq, const std::string& extra = {}, const std::string& body = {},
               bool with_session = true);

private:
    void handle_options(const qmxtools::Request& req, uint32_t cseq);
    void handle_describe(const qmxtools::Request& req, uint32_t cseq);
    void handle_setup(const qmxtools::Request& req, uint32_t cseq);
    void handle_play(const qmxtools::Request& req, uint32_t cseq);
    void handle_pause(const qmxtools::Request& req, uint32_t cseq);
    void handle_teardown(const qmxtools::Request& req, uint32_t cseq);
    // 0 when the request names this connection's session, else 454.
    int check_session(const qmxtools::Request& req) const;
    // Answers (and logs as `head`) a request that does not name the session;
    // false when it does.
    bool refused_without_session(const qmxtools::Request& req, uint32_t cseq, const std::string& head);
    std::shared_ptr<const TsIndex> open_media(const std::string& url, int& status, std::string& path);
    bool has_session() const { return streamer_.is_open(); }

    ServerContext& ctx_;
    OutputQueue& out_;
    Streamer& streamer_;
    ConnectionLog log_;
    std::mt19937_64 rng_;
    std::string session_id_;  // valid while a session is open
    std::string url_;         // the URL the session was set up with
};

}  // namespace qmxvod
