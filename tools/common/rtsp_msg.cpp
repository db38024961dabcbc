/*
 * Turns RTSP text into values and back into reason phrases. A caller finds the end of a head with
 * find_head_end, then hands that head to the request or reply parser, which share split_head for
 * line and header splitting. Header values then go through the number, range and transport
 * readers, and the request URL through file_of_url. Nothing here keeps state between calls, and
 * malformed input is reported through the return value, not by an exception.
 */
#include "rtsp_msg.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qmxtools {

// The result is a view into the caller's buffer, so it lives only as long as that buffer. A
// carriage return is dropped at the end only.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters by hand, so the result does not depend on the process locale; bytes outside
// A-Z must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// With repeated headers the first one wins. The pointer refers into the list, so changing the list
// can invalidate it.
const std::string* HeaderList::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.first, name)) return &h.second;
    return nullptr;
}

// Returns the offset just past the blank line, or 0 while the head is still incomplete. CRLF and
// bare LF line ends both count: "A\r\n\r\n" has its first LF at index 2 and gives 5.
std::size_t find_head_end(std::string_view buf) {
    for (std::size_t i = 0; i < buf.size(); ++i) {
        if (buf[i] != '\n') continue;
        if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
        if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    }
    return 0;
}

namespace {

// Splits a head into its first line and header lines. False when the head is
// empty, holds control characters or a header line without a name.
bool split_head(std::string_view head, std::string_view& first_line, HeaderList& out) {
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        std::size_t nl = head.find('\n', pos);
        std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? head.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A blank line ends the headers, and whatever follows it in the view is ignored; a blank
        // line in first place means there is no start line.
        if (line.empty()) {
            if (first) return false;
            break;
        }
        // The cast keeps bytes from 0x80 up from comparing as negative and being refused. A
        // carriage return inside a line is refused here, since only the one at its end was
        // removed.
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return false;
        if (first) {
            first = false;
            first_line = line;
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return false;
        if (out.headers.size() >= kMaxHeaders) return false;
        // Only the first colon separates name from value, so a value such as a URL keeps its own
        // colons.
        out.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return !first;
}

}  // namespace

// Fills `out` as it goes, so after a failure it may hold part of the request.
HeadStatus parse_request_head(std::string_view head, Request& out) {
    out = Request{};
    std::string_view line;
    if (!split_head(head, line, out)) return HeadStatus::kBadRequest;
    std::size_t a = line.find(' ');
    if (a == std::string_view::npos || a == 0) return HeadStatus::kBadRequest;
    std::size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos || b == a + 1) return HeadStatus::kBadRequest;
    if (line.find(' ', b + 1) != std::string_view::npos) return HeadStatus::kBadRequest;
    out.method = std::string(line.substr(0, a));
    out.url = std::string(line.substr(a + 1, b - a - 1));
    out.version = std::string(line.substr(b + 1));
    for (char c : out.method)
        if (!((c >= 'A' && c <= 'Z') || c == '_')) return HeadStatus::kBadRequest;
    // This test comes first so that "HTTP/1.1" is a bad request, while "RTSP/2.0" is recognised as
    // RTSP of another version.
    if (out.version.rfind("RTSP/", 0) != 0) return HeadStatus::kBadRequest;
    if (out.version != "RTSP/1.0") return HeadStatus::kBadVersion;
    return HeadStatus::kOk;
}

bool parse_reply_head(std::string_view head, Reply& out) {
    out = Reply{};
    std::string_view line;
    if (!split_head(head, line, out)) return false;
    std::size_t a = line.find(' ');
    if (a == std::string_view::npos || line.substr(0, 5) != "RTSP/") return false;
    out.version = std::string(line.substr(0, a));
    std::string_view rest = line.substr(a + 1);
    std::size_t b = rest.find(' ');
    std::string_view code = rest.substr(0, b);
    // When no reason follows, b is npos and the code is the whole rest. parse_cseq trims blanks,
    // so a three-character code like " 99" reads as 99 and falls to the lower limit of 100.
    if (code.size() != 3) return false;
    auto n = parse_cseq(code);
    if (!n || *n < 100) return false;
    out.status = static_cast<int>(*n);
    if (b != std::string_view::npos) out.reason = std::string(trim(rest.substr(b + 1)));
    return true;
}

std::optional<uint32_t> parse_cseq(std::string_view v) {
    v = trim(v);
    // Ten digits are enough for 4294967295 and keep the sum far inside 64 bits, so the range check
    // after the loop sees the true value.
    if (v.empty() || v.size() > 10) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > 0xffffffffu) return std::nullopt;
    return static_cast<uint32_t>(n);
}

