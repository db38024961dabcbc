// The media side of a session: which packets go out when. Plain play paced
// by the file's PCR (or as fast as the socket takes them with --fast), slow
// and fast delivery by Speed and Scale <= 1, and trick play (|Scale| > 1 or
// rewind) as a run of random-access pictures. Composes RTP and RTCP frames
// into the connection's OutputQueue.
//
// Driven by one connection thread with the monotonic time as an argument:
// nothing here reads the clock but the RTCP wall time, so tests drive it
// with a clock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "output_queue.h"
#include "packet_reader.h"
#include "play_args.h"
#include "request_log.h"
#include "ts_index.h"

namespace qmxvod {

enum class Mode { kReady, kPlaying, kTrick, kPaused, kEnded, kAtStart };

// The random starting points of a session's RTP stream.
struct StreamIds {
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint32_t rtp_base = 0;
};

// What the PLAY reply reports.
struct PlayStarted {
    double pos = 0.0;       // programme position the stream starts from
    uint16_t seq = 0;       // sequence number of the first frame
    uint32_t rtptime = 0;   // its RTP time stamp
};

class Streamer {
public:
    Streamer(OutputQueue& out, bool fast, ConnectionLog log) : out_(out), fast_(fast), log_(log) {}

    // A new session on `idx`, reading the file `fd` (taken over).
    void open(std::shared_ptr<const TsIndex> idx, int fd, const StreamIds& ids);
    void set_channels(int rtp, int rtcp) {
        rtp_ch_ = rtp;
        rtcp_ch_ = rtcp;
    }
    // The session ends: unsent media is taken back, the file closed.
    void close();
    // Takes back the media frames not yet started on the wire and rewinds
    // the stream to the first of them.
    void take_back_unsent();
    bool is_open() const { return idx_ != nullptr; }
    const TsIndex& index() const { return *idx_; }
    uint32_t ssrc() const { return ssrc_; }
    Mode mode() const { return mode_; }
    bool streaming() const { return mode_ == Mode::kPlaying || mode_ == Mode::kTrick; }
    // The earlier of `t` and the next time produce() has work.
    int64_t next_wake(int64_t t) const;

    // Composes what is due at `now`.
    void produce(int64_t now);
    // Applies a PLAY whose arguments were read (open session).
    PlayStarted play(const PlayArgs& a, int64_t now);
    // Applies a PAUSE (a session that played); returns the paused position.
    double pause(int64_t now);
    // Programme position (seconds) at `now`.
    double position(int64_t now) const;

private:
    void produce_normal(int64_t now);
    void produce_trick(int64_t now);
    void queue_rtp(const std::string& payload, int64_t t90, uint64_t first_packet);
    void queue_rtcp(uint8_t extra_type);
    void queue_psi_packets(std::string& out);
    void send_key(long k);
    double trick_target(int64_t now) const;
    void end_of_stream();

    OutputQueue& out_;
    const bool fast_;
    ConnectionLog log_;

    std::shared_ptr<const TsIndex> idx_;  // set while a session is open
    PacketReader file_;
    int rtp_ch_ = 0;
    int rtcp_ch_ = 1;
    uint32_t ssrc_ = 0;
    uint16_t seq_ = 0;
    uint32_t rtp_base_ = 0;
    uint32_t last_rtp_ = 0;
    uint32_t pkt_count_ = 0;
    uint32_t octet_count_ = 0;

    Mode mode_ = Mode::kReady;
    double speed_ = 1.0;
    double scale_ = 1.0;
    uint64_t next_packet_ = 0;
    int64_t base_wall_ = 0;    // monotonic time of base_media_
    int64_t base_media_ = 0;   // 90 kHz pacing time at base_wall_
    int64_t last_media_ = 0;
    bool inject_psi_ = false;  // PAT and PMT ahead of the next media after a jump
    double trick_origin_ = 0.0;
    long last_key_ = -1;
    double paused_pos_ = 0.0;
    bool paused_trick_ = false;
    int64_t next_due_ = -1;    // next production time, -1 none
    int64_t next_sr_ = -1;     // next sender report, -1 none
};

}  // namespace qmxvod
