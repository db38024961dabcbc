#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"
#include "qmxrtsp/vdp_client.h"

namespace {
constexpr int kLogBufferBytes = 8192;
}

extern "C" QMXRTSP_API void vxlog(const char* fmt, ...) {
    char buf[kLogBufferBytes] = {};
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts what does not fit and always leaves a NUL.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    qmx::platform::log_write(qmx::platform::kLogVerbose, "QMXRTSP", buf);
}
