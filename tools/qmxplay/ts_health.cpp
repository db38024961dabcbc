/*
 * Counts continuity-counter breaks per PID as delivered blocks pass through. A feed first picks up
 * a pending jump, which arms forgiveness on every PID, then checks the block's whole packets one
 * by one.
 */
#include "ts_health.h"

#include "ts_packet.h"

namespace qmxplay {

using qmxtools::kTsPacketBytes;

void TsHealth::packet(const unsigned char* p) {
    qmxtools::TsHeader h = qmxtools::parse_ts_header(p);
    if (!h.ok) return;
    packets_.fetch_add(1, std::memory_order_relaxed);
    if (h.pid == qmxtools::kTsPidNull) return;  // stuffing carries no counter
    bool payload = h.payload_off < kTsPacketBytes;
    int8_t& last = last_cc_[static_cast<std::size_t>(h.pid)];
    // Only packets with payload advance the counter; one repeated packet is
    // allowed.
    if (last != kUnseen && !h.discontinuity && !trick_.load(std::memory_order_relaxed)) {
        // The counter has four bits: after 15 a payload packet must carry 0, while one without
        // payload repeats 15.
        int want = payload ? (last + 1) & 0x0f : last;
        bool dup = payload && h.cc == last && !dup_seen_[static_cast<std::size_t>(h.pid)];
        Forgive& f = forgive_[static_cast<std::size_t>(h.pid)];
        if (h.cc != want && !dup) {
            // An armed PID's first break goes uncounted and starts settling; breaks stay uncounted
            // until a packet fits, then counting resumes.
            if (f == Forgive::kNo)
                errors_.fetch_add(1, std::memory_order_relaxed);
            else
                f = Forgive::kSettling;
        } else if (f == Forgive::kSettling) {
            f = Forgive::kNo;
        }
        dup_seen_[static_cast<std::size_t>(h.pid)] = dup;
    }
    last = static_cast<int8_t>(h.cc);
}

void TsHealth::feed(const unsigned char* data, std::size_t len) {
    uint32_t j = jumps_.load();
    if (j != jumps_seen_) {
        jumps_seen_ = j;
        forgive_.fill(Forgive::kArmed);
    }
    splitter_.feed(data, len, [this](const unsigned char* p) { packet(p); });
}

}  // namespace qmxplay
