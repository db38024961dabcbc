// Run-time folder of the configuration files (see config_dir.h).
#include <cstddef>
#include <initializer_list>
#include <string>

#include "platform/config_dir.h"

#if !defined(__ANDROID__)
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#endif

namespace qmx::platform {

namespace {

// "dir/name", cut to the buffer (a cut path names no file).
ConfigFile join(const char* dir, const char* name) noexcept {
    ConfigFile f{};
    std::size_t n = 0;
    for (const char* part : {dir, "/", name})
        for (const char* c = part; *c != '\0' && n + 1 < sizeof f.path; ++c) f.path[n++] = *c;
    f.path[n] = '\0';
    return f;
}

}  // namespace

#if defined(__ANDROID__)

ConfigFile config_file(const char* name) noexcept { return join(QMX_CONFIG_DIR, name); }

#else

namespace {

#if defined(QMX_CONF_FROM_LIBDIR) && defined(QMX_BUILD_TREE)
std::string real_dir(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}
#endif

// <libdir>/<QMX_CONF_FROM_LIBDIR> for a copy of libqmxrtsp.so that lives
// outside the build tree; "" for the build tree's copy, a static copy, or a
// build with an explicit QMX_CONFIG_DIR.
std::string installed_dir_of_module() {
#if defined(QMX_CONF_FROM_LIBDIR) && defined(QMX_BUILD_TREE)
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&installed_dir_of_module), &info) == 0 || info.dli_fname == nullptr)
        return "";
    std::string file = info.dli_fname;
    std::size_t slash = file.rfind('/');
    if (slash == std::string::npos || file.compare(slash + 1, 13, "libqmxrtsp.so") != 0) return "";
    std::string dir = real_dir(file.substr(0, slash));
    std::string tree = real_dir(QMX_BUILD_TREE);
    if (dir == tree || dir.rfind(tree + "/", 0) == 0) return "";
    std::string rel = QMX_CONF_FROM_LIBDIR;
    while (rel.rfind("../", 0) == 0 && dir.size() > 1) {
        rel.erase(0, 3);
        std::size_t s = dir.rfind('/');
        dir = s == 0 ? "/" : dir.substr(0, s);
    }
    return (dir == "/" ? "" : dir) + "/" + rel;
#else
    return "";
#endif
}

// installed_dir_of_module() once per process, "" when it fails.
const char* installed_dir() noexcept {
    static const ConfigFile dir = []() noexcept {
        ConfigFile d{};
        try {
            std::string s = installed_dir_of_module();
            if (s.size() < sizeof d.path) std::memcpy(d.path, s.c_str(), s.size() + 1);
        } catch (...) {
            d.path[0] = '\0';
        }
        return d;
    }();
    return dir.path;
}

}  // namespace

ConfigFile config_file(const char* name) noexcept {
    if (const char* env = std::getenv("QMXRTSP_CONFIG_DIR"); env != nullptr && *env != '\0') return join(env, name);
    const char* installed = installed_dir();
    return join(*installed ? installed : QMX_CONFIG_DIR, name);
}

#endif

}  // namespace qmx::platform
