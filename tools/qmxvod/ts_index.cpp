/*
 * Scans a transport-stream file once, in file order, and answers questions that convert between
 * packet numbers, pacing time and programme position. build_index() cuts the file into packets for
 * TsScanner::feed(), where the PAT yields the PMT's PID, the PMT yields the stream PIDs, and only
 * then are time stamps and key frames recorded. finish() closes the last key and rejects files
 * that cannot be played. The TsIndex lookups are binary searches that rely on the points having
 * been appended in file order.
 */
#include "ts_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qmxvod {

namespace {

constexpr std::size_t kReadChunkPackets = 2048;  // 385 KiB per read while indexing
constexpr int kPidPat = 0;
constexpr int kPidNull = 0x1fff;

// MPEG-4 part 2 and AVS have no branch in es_starts_random_access(), so their keys come from the
// random-access flag alone.
bool is_video_type(int t) {
    switch (t) {
        case 0x01:  // MPEG-1 video
        case 0x02:  // MPEG-2 video
        case 0x10:  // MPEG-4 part 2
        case 0x1b:  // H.264
        case 0x24:  // HEVC
        case 0x42:  // AVS
            return true;
        default:
            return false;
    }
}

// Types outside this list are ignored, and finish() refuses a file that has neither a listed audio
// nor a listed video type.
bool is_audio_type(int t) {
    switch (t) {
        case 0x03:  // MPEG-1 audio
        case 0x04:  // MPEG-2 audio
        case 0x0f:  // AAC ADTS
        case 0x11:  // AAC LATM
        case 0x81:  // AC-3
        case 0x87:  // E-AC-3
            return true;
        default:
            return false;
    }
}

}  // namespace

// Looks for 00 00 01 start codes and judges by the byte after each one, passing over units that
// decide nothing, such as delimiters. For H.264, 00 00 01 67 gives 0x67 & 0x1f = 7, an SPS, so the
// answer is true. The caller passes the payload of one packet, and if nothing in it decides, the
// answer is false.
bool es_starts_random_access(const uint8_t* p, std::size_t len, int stream_type) {
    for (std::size_t i = 0; i + 3 < len; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
        uint8_t b = p[i + 3];
        if (stream_type == 0x1b) {
            int nal = b & 0x1f;
            if (nal == 5 || nal == 7) return true;  // IDR slice or SPS
            if (nal == 1) return false;             // a non-IDR slice came first
        } else if (stream_type == 0x24) {
            // HEVC keeps the type in bits 1 to 6: 0x42 gives 33, an SPS. Types 16 to 21 are the
            // IRAP slices, 32 is the VPS.
            int nal = (b >> 1) & 0x3f;
            if ((nal >= 16 && nal <= 21) || nal == 32 || nal == 33) return true;
            if (nal < 16) return false;
        } else if (stream_type == 0x01 || stream_type == 0x02) {
            if (b == 0xb3) return true;  // sequence header
            if (b == 0x00) return false;  // picture start
        }
    }
    return false;
}

void TsScanner::parse_pat(const uint8_t* sec, std::size_t len, uint64_t index) {
    // table_id 0, section_length, then 5 bytes, programmes of 4 bytes, CRC.
    if (len < 8 || sec[0] != 0x00) return;
    std::size_t slen = ((sec[1] & 0x0f) << 8) | sec[2];
    if (slen < 9 || 3 + slen > len) return;
    // The section length counts from the byte after it and includes the 4-byte CRC. A length of 13
    // gives end = 12, which leaves one programme entry at bytes 8 to 11.
    std::size_t end = 3 + slen - 4;
    for (std::size_t i = 8; i + 4 <= end; i += 4) {
        int prog = (sec[i] << 8) | sec[i + 1];
        int pid = ((sec[i + 2] & 0x1f) << 8) | sec[i + 3];
        // Programme number 0 points to the network table, not to a PMT. The first real programme
        // wins, and later PATs do not replace it.
        if (prog != 0) {
            if (idx_.pmt_pid < 0) idx_.pmt_pid = pid;
            if (idx_.pat_packet < 0) idx_.pat_packet = static_cast<int64_t>(index);
            return;
        }
    }
}

