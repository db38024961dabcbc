// Session description reader over arbitrary DESCRIBE bodies, in a buffer of
// exactly the given length (no terminator behind it, so any read past `len`
// trips ASan), and the log's DRM redaction of the same body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../buffer/fuzz_common.h"
#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"
#include "support/redact.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// Every line of `shown` that starts with the DRM prefix holds only the
// prefix and "<N bytes>".
void check_redacted(const char* shown) {
    const size_t plen = std::strlen(qmx::kDrmAttrPrefix);
    const char* line = shown;
    for (;;) {
        const size_t n = std::strcspn(line, "\r\n");
        if (n >= plen && std::strncmp(line, qmx::kDrmAttrPrefix, plen) == 0) {
            const std::string rest(line + plen, n - plen);
            // "<digits bytes>", or cut short by the log buffer's end
            require(rest.empty() || rest[0] == '<');
            require(rest.find_first_not_of("<0123456789 bytes>") == std::string::npos);
        }
        if (line[n] == '\0') break;
        line += n + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmxfuzz::quiet_log();
    if (size < 1 || size > (1u << 20)) return 0;
    // First byte: whether the record carries values of an earlier session.
    const uint8_t mode = data[0];
    ++data;
    --size;

    std::unique_ptr<vdp_client> c(new vdp_client{});
    if (mode & 1) {
        c->duration = 12.5f;
        c->video_pid = 256;
        c->audio_pid = 257;
        c->drm_len = 7;
    }
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) std::memcpy(text.get(), data, size);
    _qmxrtsp_parse_describe(c.get(), size ? text.get() : nullptr, static_cast<int>(size));

    require(c->duration > 0.0f || c->duration != c->duration);
    require(c->drm_flag == 0 || c->drm_flag == 1);
    require(c->drm_len >= 0 && c->drm_len <= static_cast<int>(sizeof c->drm_data));
    for (size_t i = c->drm_flag ? static_cast<size_t>(c->drm_len) : 0; i < sizeof c->drm_data; ++i)
        require(c->drm_data[i] == 0);

    // The body as the engine logs it: NUL-terminated.
    std::string body(reinterpret_cast<const char*>(data), size);
    char shown[qmx::kLogBodyBytes];
    const size_t n = qmx::redact_drm(body.c_str(), shown, sizeof shown);
    require(n < sizeof shown && shown[n] == '\0' && std::strlen(shown) == n);
    check_redacted(shown);
    return 0;
}
