// Thin layer over the two Android services the library uses. On an Android
// build these call __system_property_get and __android_log_print; on a Linux
// desk they read environment variables and write logcat-style lines to
// standard error (see README, "Properties and log on a Linux desk"). The
// lowest floor of the library: nothing here includes another part of src/.
#pragma once

#include <cstddef>

namespace qmx::platform {

// Longest property value including its NUL, as on Android.
inline constexpr std::size_t kPropValueMax = 92;

inline constexpr int kLogVerbose = 2;

// Reads property `name` into `value` (kPropValueMax bytes, always
// NUL-terminated). Returns the value's length, 0 when unset.
int property_get(const char* name, char* value);

// Writes one message at `priority` under `tag`. Called under any lock of
// the library; takes none of them (the desk sink's mutex is its own).
void log_write(int priority, const char* tag, const char* text);

// Test hook: while set, every message goes to `hook` instead of the normal
// sink. Pass nullptr to restore. On return no call of the previous hook is
// still running (it waits up to 5 s for them), so its context may be freed.
// Not thread-safe against a concurrent set.
using LogHook = void (*)(int priority, const char* tag, const char* text, void* ctx);
void set_log_hook(LogHook hook, void* ctx);

}  // namespace qmx::platform
