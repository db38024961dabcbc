// The stream reader fed a fuzzed byte stream in fuzzed pieces must find the
// same frames, heads and bodies as when it is fed the stream whole.
#include <cstdint>
#include <cstdlib>

#include "../../tests/common/stream_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first bytes choose the piece sizes; the rest is the stream.
    const size_t nsizes = 1 + data[0] % 8;
    if (size < 1 + nsizes) return 0;
    const uint8_t* sizes = data + 1;
    const uint8_t* wire = data + 1 + nsizes;
    const size_t n = size - 1 - nsizes;
    // A small head bound reaches the bound's paths with short inputs too.
    const uint32_t limit = (data[0] & 0x80) ? 64 : 12288;

    const auto whole = qmxtest::read_items(wire, n, [n] { return n; }, limit);
    size_t k = 0;
    const auto pieces = qmxtest::read_items(
        wire, n, [&] { return static_cast<size_t>(sizes[k++ % nsizes]); }, limit);
    if (!(whole == pieces)) std::abort();
    return 0;
}
