// Runs the engine's stream reader over a byte stream fed in pieces and lists
// the items it finds, with the session thread's rules: a head is followed by
// its Content-length body, a '$' inside a head by a frame, and an over-long
// head ends the stream. Shared by the reader's unit test and its fuzzer.
#pragma once

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/stream_reader.h"

namespace qmxtest {

struct StreamItem {
    enum Kind { kFrame, kHead, kBody, kDollar, kTooLong };
    Kind kind;
    uint8_t channel = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const StreamItem& o) const {
        return kind == o.kind && channel == o.channel && bytes == o.bytes;
    }
};

// Body length a head announces: its "Content-length" value, 0 when absent
// or above max_body.
inline uint32_t announced_body(const std::vector<uint8_t>& head, uint32_t max_body) {
    static const char kName[] = "\ncontent-length:";
    const size_t nl = sizeof kName - 1;
    for (size_t i = 0; i + nl <= head.size(); ++i) {
        if (strncasecmp(reinterpret_cast<const char*>(head.data() + i), kName, nl) != 0) continue;
        uint64_t v = 0;
        size_t j = i + nl;
        while (j < head.size() && head[j] == ' ') ++j;
        for (; j < head.size() && head[j] >= '0' && head[j] <= '9' && v <= max_body; ++j) v = v * 10 + (head[j] - '0');
        return v <= max_body ? static_cast<uint32_t>(v) : 0;
    }
    return 0;
}

// next_piece() gives the size of each piece that arrives (0 counts as 1);
// what the reader leaves untaken is given again with the next piece, as the
// session thread's input buffer keeps it.
inline std::vector<StreamItem> read_items(const uint8_t* data, size_t n, const std::function<size_t()>& next_piece,
                                          uint32_t head_limit = 12288, uint32_t max_body = 1u << 16) {
    using Status = qmx::engine::StreamReader::Status;
    std::vector<uint8_t> out(max_body > 65536 ? max_body : 65536);
    qmx::engine::StreamReader rd;
    std::vector<StreamItem> items;
    rd.expect_item(head_limit);
    size_t pos = 0;  // bytes taken
    size_t end = 0;  // bytes given so far: the buffered ones are [pos, end)
    while (end < n) {
        size_t piece = next_piece();
        if (piece == 0) piece = 1;
        if (piece > n - end) piece = n - end;
        end += piece;
        // Complete items can follow each other within what is buffered; a
        // frame's bytes stay buffered until the frame is whole.
        bool more = false;
        while (pos < end && !more) {
            Status st;
            pos += rd.feed(data + pos, end - pos, out.data(), static_cast<uint32_t>(out.size()), &st);
            switch (st) {
                case Status::kMore:
                    more = true;
                    break;
                case Status::kFrame:
                    items.push_back({StreamItem::kFrame, rd.channel(), {rd.payload(), rd.payload() + rd.length()}});
                    rd.expect_item(head_limit);
                    break;
                case Status::kHead: {
                    StreamItem h{StreamItem::kHead, 0, {out.begin(), out.begin() + rd.held()}};
                    const uint32_t body = announced_body(h.bytes, max_body);
                    items.push_back(std::move(h));
                    if (body > 0) {
                        rd.expect_body(body);
                    } else {
                        rd.expect_item(head_limit);
                    }
                    break;
                }
                case Status::kBody:
                    items.push_back({StreamItem::kBody, 0, {out.begin(), out.begin() + rd.length()}});
                    rd.expect_item(head_limit);
                    break;
                case Status::kDollar:
                    items.push_back({StreamItem::kDollar, 0, {}});
                    rd.expect_frame_header();
                    break;
                case Status::kHeadTooLong:
                case Status::kNoRoom:
                case Status::kIdle:
                    items.push_back({StreamItem::kTooLong, 0, {}});
                    return items;  // the stream is out of step
            }
        }
    }
    return items;
}

}  // namespace qmxtest
