// Interleaved RTP and RTCP frames: payload to the stream state, RTCP notices
// to the queue, sender-report bookkeeping, the throttle, and the receiver
// report.
#include <atomic>
#include <cstring>

#include "engine/engine.h"
#include "support/log_lines.h"
#include "support/media_clock.h"

namespace {

using qmx::kRtcpBye;

using namespace qmx::engine;

constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpFirst = 200;
constexpr uint8_t kRtcpLast = 205;
constexpr uint32_t kRtcpHeaderBytes = 4;
constexpr uint32_t kSrLsrOffset = 10;  // middle 32 bits of the NTP stamp at 8-15
constexpr uint32_t kSrNtpEnd = 16;     // the whole stamp must lie in the frame
constexpr uint64_t kUsPerS = 1000000;
constexpr uint64_t kRateWindowUs = 1000000;
constexpr uint64_t kDlsrUnitsPerS = 65536;

// Receive statistics shared by every player's session thread; they only feed
// the rate log, but several session threads touch them.
std::atomic<uint64_t> g_window_start_us{0};
std::atomic<uint32_t> g_window_bytes{0};

// Building the value from single bytes works at any alignment and on any host byte order.
uint16_t be16(const unsigned char* b) { return static_cast<uint16_t>((b[0] << 8) | b[1]); }
uint32_t be32(const unsigned char* b) {
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}
void put16(uint8_t* b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* b, uint32_t v) {
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// The range check keeps the index within the six consecutive name entries for types 200 to 205.
const char* rtcp_name(uint8_t type) {
    if (type >= kRtcpFirst && type <= kRtcpLast) return qmxrtsp_header_names[kRtcpNameFirst + (type - kRtcpFirst)];
    return "UNKNOWN";
}

int parse_rtcp(qmxrtsp_player* p, const unsigned char* f, uint32_t len, uint64_t now_us) {
    uint32_t off = 0;
    while (off < len && len - off >= kRtcpHeaderBytes) {
        const unsigned char* pk = f + off;
        const uint8_t type = pk[1];
        const uint32_t words = be16(pk + 2);
        vxlog(qmx::log_lines::kRtcpReceived, rtcp_name(type), type);
        int r = _qmxrtsp_queue_push(p->queue, RTSP_DATA_RTCP, &type, 1);
        if (r != QMX_OK) return r;
        if (type == kRtcpBye) qmx::astore(p->is_bof, 1);
        if (type == kRtcpSr && len - off >= kSrNtpEnd) {
            p->sr_lsr = be32(pk + kSrLsrOffset);
            p->sr_time = now_us;
        }
        if (words == 0) break;
        off += 4 * (words + 1);
    }
    return QMX_OK;
}

int parse_rtp_packet(qmxrtsp_player* p, const unsigned char* f, uint32_t len, uint64_t now) {
    if (len < 2) {
        vxlog("QMXRTSP/RTSP: RTP packet of %u bytes dropped\n", len);
        return QMX_OK;
    }
    if ((f[1] & 0x7F) != kRtpPayloadTypeMp2t) return QMX_ERR_MALFORMED;
    if (len < static_cast<uint32_t>(kRtpHeaderBytes)) {
        vxlog("QMXRTSP/RTSP: RTP packet of %u bytes dropped\n", len);
        return QMX_OK;
    }
    const uint16_t seq = be16(f + 2);
    if (seq < p->rtp_seq) ++p->rtp_cycles;
    p->rtp_seq = seq;
    p->server_ssrc = be32(f + 8);

    // A header that runs past the frame (CSRC list or extension) leaves no
    // payload; its extension length is read only when it lies in the frame.
    uint32_t hdr = kRtpHeaderBytes + 4u * (f[0] & 0x0F);
    if ((f[0] & 0x10) && hdr <= len) {
        hdr = (hdr + 4 <= len) ? hdr + 4 + 4u * be16(f + hdr + 2) : len + 1;
    }
    const uint32_t payload = hdr < len ? len - hdr : 0;

    g_window_bytes.fetch_add(payload, std::memory_order_relaxed);
    const uint64_t start = g_window_start_us.load(std::memory_order_relaxed);
    if (now > start && now - start > kRateWindowUs) {
        const uint32_t bytes = g_window_bytes.exchange(0, std::memory_order_relaxed);
        const uint64_t kbps = static_cast<uint64_t>(bytes) * 8000 / (now - start);
        vxlog(qmx::log_lines::kRtpTotal, bytes,
              static_cast<unsigned>(kbps), p->queue ? qmx::aload(p->queue->amount) : 0u);
        g_window_start_us.store(now, std::memory_order_relaxed);
    }

    // The server sends faster than the delivery thread drains the queue: a
    // PLAY without Range at Speed 1.0 asks it to go on from where it is at
    // the normal rate. Sent from here because this is where the queue's
    // growth is seen, packet by packet; `throttled` keeps it to one until a
    // PLAY of another type. Reading itself stops only at a higher mark
    // (SessionInput::update_backpressure).
    if (p->queue && qmx::aload(p->queue->amount) > kThrottleBytes && qmx::aload(p->throttled) == 0) {
        (void)qmx::engine::play_throttle(p);
    }
    if (payload == 0) return QMX_OK;
    return _qmxrtsp_tsdmxr_demux(p->tsdmxr, f + hdr, payload);
}

}  // namespace

namespace qmx::engine {

int parse_frame(qmxrtsp_player* p, int channel, const uint8_t* f, uint32_t len, int64_t read_us) {
    const auto now = static_cast<uint64_t>(read_us);
    // Looked at before the exchange: a locked instruction per frame only
    // while the window has not started.
    uint64_t zero = 0;
    if (g_window_start_us.load(std::memory_order_relaxed) == 0) g_window_start_us.compare_exchange_strong(zero, now);
    // An empty frame has no first byte to look at.
    if (len == 0 || !f) return QMX_OK;
    if ((f[0] & 0x80) == 0) {
        vxlog(qmx::log_lines::kRtpWarning);
        return QMX_OK;
    }
    if (channel != 0) return parse_rtcp(p, f, len, now);
    return parse_rtp_packet(p, f, len, now);
}

void build_rr(uint8_t* out, const qmxrtsp_player* p, uint64_t now_us, uint32_t* dlsr_out) {
    uint32_t dlsr = 0;
    // Delay since the last sender report in 1/65536 s: 1.5 s gives 98304. It stays 0 until a
    // report has arrived.
    if (p->sr_time != 0) dlsr = static_cast<uint32_t>(((now_us - p->sr_time) * kDlsrUnitsPerS) / kUsPerS);
    // The loss and jitter fields are not filled in below, so they go out as zero.
    std::memset(out, 0, kRrBytes);
    out[0] = '$';
    out[1] = 1;
    put16(out + 2, kRrBytes - 4);
    out[4] = 0x81;
    out[5] = 201;
    // Length 7 means eight words, the 32 bytes that follow the four-byte interleaved prefix.
    put16(out + 6, 7);
    put32(out + 8, p->client_ssrc);
    put32(out + 12, p->server_ssrc);
    // Extended sequence number: one wrap and sequence 5 give 65541.
    put32(out + 20, static_cast<uint32_t>(p->rtp_cycles) * 65536u + p->rtp_seq);
    put32(out + 28, p->sr_lsr);
    put32(out + 32, dlsr);
    if (dlsr_out) *dlsr_out = dlsr;
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API int _qmxrtsp_player_parse_rtp(qmxrtsp_player* p, int channel) {
    if (!p->rx_buf) return parse_frame(p, channel, nullptr, 0, qmx::mono_us());
    const uint32_t len = p->rx_len < p->rx_cap ? p->rx_len : p->rx_cap;
    return parse_frame(p, channel, reinterpret_cast<const uint8_t*>(p->rx_buf), len, qmx::mono_us());
}

QMXRTSP_API void _qmxrtsp_player_send_rr(qmxrtsp_player* p) {
    CmdLock g(p);
    uint32_t dlsr = 0;
    build_rr(reinterpret_cast<uint8_t*>(p->req_buf), p, static_cast<uint64_t>(qmx::mono_us()), &dlsr);
    p->req_len = kRrBytes;
    int r = _qmxrtsp_player_send(p);
    vxlog(qmx::log_lines::kReceiverReport,
          p->client_ssrc, p->server_ssrc, p->rtp_cycles, p->rtp_seq, p->sr_lsr,
          static_cast<double>(dlsr) / kDlsrUnitsPerS, r);
}

}  // extern "C"
