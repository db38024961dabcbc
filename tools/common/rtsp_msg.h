// RTSP/1.0 message text shared by the desk tools: requests as qmxvod reads
// them, replies as qmxplay's probe reads them. Pure functions over text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmxtools {

inline constexpr std::size_t kMaxHeadBytes = 8192;  // longest request head accepted
inline constexpr std::size_t kMaxBodyBytes = 4096;  // longest request body accepted (and dropped)
inline constexpr std::size_t kMaxHeaders = 64;

struct HeaderList {
    std::vector<std::pair<std::string, std::string>> headers;
    // Value of the first header named `name` (ASCII case ignored), or null.
    const std::string* header(std::string_view name) const;
};

struct Request : HeaderList {
    std::string method;
    std::string url;
    std::string version;
};

struct Reply : HeaderList {
    std::string version;  // "RTSP/1.0"
    int status = 0;
    std::string reason;
};

enum class HeadStatus { kOk, kBadRequest, kBadVersion };

// Parses a request head (request line and header lines, CRLF or LF ended,
// the final empty line excluded or included).
HeadStatus parse_request_head(std::string_view head, Request& out);

// Parses a reply head: "RTSP/1.0 404 Not Found" and header lines. False when
// the status line is not RTSP or a header line is malformed.
bool parse_reply_head(std::string_view head, Reply& out);

// Offset just past the blank line that ends a head in `buf`, or 0 when the
// head is not complete yet. Accepts CRLF CRLF and bare LF LF.
std::size_t find_head_end(std::string_view buf);

// CSeq value: decimal digits only, fitting in 32 bits.
std::optional<uint32_t> parse_cseq(std::string_view v);

// A finite decimal number (Speed, Scale); surrounding blanks allowed.
std::optional<double> parse_number(std::string_view v);

// "npt=<start>-[<end>]". A start of "now" or an empty start gives no start.
struct NptRange {
    std::optional<double> start;
    std::optional<double> end;
};
std::optional<NptRange> parse_npt_range(std::string_view v);

// Picks the first "RTP/AVP/TCP" entry of a Transport header. Channels default
// to 0-1. std::nullopt when no TCP transport is offered.
struct TcpTransport {
    int rtp_channel = 0;
    int rtcp_channel = 1;
};
std::optional<TcpTransport> parse_transport(std::string_view v);

// The media file an rtsp:// or tvsrtsp:// URL names: the path's first
// segment after host[:port], with an optional "/stream=N" or "/trackID=N"
// control suffix and trailing slash removed. Empty when the URL does not name
// a plain file in the served folder (no further '/', no leading '.').
std::string file_of_url(std::string_view url);

std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

const char* reason_phrase(int code);

}  // namespace qmxtools
