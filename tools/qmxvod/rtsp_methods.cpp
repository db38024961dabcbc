/*
 * Turns each parsed RTSP request into a log line and a reply on the connection's output queue.
 * dispatch() picks the handler by method. PLAY, PAUSE and TEARDOWN need the session that SETUP
 * creates, and a session exists exactly as long as the streamer is open. Handlers settle their
 * refusals before they change the streamer, so a refused request leaves the stream as it was.
 */
#include "rtsp_methods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "mono_clock.h"

namespace qmxvod {

using qmxtools::Request;

namespace {

// Sent as Public in reply to OPTIONS and as Allow with a 405, so a method added to dispatch()
// belongs here too.
constexpr const char* kPublic = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";

// The format must hold exactly one conversion, for a double. Output longer than 63 characters
// would be cut by snprintf, not overrun the buffer.
std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

std::string http_date() {
    char b[64];
    time_t t = time(nullptr);
    // gmtime_r fills a local struct; plain gmtime would use one buffer for all connection threads.
    tm g{};
    gmtime_r(&t, &g);
    strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return b;
}

}  // namespace

int RtspMethods::check_session(const Request& req) const {
    const std::string* s = req.header("Session");
    if (!s) return 454;
    std::string_view v = qmxtools::trim(*s);
    std::size_t semi = v.find(';');
    // Parameters after the id are ignored: "ab12;timeout=60" is compared as "ab12".
    if (semi != std::string_view::npos) v = qmxtools::trim(v.substr(0, semi));
    if (!has_session() || v != session_id_) return 454;
    return 0;
}

bool RtspMethods::dispatch(const Request& req, std::optional<uint32_t> cseq) {
    // Without a sequence number there is nothing to echo, so the reply carries no CSeq line. Like
    // the other branches this returns true, so the connection stays open after a refusal.
    if (!cseq) {
        log_(req.method + " " + req.url + " without a valid CSeq -> 400");
        reply(400, std::nullopt, {}, {}, false);
        return true;
    }
    const std::string& m = req.method;
    if (m == "OPTIONS") {
        handle_options(req, *cseq);
    } else if (m == "DESCRIBE") {
        handle_describe(req, *cseq);
    } else if (m == "SETUP") {
        handle_setup(req, *cseq);
    } else if (m == "PLAY") {
        handle_play(req, *cseq);
    } else if (m == "PAUSE") {
        handle_pause(req, *cseq);
    } else if (m == "TEARDOWN") {
        handle_teardown(req, *cseq);
    } else if (m == "GET_PARAMETER" || m == "SET_PARAMETER") {
        // The Session header is optional here: without one the request gets 200, even before
        // SETUP, but a wrong one gets 454.
        int st = req.header("Session") ? check_session(req) : 0;
        log_(m + " " + req.url + " cseq=" + std::to_string(*cseq) + " -> " + std::to_string(st ? st : 200));
        reply(st ? st : 200, cseq);
    } else if (m == "ANNOUNCE" || m == "RECORD" || m == "REDIRECT") {
        log_(m + " -> 405");
        reply(405, cseq, std::string("Allow: ") + kPublic + "\r\n", {}, false);
    } else {
        log_(m + " -> 501");
        reply(501, cseq, {}, {}, false);
    }
    return true;
}

void RtspMethods::handle_options(const Request& req, uint32_t cseq) {
    log_("OPTIONS " + req.url + " cseq=" + std::to_string(cseq) + " -> 200");
    reply(200, cseq, std::string("Public: ") + kPublic + "\r\n", {}, has_session());
}

// Sets status on every path: 404 when the URL names no regular file, 415 when the file cannot be
// indexed, 200 with the index. The result is null unless status is 200, so callers test the
// pointer and pass status on.
std::shared_ptr<const TsIndex> RtspMethods::open_media(const std::string& url, int& status, std::string& path) {
    std::string name = qmxtools::file_of_url(url);
    if (name.empty()) {
        status = 404;
        return nullptr;
    }
    path = ctx_.opt.dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        status = 404;
        return nullptr;
    }
    std::string err;
    auto idx = ctx_.cache.get(path, err);
    if (!idx) {
        log_("cannot index " + name + ": " + err);
        status = 415;
        return nullptr;
    }
    status = 200;
    return idx;
}

