// Writes the library's configuration file (qmx::kConfPath, in the build's
// QMX_CONFIG_DIR) for one test and removes it afterwards. Tests using it run
// under the CTest resource lock "qmx_config_dir".
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "support/paths.h"

namespace qmxtest {

class ConfFile {
public:
    ConfFile() { std::filesystem::create_directories(std::filesystem::path(qmx::kConfPath).parent_path()); }
    explicit ConfFile(const std::string& text) : ConfFile() { write(text); }
    ~ConfFile() { std::remove(qmx::kConfPath); }
    ConfFile(const ConfFile&) = delete;
    ConfFile& operator=(const ConfFile&) = delete;
    void write(const std::string& text) { std::ofstream(qmx::kConfPath, std::ios::binary | std::ios::trunc) << text; }
    void remove() { std::remove(qmx::kConfPath); }
};

// Polls `done` every 10 ms for at most `limit`.
inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qmxtest
