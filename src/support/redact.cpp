// Log redaction of the DRM blob in a session description.
#include "support/redact.h"

#include <cstdio>
#include <cstring>

#include "support/log_lines.h"

namespace qmx {

size_t redact_drm(const char* body, char* out, size_t cap) {
    if (out == nullptr || cap == 0) return 0;
    size_t o = 0;
    auto put = [&](const char* s, size_t n) {
        // Clamps to the room left before the closing NUL. o never passes cap - 1, so the
        // subtraction cannot wrap, and a prefix or tag that does not fit is cut short.
        if (n > cap - 1 - o) n = cap - 1 - o;
        std::memcpy(out + o, s, n);
        o += n;
    };
    constexpr size_t kPrefixLen = sizeof kDrmAttrPrefix - 1;
    const char* s = body ? body : "";
    bool line_start = true;
    while (*s != '\0' && o + 1 < cap) {
        if (line_start && std::strncmp(s, kDrmAttrPrefix, kPrefixLen) == 0) {
            put(kDrmAttrPrefix, kPrefixLen);
            const char* value = s + kPrefixLen;
            while (*value == ' ') ++value;
            const size_t n = std::strcspn(value, "\r\n");
            char tag[32];
            const int t = std::snprintf(tag, sizeof tag, qmx::log_lines::kRedactedValue, n);
            if (t > 0) put(tag, static_cast<size_t>(t) < sizeof tag ? static_cast<size_t>(t) : sizeof tag - 1);
            // Resumes at the CR, LF or NUL that ended the value. A line break is then copied by
            // the plain path below, which sets line_start again, so a prefix on the next line is
            // still recognised.
            s = value + n;
            line_start = false;
            continue;
        }
        const char ch = *s++;
        out[o++] = ch;
        line_start = ch == '\r' || ch == '\n';
    }
    out[o] = '\0';
    return o;
}

}  // namespace qmx