void TsScanner::parse_pmt(const uint8_t* sec, std::size_t len, uint64_t index) {
    if (len < 12 || sec[0] != 0x02) return;
    std::size_t slen = ((sec[1] & 0x0f) << 8) | sec[2];
    if (slen < 13 || 3 + slen > len) return;
    std::size_t end = 3 + slen - 4;
    int pcr_pid = ((sec[8] & 0x1f) << 8) | sec[9];
    std::size_t pinfo = ((sec[10] & 0x0f) << 8) | sec[11];
    std::size_t i = 12 + pinfo;
    // Read before the loop because pmt_packet is set after it. Later PMTs change nothing, so the
    // PIDs stay fixed for the whole file.
    bool first = idx_.pmt_packet < 0;
    while (i + 5 <= end) {
        int type = sec[i];
        int pid = ((sec[i + 1] & 0x1f) << 8) | sec[i + 2];
        std::size_t eslen = ((sec[i + 3] & 0x0f) << 8) | sec[i + 4];
        if (first) {
            if (idx_.video_pid < 0 && is_video_type(type)) {
                idx_.video_pid = pid;
                idx_.video_type = type;
            } else if (idx_.audio_pid < 0 && is_audio_type(type)) {
                idx_.audio_pid = pid;
                idx_.audio_type = type;
            }
        }
        // Steps over the 5 header bytes and the descriptors: with no programme descriptors the
        // first entry is at 12, and 6 descriptor bytes put the next at 23.
        i += 5 + eslen;
    }
    if (first) {
        idx_.pcr_pid = pcr_pid;
        idx_.pmt_packet = static_cast<int64_t>(index);
    }
}

// Audio and video share one unwrapping reference, which keeps them on a common time line. Time
// stamps may step back in file order, as with reordered pictures, hence the minimum and maximum.
void TsScanner::note_pts(int64_t raw, bool video, bool random_access, uint64_t index) {
    int64_t v = unwrap33(last_pts_unwrapped_, raw);
    last_pts_unwrapped_ = v;
    if (idx_.first_pts < 0 || v < idx_.first_pts) idx_.first_pts = v;
    if (v > idx_.last_pts) idx_.last_pts = v;
    if (!video) return;
    // The next video unit with a time stamp ends the open key: one that starts at packet 100 and
    // is followed at 140 covers [100, 140). The end stored at creation is provisional.
    if (open_key_ >= 0) {
        idx_.keys[open_key_].end = index;
        open_key_ = -1;
    }
    if (random_access) {
        idx_.keys.push_back(KeyFrame{index, index + 1, v});
        open_key_ = static_cast<long>(idx_.keys.size()) - 1;
    }
}

void TsScanner::feed(const uint8_t* pkt, uint64_t index) {
    TsHeader h = parse_ts_header(pkt);
    if (!h.ok || h.pid == kPidNull) return;
    // Handled before the payload check because a packet may carry a PCR and no payload. Until a
    // PMT names the PCR PID, a PCR on any PID is taken.
    if (h.has_pcr && (idx_.pcr_pid < 0 || h.pid == idx_.pcr_pid)) {
        int64_t v = unwrap33(last_pcr_raw_, h.pcr);
        // Holds the unwrapped value despite its name, so the next sample continues from it.
        last_pcr_raw_ = v;
        idx_.pcr.push_back(PcrPoint{index, v});
    }
    if (h.payload_off >= kTsPacketBytes) return;
    const uint8_t* pay = pkt + h.payload_off;
    std::size_t plen = kTsPacketBytes - h.payload_off;
    if (h.pid == kPidPat && h.unit_start) {
        // The first payload byte says how many bytes to skip before the section starts; 0 means it
        // follows directly.
        std::size_t ptr = pay[0];
        if (1 + ptr < plen) parse_pat(pay + 1 + ptr, plen - 1 - ptr, index);
        return;
    }
    if (idx_.pmt_pid >= 0 && h.pid == idx_.pmt_pid && h.unit_start) {
        std::size_t ptr = pay[0];
        if (1 + ptr < plen) parse_pmt(pay + 1 + ptr, plen - 1 - ptr, index);
        return;
    }
    // Both PIDs are -1 until a PMT has been read, so media packets ahead of it are not indexed.
    bool video = h.pid == idx_.video_pid;
    bool audio = h.pid == idx_.audio_pid;
    if (!(video || audio) || !h.unit_start) return;
    int64_t pts = parse_pes_pts(pay, plen);
    if (pts < 0) return;
    bool ra = false;
    if (video) {
        // Once one video unit carries the flag, the flag alone decides for the rest of the file.
        // Keys found earlier from the picture data stay.
        if (h.random_access) any_rai_ = true;
        ra = h.random_access;
        if (!ra && !any_rai_) {
            // Muxers that do not flag random access: look at the pictures.
            std::size_t hdr = 9 + std::size_t{pay[8]};
            if (hdr < plen) ra = es_starts_random_access(pay + hdr, plen - hdr, idx_.video_type);
        }
    }
    note_pts(pts, video, ra, index);
}

// A file with audio alone passes, with `keys` empty; key_at_or_before() then returns -1 and plain
// seeks start at packet 0.
bool TsScanner::finish(uint64_t packets, std::string& err) {
    idx_.packets = packets;
    if (open_key_ >= 0) idx_.keys[open_key_].end = packets;
    open_key_ = -1;
    if (packets == 0) {
        err = "no transport-stream packets";
        return false;
    }
    if (idx_.pmt_pid < 0 || (idx_.video_pid < 0 && idx_.audio_pid < 0)) {
        err = "no programme with audio or video";
        return false;
    }
    if (idx_.first_pts < 0) {
        err = "no time stamps";
        return false;
    }
    idx_.first_pts_raw = ((idx_.first_pts % kWrap33) + kWrap33) % kWrap33;
    return true;
}

