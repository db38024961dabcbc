/*
 * Decodes single 188-byte transport packets and the PES time stamps inside them, without keeping
 * state between calls. A caller parses the header first and passes it to packet_pes_pts, which
 * uses its payload offset to find the PES header. Negative results mean that there is no time
 * stamp.
 */
#include "ts_packet.h"

#include <cstdlib>
#include <initializer_list>

namespace qmxtools {

TsHeader parse_ts_header(const uint8_t* pkt) {
    TsHeader h;
    if (pkt[0] != kTsSync) return h;
    h.ok = true;
    h.unit_start = (pkt[1] & 0x40) != 0;
    h.pid = ((pkt[1] & 0x1f) << 8) | pkt[2];
    h.cc = pkt[3] & 0x0f;
    int afc = (pkt[3] >> 4) & 3;
    std::size_t off = 4;
    if (afc & 2) {
        std::size_t aflen = pkt[4];
        if (aflen > 183) {  // adaptation field cannot exceed the packet
            h.ok = false;
            return h;
        }
        if (aflen >= 1) {
            uint8_t flags = pkt[5];
            h.discontinuity = (flags & 0x80) != 0;
            h.random_access = (flags & 0x40) != 0;
            // The PCR takes six bytes after the flags byte, so a shorter field cannot hold one
            // even with its flag set.
            if ((flags & 0x10) && aflen >= 7) {
                h.has_pcr = true;
                h.pcr = (int64_t{pkt[6]} << 25) | (int64_t{pkt[7]} << 17) | (int64_t{pkt[8]} << 9) |
                        (int64_t{pkt[9]} << 1) | (pkt[10] >> 7);
            }
        }
        off = 5 + aflen;
    }
    h.payload_off = (afc & 1) ? off : kTsPacketBytes;
    if (h.payload_off > kTsPacketBytes) h.payload_off = kTsPacketBytes;
    return h;
}

int64_t parse_pes_pts(const uint8_t* p, std::size_t len) {
    if (len < 14 || p[0] != 0 || p[1] != 0 || p[2] != 1) return -1;
    uint8_t sid = p[3];
    // Streams without the optional PES header (padding, private 2, ...).
    if (sid == 0xbc || sid == 0xbe || sid == 0xbf || sid == 0xf0 || sid == 0xf1 || sid == 0xff || sid == 0xf2 ||
        sid == 0xf8)
        return -1;
    // The two top bits must be binary 10, the mark of the optional PES header that holds the PTS.
    if ((p[6] & 0xc0) != 0x80) return -1;
    if (!(p[7] & 0x80)) return -1;  // no PTS
    const uint8_t* t = p + 9;
    return (int64_t{(t[0] >> 1) & 7} << 30) | (int64_t{t[1]} << 22) | (int64_t{t[2] >> 1} << 15) |
           (int64_t{t[3]} << 7) | (t[4] >> 1);
}

int64_t packet_pes_pts(const uint8_t* pkt, const TsHeader& h) {
    if (!h.ok || !h.unit_start || h.payload_off >= kTsPacketBytes) return -1;
    return parse_pes_pts(pkt + h.payload_off, kTsPacketBytes - h.payload_off);
}

int64_t unwrap33(int64_t prev, int64_t raw) {
    if (prev < 0) return raw;
    // Tries raw in the roll-over period of prev and in both neighbours, and keeps the nearest.
    // With prev 8589934590 and raw 3 the candidate 8589934595 wins, being 5 ticks away.
    int64_t base = prev - (((prev % kWrap33) + kWrap33) % kWrap33);
    int64_t best = base + raw;
    for (int64_t cand : {base + raw - kWrap33, base + raw + kWrap33}) {
        if (std::llabs(cand - prev) < std::llabs(best - prev)) best = cand;
    }
    return best;
}

}  // namespace qmxtools