std::optional<double> parse_number(std::string_view v) {
    v = trim(v);
    if (v.empty() || v.size() > 32) return std::nullopt;
    std::string s(v);
    // strtod would also take "inf", "nan", hexadecimal and exponents; this filter leaves only
    // plain decimals. Misplaced signs such as "1-2" pass it and are caught by the end-pointer
    // check.
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return std::nullopt;
    char* end = nullptr;
    // strtod does not clear errno on success, so an older error would otherwise reject a good
    // number.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<NptRange> parse_npt_range(std::string_view v) {
    v = trim(v);
    // Parameters after ';' (such as time=) are not used.
    std::size_t semi = v.find(';');
    if (semi != std::string_view::npos) v = trim(v.substr(0, semi));
    if (v.substr(0, 4) != "npt=") return std::nullopt;
    v.remove_prefix(4);
    // "npt=10.5-20" gives start 10.5 and end 20; "npt=10.5-" leaves the end at its default. The
    // dash is required even when a side is empty.
    std::size_t dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(v.substr(0, dash));
    std::string_view b = trim(v.substr(dash + 1));
    NptRange r;
    // An empty start and "now" both leave r.start at its default.
    if (!a.empty() && a != "now") {
        auto x = parse_number(a);
        if (!x || *x < 0) return std::nullopt;
        r.start = *x;
    }
    if (!b.empty()) {
        auto y = parse_number(b);
        if (!y || *y < 0) return std::nullopt;
        r.end = *y;
    }
    return r;
}

// Takes the first RTP/AVP/TCP entry of the comma-separated list. A bad channel in that entry fails
// the whole header; later entries are not tried.
std::optional<TcpTransport> parse_transport(std::string_view v) {
    std::size_t pos = 0;
    while (pos <= v.size()) {
        std::size_t comma = v.find(',', pos);
        std::string_view entry = v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        // One past the size ends the loop after the last entry.
        pos = comma == std::string_view::npos ? v.size() + 1 : comma + 1;
        entry = trim(entry);
        std::size_t semi = entry.find(';');
        std::string_view proto = trim(entry.substr(0, semi));
        if (!iequals(proto, "RTP/AVP/TCP")) continue;
        TcpTransport t;
        while (semi != std::string_view::npos) {
            std::size_t next = entry.find(';', semi + 1);
            std::string_view param = trim(entry.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                              : next - semi - 1));
            // Advances before the continue below, which would otherwise loop on the same parameter
            // forever.
            semi = next;
            if (param.substr(0, 12) != "interleaved=") continue;
            param.remove_prefix(12);
            std::size_t dash = param.find('-');
            auto a = parse_cseq(param.substr(0, dash));
            if (!a || *a > 255) return std::nullopt;
            t.rtp_channel = static_cast<int>(*a);
            // A single channel implies the next one for RTCP: "interleaved=4" gives 4 and 5. For
            // 255 that would be 256, which the check after the pair refuses.
            t.rtcp_channel = t.rtp_channel + 1;
            if (dash != std::string_view::npos) {
                auto b = parse_cseq(param.substr(dash + 1));
                if (!b || *b > 255) return std::nullopt;
                t.rtcp_channel = static_cast<int>(*b);
            }
            if (t.rtcp_channel > 255) return std::nullopt;
        }
        return t;
    }
    return std::nullopt;
}

std::string file_of_url(std::string_view url) {
    // tvsrtsp:// is the set-top boxes' name for the same protocol.
    auto strip = [&url](std::string_view scheme) {
        // The URL is shortened only on a match, so the second scheme is tried on the full text.
        if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme)) return false;
        url.remove_prefix(scheme.size());
        return true;
    };
    if (!strip("rtsp://") && !strip("tvsrtsp://")) return {};
    std::size_t slash = url.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view path = url.substr(slash + 1);
    std::size_t q = path.find('?');
    if (q != std::string_view::npos) path = path.substr(0, q);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t s = path.find('/');
    if (s != std::string_view::npos) {
        std::string_view ctl = path.substr(s + 1);
        // A second path segment is accepted only as a track control suffix, which is then cut off;
        // other subfolders are refused.
        if (ctl.substr(0, 7) != "stream=" && ctl.substr(0, 8) != "trackID=") return {};
        if (ctl.find('/') != std::string_view::npos) return {};
        path = path.substr(0, s);
    }
    // The leading-dot test also refuses "." and "..".
    if (path.empty() || path.front() == '.' || path.size() > 255) return {};
    // Percent escapes are refused, not decoded, so the name returned is exactly the text in the
    // URL.
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x21 || c == '\\' || c == '%') return {};
    return std::string(path);
}

// Returns string literals, which the caller must not free; a code not listed gets "Error", never
// null.
const char* reason_phrase(int code) {
    switch (code) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 454: return "Session Not Found";
        case 455: return "Method Not Valid in This State";
        case 457: return "Invalid Range";
        case 459: return "Aggregate Operation Not Allowed";
        case 461: return "Unsupported Transport";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "RTSP Version Not Supported";
        default: return "Error";
    }
}

}  // namespace qmxtools
