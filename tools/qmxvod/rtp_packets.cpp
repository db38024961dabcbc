/*
 * Builds RTP and RTCP packets byte by byte in network order, each behind the four-byte
 * interleaving head that lets them share the RTSP connection.
 */
#include "rtp_packets.h"

namespace qmxvod {

namespace {

constexpr uint8_t kRtpVersion2 = 0x80;
constexpr uint32_t kNtpUnixOffset = 2208988800u;

void put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>((v >> 8) & 0xff));
    s.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xffff);
}

void put_interleave_head(std::string& f, int channel, std::size_t len) {
    f.push_back('$');
    f.push_back(static_cast<char>(channel));
    put16(f, static_cast<uint32_t>(len));
}

}  // namespace

std::string rtp_frame(int channel, uint16_t seq, uint32_t timestamp, uint32_t ssrc, std::string_view payload) {
    std::string f;
    f.reserve(4 + kRtpHeaderBytes + payload.size());
    put_interleave_head(f, channel, kRtpHeaderBytes + payload.size());
    f.push_back(static_cast<char>(kRtpVersion2));
    f.push_back(static_cast<char>(kPayloadMp2t));
    put16(f, seq);
    put32(f, timestamp);
    put32(f, ssrc);
    f += payload;
    return f;
}

std::string rtcp_frame(int channel, const SenderState& s, int64_t wall_us, uint8_t extra_type) {
    std::string p;
    p.push_back(static_cast<char>(kRtpVersion2));
    p.push_back(static_cast<char>(kRtcpSr));
    // RTCP lengths count 32-bit words less one: this report is 28 bytes, seven words, hence 6.
    put16(p, 6);
    put32(p, s.ssrc);
    uint64_t sec = static_cast<uint64_t>(wall_us / 1000000) + kNtpUnixOffset;
    // The NTP fraction counts units of 2^-32 s, so 500000 microseconds become 0x80000000. The
    // remainder stays below 2^20, so the shift fits in 64 bits.
    uint64_t frac = (static_cast<uint64_t>(wall_us % 1000000) << 32) / 1000000;
    put32(p, static_cast<uint32_t>(sec));
    put32(p, static_cast<uint32_t>(frac));
    put32(p, s.rtp_time);
    put32(p, s.packets);
    put32(p, s.octets);
    // SDES: one chunk, CNAME "qmxvod", end item, padded to a word.
    std::string item = "\x01\x06qmxvod";
    // The item is 8 bytes and this end mark makes 9. With the SSRC's 4 that is 13, so three more
    // zeros reach 16 and the length field becomes 4.
    item.push_back('\0');
    while ((4 + item.size()) % 4) item.push_back('\0');
    p.push_back(static_cast<char>(0x81));
    p.push_back(static_cast<char>(kRtcpSdes));
    put16(p, static_cast<uint32_t>((4 + item.size()) / 4));
    put32(p, s.ssrc);
    p += item;
    if (extra_type) {
        // The low bits count the sources listed: a BYE names one, while the type 205 packet leaves
        // the count at 0.
        p.push_back(static_cast<char>(extra_type == kRtcpBye ? 0x81 : 0x80));
        p.push_back(static_cast<char>(extra_type));
        put16(p, 1);
        put32(p, s.ssrc);
    }
    std::string f;
    put_interleave_head(f, channel, p.size());
    f += p;
    return f;
}

}  // namespace qmxvod
