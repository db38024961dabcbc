// Files of the box's configuration folder. The folder is fixed at build time
// (CMake cache variable QMX_CONFIG_DIR); nothing at run time moves it.
#pragma once

#ifndef QMX_CONFIG_DIR
#define QMX_CONFIG_DIR "/data/lyo_home/config"
#endif

namespace qmx {
inline constexpr const char* kConfPath = QMX_CONFIG_DIR "/qmxrtsp.conf";
inline constexpr const char* kVersionPath = QMX_CONFIG_DIR "/version.txt";
}  // namespace qmx
