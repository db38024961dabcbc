/*
 * Turns a session's PLAY and PAUSE state into RTP and RTCP frames on the output queue. play()
 * picks a starting packet or a trick origin and ties it to the caller's clock; produce() then adds
 * due sender reports and hands over to the plain or the trick producer, which leaves its next wake
 * time in next_due_. Plain play walks next_packet_ through the file, while trick play derives its
 * position from elapsed time. open() must come before play(), which dereferences the index.
 */
#include "streamer.h"

#include <algorithm>

#include "mono_clock.h"
#include "rtp_packets.h"

namespace qmxvod {

namespace {

constexpr int64_t kSrIntervalUs = 5'000'000;             // RTCP sender report period while streaming
constexpr int64_t kTrickTickUs = 20'000;                 // trick-play clock step
constexpr std::size_t kMaxQueuedMediaBytes = 32 * 1024;  // media composed ahead of the socket
constexpr std::size_t kMaxKeyPackets = 4096;             // cap on one trick-play picture (770 KB)
constexpr int64_t kMaxPacingGapTicks = 10 * kTicksPerSecond;  // PCR jump that re-bases the clock

}  // namespace

void Streamer::open(std::shared_ptr<const TsIndex> idx, int fd, const StreamIds& ids) {
    file_.reset(fd);
    ssrc_ = ids.ssrc;
    seq_ = ids.seq;
    rtp_base_ = ids.rtp_base;
    pkt_count_ = octet_count_ = 0;
    idx_ = std::move(idx);
    mode_ = Mode::kReady;
    next_packet_ = 0;
}

// With idx_ null, produce() returns at once and position() reports 0; the cleared timers no longer
// shorten the wait in next_wake().
void Streamer::close() {
    take_back_unsent();
    mode_ = Mode::kReady;
    next_due_ = next_sr_ = -1;
    idx_.reset();
    file_.close();
}

int64_t Streamer::next_wake(int64_t t) const {
    if (next_due_ >= 0) t = std::min(t, next_due_);
    if (next_sr_ >= 0) t = std::min(t, next_sr_);
    return t;
}

// Restoring seq_ lets the next frame reuse the first dropped number, so the receiver sees no gap.
// Only plain play rewinds next_packet_, since trick play takes its position from the clock.
void Streamer::take_back_unsent() {
    auto back = out_.drop_unsent_media();
    if (!back) return;
    seq_ = back->seq;
    if (mode_ == Mode::kPlaying) next_packet_ = std::min(next_packet_, back->first_packet);
}

// From an origin of 60 s at scale -4, 2.5 s of wall time gives 60 - 10 = 50 s. The result is not
// clamped, so the producers can see it pass either end.
double Streamer::trick_target(int64_t now) const {
    return trick_origin_ + scale_ * static_cast<double>(now - base_wall_) / 1e6;
}

double Streamer::position(int64_t now) const {
    if (!idx_) return 0.0;
    switch (mode_) {
        case Mode::kReady:
        case Mode::kAtStart:
            return 0.0;
        case Mode::kTrick:
            return std::clamp(trick_target(now), 0.0, idx_->duration_s());
        case Mode::kPaused:
            return paused_pos_;
        case Mode::kPlaying:
        case Mode::kEnded:
            return idx_->npt_of_packet(next_packet_);
    }
    return 0.0;
}

PlayStarted Streamer::play(const PlayArgs& a, int64_t now) {
    double duration = idx_->duration_s();
    // Must be read before mode_ and scale_ change: in trick play the position depends on the old
    // scale, origin and wall base.
    double pos = a.start ? *a.start : position(now);
    Mode before = mode_;
    // Without a start position, plain play goes on from the exact next packet instead of falling
    // back to a key.
    bool resume_exact = !a.start && (before == Mode::kPlaying || (before == Mode::kPaused && !paused_trick_));
    take_back_unsent();
    speed_ = a.speed;
    scale_ = a.scale;
    bool trick = a.scale < 0 || a.scale > 1.0;
    if (!trick) {
        if (!resume_exact) {
            if (before == Mode::kAtStart && !a.start) pos = 0.0;
            long k = idx_->key_at_or_before(pos);
            if (!a.start && before == Mode::kEnded) {
                // stays at the end: the next production pass says BYE again
            } else {
                // The first key, or none at all, means packet 0, so whatever precedes that key is
                // sent too. With keys at 0, 2 and 4 s, a start of 3.5 s goes to the key at 2 s.
                next_packet_ = k > 0 ? idx_->keys[k].packet : 0;
            }
            inject_psi_ = next_packet_ > 0 && next_packet_ < idx_->packets;
        }
        base_wall_ = now;
        // Setting last_media_ as well keeps the first packet after a jump from looking like a PCR
        // discontinuity.
        base_media_ = last_media_ = idx_->packet_time(next_packet_);
        mode_ = Mode::kPlaying;
    } else {
        trick_origin_ = std::clamp(pos, 0.0, duration);
        base_wall_ = now;
        long k = idx_->key_at_or_before(trick_origin_);
        // produce_trick() sends a key above last_key_ going forward, so k - 1 lets the key at the
        // origin itself go out. In rewind, -1 means none sent yet.
        last_key_ = a.scale > 0 ? k - 1 : -1;
        mode_ = Mode::kTrick;
    }
    next_due_ = now;
    next_sr_ = now + kSrIntervalUs;
    return PlayStarted{pos, seq_, rtp_base_ + static_cast<uint32_t>(idx_->packet_time(next_packet_))};
}

// Unsent media is taken back before the position is read, so plain play pauses at the first packet
// that did not go out. A repeated PAUSE returns the stored position.
double Streamer::pause(int64_t now) {
    if (mode_ != Mode::kPaused) {
        take_back_unsent();
        paused_pos_ = position(now);
        paused_trick_ = mode_ == Mode::kTrick;
        mode_ = Mode::kPaused;
    }
    next_due_ = -1;
    next_sr_ = -1;
    return paused_pos_;
}

// The chunk carries its sequence number and first packet so that take_back_unsent() can restore
// both. seq_ wraps from 65535 to 0, and the time stamp wraps modulo 2^32.
void Streamer::queue_rtp(const std::string& payload, int64_t t90, uint64_t first_packet) {
    uint32_t ts = rtp_base_ + static_cast<uint32_t>(t90);
    Chunk c;
    c.bytes = rtp_frame(rtp_ch_, seq_, ts, ssrc_, payload);
    c.media = true;
    c.first_packet = first_packet;
    c.seq = seq_;
    out_.push(std::move(c));
    ++seq_;
    ++pkt_count_;
    octet_count_ += static_cast<uint32_t>(payload.size());
    last_rtp_ = ts;
}

void Streamer::queue_rtcp(uint8_t extra_type) {
    Chunk c;
    c.bytes = rtcp_frame(rtcp_ch_, SenderState{ssrc_, last_rtp_, pkt_count_, octet_count_}, qmxtools::wall_us(),
                         extra_type);
    out_.push(std::move(c));
}

void Streamer::end_of_stream() {
    queue_rtcp(kRtcpBye);
    mode_ = Mode::kEnded;
    next_due_ = -1;
    next_sr_ = -1;
    log_("event BYE");
}

void Streamer::produce(int64_t now) {
    if (!idx_) return;
    if (streaming() && next_sr_ >= 0 && now >= next_sr_) {
        queue_rtcp(0);
        // Counted from now rather than from the missed time, so a late call sends one report and
        // not a burst.
        next_sr_ = now + kSrIntervalUs;
    }
    if (mode_ == Mode::kPlaying) produce_normal(now);
    else if (mode_ == Mode::kTrick) produce_trick(now);
    else next_due_ = -1;
}

// The programme's PAT and PMT packets, so a decoder that joins after a jump
// finds the programme at once.
void Streamer::queue_psi_packets(std::string& out) {
    std::string one;
    for (int64_t pk : {idx_->pat_packet, idx_->pmt_packet}) {
        if (pk >= 0 && file_.read(static_cast<uint64_t>(pk), 1, one)) out += one;
    }
}

void Streamer::produce_normal(int64_t now) {
    // Speed 2 with Scale 0.5 gives rate 1.
    double rate = speed_ * (scale_ > 0 && scale_ < 1.0 ? scale_ : 1.0);
    std::string payload;
    // Stays -1 when the loop stops on a full queue: no timer is set then, and production goes on
    // at the caller's next produce().
    next_due_ = -1;
    if (inject_psi_) {
        inject_psi_ = false;
        std::string psi;
        queue_psi_packets(psi);
        if (!psi.empty()) queue_rtp(psi, idx_->packet_time(next_packet_), next_packet_);
    }
    while (out_.media_bytes() < kMaxQueuedMediaBytes) {
        if (next_packet_ >= idx_->packets) {
            end_of_stream();
            return;
        }
        int64_t t = idx_->packet_time(next_packet_);
        // A step from 1,000,000 to 5,000,000 ticks would otherwise hold the next frame back for
        // about 44 s.
        if (t - last_media_ > kMaxPacingGapTicks || t < last_media_ - kMaxPacingGapTicks) {
            base_wall_ = now;  // PCR discontinuity: pace from here
            base_media_ = t;
        }
        last_media_ = t;
        if (!fast_) {
            // Measured from the fixed base, so lateness does not add up. At rate 2, a packet
            // 180,000 ticks past base_media_ is due 1,000,000 us after base_wall_.
            int64_t due = base_wall_ + static_cast<int64_t>(static_cast<double>(t - base_media_) * 1e6 /
                                                            kTicksPerSecond / rate);
            if (due > now) {
                next_due_ = due;
                return;
            }
        }
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kTsPerRtp, idx_->packets - next_packet_));
        if (!file_.read(next_packet_, n, payload)) {
            log_("read error");
            end_of_stream();
            return;
        }
        queue_rtp(payload, t, next_packet_);
        next_packet_ += n;
    }
}