void RtspMethods::handle_describe(const Request& req, uint32_t cseq) {
    int status = 0;
    std::string path;
    auto idx = open_media(req.url, status, path);
    log_("DESCRIBE " + req.url + " cseq=" + std::to_string(cseq) + " -> " + std::to_string(status));
    if (!idx) {
        reply(status, cseq, {}, {}, false);
        return;
    }
    std::string name = qmxtools::file_of_url(req.url);
    std::string sdp;
    sdp += "v=0\r\n";
    sdp += "o=- " + std::to_string(rng_() % 1000000000) + " 1 IN IP4 " + ctx_.opt.address + "\r\n";
    sdp += "s=" + name + "\r\n";
    sdp += "c=IN IP4 0.0.0.0\r\n";
    sdp += "t=0 0\r\n";
    sdp += "a=tool:qmxvod\r\n";
    sdp += "a=control:*\r\n";
    sdp += "a=range:npt=0-" + fmt("%.3f", idx->duration_s()) + "\r\n";
    if (idx->video_pid >= 0) {
        sdp += "a=videopid:" + std::to_string(idx->video_pid) + "\r\n";
        sdp += "a=videotype:" + std::to_string(idx->video_type) + "\r\n";
    }
    if (idx->audio_pid >= 0) {
        sdp += "a=audiopid:" + std::to_string(idx->audio_pid) + "\r\n";
        sdp += "a=audiotype:" + std::to_string(idx->audio_type) + "\r\n";
    }
    sdp += "a=firstpts:" + std::to_string(idx->first_pts_raw) + "\r\n";
    sdp += "m=video 0 RTP/AVP 33\r\n";
    sdp += "a=rtpmap:33 MP2T/90000\r\n";
    sdp += "a=control:stream=0\r\n";
    std::string base = req.url;
    // The track's control attribute is relative, so the base must end in a slash: "a.ts/" plus
    // "stream=0" gives "a.ts/stream=0". Without the slash, resolving would replace the file name
    // instead of extending it.
    if (base.empty() || base.back() != '/') base += '/';
    reply(200, cseq, "Content-Type: application/sdp\r\nContent-Base: " + base + "\r\n", sdp, has_session());
}

void RtspMethods::handle_setup(const Request& req, uint32_t cseq) {
    std::string head = "SETUP " + req.url + " cseq=" + std::to_string(cseq);
    const std::string* tr = req.header("Transport");
    if (tr) head += " transport=" + *tr;
    // Every outcome of SETUP ends here, so each is logged once, and the session id goes out only
    // with a 200.
    auto done = [&](int code, const std::string& extra = {}) {
        log_(head + " -> " + std::to_string(code));
        reply(code, cseq, extra, {}, code == 200);
    };
    // A Session header must name the open session. Without the header, SETUP is accepted only
    // while no session is open.
    if (req.header("Session")) {
        if (check_session(req) != 0) return done(454);
    } else if (has_session()) {
        return done(459);  // one session per connection
    }
    int status = 0;
    std::string path;
    auto idx = open_media(req.url, status, path);
    if (!idx) return done(status);
    if (!tr) return done(461);
    auto t = qmxtools::parse_transport(*tr);
    if (!t) return done(461);
    // A repeated SETUP may change the channels but not the file. Paths are compared, not URLs, so
    // two URLs that lead to the same file name count as equal.
    if (has_session() && path != ctx_.opt.dir + "/" + qmxtools::file_of_url(url_)) return done(459);
    if (!has_session()) {
        int ffd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ffd < 0) return done(404);
        char sid[17];
        // Sixteen hex digits and the terminating zero fill the 17 bytes exactly.
        std::snprintf(sid, sizeof sid, "%016llx", static_cast<unsigned long long>(rng_()));
        session_id_ = sid;
        StreamIds ids;
        ids.ssrc = static_cast<uint32_t>(rng_());
        ids.seq = static_cast<uint16_t>(rng_());
        ids.rtp_base = static_cast<uint32_t>(rng_());
        url_ = req.url;
        streamer_.open(idx, ffd, ids);
    }
    streamer_.set_channels(t->rtp_channel, t->rtcp_channel);
    char ssrc[16];
    std::snprintf(ssrc, sizeof ssrc, "%08X", streamer_.ssrc());
    done(200, "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(t->rtp_channel) + "-" +
                  std::to_string(t->rtcp_channel) + ";ssrc=" + ssrc + ";mode=\"PLAY\"\r\n");
}

