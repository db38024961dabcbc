// _qmxrtsp_check_cont over arbitrary buffers, exactly sized.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_common.h"
#include "qmxrtsp/qmxrtsp.h"

// Aborts if _qmxrtsp_check_cont returns anything but 0 for a heap copy of the input; empty input
// goes in as null with length 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmxfuzz::quiet_log();
    std::vector<unsigned char> b(data, data + size);
    b.shrink_to_fit();
    if (_qmxrtsp_check_cont(b.empty() ? nullptr : b.data(), static_cast<unsigned>(b.size())) != 0) std::abort();
    return 0;
}
