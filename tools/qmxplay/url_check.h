// The library's URL grammar, checked before set-up so that a URL it cannot
// take gets a plain explanation instead of "host not resolved".
#pragma once

#include <string>

namespace qmxplay {

struct UrlParts {
    std::string scheme;  // "rtsp://" or "tvsrtsp://"
    std::string host;
    int port = 0;
    std::string path;    // from the '/' after the port on
};

// Empty when the library can take `url` (`out` filled); otherwise the
// problem in one line with a URL of the right form.
std::string check_url(const std::string& url, UrlParts& out);

}  // namespace qmxplay
