/*
 * Builds RTP, RTCP, interleaved, TS and SDP test data, with multi-byte binary fields in network
 * order through put16() and put32(). The RTCP builders compose a body and leave header, length and
 * padding to build_rtcp(); results can be joined with concat() or wrapped by build_interleaved().
 * A CSRC list, CNAME or interleaved payload too long for its length field is cut, not rejected.
 */
#include "common/packets.h"

#include <algorithm>
#include <cstdio>

namespace qmxtest {

namespace {

// High byte first: 0x1234 is appended as 12 34.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}

}  // namespace

Bytes build_rtp(const RtpFields& s) {
    Bytes b;
    size_t cc = std::min<size_t>(s.csrc.size(), 15);
    // Version 2 with an extension and two CSRCs gives 0x80 | 0x10 | 2 = 0x92. The padding flag
    // only sets its bit; for a well-formed packet the payload must already end with the pad bytes
    // and their count.
    b.push_back(static_cast<uint8_t>((s.version & 3) << 6 | (s.padding ? 0x20 : 0) |
                                     (s.extension ? 0x10 : 0) | cc));
    b.push_back(static_cast<uint8_t>((s.marker ? 0x80 : 0) | (s.pt & 0x7F)));
    put16(b, s.seq);
    put32(b, s.timestamp);
    put32(b, s.ssrc);
    for (size_t i = 0; i < cc; ++i) put32(b, s.csrc[i]);
    if (s.extension) {
        // Rounded up to whole words: 5 bytes give 2 words and 3 zero bytes of fill. The count
        // leaves out the 4-byte extension header.
        size_t words = (s.ext_data.size() + 3) / 4;
        put16(b, s.ext_profile);
        put16(b, static_cast<uint16_t>(words));
        b.insert(b.end(), s.ext_data.begin(), s.ext_data.end());
        b.resize(b.size() + (words * 4 - s.ext_data.size()), 0);
    }
    b.insert(b.end(), s.payload.begin(), s.payload.end());
    return b;
}

Bytes build_rtcp(uint8_t type, uint8_t count, const Bytes& body) {
    Bytes b;
    size_t words = (body.size() + 3) / 4;
    b.push_back(static_cast<uint8_t>(0x80 | (count & 0x1F)));
    b.push_back(type);
    put16(b, static_cast<uint16_t>(words));  // length in words minus one, header word included
    b.insert(b.end(), body.begin(), body.end());
    b.resize(4 + words * 4, 0);
    return b;
}

Bytes build_rtcp_sr(uint32_t ssrc, uint64_t ntp, uint32_t rtp_ts, uint32_t packets, uint32_t octets) {
    Bytes body;
    put32(body, ssrc);
    put32(body, static_cast<uint32_t>(ntp >> 32));
    put32(body, static_cast<uint32_t>(ntp));
    put32(body, rtp_ts);
    put32(body, packets);
    put32(body, octets);
    // The body is 24 bytes, so the length field is 6.
    return build_rtcp(200, 0, body);
}

Bytes build_rtcp_sdes(uint32_t ssrc, const std::string& cname) {
    Bytes body;
    put32(body, ssrc);
    size_t len = std::min<size_t>(cname.size(), 255);
    body.push_back(1);  // CNAME
    body.push_back(static_cast<uint8_t>(len));
    body.insert(body.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(len));
    body.push_back(0);  // end of items; build_rtcp pads the chunk to a word
    // A cname of "ab" makes a 9-byte body, padded to 12, so the length field is 3.
    return build_rtcp(202, 1, body);
}

Bytes build_rtcp_bye(uint32_t ssrc) {
    Bytes body;
    put32(body, ssrc);
    return build_rtcp(203, 1, body);
}

Bytes build_rtcp_205(uint32_t ssrc) {
    Bytes body;
    put32(body, ssrc);
    return build_rtcp(205, 0, body);
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes build_interleaved(uint8_t channel, const Bytes& payload) {
    Bytes b;
    b.reserve(4 + payload.size());
    b.push_back('$');
    b.push_back(channel);
    // The length and the copied bytes use the same cap, so a longer payload is cut to 65535 bytes
    // and the frame still parses.
    put16(b, static_cast<uint16_t>(std::min<size_t>(payload.size(), 0xFFFF)));
    b.insert(b.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(payload.size(), 0xFFFF)));
    return b;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes ts_packets(uint32_t first_packet, uint32_t count, uint16_t pid) {
    Bytes b;
    b.reserve(static_cast<size_t>(count) * kTsPacketBytes);
    for (uint32_t k = 0; k < count; ++k) {
        // Numbering runs on across calls, so adjacent ranges join without a break. Packet 17 has
        // continuity 1, and its pattern starts at 17 * 31 = 527, which is 15 in the low byte.
        uint32_t n = first_packet + k;
        b.push_back(0x47);
        b.push_back(static_cast<uint8_t>((pid >> 8) & 0x1F));
        b.push_back(static_cast<uint8_t>(pid));
        b.push_back(static_cast<uint8_t>(0x10 | (n & 0x0F)));
        for (uint32_t i = 0; i < kTsPacketBytes - 4; ++i) b.push_back(static_cast<uint8_t>(n * 31 + i));
    }
    return b;
}

Bytes stream_payload_bytes(uint32_t frames, uint32_t first_packet, uint16_t pid) {
    // 3 frames are 21 packets, or 21 * 188 = 3948 bytes.
    return ts_packets(first_packet, frames * static_cast<uint32_t>(kTsPacketsPerRtp), pid);
}

std::string make_sdp(const SdpFields& s) {
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    if (s.duration_s > 0) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "a=range:npt=0-%.3f\r\n", s.duration_s);
        sdp += buf;
    }
    if (s.video_pid >= 0) sdp += "a=videopid:" + std::to_string(s.video_pid) + "\r\n";
    if (s.video_type >= 0) sdp += "a=videotype:" + std::to_string(s.video_type) + "\r\n";
    if (s.audio_pid >= 0) sdp += "a=audiopid:" + std::to_string(s.audio_pid) + "\r\n";
    if (s.audio_type >= 0) sdp += "a=audiotype:" + std::to_string(s.audio_type) + "\r\n";
    if (s.first_pts >= 0) sdp += "a=firstpts:" + std::to_string(s.first_pts) + "\r\n";
    // Attributes above this line are session-level; extra_lines follow it and so belong to the
    // media section.
    sdp += "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:*\r\n";
    for (const auto& l : s.extra_lines) sdp += l + "\r\n";
    return sdp;
}

}  // namespace qmxtest
