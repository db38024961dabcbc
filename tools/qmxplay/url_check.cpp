/*
 * Takes a URL apart from left to right and stops at the first part that does not fit. The text
 * returned then ends in a URL of the right form, which example() builds from the parts already
 * read. Only the scheme is stored early: host, port and path reach `out` after the last check has
 * passed.
 */
#include "url_check.h"

#include <cstdlib>

namespace qmxplay {

namespace {

constexpr const char* kSchemes[] = {"rtsp://", "tvsrtsp://"};
constexpr int kMaxPort = 65535;

std::string example(const std::string& scheme, const std::string& host, const std::string& path) {
    return scheme + (host.empty() ? "host" : host) + ":554" + (path.empty() || path == "/" ? "/x.ts" : path);
}

}  // namespace

std::string check_url(const std::string& url, UrlParts& out) {
    out = UrlParts{};
    for (const char* s : kSchemes)
        if (url.rfind(s, 0) == 0) out.scheme = s;
    if (out.scheme.empty())
        return "the URL must start with rtsp:// or tvsrtsp://, e.g. rtsp://host:554/x.ts";
    std::string rest = url.substr(out.scheme.size());
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) {
        std::string after = authority.substr(at + 1);
        return "user information (user@host) is not supported, e.g. " +
               example(out.scheme, after.substr(0, after.find(':')), path);
    }
    if (!authority.empty() && authority[0] == '[')
        return "IPv6 literals are not supported; use an IPv4 address or a host name, e.g. " +
               example(out.scheme, "192.0.2.1", path);
    std::size_t colon = authority.find(':');
    std::string host = authority.substr(0, colon);
    if (host.empty()) return "no host in the URL, e.g. " + example(out.scheme, "", path);
    if (colon == std::string::npos)
        return "no port (\"" + url + "\"): the library needs an explicit port, e.g. " +
               example(out.scheme, host, path);
    std::string port = authority.substr(colon + 1);
    // Five digits at most keep strtol far from overflow: 99999 is parsed and then fails the range
    // test, while "+554" already fails the digit test.
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    long n = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    if (!digits || n < 1 || n > kMaxPort)
        return "port \"" + port + "\" is not a number from 1 to 65535, e.g. " + example(out.scheme, host, path);
    if (path.empty())
        return "no path: the library needs a '/' and a path after the port, e.g. " + example(out.scheme, host, path);
    out.host = host;
    out.port = static_cast<int>(n);
    out.path = path;
    return "";
}

}  // namespace qmxplay
