// The benchmark receivers' RTSP set-up: one TCP connection to the sender on
// loopback, DESCRIBE and SETUP read byte by byte (MSG_WAITALL), then PLAY
// and TEARDOWN sent on that connection. The receivers differ only in how
// they read the stream in between.
#pragma once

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

namespace bench {

inline bool recv_n(int fd, void* p, size_t n) {
    return ::recv(fd, p, n, MSG_WAITALL | MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

inline bool send_str(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads a reply head byte by byte, then its body; returns the head.
inline std::string read_reply(int fd) {
    constexpr size_t kHeadMax = 16384;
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

inline std::string header(const std::string& head, const char* name) {
    size_t at = head.find(name);
    if (at == std::string::npos) return {};
    at += std::strlen(name);
    while (at < head.size() && head[at] == ' ') ++at;
    return head.substr(at, head.find_first_of(";\r", at) - at);
}

// One session with the sender, from the connection to the TEARDOWN.
struct RtspLink {
    std::string url;
    int fd = -1;
    int cseq = 0;
    std::string session;

    // Connects to the URL's port on loopback and sends DESCRIBE and SETUP
    // (interleaved 0-1); false (with a message) when the connection fails.
    bool open(const std::string& rtsp_url) {
        url = rtsp_url;
        int port = 554;
        size_t colon = url.find(':', 7);
        if (colon != std::string::npos) port = std::atoi(url.c_str() + colon + 1);
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            return false;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        request("DESCRIBE", url, "Accept: application/sdp\r\n");
        session = header(request("SETUP", url + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
                         "Session:");
        return true;
    }

    // Sends the PLAY; its reply comes in the stream and is the reader's to skip.
    void play() {
        send_str(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + session +
                         "\r\nRange: npt=0-\r\n\r\n");
    }

    // Ends the run: the time since t0, the TEARDOWN, the close and the line
    // "bytes=N secs=S"; the exit status (0 when the server's BYE came).
    int finish(std::chrono::steady_clock::time_point t0, uint64_t bytes, bool bye) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        send_str(fd, "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\nSession: " + session +
                         "\r\n\r\n");
        ::close(fd);
        std::printf("bytes=%llu secs=%.6f\n", static_cast<unsigned long long>(bytes), secs);
        return bye ? 0 : 1;
    }

private:
    std::string request(const std::string& method, const std::string& target, const std::string& extra) {
        send_str(fd, method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + extra + "\r\n");
        return read_reply(fd);
    }
};

}  // namespace bench
