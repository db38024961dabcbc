/*
 * Returns the stored index while the file's size and modification time both match its entry, and
 * otherwise builds one and stores it.
 */
#include "index_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qmxvod {

std::shared_ptr<const TsIndex> IndexCache::get(const std::string& path, std::string& err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        err = std::strerror(errno);
        return nullptr;
    }
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Held during build_index too: threads asking for the same new file build it once, but
    // requests for other files wait as well.
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.size == static_cast<uint64_t>(st.st_size) && it->second.mtime_ns == mtime)
        return it->second.index;
    auto idx = std::make_shared<TsIndex>();
    if (!build_index(path, *idx, err)) return nullptr;
    entries_[path] = Entry{static_cast<uint64_t>(st.st_size), mtime, idx};
    return idx;
}

}  // namespace qmxvod