double TsIndex::duration_s() const {
    if (first_pts < 0 || last_pts < first_pts) return 0.0;
    int64_t span = last_pts - first_pts;
    // Clients that honour the announced range (rtspsrc) drop what lies beyond
    // it on the RTP clock, which follows the PCR: cover the PCR span too.
    if (pcr.size() >= 2) span = std::max(span, pcr.back().pcr - pcr.front().pcr);
    return static_cast<double>(span) / kTicksPerSecond;
}

// With PCR 900,000 at packet 100 and 903,000 at packet 200, packet 150 gets 901,500. Without PCR
// points the result is 0 throughout, so pacing holds nothing back.
int64_t TsIndex::packet_time(uint64_t i) const {
    if (pcr.empty()) return 0;
    if (i <= pcr.front().packet) return pcr.front().pcr;
    if (i >= pcr.back().packet) return pcr.back().pcr;
    // The two returns above leave a packet strictly inside the sampled range, so both `it` and `it
    // - 1` are valid.
    auto it = std::upper_bound(pcr.begin(), pcr.end(), i,
                               [](uint64_t v, const PcrPoint& p) { return v < p.packet; });
    const PcrPoint& b = *it;
    const PcrPoint& a = *(it - 1);
    if (b.packet == a.packet) return a.pcr;
    return a.pcr + static_cast<int64_t>((static_cast<double>(b.pcr - a.pcr) * static_cast<double>(i - a.packet)) /
                                        static_cast<double>(b.packet - a.packet));
}

// With first_pts 126,000, a position of 2.0 s looks for 306,000; a key with exactly that PTS is
// found, while 1.99 s gets the one before it.
long TsIndex::key_at_or_before(double npt_s) const {
    if (keys.empty()) return -1;
    int64_t target = first_pts + static_cast<int64_t>(npt_s * kTicksPerSecond);
    // Keys are in file order and their PTS rise with it.
    auto it = std::upper_bound(keys.begin(), keys.end(), target,
                               [](int64_t v, const KeyFrame& k) { return v < k.pts; });
    return static_cast<long>(it - keys.begin()) - 1;
}

long TsIndex::key_before_packet(uint64_t p) const {
    auto it = std::upper_bound(keys.begin(), keys.end(), p,
                               [](uint64_t v, const KeyFrame& k) { return v < k.packet; });
    return static_cast<long>(it - keys.begin()) - 1;
}

double TsIndex::npt_of_key(long k) const {
    if (k < 0 || k >= static_cast<long>(keys.size())) return 0.0;
    return static_cast<double>(keys[k].pts - first_pts) / kTicksPerSecond;
}

// A packet 45,000 ticks after a key at 10 s is at 10.5 s. Ahead of the first key the position
// reads 0, and a pacing clock that stepped back since the key adds nothing.
double TsIndex::npt_of_packet(uint64_t p) const {
    if (p >= packets) return duration_s();
    long k = key_before_packet(p);
    if (k < 0) return 0.0;
    // Between keys, advance by the pacing clock so the position moves smoothly.
    double base = npt_of_key(k);
    double extra = static_cast<double>(packet_time(p) - packet_time(keys[k].packet)) / kTicksPerSecond;
    double v = base + (extra > 0 ? extra : 0.0);
    return std::min(v, duration_s());
}

// `out` is written only on success. Packets are cut every 188 bytes from the start of the file,
// and one without a valid header still takes up an index, so that index * 188 remains its file
// offset.
bool build_index(const std::string& path, TsIndex& out, std::string& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    TsScanner sc;
    std::vector<uint8_t> buf(kReadChunkPackets * kTsPacketBytes);
    uint64_t index = 0;
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The message is built before the close, which may change errno.
            err = std::string("read failed: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        std::size_t whole = have / kTsPacketBytes;
        for (std::size_t k = 0; k < whole; ++k) sc.feed(buf.data() + k * kTsPacketBytes, index++);
        // A read may end inside a packet: 1000 bytes give 5 packets and 60 bytes that move to the
        // front for the next read. The rest stays below 188, so the buffer has room and a read of
        // 0 can only mean end of file. An incomplete packet at the end is not counted.
        std::size_t rest = have - whole * kTsPacketBytes;
        std::memmove(buf.data(), buf.data() + whole * kTsPacketBytes, rest);
        have = rest;
    }
    ::close(fd);
    if (!sc.finish(index, err)) return false;
    out = std::move(sc.index());
    return true;
}

}  // namespace qmxvod
