// A reply head read into a plain record, without touching the player: what
// each header says, up to the first line that refuses the reply. Applying
// the record is reply.cpp's business.
#pragma once

#include <cstdint>

namespace qmx::engine {

// Marks a Content-length that is refused (negative, unreadable as a length,
// or above kMaxBodyBytes).
inline constexpr uint32_t kBodyTooLong = UINT32_MAX;

// What the head is checked against: the pending command's CSeq and the
// session the player already holds.
struct ReplyExpect {
    bool has_cseq = false;  // a command is pending
    uint32_t cseq = 0;
    const char* session_id = nullptr;  // nullptr: the first Session header is adopted
};

// Each field holds the effect of the lines before `error`'s line (all lines
// when error is 0); a repeated header keeps the value its effect would leave.
struct ReplyHead {
    int error = 0;              // 0, QMX_ERR_MALFORMED (not "RTSP") or QMX_ERR_BAD_REPLY
    bool cseq_mismatch = false; // the BAD_REPLY is a CSeq that is not the pending one's
    uint32_t want_cseq = 0;     // the pending command's
    int64_t bad_cseq = 0;       // the CSeq read

    bool has_code = false;  // the status line carried a number
    int code = 0;           // saturated to int
    bool has_cseq = false;
    int cseq = 0;  // the last CSeq, saturated to int
    const char* session = nullptr;  // a Session to adopt (points into the head); only without ReplyExpect::session_id
    uint8_t public_mask = 0;        // the last Public that named a known method; 0: none did
    bool has_length = false;
    uint32_t content_length = 0;  // the last Content-length, or kBodyTooLong
    bool has_range = false;
    int64_t range_start = 0;  // the first Range's start (90 kHz; 0 when not an npt range)
    bool has_speed = false;
    float speed = 0;  // the last Speed
};

// Reads the head at buf[0, n) (NUL-terminated within n, as the readers leave
// it). The head is cut in place: line ends and the separators of the header
// names become NULs, and the values that `out` points at live in `buf`. No
// lock, no player, no log.
void parse_reply_head(char* buf, uint32_t n, const ReplyExpect& expect, ReplyHead* out);

}  // namespace qmx::engine
