#include "platform/platform.h"

#include <cstring>

#if defined(__ANDROID__)
// Bionic's, as in <sys/system_properties.h>; declared here so that the
// Android path also builds (and is tested) on a desk, against a stand-in.
extern "C" int __system_property_get(const char* name, char* value);
#else
#include <cstdio>
#include <cstdlib>
#endif

namespace qmx::platform {

#if defined(__ANDROID__)

int property_get(const char* name, char* value) {
    value[0] = '\0';
    int n = __system_property_get(name, value);
    value[kPropValueMax - 1] = '\0';
    return n;
}

#else

// A desk stands in for the property store with the environment: property
// "ro.build.product" is read from QMXRTSP_PROP_ro_build_product (dots become
// underscores). Unset or empty means the property is unset; so is a name
// too long for the fixed buffer (nothing here allocates, nothing throws).
int property_get(const char* name, char* value) {
    value[0] = '\0';
    char var[160];
    const int len = std::snprintf(var, sizeof var, "QMXRTSP_PROP_%s", name);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof var) return 0;
    for (char* c = var; *c; ++c) {
        if (*c == '.') *c = '_';
    }
    const char* v = std::getenv(var);
    if (v == nullptr) return 0;
    std::size_t n = std::strlen(v);
    if (n > kPropValueMax - 1) n = kPropValueMax - 1;
    std::memcpy(value, v, n);
    value[n] = '\0';
    return static_cast<int>(n);
}

#endif

}  // namespace qmx::platform
