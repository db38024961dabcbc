// Writes the library's configuration file (qmx::platform::kConfPath, in the
// build's QMX_CONFIG_DIR) for one test and removes it afterwards. Tests using it run
// under the CTest resource lock "qmx_config_dir".
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/wait_until.h"
#include "platform/config_dir.h"

namespace qmxtest {

using qmx::platform::kConfPath;

class ConfFile {
public:
    ConfFile() { std::filesystem::create_directories(std::filesystem::path(kConfPath).parent_path()); }
    explicit ConfFile(const std::string& text) : ConfFile() { write(text); }
    ~ConfFile() { std::remove(kConfPath); }
    ConfFile(const ConfFile&) = delete;
    ConfFile& operator=(const ConfFile&) = delete;
    void write(const std::string& text) { std::ofstream(kConfPath, std::ios::binary | std::ios::trunc) << text; }
    void remove() { std::remove(kConfPath); }
};

// wait_until with the limit as a duration.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return wait_until(done, static_cast<int>(limit.count()));
}

}  // namespace qmxtest
