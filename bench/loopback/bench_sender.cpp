// A small RTSP/1.0 server for the loopback benchmark: it serves one MPEG-2 TS
// file, held in memory, as interleaved RTP over TCP (7 TS packets per frame,
// payload type 33). At full speed it hands the kernel hundreds of frames per
// writev, straight from the mapped file, so that it outruns every client; with
// --rate it writes one frame per send at the given bit rate, as a real server
// paces a programme. After the file (or --seconds) it sends RTCP SR+SDES+BYE
// and waits for the client's TEARDOWN or close.
//
// Each session appends one line to --report:
//   bytes=<TS payload bytes> secs=<PLAY reply to last media write> cpu=<sender CPU s of the session thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr size_t kTs = 188;
// A frame on the wire is 4 bytes of interleaving header, 12 of RTP header and this payload, 1332
// in all.
constexpr size_t kFramePayload = 7 * kTs;  // 1316
constexpr size_t kRtpHeader = 12;
// 480 frames take 960 iovecs, which stays under the 1024 that Linux accepts in one writev; a count
// above that limit fails with EINVAL.
constexpr int kBatchFrames = 480;  // frames per writev at full speed (2 iovecs each)

struct Options {
    std::string file;
    int port = 0;
    double rate_mbit = 0;  // 0: full speed
    // Has an effect only together with a rate: stream() ignores it at full speed.
    double seconds = 0;    // 0: whole file
    std::string report;
    // These are quoted in the SDP and never compared with the file, so they must be given to match
    // it.
    int vpid = 256, vtype = 2, apid = 257, atype = 3;
};

// main fills g_opt, g_data and g_size before it starts the first session thread, and the sessions
// only read them, so they need no lock.
Options g_opt;
const unsigned char* g_data = nullptr;
size_t g_size = 0;
std::mutex g_report_mu;

double mono() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Counts the calling thread alone, so both readings of a difference must be taken on the same
// thread.
double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

