// Constants of the media formats that more than one part of the library
// reads: the MPEG system clock of positions and timestamps, the transport
// packet's size and sync byte, and the RTCP packet types the delivery thread
// acts on.
#pragma once

#include <cstdint>

namespace qmx {

inline constexpr int64_t kTicksPerSecond = 90000;  // 90 kHz: MPEG system clock / 300

inline constexpr int kTsPacketBytes = 188;
inline constexpr uint8_t kTsSyncByte = 0x47;

inline constexpr uint8_t kRtcpBye = 203;
inline constexpr uint8_t kRtcpFrEnd = 205;  // the server's end of a rewind

}  // namespace qmx
