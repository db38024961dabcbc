// Field readers over one 188-byte MPEG transport-stream packet, shared by
// qmxvod's file index and qmxplay's position clock and stream-health count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmxtools {

inline constexpr std::size_t kTsPacketBytes = 188;
inline constexpr uint8_t kTsSync = 0x47;
inline constexpr int64_t kTicksPerSecond = 90000;  // PTS and PCR base clock
inline constexpr int kTsPidNull = 0x1fff;
inline constexpr int64_t kWrap33 = int64_t{1} << 33;  // PTS/PCR roll-over
inline constexpr int64_t kMask33 = kWrap33 - 1;

struct TsHeader {
    bool ok = false;
    bool unit_start = false;
    bool random_access = false;
    bool discontinuity = false;  // adaptation field's discontinuity indicator
    bool has_pcr = false;
    int pid = 0;
    int cc = 0;                  // continuity counter, 0-15
    int64_t pcr = 0;             // 90 kHz base part
    std::size_t payload_off = 0;  // 188 when there is no payload
};
TsHeader parse_ts_header(const uint8_t* pkt);
// PTS of a PES header starting at `p` (`len` bytes); -1 when absent.
int64_t parse_pes_pts(const uint8_t* p, std::size_t len);
// PTS of the PES header that starts in packet `pkt` with header `h`; -1 when
// the packet starts none or the header carries no PTS.
int64_t packet_pes_pts(const uint8_t* pkt, const TsHeader& h);
// Unwraps a 33-bit time stamp next to a previous unwrapped value.
int64_t unwrap33(int64_t prev_unwrapped, int64_t raw);

}  // namespace qmxtools
