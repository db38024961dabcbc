// What a connection has composed for its client and not yet sent: replies,
// RTCP and media frames, written out as the socket takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace qmxvod {

struct Chunk {
    std::string bytes;
    bool media = false;         // an RTP frame of the stream (may be taken back)
    uint64_t first_packet = 0;  // media: file packet of its first TS packet
    uint16_t seq = 0;           // media: its RTP sequence number
};

// Where the stream stood at the first media frame taken back.
struct TakenBack {
    uint64_t first_packet = 0;
    uint16_t seq = 0;
};

// Owned and used by one connection thread.
class OutputQueue {
public:
    void push(Chunk c);
    // Sends what the socket takes without blocking. False when the
    // connection is broken.
    bool flush(int fd);
    // Media frames composed but not yet started on the wire are taken back,
    // so a pause or jump takes effect at once. A frame already partly sent
    // stays. Empty when nothing was taken back.
    std::optional<TakenBack> drop_unsent_media();

    bool empty() const { return out_.empty(); }
    std::size_t bytes() const { return bytes_; }
    std::size_t media_bytes() const { return media_bytes_; }
    // Monotonic time of the last byte the socket took, or of the push that
    // made an empty queue non-empty.
    int64_t last_progress_us() const { return last_progress_; }
    void set_last_progress(int64_t t) { last_progress_ = t; }

private:
    std::deque<Chunk> out_;
    std::size_t off_ = 0;  // bytes of the front chunk already sent
    std::size_t bytes_ = 0;
    std::size_t media_bytes_ = 0;
    int64_t last_progress_ = 0;
};

}  // namespace qmxvod
