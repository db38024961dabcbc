// _qmxrtsp_tsdmxr_checkIDR over an exactly sized copy of the input, so any
// read past the end is caught. The first byte picks the stream type.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmxrtsp/qmxrtsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const uint8_t kTypes[] = {27, 36, 2, 0};
    qmxrtsp_tsdmxr t{};
    t.stream_type = kTypes[data[0] & 3];
    std::vector<unsigned char> d(data + 1, data + size);
    d.shrink_to_fit();
    const int r = _qmxrtsp_tsdmxr_checkIDR(&t, d.empty() ? nullptr : d.data(), static_cast<int>(d.size()));
    if (r != 0 && r != 1) std::abort();
    if (r == 1 && t.stream_type != 27 && t.stream_type != 36) std::abort();
    return 0;
}
