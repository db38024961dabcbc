#include "platform/platform.h"

#include <cstring>

#if defined(__ANDROID__)
#include <sys/system_properties.h>
#else
#include <cstdlib>
#include <string>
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
// underscores). Unset or empty means the property is unset.
int property_get(const char* name, char* value) {
    value[0] = '\0';
    std::string var = "QMXRTSP_PROP_";
    for (const char* c = name; *c; ++c) var += (*c == '.') ? '_' : *c;
    const char* v = std::getenv(var.c_str());
    if (v == nullptr) return 0;
    std::size_t n = std::strlen(v);
    if (n > kPropValueMax - 1) n = kPropValueMax - 1;
    std::memcpy(value, v, n);
    value[n] = '\0';
    return static_cast<int>(n);
}

#endif

}  // namespace qmx::platform
