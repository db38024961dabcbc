// Indexes are built once per file and shared by the sessions that play it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ts_index.h"

namespace qmxvod {

class IndexCache {
public:
    // Null with `err` set when the file cannot be indexed. Any connection
    // thread; a file changed since (size or mtime) is indexed again.
    std::shared_ptr<const TsIndex> get(const std::string& path, std::string& err);

private:
    struct Entry {
        uint64_t size = 0;
        int64_t mtime_ns = 0;
        std::shared_ptr<const TsIndex> index;
    };
    std::mutex mu_;
    std::map<std::string, Entry> entries_;  // under mu_
};

}  // namespace qmxvod