bool send_all(int fd, const void* p, size_t n) {
    const char* b = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Uses up the caller's array: after a partial write it skips the finished entries and trims the
// one cut short. If 1000 bytes of {16, 1316} went out, the header is dropped and the payload entry
// moves on by 984, leaving 332. The array must be filled again before the next call.
bool writev_all(int fd, iovec* iov, int cnt) {
    while (cnt > 0) {
        ssize_t w = ::writev(fd, iov, cnt);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        size_t left = static_cast<size_t>(w);
        while (cnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --cnt;
        }
        if (cnt > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

std::string header_value(const std::string& req, const char* name) {
    // The leading line break makes the name match only at the start of a line. Callers put one in
    // front of their text so that its first line can match too.
    std::string n = std::string("\r\n") + name + ":";
    size_t at = std::string::npos;
    // Case-insensitive search for the header name.
    for (size_t i = 0; i + n.size() <= req.size(); ++i) {
        if (strncasecmp(req.c_str() + i, n.c_str(), n.size()) == 0) {
            at = i + n.size();
            break;
        }
    }
    if (at == std::string::npos) return {};
    size_t end = req.find("\r\n", at);
    // Without a closing line break, end is npos and substr stops at the end of the string.
    std::string v = req.substr(at, end - at);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
}

// One connection, run by one thread and closed by the destructor. run() takes requests and hands
// them to answer(), which replies and sets playing_; run() then enters stream(). While that sends,
// pump_input() calls answer() between writes, so a PAUSE stops the loop by clearing playing_, and
// a TEARDOWN ends the session through a false return.
class Session {
public:
    explicit Session(int fd) : fd_(fd) {}
    ~Session() { ::close(fd_); }
    void run();

private:
    bool take_request(std::string& req);
    bool read_some(int timeout_ms);
    bool read_request(std::string& req, int timeout_ms);
    bool pump_input();
    bool answer(const std::string& req);
    void reply(const std::string& cseq, const std::string& extra, const std::string& body = {});
    bool stream();
    void put_rtp_header(unsigned char* h, size_t frame_index);
    bool send_bye();

    int fd_;
    // Bytes received but not yet consumed; it may end in the middle of a request or frame.
    std::string in_;
    // Wraps from 65535 to 0, as RTP sequence numbers do, and carries on over a PAUSE.
    uint16_t seq_ = 0;
    uint32_t ssrc_ = 0x51a7e001;
    int rtp_ch_ = 0, rtcp_ch_ = 1;
    // done_ is set after the BYE and never cleared, so a later PLAY gets a reply but no second
    // stream.
    bool playing_ = false, done_ = false;
    // Stays a multiple of kFramePayload, since stream() alone changes it; a PLAY after a PAUSE
    // resumes here.
    size_t pos_ = 0;  // next byte of the file to send
};

// Takes one whole request out of the input, dropping the interleaved frames
// the client sends (receiver reports) before it.
bool Session::take_request(std::string& req) {
    while (in_.size() >= 4 && in_[0] == '$') {
        // Bytes 2 and 3 hold the payload length, high byte first: 0x00 0x34 is 52, so 56 bytes are
        // dropped. An incomplete frame stays in in_ until the rest has come.
        size_t len = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
        if (in_.size() < 4 + len) return false;
        in_.erase(0, 4 + len);
    }
    if (in_.empty() || in_[0] == '$') return false;
    size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t body = 0;
    std::string cl = header_value("\r\n" + in_.substr(0, end + 4), "Content-Length");
    if (!cl.empty()) body = std::strtoul(cl.c_str(), nullptr, 10);
    // The request stays in the buffer until its body is complete too; otherwise the body's
    // remainder would be parsed as the next request.
    if (in_.size() < end + 4 + body) return false;
    req = in_.substr(0, end + 4 + body);
    in_.erase(0, end + 4 + body);
    return true;
}

bool Session::read_some(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    // With a zero timeout, having nothing to read counts as success, which lets pump_input() go
    // back to sending at once.
    if (::poll(&p, 1, timeout_ms) <= 0) return timeout_ms == 0;
    char b[16384];
    ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
    // A recv of 0 means the peer has closed its side; EAGAIN and EINTR just mean no data this
    // time.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) in_.append(b, static_cast<size_t>(n));
    return true;
}

// Waits for one request. False on close, error or time-out.
bool Session::read_request(std::string& req, int timeout_ms) {
    // The buffer is tried before polling, because one recv may have brought several requests. The
    // timeout applies to each wait, not to the request as a whole.
    while (!take_request(req)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        if (!read_some(0)) return false;
    }
    return true;
}

// While streaming: answers whatever whole requests have come, without
// waiting. False when the session is to end.
bool Session::pump_input() {
    if (!read_some(0)) return false;
    std::string req;
    while (take_request(req))
        if (!answer(req)) return false;
    return true;
}

// extra must be made of whole header lines, each with its own line break, because the blank line
// that ends the head follows directly.
void Session::reply(const std::string& cseq, const std::string& extra, const std::string& body) {
    std::string r = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nServer: qmx-bench-sender\r\n" + extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    send_all(fd_, r.data(), r.size());
}

// Returns false for TEARDOWN alone, after replying to it.
bool Session::answer(const std::string& req) {
    const std::string method = req.substr(0, req.find(' '));
    size_t us = req.find(' ');
    const std::string url = req.substr(us + 1, req.find(' ', us + 1) - us - 1);
    const std::string cseq = header_value("\r\n" + req, "CSeq");
    const std::string session = "Session: 5a1e0001;timeout=60\r\n";
    if (method == "OPTIONS") {
        reply(cseq, "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER\r\n");
    } else if (method == "DESCRIBE") {
        // The length assumes 120 Mbit/s whatever --rate says, in step with the RTP timestamps: a
        // file of 150,000,000 bytes is announced as 10.000 s.
        const double secs = static_cast<double>(g_size) * 8 / 120e6;
        char range[64];
        std::snprintf(range, sizeof range, "a=range:npt=0-%.3f\r\n", secs);
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                          "a=control:*\r\n";
        sdp += range;
        sdp += "a=videopid:" + std::to_string(g_opt.vpid) + "\r\na=videotype:" + std::to_string(g_opt.vtype) + "\r\n";
        sdp += "a=audiopid:" + std::to_string(g_opt.apid) + "\r\na=audiotype:" + std::to_string(g_opt.atype) + "\r\n";
        sdp += "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:stream=0\r\n";
        std::string base = url;
        if (base.empty() || base.back() != '/') base += '/';
        reply(cseq, "Content-Type: application/sdp\r\nContent-Base: " + base + "\r\n", sdp);
    } else if (method == "SETUP") {
        std::string tr = header_value("\r\n" + req, "Transport");
        size_t il = tr.find("interleaved=");
        if (il != std::string::npos) {
            // atoi stops at the dash, so "interleaved=2-3" gives 2 and 3; a lone "interleaved=4"
            // gives 4 and 5. Without the parameter the channels stay as they were.
            rtp_ch_ = std::atoi(tr.c_str() + il + 12);
            size_t dash = tr.find('-', il);
            rtcp_ch_ = dash != std::string::npos ? std::atoi(tr.c_str() + dash + 1) : rtp_ch_ + 1;
        }
        char t[160];
        std::snprintf(t, sizeof t, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%08X\r\n", rtp_ch_, rtcp_ch_,
                      ssrc_);
        reply(cseq, t + session);
    } else if (method == "PLAY") {
        // seq_ is still the number of the next frame to be built, and the reply leaves before any
        // media that this PLAY starts.
        reply(cseq, session + "Range: npt=0.000-\r\nRTP-Info: url=" + url + ";seq=" + std::to_string(seq_) +
                        ";rtptime=0\r\n");
        playing_ = true;
    } else if (method == "PAUSE") {
        reply(cseq, session);
        playing_ = false;
    } else if (method == "TEARDOWN") {
        reply(cseq, session);
        return false;
    } else {
        reply(cseq, session);  // GET_PARAMETER and the like: keep-alive
    }
    return true;
}

// Must be called once per frame and in sending order, because each call uses up a sequence number.
void Session::put_rtp_header(unsigned char* h, size_t frame_index) {
    // A 90 kHz clock as if the file played at 120 Mbit/s; nobody paces by it.
    const uint32_t ts = static_cast<uint32_t>(frame_index * kFramePayload * 8 * 90000 / 120000000ull);
    h[0] = '$';
    h[1] = static_cast<unsigned char>(rtp_ch_);
    // The length leaves out the 4 bytes before the RTP header: 1328 is 0x0530, sent as 05 30.
    h[2] = static_cast<unsigned char>((kRtpHeader + kFramePayload) >> 8);
    h[3] = static_cast<unsigned char>((kRtpHeader + kFramePayload) & 0xff);
    h[4] = 0x80;
    h[5] = 33;
    h[6] = static_cast<unsigned char>(seq_ >> 8);
    h[7] = static_cast<unsigned char>(seq_ & 0xff);
    ++seq_;
    h[8] = static_cast<unsigned char>(ts >> 24);
    h[9] = static_cast<unsigned char>(ts >> 16);
    h[10] = static_cast<unsigned char>(ts >> 8);
    h[11] = static_cast<unsigned char>(ts);
    h[12] = static_cast<unsigned char>(ssrc_ >> 24);
    h[13] = static_cast<unsigned char>(ssrc_ >> 16);
    h[14] = static_cast<unsigned char>(ssrc_ >> 8);
    h[15] = static_cast<unsigned char>(ssrc_);
}

bool Session::send_bye() {
    // Interleaving header, 28 bytes of SR and 8 of BYE. RTCP lengths count 32-bit words minus one,
    // hence 6 and 1 below, while the frame length is the plain 36.
    unsigned char p[4 + 28 + 8];
    unsigned char* r = p + 4;
    std::memset(p, 0, sizeof p);
    r[0] = 0x80;  // SR, no report blocks
    r[1] = 200;
    r[3] = 6;
    std::memcpy(r + 4, &ssrc_, 4);
    r[28] = 0x81;  // BYE, one source
    r[29] = 203;
    r[31] = 1;
    std::memcpy(r + 32, &ssrc_, 4);
    p[0] = '$';
    p[1] = static_cast<unsigned char>(rtcp_ch_);
    p[2] = 0;
    p[3] = 36;
    return send_all(fd_, p, sizeof p);
}

// Sends the programme. Requests that come meanwhile (PAUSE, TEARDOWN,
// keep-alives) are answered between batches.
bool Session::stream() {
    // Only whole frames are sent: a file of 3000 bytes gives 2 frames, and its last 368 bytes stay
    // unsent.
    const size_t frames_total = g_size / kFramePayload;
    const double rate = g_opt.rate_mbit * 1e6;
    const double t0 = mono();
    const double c0 = thread_cpu();
    size_t frame = pos_ / kFramePayload;
    const size_t first_frame = frame;
    double last_write = t0;
    // The iovecs point into these headers, so they must stay untouched until writev_all returns;
    // being thread-local, they are not shared between sessions.
    static thread_local unsigned char heads[kBatchFrames][16];
    iovec iov[2 * kBatchFrames];
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    // The rate covers the TS payload without headers: at 8 Mbit/s a frame is due about every 1.316
    // ms.
    const long gap_ns = rate > 0 ? static_cast<long>(kFramePayload * 8 / rate * 1e9) : 0;
    // Counted from this PLAY, not from the start of the file: 10 s at 8 Mbit/s is 7598 frames.
    const size_t limit_frames =
        g_opt.seconds > 0 && rate > 0 ? static_cast<size_t>(g_opt.seconds * rate / 8 / kFramePayload) : frames_total;
    while (playing_ && frame < frames_total && frame - first_frame < limit_frames) {
        if (rate > 0) {
            // Sleeping until an absolute time keeps delays from adding up: after a late wake-up
            // the next deadlines are already past, so frames go out back to back until the
            // schedule is met again.
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            next.tv_nsec += gap_ns;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                ++next.tv_sec;
            }
            put_rtp_header(heads[0], frame);
            iov[0] = {heads[0], 16};
            // iovec has no const form; writev only reads from the mapping, which is itself
            // read-only.
            iov[1] = {const_cast<unsigned char*>(g_data + frame * kFramePayload), kFramePayload};
            if (!writev_all(fd_, iov, 2)) return false;
            ++frame;
            // Input is checked every 64 frames, about every 84 ms at 8 Mbit/s, so a PAUSE can take
            // that long to act.
            if ((frame & 63) == 0 && !pump_input()) return false;
        } else {
            int k = 0;
            for (; k < kBatchFrames && frame + static_cast<size_t>(k) < frames_total; ++k) {
                put_rtp_header(heads[k], frame + static_cast<size_t>(k));
                iov[2 * k] = {heads[k], 16};
                iov[2 * k + 1] = {const_cast<unsigned char*>(g_data + (frame + static_cast<size_t>(k)) * kFramePayload),
                                  kFramePayload};
            }
            // Blocks while the socket buffer is full, so the client's reading speed sets the pace
            // here.
            if (!writev_all(fd_, iov, 2 * k)) return false;
            frame += static_cast<size_t>(k);
            // A TEARDOWN or a closed connection leaves here, before the report line is written.
            if (!pump_input()) return false;
        }
        last_write = mono();
    }
    pos_ = frame * kFramePayload;
    const size_t sent = (frame - first_frame) * kFramePayload;
    // Still playing means the file or the time limit ran out; after a PAUSE there must be no BYE,
    // as the client may resume.
    if (playing_) {
        send_bye();
        done_ = true;
    }
    if (!g_opt.report.empty()) {
        // Keeps lines of sessions that finish together apart. The figures cover the stretch since
        // this PLAY, so a session that pauses and resumes writes more than one line.
        std::lock_guard<std::mutex> g(g_report_mu);
        if (FILE* f = std::fopen(g_opt.report.c_str(), "a")) {
            std::fprintf(f, "bytes=%zu secs=%.6f cpu=%.6f\n", sent, last_write - t0, thread_cpu() - c0);
            std::fclose(f);
        }
    }
    return true;
}

void Session::run() {
    int one = 1;
    // Without this, Nagle's algorithm could hold back the small paced frames and blur their
    // timing.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req;
    for (;;) {
        // After the BYE the client has a second to say TEARDOWN.
        if (!read_request(req, done_ ? 1000 : 60000)) return;
        if (!answer(req)) return;
        if (playing_ && !done_ && !stream()) return;
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_sender --file F [--port P] [--rate MBIT] [--seconds S] [--report FILE]\n"
                 "                    [--vpid N] [--apid N]\n"
                 "Prints the port it listens on (127.0.0.1), then serves until killed.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i onto the option's value, so the loop goes on after it; a missing value ends the
        // program with the usage text.
        auto need = [&]() -> const char* {
            if (i + 1 >= argc) std::exit(usage());
            return argv[++i];
        };
        if (a == "--file") g_opt.file = need();
        else if (a == "--port") g_opt.port = std::atoi(need());
        else if (a == "--rate") g_opt.rate_mbit = std::atof(need());
        else if (a == "--seconds") g_opt.seconds = std::atof(need());
        else if (a == "--report") g_opt.report = need();
        else if (a == "--vpid") g_opt.vpid = std::atoi(need());
        else if (a == "--apid") g_opt.apid = std::atoi(need());
        else return usage();
    }
    if (g_opt.file.empty()) return usage();
    // writev has no counterpart to MSG_NOSIGNAL, so without this a client that hangs up during a
    // batch would kill the whole server.
    signal(SIGPIPE, SIG_IGN);
    int ffd = ::open(g_opt.file.c_str(), O_RDONLY);
    struct stat st {};
    if (ffd < 0 || fstat(ffd, &st) != 0 || st.st_size < static_cast<off_t>(kFramePayload)) {
        std::fprintf(stderr, "bench_sender: cannot read %s\n", g_opt.file.c_str());
        return 1;
    }
    g_size = static_cast<size_t>(st.st_size);
    // MAP_POPULATE reads the file in up front, so that disk reads do not fall into the measured
    // time.
    void* m = mmap(nullptr, g_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, ffd, 0);
    if (m == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    g_data = static_cast<const unsigned char*>(m);
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the kernel picks a free one, which getsockname reads back below for printing.
    a.sin_port = htons(static_cast<uint16_t>(g_opt.port));
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    socklen_t al = sizeof a;
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
    std::printf("%d\n", ntohs(a.sin_port));
    // Into a pipe stdout is fully buffered, and as the loop below does not end normally, a script
    // waiting for the port would hang without the flush.
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // fd is captured by value because the loop variable is gone by the next accept; from here
        // the Session owns the socket.
        std::thread([fd] {
            Session s(fd);
            s.run();
        }).detach();
    }
}
