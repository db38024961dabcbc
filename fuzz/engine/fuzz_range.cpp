// npt range parser over arbitrary NUL-terminated texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qmxrtsp/qmxrtsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size) std::memcpy(text.get(), data, size);
    text[size] = '\0';
    qmxrtsp_range r{123, 456};
    const int res = _qmxrtsp_player_parse_range(text.get(), &r);
    // A refused text leaves the range untouched.
    if (res != 0 && (r.start != 123 || r.end != 456)) std::abort();
    return 0;
}
