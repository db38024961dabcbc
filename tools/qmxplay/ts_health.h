// Stream health of the delivered transport stream: continuity-counter
// errors per PID, so a clean run can be told from a lossy one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ts_splitter.h"

namespace qmxplay {

class TsHealth {
public:
    TsHealth() { last_cc_.fill(kUnseen); }
    // Delivery thread: whole packets of `data`; a packet cut between two
    // blocks is completed from the next one.
    void feed(const unsigned char* data, std::size_t len);
    // Any thread: the stream jumps (seek, trick play, a start position), so
    // the next break on each PID is expected and not counted, nor are the
    // breaks right after it, until the PID runs in order again: after a jump
    // the server sends its copy of the PAT and PMT, then the stream's own
    // from the new place, two breaks in a row on those PIDs.
    void jump() { jumps_.fetch_add(1); }
    // Any thread: during trick play the server sends pictures, not the
    // stream, so counters are followed but breaks are not counted.
    void trick(bool on) { trick_.store(on); }
    uint64_t cc_errors() const { return errors_.load(); }
    uint64_t packets() const { return packets_.load(); }

private:
    static constexpr int kPids = 8192;
    static constexpr int8_t kUnseen = -1;
    void packet(const unsigned char* p);

    // Delivery thread only.
    std::array<int8_t, kPids> last_cc_;
    // Per PID since the last jump: kArmed until its first break, kSettling
    // from that break until a packet in order.
    enum class Forgive : uint8_t { kNo, kArmed, kSettling };
    std::array<Forgive, kPids> forgive_{};
    std::array<bool, kPids> dup_seen_{};
    qmxtools::TsPacketSplitter splitter_;
    uint32_t jumps_seen_ = 0;
    // Written by the delivery thread (counters) or any thread (jumps_).
    std::atomic<uint32_t> jumps_{0};
    std::atomic<bool> trick_{false};
    std::atomic<uint64_t> errors_{0};
    std::atomic<uint64_t> packets_{0};
};

}  // namespace qmxplay
