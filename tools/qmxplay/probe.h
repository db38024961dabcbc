// qmxplay's own short exchange with a server (OPTIONS and DESCRIBE on a
// fresh connection): tells why a set-up failed, and shows with --probe what
// the library will read from the server's description.
#pragma once

#include <string>
#include <vector>

#include "url_check.h"

namespace qmxplay {

// The SDP attributes the library reads, as its own reader takes them.
struct DescribedStream {
    double duration_s = 0;
    int video_pid = 0, video_type = 0;
    int audio_pid = 0, audio_type = 0;
    long long first_pts = 0;
    int ifr = 0;
    int drm_len = 0;
};

struct ProbeResult {
    bool usable = false;                 // both answered 200 and the description names a PID
    std::string verdict;                 // one line: what is wrong, or that the exchange is fine
    std::vector<std::string> transcript; // "> " request lines, "< " reply lines, SDP lines
    DescribedStream stream;              // valid when a description was read
    bool described = false;
};

// Where to connect: the URL's host and port unless the configuration's test
// overrides name others.
struct ProbeTarget {
    std::string url;  // request URL
    std::string host;
    int port = 0;
};

ProbeResult probe(const ProbeTarget& target);

}  // namespace qmxplay
