// Log redaction of key material. The DESCRIBE answer may carry the DRM blob
// (base64) on its "k=drm:" line; the log shows that line's length instead.
#pragma once

#include <cstddef>

namespace qmx {

// Attribute prefix of the DRM blob in a session description, matched
// case-sensitively at the start of a line (the session description reader
// and the redaction use this one constant).
inline constexpr char kDrmAttrPrefix[] = "k=drm:";

// Room for a logged reply body: vxlog formats a message into 8192 bytes, so
// nothing past this could reach the log anyway.
inline constexpr size_t kLogBodyBytes = 8192;

// Copies the NUL-terminated `body` into `out` (`cap` bytes, always
// NUL-terminated, cut to fit), with the value of every line that starts with
// kDrmAttrPrefix replaced by "<N bytes>", N the value's length (the spaces
// after the prefix are skipped, as the reader does). Lines end at CR or LF.
// Returns the length written.
size_t redact_drm(const char* body, char* out, size_t cap);

}  // namespace qmx
