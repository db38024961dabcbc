// Transport-stream diagnostics over a caller's buffer of 188-byte packets.
// Pure functions over byte ranges: every read is bounded by the packet and
// by the buffer, since the bytes come from the network.
#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"
#include "support/log_lines.h"
#include "support/media_clock.h"

namespace {

using qmx::kTicksPerSecond;
using qmx::kTsPacketBytes;
using qmx::kTsSyncByte;

constexpr uint16_t kPidNull = 0x1FFF;
constexpr unsigned kTsHeaderBytes = 4;

constexpr uint8_t kStreamTypeH264 = 27;
constexpr uint8_t kStreamTypeHevc = 36;

// Offsets inside a PES header, from its first byte (the start code).
constexpr unsigned kPesFlagsOffset = 7;   // PTS_DTS_flags in the top two bits
constexpr unsigned kPesOptionalOffset = 9;  // first byte after the fixed part
constexpr unsigned kPesTimestampBytes = 5;

// Continuity counters are compared for this many PIDs per buffer.
constexpr int kTrackedPids = 5;

// The 33-bit PTS/DTS coding of ISO/IEC 13818-1.
int64_t read_timestamp(const unsigned char* b) {
    return (static_cast<int64_t>((b[0] >> 1) & 7) << 30) | (static_cast<int64_t>(b[1]) << 22) |
           (static_cast<int64_t>(b[2] >> 1) << 15) | (static_cast<int64_t>(b[3]) << 7) | (b[4] >> 1);
}

void log_sync_error(const unsigned char* pkt, const unsigned char* buf, unsigned off) {
    vxlog(qmx::log_lines::kTsSyncError, pkt[0], static_cast<const void*>(pkt), static_cast<const void*>(buf), off);
}

bool is_random_access(uint8_t stream_type, unsigned char nal_header) {
    if (stream_type == kStreamTypeHevc) {
        const int type = (nal_header >> 1) & 0x3F;
        return type == 19 /* IDR_W_RADL */ || type == 20 /* IDR_N_LP */ || type == 21 /* CRA_NUT */ ||
               type == 33 /* SPS_NUT */;
    }
    const int type = nal_header & 0x1F;
    return type == 5 /* IDR slice */ || type == 7 /* SPS */;
}

}  // namespace

extern "C" {

QMXRTSP_API int _qmxrtsp_ts_header(const unsigned char* packet, uint16_t out[2]) {
    if (!packet || packet[0] != kTsSyncByte) return 0;
    out[0] = 0;
    out[1] = static_cast<uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
    uint16_t flags = 0;
    if (packet[1] & 0x40) flags |= QMX_TS_UNIT_START;
    if (packet[3] & 0x10) flags |= QMX_TS_PAYLOAD;
    flags |= static_cast<uint16_t>((packet[3] & 0x0F) << QMX_TS_CC_SHIFT);
    int header_len = static_cast<int>(kTsHeaderBytes);
    if (packet[3] & 0x20) {
        const unsigned af_len = packet[4];
        header_len = static_cast<int>(kTsHeaderBytes + 1 + af_len);
        if (af_len >= 1) {
            const unsigned char af_flags = packet[5];
            if (af_flags & 0x80) flags |= QMX_TS_DISCONTINUITY;
            if (af_flags & 0x40) flags |= QMX_TS_RANDOM_ACCESS;
            if (af_flags & 0x10) flags |= QMX_TS_PCR;
        }
    }
    out[0] = flags;
    return header_len;
}

QMXRTSP_API int _qmxrtsp_tsdmxr_checkIDR(const qmxrtsp_tsdmxr* t, const unsigned char* data, int len) {
    if (!t || !data) return 0;
    const uint8_t st = t->stream_type;
    if ((st != kStreamTypeH264 && st != kStreamTypeHevc) || len < 5) return 0;
    // n counts the bytes left from p; each step needs n > 4, so the start
    // code test never reads past the end. The whole buffer is scanned,
    // however long.
    const unsigned char* p = data;
    int n = len;
    while (n > 4) {
        int k = 0;
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) k = 4;
        else if (p[0] == 0 && p[1] == 0 && p[2] == 1) k = 3;
        if (k == 0) {
            ++p;
            --n;
            continue;
        }
        p += k;
        n -= k;
        if (n != 0 && *p != 0 && is_random_access(st, *p)) return 1;
    }
    return 0;
}

QMXRTSP_API int _qmxrtsp_tsdmxr_demux2(const unsigned char* buf, unsigned len) {
    if (!buf || len < kTsPacketBytes) return 0;
    for (unsigned off = 0; len - off >= kTsPacketBytes; off += kTsPacketBytes) {
        const unsigned char* pkt = buf + off;
        uint16_t hdr[2];
        const int h = _qmxrtsp_ts_header(pkt, hdr);
        if (h == 0) {
            log_sync_error(pkt, buf, off);
            return 0;
        }
        if (hdr[1] == 0 || !(hdr[0] & QMX_TS_UNIT_START)) continue;
        // An adaptation field can leave no room for the PES header in this
        // packet; such a packet has nothing readable to show.
        const unsigned hl = static_cast<unsigned>(h);
        if (hl + kPesFlagsOffset >= kTsPacketBytes) continue;
        const unsigned flags = pkt[hl + kPesFlagsOffset] >> 6;
        if (flags == 0) continue;
        unsigned q = hl + kPesOptionalOffset;
        const unsigned need = q + kPesTimestampBytes * ((flags & 2 ? 1u : 0u) + (flags & 1 ? 1u : 0u));
        if (need > kTsPacketBytes) continue;
        int64_t ts = 0;
        if (flags & 2) {
            ts = read_timestamp(pkt + q);
            q += kPesTimestampBytes;
        }
        if (flags & 1) ts = read_timestamp(pkt + q);
        vxlog(qmx::log_lines::kTsFirstTimestamp, hdr[1], static_cast<double>(ts) / kTicksPerSecond,
              static_cast<int>(len - off), static_cast<int>(len));
        return 0;
    }
    return 0;
}

QMXRTSP_API int _qmxrtsp_check_cont(const unsigned char* buf, unsigned len) {
    struct Entry {
        uint16_t pid;  // 0: free
        uint8_t cc;
    };
    Entry table[kTrackedPids] = {};
    if (!buf || len < kTsPacketBytes) return 0;
    for (unsigned off = 0; len - off >= kTsPacketBytes; off += kTsPacketBytes) {
        const unsigned char* pkt = buf + off;
        uint16_t hdr[2];
        if (_qmxrtsp_ts_header(pkt, hdr) == 0) {
            log_sync_error(pkt, buf, off);
            return 0;
        }
        const uint16_t flags = hdr[0];
        const uint16_t pid = hdr[1];
        if (pid == 0 || pid == kPidNull || !(flags & QMX_TS_PAYLOAD)) continue;
        const uint8_t cc = static_cast<uint8_t>((flags & QMX_TS_CC_MASK) >> QMX_TS_CC_SHIFT);
        for (Entry& e : table) {
            if (e.pid == 0) {
                e.pid = pid;
                e.cc = cc;
                break;
            }
            if (e.pid != pid) continue;
            if (!(flags & QMX_TS_DISCONTINUITY) && ((e.cc + 1) & 0x0F) != cc) {
                vxlog(qmx::log_lines::kTsCounterJump, pid, e.cc, cc,
                      (flags & QMX_TS_UNIT_START) ? 1 : 0, static_cast<int>(len - off), static_cast<int>(len));
            }
            e.cc = cc;
            break;
        }
    }
    return 0;
}

}  // extern "C"
