// Builders for the bytes a streaming server sends: RTP and RTCP packets, the
// interleave frame around them, TS packets with a known pattern, SDP answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qmxtest {

using Bytes = std::vector<uint8_t>;

constexpr size_t kTsPacketBytes = 188;
constexpr size_t kTsPacketsPerRtp = 7;

struct RtpFields {
    uint8_t version = 2;
    bool padding = false;
    bool marker = false;
    uint8_t pt = 33;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0x11223344;
    std::vector<uint32_t> csrc;        // at most 15
    bool extension = false;
    uint16_t ext_profile = 0xBEDE;
    Bytes ext_data;                    // padded with zeros to a multiple of 4 bytes
    Bytes payload;
};

Bytes build_rtp(const RtpFields& fields);
// Generic RTCP packet: V=2, `count` in the low five bits, length field from the body size
// (the body is padded with zeros to a multiple of 4 bytes).
Bytes build_rtcp(uint8_t type, uint8_t count, const Bytes& body_after_header);
// Sender report without report blocks; `ntp` is the full 64-bit NTP time stamp.
Bytes build_rtcp_sr(uint32_t ssrc, uint64_t ntp, uint32_t rtp_ts = 0, uint32_t packets = 0,
                    uint32_t octets = 0);
Bytes build_rtcp_sdes(uint32_t ssrc, const std::string& cname);
Bytes build_rtcp_bye(uint32_t ssrc);
// The server's end-of-rewind notice: type 205 with the SSRC as its only word.
Bytes build_rtcp_205(uint32_t ssrc);
Bytes concat(std::initializer_list<Bytes> parts);
// '$', channel, 16-bit big-endian length, payload (payload must be below 65536 bytes).
Bytes build_interleaved(uint8_t channel, const Bytes& payload);
Bytes to_bytes(std::string_view s);

// TS payloads with a known pattern: packet number n (counting from 0 over the whole
// stream) is 0x47, PID `pid`, continuity counter n & 15, and 184 bytes
// (n * 31 + i) & 0xFF. ts_packets(first, count) gives packets first .. first+count-1.
Bytes ts_packets(uint32_t first_packet, uint32_t count, uint16_t pid = 0x100);
// Transport-stream bytes carried by `frames` RTP frames of the stream() step
// (7 packets each) starting at packet `first_packet`.
Bytes stream_payload_bytes(uint32_t frames, uint32_t first_packet = 0, uint16_t pid = 0x100);

// An SDP answer with the streaming system's attributes; any attribute with a negative
// value (or duration <= 0) is left out. extra_lines are appended, each followed by CR LF.
struct SdpFields {
    double duration_s = 3600.0;
    int video_pid = 0x100;
    int video_type = 27;
    int audio_pid = 0x101;
    int audio_type = 15;
    long long first_pts = 900000;
    std::vector<std::string> extra_lines;
};
std::string make_sdp(const SdpFields& fields = {});

}  // namespace qmxtest
