// Incremental reader of the bytes a server sends on the RTSP connection:
// interleaved frames ('$', channel, 16-bit length, payload), reply heads up
// to their empty line, and reply bodies of a known length. Heads and bodies
// are copied into the caller's item buffer as they come; a frame is never
// copied: it is taken only once all of it lies in the input, and its payload
// is handed out where it lies. The reader says how many input bytes it took,
// and the caller gives the bytes it did not take again, followed by more, so
// it finds the same items over any chunking of the stream: one read may hold
// many frames, and a frame may span many reads. No socket, no player, no
// allocation; the session thread owns one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx::engine {

class StreamReader {
public:
    static constexpr uint32_t kFrameHeaderBytes = 3;  // channel and 16-bit length after the '$'

    enum class Status {
        // The item is not complete yet. A head or body took every byte
        // given; a frame took at most its '$' and waits, untaken, until the
        // input holds all of it.
        kMore,
        kFrame,        // a whole frame was taken: payload() [0, length()), in the input
        kHead,         // a reply head is complete, empty line included: out[0, held())
        kDollar,       // a '$' arrived inside a head (taken); a frame header follows
        kHeadTooLong,  // the head reached its bound without its empty line
        kBody,         // a body is complete: out[0, length())
        kNoRoom,       // the item buffer is smaller than the body; nothing taken
        kIdle,         // no item asked for
    };

    // Next item: a frame when it starts with '$', else a reply head whose
    // first byte is that one; the head must stay below `head_limit` bytes.
    void expect_item(uint32_t head_limit);
    // A reply head (its first byte may be a '$').
    void expect_head(uint32_t head_limit);
    // A frame header (channel, length) whose '$' was taken already.
    void expect_frame_header();
    void expect_body(uint32_t len);

    // Takes bytes of in[0, n) (heads and bodies into out, room for `cap`
    // bytes); returns how many it took and sets *st. Bytes after a complete
    // item are not taken.
    size_t feed(const uint8_t* in, size_t n, uint8_t* out, uint32_t cap, Status* st);

    uint8_t channel() const { return channel_; }
    uint32_t length() const { return length_; }  // frame payload or body length
    uint32_t held() const { return held_; }      // bytes of the item in the item buffer
    // The payload of the frame just taken: valid while the input it was
    // taken from is.
    const uint8_t* payload() const { return payload_; }
    // Input bytes the frame being read needs at once, from its channel
    // byte on (3 until its length is known).
    uint32_t frame_bytes_needed() const { return frame_need_; }

private:
    enum class State { kIdle, kItem, kFrameHeader, kHead, kBody };

    size_t feed_head(const uint8_t* in, size_t n, uint8_t* out, Status* st);

    State state_ = State::kIdle;
    uint8_t channel_ = 0;
    uint32_t frame_need_ = 0;
    const uint8_t* payload_ = nullptr;
    uint32_t length_ = 0;
    uint32_t held_ = 0;
    uint32_t head_limit_ = 0;
    int crlf_ = 0;  // how much of "\r\n\r\n" the head's last bytes match
};

}  // namespace qmx::engine