// Sends the tables and the key's video packets as one burst with a single time stamp, which may
// overshoot the queue limit. `k` must be a valid index; if the read fails, nothing is queued, not
// even the tables.
void Streamer::send_key(long k) {
    const KeyFrame& key = idx_->keys[static_cast<std::size_t>(k)];
    std::string pkts;
    queue_psi_packets(pkts);
    uint64_t end = std::min<uint64_t>(key.end, key.packet + kMaxKeyPackets);
    std::string span;
    if (!file_.read(key.packet, static_cast<std::size_t>(end - key.packet), span)) return;
    for (std::size_t off = 0; off + kTsPacketBytes <= span.size(); off += kTsPacketBytes) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(span.data() + off);
        TsHeader h = parse_ts_header(p);
        // Audio and other PIDs interleaved with the picture are left out.
        if (h.ok && h.pid == idx_->video_pid) pkts.append(span, off, kTsPacketBytes);
    }
    int64_t t = idx_->packet_time(key.packet);
    for (std::size_t off = 0; off < pkts.size(); off += kTsPerRtp * kTsPacketBytes)
        queue_rtp(pkts.substr(off, kTsPerRtp * kTsPacketBytes), t, key.packet);
}

void Streamer::produce_trick(int64_t now) {
    // Set first so that the early returns keep the clock ticking; reaching either end clears it
    // again.
    next_due_ = now + kTrickTickUs;
    if (out_.media_bytes() >= kMaxQueuedMediaBytes) return;  // a slow reader skips pictures
    double target = trick_target(now);
    if (scale_ > 0) {
        if (target >= idx_->duration_s()) {
            // Makes position() report the full duration once the mode is kEnded.
            next_packet_ = idx_->packets;
            end_of_stream();
            return;
        }
        // The clock picks the key, so pictures are skipped at high scales: with keys 1 s apart and
        // scale 100, a 20 ms tick moves 2 s and passes over one key.
        long k = idx_->key_at_or_before(target);
        // k is -1 before the first picture (its PTS may lie after the
        // programme's first one): nothing to send yet.
        if (k >= 0 && k > last_key_) {
            send_key(k);
            last_key_ = k;
        }
    } else {
        long k = target < 0 ? -1 : idx_->key_at_or_before(target);
        if (k < 0) {
            queue_rtcp(kRtcpFrEnd);
            mode_ = Mode::kAtStart;
            next_due_ = -1;
            next_sr_ = -1;
            next_packet_ = 0;
            log_("event FREND");
            return;
        }
        // With keys at 0, 2 and 4 s, a rewind from 5 s at scale -10 sends the key at 4 s at once
        // and the one at 2 s after just over 0.1 s.
        if (last_key_ < 0 || k < last_key_) {
            send_key(k);
            last_key_ = k;
        }
    }
}

}  // namespace qmxvod
