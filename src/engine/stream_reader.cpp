// The interleaved-frame and reply reader of stream_reader.h.
#include "engine/stream_reader.h"

#include <cstring>

namespace qmx::engine {

namespace {

constexpr uint8_t kDollar = '$';
constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr int kHeadEndBytes = 4;

}  // namespace

// Goes through expect_head so that the limit, count and match state are already set if the first
// byte turns out not to be '$'; the state must be overwritten after that call.
void StreamReader::expect_item(uint32_t head_limit) {
    expect_head(head_limit);
    state_ = State::kItem;
}

void StreamReader::expect_head(uint32_t head_limit) {
    state_ = State::kHead;
    head_limit_ = head_limit;
    held_ = 0;
    crlf_ = 0;
}

void StreamReader::expect_frame_header() {
    state_ = State::kFrameHeader;
    frame_need_ = kFrameHeaderBytes;
    payload_ = nullptr;
    held_ = 0;
}

void StreamReader::expect_body(uint32_t len) {
    state_ = State::kBody;
    length_ = len;
    held_ = 0;
}

// Stores head bytes at out[held_] and keeps held_ and crlf_ between calls, so a head or its ending
// may be split anywhere. A '$' is taken but not stored.
size_t StreamReader::feed_head(const uint8_t* in, size_t n, uint8_t* out, Status* st) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = in[i];
        if (c == kDollar) {
            state_ = State::kIdle;
            *st = Status::kDollar;
            return i + 1;
        }
        out[held_++] = c;
        // Tested before the end match, so a head whose last line feed reaches the limit is still
        // too long: with a limit of 8, at most 7 bytes pass.
        if (held_ >= head_limit_) {
            state_ = State::kIdle;
            *st = Status::kHeadTooLong;
            return i + 1;
        }
        // Longest suffix of the head that is a prefix of CR LF CR LF.
        if (c == static_cast<uint8_t>(kHeadEnd[crlf_])) {
            ++crlf_;
        } else {
            // A mismatching CR may itself start the ending: after CR LF CR, another CR drops the
            // match from 3 to 1, not to 0.
            crlf_ = c == '\r' ? 1 : 0;
        }
        if (crlf_ == kHeadEndBytes) {
            state_ = State::kIdle;
            *st = Status::kHead;
            return i + 1;
        }
    }
    *st = Status::kMore;
    return n;
}

size_t StreamReader::feed(const uint8_t* in, size_t n, uint8_t* out, uint32_t cap, Status* st) {
    size_t used = 0;
    for (;;) {
        switch (state_) {
            case State::kIdle:
                *st = Status::kIdle;
                return used;
            case State::kItem:
                if (used == n) {
                    *st = Status::kMore;
                    return used;
                }
                if (in[used] == kDollar) {
                    ++used;
                    expect_frame_header();
                } else {
                    state_ = State::kHead;
                }
                continue;
            case State::kHead: {
                // The head and the NUL put after it must fit the buffer.
                if (head_limit_ >= cap) head_limit_ = cap > 0 ? cap - 1 : 0;
                if (held_ >= head_limit_) {
                    state_ = State::kIdle;
                    *st = Status::kHeadTooLong;
                    return used;
                }
                return used + feed_head(in + used, n - used, out, st);
            }
            case State::kFrameHeader: {
                // In place: nothing of the frame is taken before all of it
                // is there, so a frame never needs the item buffer.
                const size_t left = n - used;
                if (left >= kFrameHeaderBytes) {
                    frame_need_ = kFrameHeaderBytes + ((static_cast<uint32_t>(in[used + 1]) << 8) | in[used + 2]);
                }
                if (left < frame_need_) {
                    *st = Status::kMore;
                    return used;
                }
                channel_ = in[used];
                length_ = frame_need_ - kFrameHeaderBytes;
                payload_ = in + used + kFrameHeaderBytes;
                held_ = 0;
                state_ = State::kIdle;
                *st = Status::kFrame;
                return used + frame_need_;
            }
            case State::kBody: {
                if (cap < length_) {
                    *st = Status::kNoRoom;
                    return used;
                }
                size_t take = length_ - held_;
                if (take > n - used) take = n - used;
                if (take > 0) std::memcpy(out + held_, in + used, take);
                held_ += static_cast<uint32_t>(take);
                used += take;
                if (held_ < length_) {
                    *st = Status::kMore;
                    return used;
                }
                *st = Status::kBody;
                state_ = State::kIdle;
                return used;
            }
        }
    }
}

}  // namespace qmx::engine
