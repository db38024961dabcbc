// The design limit of the benchmark: a minimal receiver that reads the
// interleaved stream exactly the way the library's session thread was
// designed to (one recv of 1 byte for '$', one of 3 bytes for channel and
// length, one for the frame, each with MSG_WAITALL), and does nothing else
// with the bytes but count them. It shows what that read pattern costs on
// its own: the library cannot beat it without reading differently.
//
//   bench_design_limit URL      (rtsp://127.0.0.1:PORT/name)
// Prints bytes=N secs=S (TS payload bytes, PLAY to the server's BYE).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kFlags = MSG_WAITALL | MSG_NOSIGNAL;
constexpr size_t kRtpHeader = 12;
constexpr unsigned char kRtcpBye = 203;

bool recv_n(int fd, void* p, size_t n) { return ::recv(fd, p, n, kFlags) == static_cast<ssize_t>(n); }

bool send_str(int fd, const std::string& s) { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

// Reads a reply head byte by byte, then its body; returns the head.
std::string read_reply(int fd) {
    std::string head;
    char ch = 0;
    while (head.size() < 16384 && recv_n(fd, &ch, 1)) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_design_limit rtsp://127.0.0.1:PORT/name\n");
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
    const auto t0 = std::chrono::steady_clock::now();
    send_str(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + session +
                     "\r\nRange: npt=0-\r\n\r\n");

    static unsigned char frame[65536];
    uint64_t bytes = 0;
    bool bye = false;
    unsigned char b = 0;
    while (!bye && recv_n(fd, &b, 1)) {
        if (b != '$') {
            // A reply (to the PLAY): read the rest of its head.
            std::string head(1, static_cast<char>(b));
            while (recv_n(fd, &b, 1)) {
                head.push_back(static_cast<char>(b));
                if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
            }
            continue;
        }
        unsigned char h[3];
        if (!recv_n(fd, h, 3)) break;
        const size_t len = (static_cast<size_t>(h[1]) << 8) | h[2];
        if (len && !recv_n(fd, frame, len)) break;
        if (h[0] == 0) {
            if (len > kRtpHeader) bytes += len - kRtpHeader;
        } else {
            // RTCP compound: look for a BYE.
            for (size_t at = 0; at + 4 <= len;) {
                if (frame[at + 1] == kRtcpBye) bye = true;
                at += 4 * (((static_cast<size_t>(frame[at + 2]) << 8) | frame[at + 3]) + 1);
            }
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    send_str(fd, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + session +
                     "\r\n\r\n");
    ::close(fd);
    std::printf("bytes=%llu secs=%.6f\n", static_cast<unsigned long long>(bytes), secs);
    return bye ? 0 : 1;
}
