// The floor of the benchmark: what any receiver of this stream must do and
// nothing more. The design-limit receiver's set-up (DESCRIBE, SETUP, PLAY),
// then: poll with SO_RCVLOWAT 64 KiB and a 40 ms cap, one non-blocking recv
// into a 256 KiB buffer, the interleaved frames walked where they lie (RTP
// header lengths, RTCP BYE), the payload bytes counted. Nothing is copied
// (but the start of a frame that a recv brought only in part, moved to the
// front of the buffer), no queue, no second thread, no clock read while
// streaming.
//
//   bench_floor URL      (rtsp://127.0.0.1:PORT/name)
// Prints bytes=N secs=S (TS payload bytes, PLAY to the server's BYE).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kBufferBytes = 256 * 1024;
constexpr int kLowatBytes = 64 * 1024;
constexpr int kWaitCapMs = 40;
constexpr size_t kRtpHeader = 12;
constexpr unsigned char kRtcpBye = 203;
constexpr size_t kHeadMax = 16384;

bool recv_n(int fd, void* p, size_t n) { return ::recv(fd, p, n, MSG_WAITALL | MSG_NOSIGNAL) == static_cast<ssize_t>(n); }

bool send_str(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Set-up replies, byte by byte as the design-limit receiver reads them.
std::string read_reply(int fd) {
    std::string head;
    char ch = 0;
    while (head.size() < kHeadMax && recv_n(fd, &ch, 1)) {
        head.push_back(ch);
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    }
    size_t cl = head.find("Content-Length:");
    if (cl != std::string::npos) {
        size_t n = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        std::string body(n, '\0');
        if (n && !recv_n(fd, body.data(), n)) return {};
    }
    return head;
}

std::string header(const std::string& head, const char* name) {
    size_t at = head.find(name);
    if (at == std::string::npos) return {};
    at += std::strlen(name);
    while (at < head.size() && head[at] == ' ') ++at;
    return head.substr(at, head.find_first_of(";\r", at) - at);
}

// Payload bytes of an RTP packet: after the fixed header, the CSRC list and
// the extension.
size_t rtp_payload(const unsigned char* f, size_t len) {
    if (len < kRtpHeader) return 0;
    size_t hdr = kRtpHeader + 4u * (f[0] & 0x0F);
    if ((f[0] & 0x10) && hdr + 4 <= len) hdr += 4 + 4u * ((static_cast<size_t>(f[hdr + 2]) << 8) | f[hdr + 3]);
    return hdr < len ? len - hdr : 0;
}

bool has_bye(const unsigned char* f, size_t len) {
    for (size_t at = 0; at + 4 <= len;) {
        if (f[at + 1] == kRtcpBye) return true;
        at += 4 * (((static_cast<size_t>(f[at + 2]) << 8) | f[at + 3]) + 1);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_floor rtsp://127.0.0.1:PORT/name\n");
        return 2;
    }
    const std::string url = argv[1];
    int port = 554;
    size_t colon = url.find(':', 7);
    if (colon != std::string::npos) port = std::atoi(url.c_str() + colon + 1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int cseq = 0;
    auto request = [&](const std::string& method, const std::string& target, const std::string& extra) {
        send_str(fd, method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + extra + "\r\n");
        return read_reply(fd);
    };
    request("DESCRIBE", url, "Accept: application/sdp\r\n");
    std::string setup = request("SETUP", url + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    const std::string session = header(setup, "Session:");
    const int lowat = kLowatBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    const auto t0 = std::chrono::steady_clock::now();
    send_str(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + session +
                     "\r\nRange: npt=0-\r\n\r\n");

    static unsigned char buf[kBufferBytes];
    size_t have = 0;
    uint64_t bytes = 0;
    bool bye = false;
    bool closed = false;
    while (!bye && !closed) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, kWaitCapMs) < 0 && errno != EINTR) break;  // the benchmark's signals interrupt it
        const ssize_t n = ::recv(fd, buf + have, sizeof buf - have, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == 0) closed = true;
        if (n <= 0) continue;
        have += static_cast<size_t>(n);
        size_t at = 0;
        while (!bye && have - at >= 4) {
            const unsigned char* f = buf + at;
            if (f[0] != '$') {
                // A reply (to the PLAY): skipped once its head is here.
                const void* end = memmem(f, have - at, "\r\n\r\n", 4);
                if (end == nullptr) break;
                at = static_cast<size_t>(static_cast<const unsigned char*>(end) - buf) + 4;
                continue;
            }
            const size_t len = (static_cast<size_t>(f[2]) << 8) | f[3];
            if (have - at < 4 + len) break;
            if (f[1] == 0) bytes += rtp_payload(f + 4, len);
            else bye = has_bye(f + 4, len);
            at += 4 + len;
        }
        have -= at;
        if (have > 0 && at > 0) std::memmove(buf, buf + at, have);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    send_str(fd, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + session +
                     "\r\n\r\n");
    ::close(fd);
    std::printf("bytes=%llu secs=%.6f\n", static_cast<unsigned long long>(bytes), secs);
    return bye ? 0 : 1;
}
