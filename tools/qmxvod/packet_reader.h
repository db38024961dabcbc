// Reads runs of 188-byte packets from the open media file of a session,
// through a read-ahead cache. Owned by one connection thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qmxvod {

class PacketReader {
public:
    PacketReader() = default;
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;
    ~PacketReader() { close(); }

    // Takes `fd` (closing the file held before) and empties the cache.
    void reset(int fd);
    void close();
    // Packets [first, first + n) into `out`; false on a read error or when
    // the file ends first.
    bool read(uint64_t first, std::size_t n, std::string& out);

private:
    int fd_ = -1;
    std::vector<uint8_t> cache_;
    uint64_t cache_first_ = 0;
    std::size_t cache_count_ = 0;
};

}  // namespace qmxvod
