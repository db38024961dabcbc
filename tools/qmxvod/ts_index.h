// Index of an MPEG transport-stream file, built once per file: the programme's
// PIDs and stream types, the PCR points that pace delivery, and the video
// random-access points that seeking and trick play jump to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ts_packet.h"

namespace qmxvod {

using qmxtools::kTicksPerSecond;
using qmxtools::kTsPacketBytes;
using qmxtools::kTsSync;
using qmxtools::parse_pes_pts;
using qmxtools::parse_ts_header;
using qmxtools::TsHeader;
using qmxtools::unwrap33;
using qmxtools::kWrap33;

// A PCR sample: the packet that carried it and its value in 90 kHz ticks,
// unwrapped across the 33-bit roll-over.
struct PcrPoint {
    uint64_t packet;
    int64_t pcr;
};

// A video access unit that starts with a random-access point. Its packets on
// the video PID lie in [packet, end).
struct KeyFrame {
    uint64_t packet;
    uint64_t end;
    int64_t pts;  // unwrapped 90 kHz
};

struct TsIndex {
    uint64_t packets = 0;  // whole 188-byte packets in the file
    int pmt_pid = -1;
    int pcr_pid = -1;
    int video_pid = -1;
    int video_type = 0;
    int audio_pid = -1;
    int audio_type = 0;
    int64_t first_pts = -1;  // lowest audio/video PTS, unwrapped, raw 33-bit scale
    int64_t last_pts = -1;   // highest audio/video PTS, unwrapped
    int64_t first_pts_raw = -1;  // first_pts as carried in the stream (33 bits)
    int64_t pat_packet = -1;  // first whole PAT / PMT packet, replayed after jumps
    int64_t pmt_packet = -1;
    std::vector<PcrPoint> pcr;
    std::vector<KeyFrame> keys;

    double duration_s() const;
    // Pacing clock of packet `i` in 90 kHz ticks: PCR interpolated between the
    // surrounding samples, held flat before the first and after the last.
    int64_t packet_time(uint64_t i) const;
    // Index into `keys` of the last random-access point whose PTS is at or
    // before `npt_s` seconds into the programme; -1 when there is none.
    long key_at_or_before(double npt_s) const;
    // Index into `keys` of the last key starting at or before packet `p`; -1 when none.
    long key_before_packet(uint64_t p) const;
    // Programme position (seconds) of packet `p`, taken from the key before it.
    double npt_of_packet(uint64_t p) const;
    double npt_of_key(long k) const;
};

// Per-packet scanner; feed the packets in file order, then finish().
class TsScanner {
public:
    void feed(const uint8_t* pkt, uint64_t index);
    // Closes the last key frame and checks that the file is usable. Returns
    // false (with `err`) when no PMT with an audio or video stream was seen.
    bool finish(uint64_t packets, std::string& err);
    TsIndex& index() { return idx_; }

private:
    void parse_pat(const uint8_t* sec, std::size_t len, uint64_t index);
    void parse_pmt(const uint8_t* sec, std::size_t len, uint64_t index);
    void note_pts(int64_t raw, bool video, bool random_access, uint64_t index);

    TsIndex idx_;
    int64_t last_pcr_raw_ = -1;
    int64_t last_pts_unwrapped_ = -1;
    long open_key_ = -1;
    bool any_rai_ = false;
};

// Builds the index of the file at `path`. Reads in bounded chunks.
bool build_index(const std::string& path, TsIndex& out, std::string& err);

// True when the PES payload in `p` begins an H.264 or HEVC random-access
// picture (an IDR/IRAP slice or a parameter set ahead of one).
bool es_starts_random_access(const uint8_t* p, std::size_t len, int stream_type);

}  // namespace qmxvod
