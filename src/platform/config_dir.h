// Files of the box's configuration folder (defined in config_dir.cpp). The
// folder is fixed at build time (CMake cache variable QMX_CONFIG_DIR); on
// Android nothing at run time moves it. A desk build may be moved: see
// config_file() below.
#pragma once

#include <climits>

#ifndef QMX_CONFIG_DIR
#define QMX_CONFIG_DIR "/data/lyo_home/config"
#endif

namespace qmx::platform {
// The build-time folder's files.
inline constexpr const char* kConfPath = QMX_CONFIG_DIR "/qmxrtsp.conf";
inline constexpr const char* kVersionPath = QMX_CONFIG_DIR "/version.txt";

// Path of `name` ("qmxrtsp.conf", "version.txt") in the folder the library
// reads at run time. Android: always QMX_CONFIG_DIR. Desk: the environment
// variable QMXRTSP_CONFIG_DIR when set; else, for an installed copy of the
// shared library, <prefix>/etc/qmxrtsp (the install's sysconfdir, found from
// where the library was loaded); else QMX_CONFIG_DIR. A path that does not
// fit is cut (and then names no file). Throws nothing: called inside the C API.
struct ConfigFile {
    char path[PATH_MAX];
    const char* c_str() const { return path; }
};
ConfigFile config_file(const char* name) noexcept;
}  // namespace qmx::platform
