// RTP and RTCP frames as qmxvod sends them, interleaved on the RTSP
// connection ('$', channel, 16-bit length, packet). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmxvod {

inline constexpr std::size_t kTsPerRtp = 7;  // TS packets per RTP payload (1316 bytes)
inline constexpr uint8_t kPayloadMp2t = 33;
inline constexpr std::size_t kRtpHeaderBytes = 12;
inline constexpr uint8_t kRtcpSr = 200, kRtcpSdes = 202, kRtcpBye = 203, kRtcpFrEnd = 205;

// One RTP packet (version 2, payload type 33) carrying `payload`.
std::string rtp_frame(int channel, uint16_t seq, uint32_t timestamp, uint32_t ssrc, std::string_view payload);

// The sender's side of a report.
struct SenderState {
    uint32_t ssrc = 0;
    uint32_t rtp_time = 0;  // time stamp of the last RTP packet
    uint32_t packets = 0;
    uint32_t octets = 0;    // payload bytes
};

// A sender report at `wall_us` (microseconds since the Unix epoch) with SDES
// CNAME "qmxvod", followed by a BYE or the end-of-rewind packet (type 205)
// when `extra_type` names one (0: none).
std::string rtcp_frame(int channel, const SenderState& s, int64_t wall_us, uint8_t extra_type);

}  // namespace qmxvod
