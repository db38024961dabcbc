/*
 * Runs the RTSP server: run_server() accepts clients and gives each a thread, which drives one
 * Connection until it closes. Connection::run() is a poll loop that composes the media now due,
 * hands received bytes to process_input() and flushes the queue; requests change the session state
 * that the next produce() pass works from. Replies, RTCP and media share one queue, so they reach
 * the wire in the order of push(). A Connection belongs to its thread alone, while the threads
 * share the ServerContext, whose index cache and log lock their own mutexes.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <random>
#include <thread>
#include <vector>

#include "rtsp_msg.h"

namespace qmxvod {

using namespace qmxtools;

namespace {

constexpr std::size_t kTsPerRtp = 7;                     // 1316-byte RTP payloads
constexpr uint8_t kRtpVersion2 = 0x80;
constexpr uint8_t kPayloadMp2t = 33;
constexpr std::size_t kRtpHeaderBytes = 12;
constexpr int64_t kSrIntervalUs = 5'000'000;             // RTCP sender report period while streaming
constexpr int64_t kIdleTimeoutUs = 60'000'000;           // silent client that is not being streamed to
constexpr int64_t kStallTimeoutUs = 20'000'000;          // queued output that the peer does not take
// Counted from the moment process_input() gives up. linger_close() then spends a quarter of it,
// 500 ms, on draining input.
constexpr int64_t kCloseLingerUs = 2'000'000;            // time to flush a last error reply
// Checked before a frame is added, so the queue may pass it by one: full frames are 1332 bytes, 24
// of them make 31968, and a 25th still goes in.
constexpr std::size_t kMaxQueuedMediaBytes = 32 * 1024;  // media composed ahead of the socket
// Must stay above the largest trick-play picture: 4096 packets with tables and frame heads take
// about 780 KB, queued in one go on top of up to 32 KB of media. A lower limit would drop clients
// for a picture the server itself composed.
constexpr std::size_t kMaxQueuedBytes = 1 << 20;         // all output; beyond it the client is dropped
constexpr int kPollStepMs = 200;                         // longest sleep; bounds the reaction to a stop
constexpr int64_t kTrickTickUs = 20'000;                 // trick-play clock step
constexpr std::size_t kReadAheadPackets = kTsPerRtp * 64;
constexpr std::size_t kMaxKeyPackets = 4096;             // cap on one trick-play picture (770 KB)
constexpr double kMaxRate = 64.0;                        // largest Speed or |Scale| accepted
constexpr int64_t kMaxPacingGapTicks = 10 * kTicksPerSecond;  // PCR jump that re-bases the clock
constexpr uint8_t kRtcpSr = 200, kRtcpSdes = 202, kRtcpBye = 203, kRtcpFrEnd = 205;
constexpr uint32_t kNtpUnixOffset = 2208988800u;
constexpr std::size_t kRecvChunkBytes = 16384;
constexpr const char* kPublic = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";

// Used for pacing and timeouts, which must not jump when the system clock is set. real_us() serves
// only the sender reports, where wall-clock time is wanted.
int64_t mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t real_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Writes the high byte first, as RTP, RTCP and the interleaving head require: 0x1234 becomes 12
// 34.
void put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xffff);
}

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

std::string http_date() {
    char b[64];
    time_t t = time(nullptr);
    // A local struct with gmtime_r, because several connection threads may format a date at once.
    tm g{};
    gmtime_r(&t, &g);
    strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return b;
}

// kReady means no session, or one not yet played. kEnded follows the BYE and kAtStart a rewind
// that ran out. Media is produced only in kPlaying and kTrick, and only these two are exempt from
// the idle timeout.
enum class Mode { kReady, kPlaying, kTrick, kPaused, kEnded, kAtStart };

// Everything one client needs from accept to close. It owns file_fd_ and closes it in the
// destructor, but fd_ is only borrowed: serve_connection() closes the socket after this object is
// gone.
class Connection {
public:
    Connection(ServerContext& ctx, int fd, int id) : ctx_(ctx), fd_(fd), id_(id), rng_(std::random_device{}()) {}
    ~Connection() {
        if (file_fd_ >= 0) ::close(file_fd_);
    }
    void run();

private:
    void linger_close();
    // One unit of output that must reach the wire whole. For media, first_packet and seq record
    // where the stream stood, so drop_unsent_media() can wind it back to the first frame it
    // removes.
    struct Chunk {
        std::string bytes;
        bool media = false;
        uint64_t first_packet = 0;
        uint16_t seq = 0;
    };

    // input
    bool process_input();
    bool dispatch(const Request& req, std::optional<uint32_t> cseq);
    void handle_options(const Request& req, uint32_t cseq);
    void handle_describe(const Request& req, uint32_t cseq);
    void handle_setup(const Request& req, uint32_t cseq);
    void handle_play(const Request& req, uint32_t cseq);
    void handle_pause(const Request& req, uint32_t cseq);
    void handle_teardown(const Request& req, uint32_t cseq);
    int check_session(const Request& req) const;
    std::shared_ptr<const TsIndex> open_media(const std::string& url, int& status, std::string& path);

    // output
    void reply(int code, std::optional<uint32_t> cseq, const std::string& extra = {}, const std::string& body = {},
               bool with_session = true);
    void push(Chunk c);
    void flush();
    void drop_unsent_media();

    // media
    void produce(int64_t now);
    void produce_normal(int64_t now);
    void produce_trick(int64_t now);
    bool read_packets(uint64_t first, std::size_t n, std::string& out);
    void queue_rtp(const std::string& payload, int64_t t90, uint64_t first_packet);
    void queue_rtcp(uint8_t extra_type);
    void send_key(long k);
    double position(int64_t now) const;
    double trick_target(int64_t now) const;
    void end_of_stream();

    void log(const std::string& s) {
        std::string l = "c";
        l += std::to_string(id_);
        l += ' ';
        l += s;
        ctx_.log.line(l);
    }

    ServerContext& ctx_;
    int fd_;
    int id_;
    std::mt19937_64 rng_;
    bool closing_ = false;
    bool dead_ = false;
    int64_t closing_since_ = 0;
    int64_t last_rx_ = 0;
    int64_t last_tx_progress_ = 0;

    std::string in_;
    std::size_t skip_ = 0;  // bytes of a client's interleaved frame still to discard

    std::deque<Chunk> out_;
    // Bytes of the front chunk already sent; non-zero means that chunk can no longer be withdrawn.
    std::size_t out_off_ = 0;
    std::size_t out_bytes_ = 0;
    std::size_t out_media_bytes_ = 0;

    // session
    bool has_session_ = false;
    std::string session_id_;
    std::string url_;
    std::shared_ptr<const TsIndex> idx_;
    int file_fd_ = -1;
    int rtp_ch_ = 0;
    int rtcp_ch_ = 1;
    uint32_t ssrc_ = 0;
    uint16_t seq_ = 0;
    uint32_t rtp_base_ = 0;
    uint32_t last_rtp_ = 0;
    uint32_t pkt_count_ = 0;
    uint32_t octet_count_ = 0;
    Mode mode_ = Mode::kReady;
    double speed_ = 1.0;
    double scale_ = 1.0;
    // The next file packet to compose, not the next to be sent: it runs ahead of the wire by what
    // the queue holds.
    uint64_t next_packet_ = 0;
    // Pacing anchor: media time base_media_, in ticks, is due at base_wall_, in monotonic
    // microseconds. In trick play base_wall_ is the moment the trick clock started at
    // trick_origin_.
    int64_t base_wall_ = 0;
    int64_t base_media_ = 0;
    int64_t last_media_ = 0;
    bool inject_psi_ = false;
    double trick_origin_ = 0.0;
    // Index in idx_->keys of the picture last shown in trick play, so that a tick landing on the
    // same one does not send it again.
    long last_key_ = -1;
    double paused_pos_ = 0.0;
    // Set when the pause interrupted trick play. next_packet_ does not follow trick play, so a
    // later PLAY must then start from paused_pos_ instead.
    bool paused_trick_ = false;
    // Monotonic times at which run() must wake for media and for the next sender report; -1 means
    // none is planned.
    int64_t next_due_ = -1;
    int64_t next_sr_ = -1;

    std::vector<uint8_t> cache_;
    uint64_t cache_first_ = 0;
    std::size_t cache_count_ = 0;
};

void Connection::run() {
    int one = 1;
    // Replies and frames are small, so they should not wait for Nagle's algorithm to gather more
    // data.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    last_rx_ = last_tx_progress_ = mono_us();
    std::vector<char> buf(kRecvChunkBytes);
    while (!ctx_.stop.load() && !dead_) {
        int64_t now = mono_us();
        // Once closing_ is set no more media is composed, so the queue can run empty behind the
        // last error reply.
        if (!closing_) produce(now);
        if (closing_ && (out_.empty() || now - closing_since_ > kCloseLingerUs)) break;
        bool streaming = mode_ == Mode::kPlaying || mode_ == Mode::kTrick;
        // A client that just watches sends little, so silence counts only while nothing is being
        // streamed to it.
        if (!streaming && now - last_rx_ > kIdleTimeoutUs) {
            log("close idle");
            break;
        }
        if (!out_.empty() && now - last_tx_progress_ > kStallTimeoutUs) {
            log("close stalled");
            break;
        }
        int64_t wake = now + kPollStepMs * 1000;
        if (next_due_ >= 0) wake = std::min(wake, next_due_);
        if (next_sr_ >= 0) wake = std::min(wake, next_sr_);
        // Rounds up to whole milliseconds: 1 microsecond to go becomes 1 ms. Rounding down would
        // give 0 and make the loop spin until the time came.
        int timeout_ms = wake <= now ? 0 : static_cast<int>((wake - now + 999) / 1000);
        // POLLOUT is asked for only with output waiting, because an idle socket is nearly always
        // writable and poll would return at once each time.
        pollfd p{fd_, static_cast<short>((closing_ ? 0 : POLLIN) | (out_.empty() ? 0 : POLLOUT)), 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p.revents & POLLNVAL) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            // POLLIN is not asked for while closing, so this is a hang-up or an error, and the
            // rest of the queue cannot be delivered.
            if (closing_) break;
            ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n == 0) break;
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            } else {
                last_rx_ = mono_us();
                in_.append(buf.data(), static_cast<std::size_t>(n));
                if (!process_input()) {
                    closing_ = true;
                    closing_since_ = mono_us();
                }
            }
        }
        if (p.revents & POLLOUT) flush();
        // Reached for example by a client that keeps sending requests without reading the replies;
        // the media limit alone does not bound those.
        if (out_bytes_ > kMaxQueuedBytes) {
            log("close overflow");
            break;
        }
    }
    if (closing_ && !dead_) linger_close();
    log("closed");
}

// After a last error reply: stop sending, then read and drop what the client
// still sends for a moment, so closing does not reset the connection before
// the client has read the reply.
void Connection::linger_close() {
    ::shutdown(fd_, SHUT_WR);
    int64_t until = mono_us() + kCloseLingerUs / 4;
    std::size_t drained = 0;
    char buf[4096];
    // The byte cap and the time limit together keep a client that goes on sending from holding the
    // thread.
    while (drained < kMaxQueuedBytes) {
        int64_t left = until - mono_us();
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left / 1000 + 1)) <= 0) break;
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

// Splits the input into the client's interleaved frames (receiver reports,
// dropped) and requests. False means: send what is queued, then close.
bool Connection::process_input() {
    std::size_t pos = 0;
    bool keep = true;
    while (keep) {
        // A frame may arrive over several reads, so the count outlives the call: with 20 of 52
        // bytes here, 32 remain to be skipped next time.
        if (skip_ > 0) {
            std::size_t k = std::min(skip_, in_.size() - pos);
            pos += k;
            skip_ -= k;
            if (skip_ > 0) break;
        }
        while (pos < in_.size() && (in_[pos] == '\r' || in_[pos] == '\n')) ++pos;
        if (pos >= in_.size()) break;
        if (in_[pos] == '$') {
            // The four-byte head is not complete yet. Nothing is consumed, and the next call
            // starts again at the '$'.
            if (in_.size() - pos < 4) break;
            skip_ = (static_cast<uint8_t>(in_[pos + 2]) << 8) | static_cast<uint8_t>(in_[pos + 3]);
            pos += 4;
            continue;
        }
        std::string_view rest(in_.data() + pos, in_.size() - pos);
        // The view is cut before the search, so a long body or further requests behind the head
        // are not scanned. A result of 0 means the head's end has not been found.
        std::size_t end = find_head_end(rest.substr(0, std::min(rest.size(), kMaxHeadBytes + 3)));
        if (end == 0) {
            if (rest.size() > kMaxHeadBytes) {
                log("head too long -> 400");
                reply(400, std::nullopt, {}, {}, false);
                keep = false;
            }
            break;
        }
        Request req;
        HeadStatus hs = parse_request_head(rest.substr(0, end), req);
        std::optional<uint32_t> cseq;
        if (const std::string* c = req.header("CSeq")) cseq = parse_cseq(*c);
        std::size_t body = 0;
        if (const std::string* cl = req.header("Content-Length")) {
            // parse_cseq() serves here as a plain number parser. With an unusable length the start
            // of the next request cannot be known, so this ends the connection, unlike the errors
            // below.
            auto n = parse_cseq(*cl);
            if (!n) {
                log("bad Content-Length -> 400");
                reply(400, cseq, {}, {}, false);
                keep = false;
                break;
            }
            if (*n > kMaxBodyBytes) {
                log("body too long -> 413");
                reply(413, cseq, {}, {}, false);
                keep = false;
                break;
            }
            body = *n;
        }
        // pos has not moved past the head, so it stays in in_ and is parsed again when more bytes
        // arrive.
        if (rest.size() < end + body) break;  // body still on its way
        pos += end + body;
        // By now the request and its body have been consumed, so the stream is still in step and
        // the connection can go on after the refusal.
        if (hs == HeadStatus::kBadVersion) {
            log(req.method + " bad version -> 505");
            reply(505, cseq, {}, {}, false);
            continue;
        }
        if (hs != HeadStatus::kOk) {
            log("malformed request -> 400");
            reply(400, cseq, {}, {}, false);
            continue;
        }
        keep = dispatch(req, cseq);
    }
    // Consumed input is removed once, after the loop, because rest points into in_ and erasing
    // inside the loop would invalidate it.
    in_.erase(0, pos);
    return keep;
}

int Connection::check_session(const Request& req) const {
    const std::string* s = req.header("Session");
    if (!s) return 454;
    std::string_view v = trim(*s);
    // Cuts parameters off, so "ab12;timeout=60" matches the id "ab12".
    std::size_t semi = v.find(';');
    if (semi != std::string_view::npos) v = trim(v.substr(0, semi));
    if (!has_session_ || v != session_id_) return 454;
    return 0;
}

bool Connection::dispatch(const Request& req, std::optional<uint32_t> cseq) {
    // A reply without a CSeq line is all that can be given here. All branches return true, so only
    // process_input() itself decides to close.
    if (!cseq) {
        log(req.method + " " + req.url + " without a valid CSeq -> 400");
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
        // A missing Session header is accepted, so a client can use these methods as a ping before
        // SETUP; a wrong one gives 454.
        int st = req.header("Session") ? check_session(req) : 0;
        log(m + " " + req.url + " cseq=" + std::to_string(*cseq) + " -> " + std::to_string(st ? st : 200));
        reply(st ? st : 200, cseq);
    } else if (m == "ANNOUNCE" || m == "RECORD" || m == "REDIRECT") {
        log(m + " -> 405");
        reply(405, cseq, std::string("Allow: ") + kPublic + "\r\n", {}, false);
    } else {
        log(m + " -> 501");
        reply(501, cseq, {}, {}, false);
    }
    return true;
}

void Connection::handle_options(const Request& req, uint32_t cseq) {
    log("OPTIONS " + req.url + " cseq=" + std::to_string(cseq) + " -> 200");
    reply(200, cseq, std::string("Public: ") + kPublic + "\r\n", {}, has_session_);
}

// On failure returns null with the RTSP code in status: 404 for a name that is empty, absent or
// not a regular file, 415 for a file that cannot be indexed.
std::shared_ptr<const TsIndex> Connection::open_media(const std::string& url, int& status, std::string& path) {
    std::string name = file_of_url(url);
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
        log("cannot index " + name + ": " + err);
        status = 415;
        return nullptr;
    }
    status = 200;
    return idx;
}

void Connection::handle_describe(const Request& req, uint32_t cseq) {
    int status = 0;
    std::string path;
    auto idx = open_media(req.url, status, path);
    log("DESCRIBE " + req.url + " cseq=" + std::to_string(cseq) + " -> " + std::to_string(status));
    if (!idx) {
        reply(status, cseq, {}, {}, false);
        return;
    }
    std::string name = file_of_url(req.url);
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
    // Lets the relative control "stream=0" extend the URL, giving "a.ts/stream=0", instead of
    // replacing its last part.
    if (base.empty() || base.back() != '/') base += '/';
    reply(200, cseq, "Content-Type: application/sdp\r\nContent-Base: " + base + "\r\n", sdp, has_session_);
}

void Connection::handle_setup(const Request& req, uint32_t cseq) {
    std::string head = "SETUP " + req.url + " cseq=" + std::to_string(cseq);
    const std::string* tr = req.header("Transport");
    if (tr) head += " transport=" + *tr;
    auto done = [&](int code, const std::string& extra = {}) {
        log(head + " -> " + std::to_string(code));
        reply(code, cseq, extra, {}, code == 200);
    };
    // The session is checked before the file and the transport, so a client with a wrong id gets
    // 454 whatever else is wrong with its request.
    if (req.header("Session")) {
        if (check_session(req) != 0) return done(454);
    } else if (has_session_) {
        return done(459);  // one session per connection
    }
    int status = 0;
    std::string path;
    auto idx = open_media(req.url, status, path);
    if (!idx) return done(status);
    if (!tr) return done(461);
    auto t = parse_transport(*tr);
    if (!t) return done(461);
    // A second SETUP in the same session can only choose new channels; the file must be the one
    // already open.
    if (has_session_ && path != ctx_.opt.dir + "/" + file_of_url(url_)) return done(459);
    if (!has_session_) {
        int ffd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ffd < 0) return done(404);
        if (file_fd_ >= 0) ::close(file_fd_);
        file_fd_ = ffd;
        char sid[17];
        std::snprintf(sid, sizeof sid, "%016llx", static_cast<unsigned long long>(rng_()));
        session_id_ = sid;
        // Random starting values for the source id, sequence number and time stamp, as RTP asks
        // for; each session draws its own.
        ssrc_ = static_cast<uint32_t>(rng_());
        seq_ = static_cast<uint16_t>(rng_());
        rtp_base_ = static_cast<uint32_t>(rng_());
        pkt_count_ = octet_count_ = 0;
        idx_ = idx;
        url_ = req.url;
        mode_ = Mode::kReady;
        next_packet_ = 0;
        // Cached packets belong to the previous file and would otherwise be served as part of the
        // new one.
        cache_count_ = 0;
        has_session_ = true;
    }
    rtp_ch_ = t->rtp_channel;
    rtcp_ch_ = t->rtcp_channel;
    char ssrc[16];
    std::snprintf(ssrc, sizeof ssrc, "%08X", ssrc_);
    done(200, "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(rtp_ch_) + "-" +
                  std::to_string(rtcp_ch_) + ";ssrc=" + ssrc + ";mode=\"PLAY\"\r\n");
}

// The programme time trick play should show now, not clamped: from 60 s at scale -8, after 2.5 s,
// it is 40 s. The callers use values below 0 or past the end to detect that the run is over.
double Connection::trick_target(int64_t now) const {
    return trick_origin_ + scale_ * static_cast<double>(now - base_wall_) / 1e6;
}

// While playing, this is the time of the next packet to compose, so it runs ahead of the client by
// the queued media. handle_pause() therefore takes unsent frames back before asking.
double Connection::position(int64_t now) const {
    if (!idx_) return 0.0;
    switch (mode_) {
        case Mode::kReady:
        case Mode::kAtStart:
            return 0.0;
        case Mode::kTrick:
            return std::clamp(trick_target(now), 0.0, idx_->duration_s());
        case Mode::kPaused:
            return paused_pos_;
        case Mode::kPlaying:
        case Mode::kEnded:
            return idx_->npt_of_packet(next_packet_);
    }
    return 0.0;
}

void Connection::handle_play(const Request& req, uint32_t cseq) {
    std::string head = "PLAY " + req.url + " cseq=" + std::to_string(cseq);
    const std::string* rh = req.header("Range");
    const std::string* sh = req.header("Speed");
    const std::string* ch = req.header("Scale");
    if (rh) head += " range=" + *rh;
    if (sh) head += " speed=" + *sh;
    if (ch) head += " scale=" + *ch;
    auto fail = [&](int code) {
        log(head + " -> " + std::to_string(code));
        reply(code, cseq, {}, {}, code != 454);
    };
    if (int st = check_session(req)) return fail(st);
    // One reading of the clock serves the whole handler, so position and the new pacing anchor
    // refer to the same instant.
    int64_t now = mono_us();
    double duration = idx_->duration_s();
    std::optional<double> start;
    if (rh) {
        auto r = parse_npt_range(*rh);
        if (!r) return fail(457);
        // Half a millisecond of tolerance, because DESCRIBE rounds the duration to three decimals:
        // 10.0006 s is announced as 10.001 and must be accepted.
        if (r->start && *r->start > duration + 0.0005) return fail(457);
        start = r->start;
    }
    double speed = 1.0, scale = 1.0;
    if (sh) {
        auto v = parse_number(*sh);
        if (!v || *v <= 0 || *v > kMaxRate) return fail(400);
        speed = *v;
    }
    if (ch) {
        auto v = parse_number(*ch);
        if (!v || *v == 0 || std::fabs(*v) > kMaxRate) return fail(400);
        scale = *v;
    }
    double pos = start ? *start : position(now);
    Mode before = mode_;
    // True when next_packet_ already marks the place to go on from, so playback continues without
    // a step back to a key picture. After trick play it does not, and the position in seconds has
    // to be turned into a packet first.
    bool resume_exact = !start && (before == Mode::kPlaying || (before == Mode::kPaused && !paused_trick_));
    // Must run while mode_ still has its old value: only in kPlaying are frames' packet numbers
    // used to move next_packet_ back.
    drop_unsent_media();
    speed_ = speed;
    scale_ = scale;
    bool trick = scale < 0 || scale > 1.0;
    if (!trick) {
        if (!resume_exact) {
            if (before == Mode::kAtStart && !start) pos = 0.0;
            long k = idx_->key_at_or_before(pos);
            if (!start && before == Mode::kEnded) {
                // stays at the end: the next production pass says BYE again
            } else {
                // Starts at a key picture, which a decoder can show without earlier ones. At the
                // first key picture or before it, packet 0 is used, so whatever leads up to that
                // picture is sent too.
                next_packet_ = k > 0 ? idx_->keys[k].packet : 0;
            }
            // Starting in mid-file skips the PAT and PMT at hand, so the next pass sends copies
            // first. At packet 0 or at the end there is no need.
            inject_psi_ = next_packet_ > 0 && next_packet_ < idx_->packets;
        }
        base_wall_ = now;
        // last_media_ moves with the anchor; left at its old value, a long seek would look like a
        // clock jump in the file.
        base_media_ = last_media_ = idx_->packet_time(next_packet_);
        mode_ = Mode::kPlaying;
    } else {
        trick_origin_ = std::clamp(pos, 0.0, duration);
        base_wall_ = now;
        long k = idx_->key_at_or_before(trick_origin_);
        // Makes the first tick send a picture: with k at 12 going forward, 11 lets 12 pass the
        // "greater than" test. For rewind, -1 means none shown yet.
        last_key_ = scale > 0 ? k - 1 : -1;
        mode_ = Mode::kTrick;
    }
    // Due at once, so the next pass through run() composes media without waiting for a poll
    // timeout.
    next_due_ = now;
    next_sr_ = now + kSrIntervalUs;
    std::string extra;
    if (scale < 0)
        extra += "Range: npt=" + fmt("%.3f", pos) + "-0.000\r\n";
    else
        extra += "Range: npt=" + fmt("%.3f", pos) + "-" + fmt("%.3f", duration) + "\r\n";
    if (ch) extra += "Scale: " + fmt("%.3f", scale) + "\r\n";
    extra += "Speed: " + fmt("%.3f", speed) + "\r\n";
    uint32_t rtptime = rtp_base_ + static_cast<uint32_t>(idx_->packet_time(next_packet_));
    extra += "RTP-Info: url=" + url_ + ";seq=" + std::to_string(seq_) + ";rtptime=" + std::to_string(rtptime) + "\r\n";
    log(head + " -> 200");
    reply(200, cseq, extra);
}

void Connection::handle_pause(const Request& req, uint32_t cseq) {
    std::string head = "PAUSE " + req.url + " cseq=" + std::to_string(cseq);
    if (int st = check_session(req)) {
        log(head + " -> " + std::to_string(st));
        reply(st, cseq, {}, {}, false);
        return;
    }
    if (mode_ == Mode::kReady) {
        log(head + " -> 455");
        reply(455, cseq);
        return;
    }
    int64_t now = mono_us();
    // A second PAUSE changes nothing and reports the same position. On the first, the drop must
    // come before position(), which reads the packet the drop may have moved back, and both need
    // mode_ as it was.
    if (mode_ != Mode::kPaused) {
        drop_unsent_media();
        paused_pos_ = position(now);
        paused_trick_ = mode_ == Mode::kTrick;
        mode_ = Mode::kPaused;
    }
    next_due_ = -1;
    next_sr_ = -1;
    log(head + " -> 200");
    reply(200, cseq, "Range: npt=" + fmt("%.3f", paused_pos_) + "-\r\n");
}

void Connection::handle_teardown(const Request& req, uint32_t cseq) {
    std::string head = "TEARDOWN " + req.url + " cseq=" + std::to_string(cseq);
    if (int st = check_session(req)) {
        log(head + " -> " + std::to_string(st));
        reply(st, cseq, {}, {}, false);
        return;
    }
    log(head + " -> 200");
    // Media is withdrawn first so the reply does not wait behind it. The reply comes before
    // has_session_ is cleared, because reply() would otherwise leave out the Session line.
    drop_unsent_media();
    reply(200, cseq);
    has_session_ = false;
    mode_ = Mode::kReady;
    next_due_ = next_sr_ = -1;
    idx_.reset();
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
}

void Connection::reply(int code, std::optional<uint32_t> cseq, const std::string& extra, const std::string& body,
                       bool with_session) {
    std::string s = "RTSP/1.0 " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
    if (cseq) s += "CSeq: " + std::to_string(*cseq) + "\r\n";
    s += "Date: " + http_date() + "\r\n";
    s += "Server: qmxvod\r\n";
    if (with_session && has_session_) s += "Session: " + session_id_ + "\r\n";
    s += extra;
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    s += "\r\n";
    s += body;
    // media stays false, which protects replies from drop_unsent_media().
    Chunk c;
    c.bytes = std::move(s);
    push(std::move(c));
}

void Connection::push(Chunk c) {
    // Restarts the stall clock. Without this, a chunk queued after a long quiet spell would count
    // as stalled at once.
    if (out_.empty()) last_tx_progress_ = mono_us();
    out_bytes_ += c.bytes.size();
    if (c.media) out_media_bytes_ += c.bytes.size();
    out_.push_back(std::move(c));
}

// Sends until the queue is empty or the socket takes no more. A full buffer or a signal leaves
// everything for the next POLLOUT, and any other error marks the connection dead.
void Connection::flush() {
    while (!out_.empty()) {
        Chunk& c = out_.front();
        ssize_t n = ::send(fd_, c.bytes.data() + out_off_, c.bytes.size() - out_off_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            dead_ = true;
            return;
        }
        last_tx_progress_ = mono_us();
        out_off_ += static_cast<std::size_t>(n);
        // A short send means the socket buffer is full, so trying again now would gain nothing.
        if (out_off_ < c.bytes.size()) return;
        out_bytes_ -= c.bytes.size();
        if (c.media) out_media_bytes_ -= c.bytes.size();
        out_.pop_front();
        out_off_ = 0;
    }
}

// Media frames composed but not yet started on the wire are taken back, so a
// pause or jump takes effect at once. A frame already partly sent stays.
void Connection::drop_unsent_media() {
    std::deque<Chunk> keep;
    bool dropped = false;
    uint64_t first_packet = 0;
    uint16_t first_seq = 0;
    for (std::size_t i = 0; i < out_.size(); ++i) {
        Chunk& c = out_[i];
        // A front frame with bytes already on the wire has to be completed, since the client
        // counts on the length in its head.
        if (c.media && !(i == 0 && out_off_ > 0)) {
            if (!dropped) {
                first_packet = c.first_packet;
                first_seq = c.seq;
                dropped = true;
            }
            out_bytes_ -= c.bytes.size();
            out_media_bytes_ -= c.bytes.size();
            continue;
        }
        keep.push_back(std::move(c));
    }
    out_.swap(keep);
    if (!dropped) return;
    // Numbers of dropped frames are used again, so the client sees no gap: with 100 partly sent
    // and 101 to 124 dropped, the next frame is 101. next_packet_ goes back likewise, but
    // trick-play frames carry the position of a picture and must not move it.
    seq_ = first_seq;
    if (mode_ == Mode::kPlaying) next_packet_ = std::min(next_packet_, first_packet);
}

// Copies n packets into out through the cache, refilling as often as needed; a run may span two
// fills. False on a read error or at the end of the file, when out may already hold part of the
// run.
bool Connection::read_packets(uint64_t first, std::size_t n, std::string& out) {
    out.clear();
    while (n > 0) {
        if (first < cache_first_ || first >= cache_first_ + cache_count_) {
            cache_.resize(kReadAheadPackets * kTsPacketBytes);
            ssize_t r;
            do {
                r = ::pread(file_fd_, cache_.data(), cache_.size(), static_cast<off_t>(first * kTsPacketBytes));
            } while (r < 0 && errno == EINTR);
            if (r <= 0) return false;
            cache_first_ = first;
            // Counts whole packets only; a truncated one at the end of the file is left out.
            cache_count_ = static_cast<std::size_t>(r) / kTsPacketBytes;
            if (cache_count_ == 0) return false;
        }
        std::size_t off = static_cast<std::size_t>(first - cache_first_);
        std::size_t k = std::min(n, cache_count_ - off);
        out.append(reinterpret_cast<const char*>(cache_.data() + off * kTsPacketBytes), k * kTsPacketBytes);
        first += k;
        n -= k;
    }
    return true;
}

// Frames one payload and advances the sequence number, counters and last time stamp, which the
// next sender report quotes. The sum with rtp_base_ wraps at 32 bits, as RTP time stamps do.
void Connection::queue_rtp(const std::string& payload, int64_t t90, uint64_t first_packet) {
    uint32_t ts = rtp_base_ + static_cast<uint32_t>(t90);
    std::string f;
    f.reserve(4 + kRtpHeaderBytes + payload.size());
    f.push_back('$');
    f.push_back(static_cast<char>(rtp_ch_));
    put16(f, static_cast<uint32_t>(kRtpHeaderBytes + payload.size()));
    f.push_back(static_cast<char>(kRtpVersion2));
    f.push_back(static_cast<char>(kPayloadMp2t));
    put16(f, seq_);
    put32(f, ts);
    put32(f, ssrc_);
    f += payload;
    Chunk c;
    c.bytes = std::move(f);
    c.media = true;
    c.first_packet = first_packet;
    c.seq = seq_;
    push(std::move(c));
    ++seq_;
    ++pkt_count_;
    octet_count_ += static_cast<uint32_t>(payload.size());
    last_rtp_ = ts;
}

// A sender report with SDES, optionally followed by a BYE or the end-of-rewind
// packet (type 205).
void Connection::queue_rtcp(uint8_t extra_type) {
    std::string p;
    p.push_back(static_cast<char>(kRtpVersion2));
    p.push_back(static_cast<char>(kRtcpSr));
    // The length field holds 32-bit words less one; the report's 28 bytes are seven words.
    put16(p, 6);
    put32(p, ssrc_);
    int64_t us = real_us();
    uint64_t sec = static_cast<uint64_t>(us / 1000000) + kNtpUnixOffset;
    // Converts microseconds to a binary fraction of a second: 250000 gives 0x40000000.
    uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
    put32(p, static_cast<uint32_t>(sec));
    put32(p, static_cast<uint32_t>(frac));
    put32(p, last_rtp_);
    put32(p, pkt_count_);
    put32(p, octet_count_);
    // SDES: one chunk, CNAME "qmxvod", end item, padded to a word.
    std::string item = "\x01\x06qmxvod";
    // Eight bytes of item plus this end mark make 9; the loop pads to 12, which with the SSRC is
    // 16, so the length field is 4.
    item.push_back('\0');
    while ((4 + item.size()) % 4) item.push_back('\0');
    p.push_back(static_cast<char>(0x81));
    p.push_back(static_cast<char>(kRtcpSdes));
    put16(p, static_cast<uint32_t>((4 + item.size()) / 4));
    put32(p, ssrc_);
    p += item;
    if (extra_type) {
        // The count in the low bits is 1 for a BYE, which lists the source, and 0 for the other
        // type.
        p.push_back(static_cast<char>(extra_type == kRtcpBye ? 0x81 : 0x80));
        p.push_back(static_cast<char>(extra_type));
        put16(p, 1);
        put32(p, ssrc_);
    }
    std::string f;
    f.push_back('$');
    f.push_back(static_cast<char>(rtcp_ch_));
    put16(f, static_cast<uint32_t>(p.size()));
    f += p;
    Chunk c;
    c.bytes = std::move(f);
    push(std::move(c));
}

// Leaves next_packet_ alone, so position() still tells where the stream stopped. The session stays
// open, and a later PLAY can start it again.
void Connection::end_of_stream() {
    queue_rtcp(kRtcpBye);
    mode_ = Mode::kEnded;
    next_due_ = -1;
    next_sr_ = -1;
    log("event BYE");
}

// Called on each pass of run() before polling. Queues a sender report when one is due, then the
// media; each producer sets next_due_ to say when it wants to be called again.
void Connection::produce(int64_t now) {
    if (!has_session_) return;
    if ((mode_ == Mode::kPlaying || mode_ == Mode::kTrick) && next_sr_ >= 0 && now >= next_sr_) {
        queue_rtcp(0);
        next_sr_ = now + kSrIntervalUs;
    }
    if (mode_ == Mode::kPlaying) produce_normal(now);
    else if (mode_ == Mode::kTrick) produce_trick(now);
    else next_due_ = -1;
}

void Connection::produce_normal(int64_t now) {
    // Slow motion is delivery at a lower rate, multiplied with Speed: speed 2 at scale 0.5 gives
    // 1. Scales above 1 or below 0 go to produce_trick() instead.
    double rate = speed_ * (scale_ > 0 && scale_ < 1.0 ? scale_ : 1.0);
    std::string payload;
    // Stays -1 when the loop below ends because the queue is full. No timer is needed then, since
    // POLLOUT wakes run() once the socket takes data.
    next_due_ = -1;
    if (inject_psi_) {
        inject_psi_ = false;
        std::string psi, one;
        for (int64_t pk : {idx_->pat_packet, idx_->pmt_packet}) {
            if (pk >= 0 && read_packets(static_cast<uint64_t>(pk), 1, one)) psi += one;
        }
        // The tables carry the time and packet number of the media that follows, so taking them
        // back returns the stream to the same place.
        if (!psi.empty()) queue_rtp(psi, idx_->packet_time(next_packet_), next_packet_);
    }
    while (out_media_bytes_ < kMaxQueuedMediaBytes) {
        if (next_packet_ >= idx_->packets) {
            end_of_stream();
            return;
        }
        int64_t t = idx_->packet_time(next_packet_);
        // Without this, a jump of one hour in the file's clock would leave the client waiting an
        // hour for the next packet.
        if (t - last_media_ > kMaxPacingGapTicks || t < last_media_ - kMaxPacingGapTicks) {
            base_wall_ = now;  // PCR discontinuity: pace from here
            base_media_ = t;
        }
        last_media_ = t;
        if (!ctx_.opt.fast) {
            // One second of media after the anchor falls due 500000 microseconds after base_wall_
            // at rate 2. Computing from the anchor each time keeps rounding errors from adding up.
            int64_t due = base_wall_ + static_cast<int64_t>(static_cast<double>(t - base_media_) * 1e6 /
                                                            kTicksPerSecond / rate);
            if (due > now) {
                next_due_ = due;
                return;
            }
        }
        // The last run of the file may hold fewer than seven packets.
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kTsPerRtp, idx_->packets - next_packet_));
        if (!read_packets(next_packet_, n, payload)) {
            log("read error");
            end_of_stream();
            return;
        }
        queue_rtp(payload, t, next_packet_);
        next_packet_ += n;
    }
}

// Sends one key picture as a small stream of its own: the tables, then the video packets of its
// span, all with the picture's time stamp. If the span cannot be read nothing is queued, and the
// caller still marks the picture as shown, so it is not tried again.
void Connection::send_key(long k) {
    const KeyFrame& key = idx_->keys[static_cast<std::size_t>(k)];
    std::string pkts, one, frame;
    for (int64_t pk : {idx_->pat_packet, idx_->pmt_packet}) {
        if (pk >= 0 && read_packets(static_cast<uint64_t>(pk), 1, one)) pkts += one;
    }
    uint64_t end = std::min<uint64_t>(key.end, key.packet + kMaxKeyPackets);
    std::string span;
    if (!read_packets(key.packet, static_cast<std::size_t>(end - key.packet), span)) return;
    for (std::size_t off = 0; off + kTsPacketBytes <= span.size(); off += kTsPacketBytes) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(span.data() + off);
        TsHeader h = parse_ts_header(p);
        // Audio and other streams lie between the video packets and would be useless fragments at
        // trick speed.
        if (h.ok && h.pid == idx_->video_pid) pkts.append(span, off, kTsPacketBytes);
    }
    int64_t t = idx_->packet_time(key.packet);
    for (std::size_t off = 0; off < pkts.size(); off += kTsPerRtp * kTsPacketBytes) {
        frame = pkts.substr(off, kTsPerRtp * kTsPacketBytes);
        queue_rtp(frame, t, key.packet);
    }
}

// Picks the key picture for the current trick time at each 20 ms tick; at scale 8 a tick moves
// that time by 0.16 s. The time follows the clock, not what was sent, so a slow client sees fewer
// pictures at the right speed.
void Connection::produce_trick(int64_t now) {
    next_due_ = now + kTrickTickUs;
    if (out_media_bytes_ >= kMaxQueuedMediaBytes) return;  // a slow reader skips pictures
    double target = trick_target(now);
    if (scale_ > 0) {
        if (target >= idx_->duration_s()) {
            // Trick play does not move next_packet_ otherwise. Setting it to the end makes
            // position() report the end and a PLAY without Range find nothing left to send.
            next_packet_ = idx_->packets;
            end_of_stream();
            return;
        }
        long k = idx_->key_at_or_before(target);
        if (k >= 0 && k > last_key_) {  // k is -1 before the first key picture
            send_key(k);
            last_key_ = k;
        }
    } else {
        // Both a time below 0 and a time before the first key picture end the rewind.
        long k = target < 0 ? -1 : idx_->key_at_or_before(target);
        if (k < 0) {
            queue_rtcp(kRtcpFrEnd);
            mode_ = Mode::kAtStart;
            next_due_ = -1;
            next_sr_ = -1;
            // A later PLAY, also after a PAUSE in this state, then begins at the start of the
            // file.
            next_packet_ = 0;
            log("event FREND");
            return;
        }
        // Going backwards each new picture must have a lower index; -1 marks that none has been
        // shown yet.
        if (last_key_ < 0 || k < last_key_) {
            send_key(k);
            last_key_ = k;
        }
    }
}

}  // namespace

// Returns the stored index while the file's size and modification time are unchanged, else builds
// a new one. The shared pointer lets sessions keep using an index after it has been replaced here;
// failures are not stored, so the next call tries again.
std::shared_ptr<const TsIndex> IndexCache::get(const std::string& path, std::string& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        err = std::strerror(errno);
        return nullptr;
    }
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Held during the build too, so two clients asking for the same new file do not index it
    // twice; others wait meanwhile. The file was examined before, so a change during the build
    // shows as a mismatch next time.
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.size == static_cast<uint64_t>(st.st_size) && it->second.mtime_ns == mtime)
        return it->second.index;
    auto idx = std::make_shared<TsIndex>();
    if (!build_index(path, *idx, err)) return nullptr;
    entries_[path] = Entry{static_cast<uint64_t>(st.st_size), mtime, idx};
    return idx;
}

bool RequestLog::open(const std::string& path) {
    f_ = std::fopen(path.c_str(), "a");
    if (f_) std::setvbuf(f_, nullptr, _IOLBF, 0);
    return f_ != nullptr;
}

void RequestLog::line(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    // Without an open file the line is dropped, so callers need not know whether logging is on.
    if (f_) std::fprintf(f_, "%s\n", text.c_str());
}

RequestLog::~RequestLog() {
    if (f_) std::fclose(f_);
}

// Catches exceptions because one leaving a thread function would end the whole process. The socket
// is closed after the Connection has been destroyed, on the normal path and after an exception
// alike.
void serve_connection(ServerContext& ctx, int fd, int conn_id) {
    try {
        Connection c(ctx, fd, conn_id);
        c.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qmxvod: connection %d: %s\n", conn_id, e.what());
    }
    ::close(fd);
}

namespace {

// Held by pointer, so its address stays valid for the thread that sets done while the list
// changes.
struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

// Returns 2 for an address that is not IPv4, 1 when the socket cannot be set up, and 0 after a
// stop.
int run_server(ServerContext& ctx) {
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        std::perror("qmxvod: socket");
        return 1;
    }
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ctx.opt.port));
    if (inet_pton(AF_INET, ctx.opt.address.c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "qmxvod: not an IPv4 address: %s\n", ctx.opt.address.c_str());
        ::close(ls);
        return 2;
    }
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
        std::fprintf(stderr, "qmxvod: cannot listen on %s:%d: %s\n", ctx.opt.address.c_str(), ctx.opt.port,
                     std::strerror(errno));
        ::close(ls);
        return 1;
    }
    // Asks for the port actually bound, so that with port 0 the one chosen by the system is
    // printed.
    socklen_t al = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    int port = ntohs(a.sin_port);
    std::printf("qmxvod: serving %s on rtsp://%s:%d/\n", ctx.opt.dir.c_str(), ctx.opt.address.c_str(), port);
    // 0.0.0.0 is where to listen, not where to connect: name the URL that
    // works from this machine.
    if (a.sin_addr.s_addr == htonl(INADDR_ANY))
        std::printf("qmxvod: from this machine: rtsp://127.0.0.1:%d/%s\n", port,
                    ctx.opt.example_file.empty() ? "<file>.ts" : ctx.opt.example_file.c_str());
    std::fflush(stdout);

    std::list<std::unique_ptr<Worker>> workers;
    int next_id = 1;
    while (!ctx.stop.load()) {
        // Joins only threads that have set done as their last act, so the accept loop is not held
        // up by a running connection.
        for (auto it = workers.begin(); it != workers.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        pollfd p{ls, POLLIN, 0};
        int r = ::poll(&p, 1, kPollStepMs);
        // A timeout or a signal leads back to the loop's test, so a stop is noticed within about
        // 200 ms.
        if (r <= 0) continue;
        sockaddr_in peer{};
        socklen_t pl = sizeof peer;
        int fd = ::accept4(ls, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Workers that finished while poll was waiting still count here until the next pass
        // removes them.
        if (static_cast<int>(workers.size()) >= ctx.opt.max_clients) {
            static const char kBusy[] = "RTSP/1.0 503 Service Unavailable\r\n\r\n";
            ssize_t ignored = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)ignored;
            ::close(fd);
            ctx.log.line("refused: too many clients");
            continue;
        }
        int id = next_id++;
        if (!ctx.opt.quiet) {
            char ip[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            std::fprintf(stderr, "qmxvod: c%d from %s:%d\n", id, ip, ntohs(peer.sin_port));
        }
        auto w = std::make_unique<Worker>();
        Worker* wp = w.get();
        try {
            // The thread borrows ctx and its Worker, so both must outlive it; the join after the
            // loop sees to that. fd and id are copied, since they change with the next client.
            w->thread = std::thread([&ctx, fd, id, wp] {
                serve_connection(ctx, fd, id);
                wp->done.store(true);
            });
        } catch (const std::exception&) {
            ::close(fd);
            continue;
        }
        workers.push_back(std::move(w));
    }
    // Connections leave their loops once they see the stop flag, so these joins wait for them to
    // finish before ctx can go away.
    for (auto& w : workers) w->thread.join();
    ::close(ls);
    return 0;
}

}  // namespace qmxvod