void RtspMethods::handle_play(const Request& req, uint32_t cseq) {
    std::string head = "PLAY " + req.url + " cseq=" + std::to_string(cseq);
    if (const std::string* rh = req.header("Range")) head += " range=" + *rh;
    if (const std::string* sh = req.header("Speed")) head += " speed=" + *sh;
    if (const std::string* ch = req.header("Scale")) head += " scale=" + *ch;
    auto fail = [&](int code) {
        log_(head + " -> " + std::to_string(code));
        reply(code, cseq, {}, {}, code != 454);
    };
    if (int st = check_session(req)) return fail(st);
    int64_t now = qmxtools::mono_us();
    double duration = streamer_.index().duration_s();
    // All headers are parsed before play() is called, so a bad Speed behind a good Range does not
    // move the stream.
    PlayArgsResult parsed = parse_play_args(req, duration);
    if (parsed.status) return fail(parsed.status);
    const PlayArgs& a = parsed.args;
    PlayStarted s = streamer_.play(a, now);
    std::string extra;
    // A rewind runs towards the start, so its range is given backwards, as in 42.500-0.000. Other
    // scales run up to the programme's end.
    if (a.scale < 0)
        extra += "Range: npt=" + fmt("%.3f", s.pos) + "-0.000\r\n";
    else
        extra += "Range: npt=" + fmt("%.3f", s.pos) + "-" + fmt("%.3f", duration) + "\r\n";
    if (a.scale_given) extra += "Scale: " + fmt("%.3f", a.scale) + "\r\n";
    extra += "Speed: " + fmt("%.3f", a.speed) + "\r\n";
    extra += "RTP-Info: url=" + url_ + ";seq=" + std::to_string(s.seq) + ";rtptime=" + std::to_string(s.rtptime) +
             "\r\n";
    log_(head + " -> 200");
    reply(200, cseq, extra);
}

bool RtspMethods::refused_without_session(const Request& req, uint32_t cseq, const std::string& head) {
    int st = check_session(req);
    if (st == 0) return false;
    log_(head + " -> " + std::to_string(st));
    reply(st, cseq, {}, {}, false);
    return true;
}

void RtspMethods::handle_pause(const Request& req, uint32_t cseq) {
    std::string head = "PAUSE " + req.url + " cseq=" + std::to_string(cseq);
    if (refused_without_session(req, cseq, head)) return;
    // A session that has been set up but not yet played has nothing to pause, which is answered
    // with 455.
    if (streamer_.mode() == Mode::kReady) {
        log_(head + " -> 455");
        reply(455, cseq);
        return;
    }
    double at = streamer_.pause(qmxtools::mono_us());
    log_(head + " -> 200");
    reply(200, cseq, "Range: npt=" + fmt("%.3f", at) + "-\r\n");
}

void RtspMethods::handle_teardown(const Request& req, uint32_t cseq) {
    std::string head = "TEARDOWN " + req.url + " cseq=" + std::to_string(cseq);
    if (refused_without_session(req, cseq, head)) return;
    log_(head + " -> 200");
    // The order matters: unsent media is withdrawn before the reply is queued, and the streamer is
    // closed last because reply() adds the Session line only while it is open.
    streamer_.take_back_unsent();
    reply(200, cseq);  // still names the session
    streamer_.close();
}

void RtspMethods::reply(int code, std::optional<uint32_t> cseq, const std::string& extra, const std::string& body,
                        bool with_session) {
    std::string s = "RTSP/1.0 " + std::to_string(code) + " " + qmxtools::reason_phrase(code) + "\r\n";
    if (cseq) s += "CSeq: " + std::to_string(*cseq) + "\r\n";
    s += "Date: " + http_date() + "\r\n";
    s += "Server: qmxvod\r\n";
    if (with_session && has_session()) s += "Session: " + session_id_ + "\r\n";
    s += extra;
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n";
    s += body;
    // The chunk's media flag stays false, so drop_unsent_media() keeps replies in the queue when a
    // pause or jump takes frames back.
    Chunk c;
    c.bytes = std::move(s);
    out_.push(std::move(c));
}

}  // namespace qmxvod
