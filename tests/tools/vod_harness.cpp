#include "vod_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace qmxtest {

namespace {

constexpr int kStartTimeoutMs = 5000;
constexpr std::size_t kMaxBuffered = 8 << 20;  // test client's own bound

int64_t mono_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string run_capture(const std::string& cmd, int timeout_s, int* status) {
    std::string full = "timeout -k 2 " + std::to_string(timeout_s) + " sh -c '" + cmd + "' 2>&1";
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return out;
}

VodServer::VodServer(const std::string& media_path, const std::vector<std::string>& extra_args) {
    std::size_t slash = media_path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : media_path.substr(0, slash);
    name_ = slash == std::string::npos ? media_path : media_path.substr(slash + 1);
    char tmpl[] = "/tmp/qmxvod-test-XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "mkdtemp failed";
        return;
    }
    tmp_dir_ = tmpl;
    log_path_ = tmp_dir_ + "/requests.log";
    std::vector<std::string> argv = {QMX_QMXVOD_PATH, "--port", "0", "--quiet", "--log-requests", log_path_,
                                     "--dir", dir};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    if (!child_.start(argv, true)) {
        error_ = "cannot start qmxvod";
        return;
    }
    auto line = child_.read_line(kStartTimeoutMs);
    if (!line) {
        error_ = "qmxvod printed no URL";
        return;
    }
    std::size_t c = line->rfind(':');
    if (c == std::string::npos) {
        error_ = "unexpected first line: " + *line;
        return;
    }
    port_ = static_cast<uint16_t>(std::atoi(line->c_str() + c + 1));
    if (port_ == 0) error_ = "no port in: " + *line;
}

VodServer::~VodServer() {
    child_.stop();
    if (!tmp_dir_.empty()) {
        std::remove(log_path_.c_str());
        ::rmdir(tmp_dir_.c_str());
    }
}

std::string VodServer::url() const { return url_of(name_); }

std::string VodServer::url_of(const std::string& name) const {
    return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string VodServer::request_log() const { return read_file(log_path_); }

std::vector<std::string> VodServer::request_lines() const {
    std::vector<std::string> out;
    std::string log = request_log();
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t nl = log.find('\n', pos);
        std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? log.size() : nl + 1;
        std::size_t sp = line.find(' ');
        if (sp != std::string::npos) out.push_back(line.substr(sp + 1));
    }
    return out;
}

bool VodServer::alive() {
    if (!child_.running()) return false;
    StreamClient c;
    if (!c.connect(port_)) return false;
    auto r = c.request("OPTIONS", "*");
    return r && r->status == 200;
}

std::string RtspReply::header(const std::string& name) const {
    std::istringstream ss(head);
    std::string line;
    std::string want = lower(name) + ":";
    while (std::getline(ss, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (lower(line.substr(0, want.size())) == want) {
            std::string v = line.substr(want.size());
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            return v;
        }
    }
    return "";
}

StreamClient::~StreamClient() { close(); }

bool StreamClient::connect(uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    eof_ = false;
    return true;
}

void StreamClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool StreamClient::send(const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool StreamClient::fill(int64_t deadline_us) {
    if (fd_ < 0 || eof_ || buf_.size() > kMaxBuffered) return false;
    int64_t left = deadline_us - mono_us();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left / 1000 + 1)) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
}

int StreamClient::take(Frame& f, RtspReply& r) {
    if (buf_.empty()) return 0;
    if (buf_[0] == '$') {
        if (buf_.size() < 4) return 0;
        std::size_t len = (static_cast<uint8_t>(buf_[2]) << 8) | static_cast<uint8_t>(buf_[3]);
        if (buf_.size() < 4 + len) return 0;
        f.channel = static_cast<uint8_t>(buf_[1]);
        f.data.assign(buf_.begin() + 4, buf_.begin() + 4 + static_cast<long>(len));
        buf_.erase(0, 4 + len);
        return 1;
    }
    std::size_t e = buf_.find("\r\n\r\n");
    if (e == std::string::npos) return 0;
    r = RtspReply{};
    r.head = buf_.substr(0, e + 4);
    std::string cl = r.header("Content-Length");
    std::size_t body = cl.empty() ? 0 : static_cast<std::size_t>(std::atol(cl.c_str()));
    if (buf_.size() < e + 4 + body) return 0;
    r.body = buf_.substr(e + 4, body);
    buf_.erase(0, e + 4 + body);
    std::sscanf(r.head.c_str(), "RTSP/1.0 %d", &r.status);
    return 2;
}

std::optional<RtspReply> StreamClient::read_reply(int timeout_ms) {
    if (!replies_.empty()) {
        RtspReply r = replies_.front();
        replies_.erase(replies_.begin());
        return r;
    }
    int64_t deadline = mono_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
        Frame f;
        RtspReply r;
        int k = take(f, r);
        if (k == 1) {
            frames_.push_back(std::move(f));
            continue;
        }
        if (k == 2) return r;
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<Frame> StreamClient::read_frame(int timeout_ms) {
    int64_t deadline = mono_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
        Frame f;
        RtspReply r;
        int k = take(f, r);
        if (k == 1) return f;
        if (k == 2) {
            replies_.push_back(r);
            return std::nullopt;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<RtspReply> StreamClient::request(const std::string& method, const std::string& url,
                                               const std::vector<std::string>& headers, int timeout_ms) {
    std::string req = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq_++) + "\r\n";
    if (!session_.empty()) req += "Session: " + session_ + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    if (!send(req)) return std::nullopt;
    auto r = read_reply(timeout_ms);
    if (r && session_.empty()) {
        std::string s = r->header("Session");
        if (!s.empty()) session_ = s.substr(0, s.find(';'));
    }
    return r;
}

bool StreamClient::setup(const std::string& url) {
    auto o = request("OPTIONS", url);
    auto d = request("DESCRIBE", url, {"Accept: application/sdp"});
    auto s = request("SETUP", url, {"Transport: RTP/AVP/TCP;interleaved=0-1"});
    return o && o->status == 200 && d && d->status == 200 && s && s->status == 200 && !session_.empty();
}

std::vector<uint8_t> rtp_payload(const Frame& f) {
    if (f.channel != 0 || f.data.size() < 12) return {};
    std::size_t h = 12 + 4 * (f.data[0] & 0x0f);
    if (h > f.data.size()) return {};
    return std::vector<uint8_t>(f.data.begin() + static_cast<long>(h), f.data.end());
}

std::vector<int> rtcp_types(const Frame& f) {
    std::vector<int> t;
    if (f.channel != 1) return t;
    std::size_t off = 0;
    while (off + 4 <= f.data.size()) {
        t.push_back(f.data[off + 1]);
        std::size_t words = (f.data[off + 2] << 8) | f.data[off + 3];
        off += 4 * (words + 1);
    }
    return t;
}

}  // namespace qmxtest
