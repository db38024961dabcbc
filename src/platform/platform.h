// Thin layer over the two Android services the library uses. On an Android
// build these call __system_property_get and __android_log_print; on a Linux
// desk they read environment variables and write logcat-style lines to
// standard error (see README, "Properties and log on a Linux desk"). Also the
// box's configuration folder, below.
#pragma once

#include <climits>
#include <cstddef>

namespace qmx::platform {

// Longest property value including its NUL, as on Android.
inline constexpr std::size_t kPropValueMax = 92;

inline constexpr int kLogVerbose = 2;

// Reads property `name` into `value` (kPropValueMax bytes, always
// NUL-terminated). Returns the value's length, 0 when unset.
int property_get(const char* name, char* value);

// Writes one message at `priority` under `tag`.
void log_write(int priority, const char* tag, const char* text);

// Test hook: while set, every message goes to `hook` instead of the normal
// sink. Pass nullptr to restore. Not thread-safe against concurrent set.
using LogHook = void (*)(int priority, const char* tag, const char* text, void* ctx);
void set_log_hook(LogHook hook, void* ctx);

}  // namespace qmx::platform

// Files of the box's configuration folder. The folder is fixed at build time
// (CMake cache variable QMX_CONFIG_DIR); on Android nothing at run time moves
// it. A desk build may be moved: see config_file() below.
#ifndef QMX_CONFIG_DIR
#define QMX_CONFIG_DIR "/data/lyo_home/config"
#endif

namespace qmx {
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
}  // namespace qmx
