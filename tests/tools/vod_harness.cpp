/*
 * Starts a qmxvod child with port 0, learns the real port from its first output line, and builds
 * URLs from it for tests. A failed start leaves the port at 0 and a text in the error field, so a
 * test checks the object before using it. The server logs requests into a private temporary
 * folder, which the log readers open afresh on each call. Free functions take RTP and RTCP frames
 * apart and run shell commands.
 */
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

}  // namespace

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string run_capture(const std::string& cmd, int timeout_s, int* status) {
    // The command sits inside single quotes, so it must not contain one itself. At the limit
    // `timeout` sends TERM, then KILL two seconds later if needed; a command that TERM ends gives
    // status 124.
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
    // The child writes the log, so it stops first; rmdir removes only an empty folder, so the log
    // goes before it.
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
        // Cuts through the first space: "7 PLAY a" becomes "PLAY a". A line without a space is
        // left out.
        std::size_t sp = line.find(' ');
        if (sp != std::string::npos) out.push_back(line.substr(sp + 1));
    }
    return out;
}

bool VodServer::alive() {
    if (!child_.running()) return false;
    RawClient c;
    if (!c.connect(port_)) return false;
    auto r = c.request("OPTIONS", "*");
    return r && r->status == 200;
}

std::vector<uint8_t> rtp_payload(const Frame& f) {
    if (f.channel != 0 || f.data.size() < 12) return {};
    // The low four bits of byte 0 count 4-byte CSRC entries after the fixed 12 bytes: 0x82 gives
    // 12 + 8 = 20.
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
        // The length field is in 32-bit words less one, so 6 means 28 bytes; even 0 advances by 4,
        // so the loop ends.
        std::size_t words = (f.data[off + 2] << 8) | f.data[off + 3];
        off += 4 * (words + 1);
    }
    return t;
}

}  // namespace qmxtest
