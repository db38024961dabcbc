// Cuts the byte blocks of a received transport stream into whole 188-byte
// packets, for the readers that follow a stream as it arrives (qmxplay's
// position clock and stream-health count).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ts_packet.h"

namespace qmxtools {

class TsPacketSplitter {
public:
    // Calls `on_packet(const uint8_t*)` for each whole packet of `data`. A
    // packet cut between two blocks is completed from the next one; a block
    // that does not start on a packet, or that loses sync, is looked at from
    // its next sync byte on. One thread feeds a splitter.
    template <class OnPacket>
    void feed(const uint8_t* data, std::size_t len, OnPacket&& on_packet) {
        std::size_t off = 0;
        if (carry_len_ > 0) {
            std::size_t take = std::min(len, kTsPacketBytes - carry_len_);
            std::memcpy(carry_ + carry_len_, data, take);
            carry_len_ += take;
            off = take;
            if (carry_len_ < kTsPacketBytes) return;
            on_packet(static_cast<const uint8_t*>(carry_));
            carry_len_ = 0;
        }
        while (off < len && data[off] != kTsSync) ++off;
        for (; off + kTsPacketBytes <= len; off += kTsPacketBytes) {
            if (data[off] != kTsSync) {  // lost sync: look for it again
                while (off < len && data[off] != kTsSync) ++off;
                if (off + kTsPacketBytes > len) break;
            }
            on_packet(data + off);
        }
        if (off < len) {
            carry_len_ = len - off;
            std::memcpy(carry_, data + off, carry_len_);
        }
    }

private:
    uint8_t carry_[kTsPacketBytes] = {};
    std::size_t carry_len_ = 0;
};

}  // namespace qmxtools
