// Reply reception: the head byte by byte for _qmxrtsp_player_recv_reply
// (nothing past its empty line is taken from the socket), the head parser
// and the step that applies its record to the player, the body, and the
// parser of "npt=" ranges.
#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "engine/error_detail.h"
#include "engine/reply_head.h"
#include "support/log_lines.h"
#include "support/media_clock.h"
#include "support/parse_int.h"
#include "support/redact.h"

namespace qmx::engine {

const char* const qmxrtsp_header_names[18] = {
    "",      "CSeq",  "Session", "Accept", "User-Agent", "Public", "Transport", "Content-length", "Range",
    "Scale", "Speed", "RTP-Info", "SR",    "RR",         "SDES",   "BYE",       "APP",            "FREND",
};

}  // namespace qmx::engine

namespace {

using qmx::kTicksPerSecond;

using namespace qmx::engine;

enum HeaderIndex { kHCSeq = 1, kHSession = 2, kHPublic = 5, kHContentLength = 7, kHRange = 8, kHSpeed = 10 };

using qmx::clamp_int;
using qmx::parse_leading_int;

// Seconds text to 90 kHz ticks, truncated toward zero; values that do not
// fit a signed 64-bit count saturate, NaN counts as 0.
int64_t npt_ticks(const char* text) {
    if (*text == '\0') return 0;
    double v = std::strtod(text, nullptr) * kTicksPerSecond;
    if (std::isnan(v)) return 0;
    constexpr double kMax = 9.2e18;  // below 2^63, so the conversion is defined
    if (v >= kMax) return INT64_MAX;
    if (v <= -kMax) return INT64_MIN;
    return static_cast<int64_t>(v);
}

float to_float(double d) {
    if (std::isnan(d)) return static_cast<float>(d);
    if (d > FLT_MAX) return FLT_MAX;
    if (d < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(d);
}

// ---- one reader per header: what the value says, no effect -------------

// A header line cut into its name's index in qmxrtsp_header_names (-1 when
// unknown or when there is no colon or no value) and its value.
struct HeaderLine {
    int idx = -1;
    char* value = nullptr;
};

HeaderLine split_header(char* line) {
    HeaderLine h;
    char* colon = std::strchr(line, ':');
    if (!colon) return h;
    for (char* c = line; c < colon; ++c) {
        if (*c == ' ') *c = '\0';
    }
    *colon = '\0';
    char* value = colon + 1;
    while (*value == ' ') ++value;
    if (*value == '\0') return h;
    for (int i = 0; i < kHeaderNameCount; ++i) {
        if (strcasecmp(line, qmxrtsp_header_names[i]) == 0) {
            h.idx = i;
            h.value = value;
            break;
        }
    }
    return h;
}

int64_t header_cseq(const char* value) { return parse_leading_int(value); }

// "Public": the mask bits of the methods it names (0 when none).
uint8_t header_public(const char* value) {
    uint8_t mask = 0;
    const char* tok = value;
    for (;;) {
        while (*tok == ',' || *tok == ' ') ++tok;
        if (*tok == '\0') break;
        const char* end = tok;
        while (*end && *end != ',' && *end != ' ') ++end;
        const size_t len = static_cast<size_t>(end - tok);
        for (int m = 0; m < QMX_METHOD_COUNT; ++m) {
            if (std::strncmp(qmxrtsp_methods[m].name, tok, len) == 0) {
                mask |= qmxrtsp_methods[m].mask;
                break;
            }
        }
        tok = end;
    }
    return mask;
}

// Body bytes to read, or kBodyTooLong for a length that is refused.
uint32_t header_content_length(const char* value) {
    const int64_t v = parse_leading_int(value);
    return (v < 0 || v > kMaxBodyBytes) ? kBodyTooLong : static_cast<uint32_t>(v);
}

// Start of a "Range" (90 kHz; 0 when it is not an npt range).
int64_t header_range_start(char* value) {
    qmxrtsp_range r{};
    _qmxrtsp_player_parse_range(value, &r);
    return r.start;
}

float header_speed(const char* value) { return to_float(std::strtod(value, nullptr)); }

// ---- the record, line by line: no effect on any player --------------------

// One header line into the record; false when it refuses the reply (the
// record then keeps what the lines before it said).
bool read_header(ReplyHead* h, const ReplyExpect& expect, char* line) {
    const HeaderLine l = split_header(line);
    switch (l.idx) {
        case kHCSeq: {
            const int64_t v = header_cseq(l.value);
            if (expect.has_cseq && static_cast<int64_t>(expect.cseq) != v) {
                h->cseq_mismatch = true;
                h->want_cseq = expect.cseq;
                h->bad_cseq = v;
                return false;
            }
            h->has_cseq = true;
            h->cseq = clamp_int(v);
            break;
        }
        case kHSession: {
            // The first Session is adopted when the player holds none; every
            // Session must repeat the one held.
            const char* held = expect.session_id ? expect.session_id : h->session;
            if (!held) {
                h->session = l.value;
            } else if (std::strcmp(held, l.value) != 0) {
                return false;
            }
            break;
        }
        case kHPublic:
            if (const uint8_t mask = header_public(l.value); mask != 0) h->public_mask = mask;
            break;
        case kHContentLength:
            h->has_length = true;
            h->content_length = header_content_length(l.value);
            break;
        case kHRange: {
            // Only the first one can set the stream base: it is set once.
            const int64_t start = header_range_start(l.value);
            if (!h->has_range) {
                h->has_range = true;
                h->range_start = start;
            }
            break;
        }
        case kHSpeed:
            h->has_speed = true;
            h->speed = header_speed(l.value);
            break;
        default:
            break;
    }
    return true;
}

// "RTSP/%f %d": the version is read and dropped, the number is the status.
void read_status_line(ReplyHead* h, const char* line) {
    if (line[4] != '/') return;
    char* end = nullptr;
    (void)std::strtod(line + 5, &end);
    if (end == line + 5) return;
    const char* q = end;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    const char* d = (*q == '-' || *q == '+') ? q + 1 : q;
    if (*d >= '0' && *d <= '9') {
        h->has_code = true;
        h->code = clamp_int(parse_leading_int(q));
    }
}

// ---- the record's effects, in one step -----------------------------------

// Returns the record's error. The status is stored first, as when the lines
// had their effects one by one; the CSeq is stored last so that a command woken by it
// finds the other fields of its reply in place.
int apply_reply_head(qmxrtsp_player* p, const ReplyHead& h) {
    if (h.has_code) qmx::astore(p->reply.code, h.code);
    if (h.has_length) p->rx_want = h.content_length;  // the reply reader's own field
    char* copy = h.session ? strdup(h.session) : nullptr;
    {
        // Request composition on other threads reads session_id, and PLAY
        // of type 1 the stream base, under cmd_lock.
        CmdLock g(p);
        if (copy) p->session_id = copy;
        if (h.public_mask != 0) qmx::astore(p->public_mask, h.public_mask);
        if (h.has_speed) qmx::astore(p->speed, h.speed);
        if (h.has_range && p->tsdmxr && qmx::aload(p->tsdmxr->stream_base) == -1) {
            qmx::astore(p->tsdmxr->stream_base, h.range_start);
            _qmxrtsp_tsdmxr_log_base(p->tsdmxr);
        }
        if (h.has_cseq) qmx::astore(p->recv_cseq, h.cseq);
    }
    if (h.has_cseq) session_changed();  // a command may wait for this reply
    if (h.cseq_mismatch) {
        vxlog(qmx::log_lines::kReplyCseqMismatch, h.want_cseq, static_cast<unsigned>(h.bad_cseq));
    }
    return h.error;
}

// The body goes to the log with the DRM blob's value replaced by its length:
// the blob is key material.
void log_body(const char* body) {
    char shown[qmx::kLogBodyBytes];
    qmx::redact_drm(body, shown, sizeof shown);
    vxlog(qmx::log_lines::kReplyBody, shown);
}

// The result of a reply's status: the two statuses passed through have
// results of the same numbers.
int status_result(int status) {
    static_assert(kRtspParameterNotUnderstood == QMX_ERR_PARAM_NOT_UNDERSTOOD &&
                  kRtspInvalidRange == QMX_ERR_INVALID_RANGE);
    switch (status) {
        case kRtspOk:
            return QMX_OK;
        case kRtspParameterNotUnderstood:
            return QMX_ERR_PARAM_NOT_UNDERSTOOD;
        case kRtspInvalidRange:
            return QMX_ERR_INVALID_RANGE;
        default:
            return QMX_ERR_BAD_REPLY;
    }
}

}  // namespace

namespace qmx::engine {

void parse_reply_head(char* buf, uint32_t n, const ReplyExpect& expect, ReplyHead* out) {
    *out = ReplyHead{};
    if (n < 4 || std::memcmp(buf, "RTSP", 4) != 0) {
        out->error = QMX_ERR_MALFORMED;
        return;
    }
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Only CR and LF end lines. A NUL cuts the line it is in: the line
        // ends there and the bytes after it up to the line end are dropped,
        // so they can never be read as a header of their own.
        if (buf[i] != '\r' && buf[i] != '\n' && buf[i] != '\0') continue;
        char* line = buf + start;
        const bool first = start == 0;
        if (buf[i] == '\0') {
            while (i + 1 < n && buf[i + 1] != '\r' && buf[i + 1] != '\n') ++i;
        }
        buf[i] = '\0';
        start = i + 1;
        if (*line == '\0') continue;
        if (first) {
            read_status_line(out, line);
            continue;
        }
        if (!read_header(out, expect, line)) {
            out->error = QMX_ERR_BAD_REPLY;
            return;
        }
    }
}

uint32_t reply_head_limit(const qmxrtsp_player* p) {
    // The head and its NUL must fit the buffer as well as the head limit.
    uint32_t limit = kHeadMaxBytes;
    if (p->rx_cap < limit + 1) limit = p->rx_cap > 0 ? p->rx_cap - 1 : 0;
    return limit;
}

int reply_head_read(qmxrtsp_player* p, qmxrtsp_cmd** cmd, int* result) {
    p->rx_buf[p->rx_len] = '\0';
    ++p->rx_len;
    p->rx_want = 0;
    vxlog(qmx::log_lines::kReplyHead, p->rx_buf);

    {
        CmdLock g(p);
        *cmd = p->pending;
        if (*cmd) {
            p->pending = (*cmd)->next;
            (*cmd)->next = nullptr;
        }
    }

    int r = _qmxrtsp_player_parse_reply(p, *cmd);
    if (r != QMX_OK) return r;

    const int status = qmx::aload(p->reply.code);
    *result = status_result(status);
    if (*result != QMX_OK && qmx::aload(p->is_bof) == 1) {
        vxlog(qmx::log_lines::kReplyIgnoredAtStart, status);
        *result = QMX_OK;
    }
    if (p->rx_want == 0) return QMX_OK;

    if (p->rx_want == kBodyTooLong) {
        vxlog("QMXRTSP/RTSP: reply body longer than %u bytes or of a bad length, refused\n", kMaxBodyBytes);
        p->rx_want = 0;
        return QMX_ERR_NOMEM;
    }
    if (static_cast<uint64_t>(p->rx_want) + 1 > p->rx_cap && !grow_rx(p, p->rx_want + 1)) {
        vxlog("QMXRTSP/RTSP: no memory for a reply body of %u bytes\n", p->rx_want);
        p->rx_want = 0;
        return QMX_ERR_NOMEM;
    }
    p->rx_len = 0;
    return QMX_OK;
}

void reply_body_read(qmxrtsp_player* p) {
    p->rx_buf[p->rx_want] = '\0';
    p->rx_len = p->rx_want + 1;
    log_body(p->rx_buf);
}

// Byte at a time, for _qmxrtsp_player_recv_reply only: the session thread
// reads through its buffered stream reader.
int recv_reply_watch(qmxrtsp_player* p, qmxrtsp_cmd** cmd, int preread, bool watch_stop) {
    *cmd = nullptr;
    p->rx_len = preread > 0 ? static_cast<uint32_t>(preread) : 0;
    p->rx_want = 1;
    qmx::astore(p->reply.code, 0);

    const uint32_t limit = reply_head_limit(p);
    if (!p->rx_buf || p->rx_len >= limit) return QMX_ERR_NOMEM;

    // One deadline for the whole head: a byte now and then does not keep a
    // head that never ends alive.
    const time_t started = now_s();
    for (;;) {
        int r = recv_watch(p, watch_stop, started);
        if (r != QMX_OK) return r;
        if (p->rx_buf[p->rx_len] == '$') return QMX_ERR_INTERLEAVED;
        ++p->rx_len;
        if (p->rx_len >= limit) return QMX_ERR_NOMEM;
        if (p->rx_len >= 4 && std::memcmp(p->rx_buf + p->rx_len - 4, "\r\n\r\n", 4) == 0) break;
    }
    int result = QMX_OK;
    int r = reply_head_read(p, cmd, &result);
    if (r != QMX_OK || p->rx_want == 0) return r != QMX_OK ? r : result;
    r = recv_watch(p, watch_stop);
    if (r != QMX_OK) return r;
    reply_body_read(p);
    return result;
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API int _qmxrtsp_player_recv_reply(qmxrtsp_player* p, qmxrtsp_cmd** cmd, int preread) {
    qmxrtsp_cmd* own = nullptr;
    const int r = qmx::engine::recv_reply_watch(p, cmd ? cmd : &own, preread, false);
    std::free(own);  // a caller that does not want the command
    return r;
}

QMXRTSP_API int _qmxrtsp_player_parse_reply(qmxrtsp_player* p, qmxrtsp_cmd* cmd) {
    if (!p->rx_buf) return QMX_ERR_MALFORMED;
    qmx::engine::ReplyExpect expect;
    expect.has_cseq = cmd != nullptr;
    expect.cseq = cmd ? cmd->cseq : 0;
    // Read without cmd_lock: the thread that reads replies is the one that
    // writes session_id.
    expect.session_id = p->session_id;
    qmx::engine::ReplyHead head;
    qmx::engine::parse_reply_head(p->rx_buf, p->rx_len, expect, &head);
    if (head.error == QMX_ERR_MALFORMED) return QMX_ERR_MALFORMED;
    return apply_reply_head(p, head);
}

QMXRTSP_API int _qmxrtsp_player_parse_range(char* text, qmxrtsp_range* range) {
    if (!text || std::strncmp(text, "npt=", 4) != 0) return -1;
    char* start = text + 4;
    char* dash = std::strchr(start, '-');
    const char* end_text = nullptr;
    if (dash) {
        *dash = '\0';
        end_text = dash + 1;
    }
    if (range) {
        range->start = npt_ticks(start);
        range->end = end_text ? npt_ticks(end_text) : 0;
    }
    return 0;
}

}  // extern "C"
