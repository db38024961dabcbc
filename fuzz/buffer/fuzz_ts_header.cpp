// _qmxrtsp_ts_header over one packet-sized buffer: result and flag word must
// agree with the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qmxrtsp/qmxrtsp.h"

// Checks the returned header length and both output words against the packet bytes, with the input
// cut or zero-padded to 188 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> p(188, 0);
    std::memcpy(p.data(), data, size < p.size() ? size : p.size());
    // Marker values show that a packet not starting with 0x47 leaves both words unwritten.
    uint16_t out[2] = {0xDEAD, 0xBEEF};
    const int h = _qmxrtsp_ts_header(p.data(), out);
    if (p[0] != 0x47) {
        if (h != 0 || out[0] != 0xDEAD || out[1] != 0xBEEF) std::abort();
        return 0;
    }
    const bool af = p[3] & 0x20;
    // p[4] counts the bytes after itself, so 7 gives 12.
    const int want = !af ? 4 : 5 + p[4];
    if (h != want) std::abort();
    if (out[1] > 0x1FFF || (out[0] & ~0x01FF) != 0) std::abort();
    if (((out[0] & QMX_TS_PAYLOAD) != 0) != ((p[3] & 0x10) != 0)) std::abort();
    if (((out[0] & QMX_TS_CC_MASK) >> QMX_TS_CC_SHIFT) != (p[3] & 0x0F)) std::abort();
    // These flags need a non-empty adaptation field.
    if ((out[0] & (QMX_TS_DISCONTINUITY | QMX_TS_RANDOM_ACCESS | QMX_TS_PCR)) && (!af || p[4] == 0)) std::abort();
    return 0;
}
