// Base64 decoder and encoder over arbitrary bytes, with output buffers of
// exactly the documented sizes so that any overrun trips ASan.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qmxrtsp/qmxrtsp.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

constexpr size_t kMaxInput = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    int len = static_cast<int>(size);

    // Decode exactly `size` characters of a buffer without terminator.
    if (size > 0) {
        std::unique_ptr<char[]> text(new char[size]);
        std::memcpy(text.get(), data, size);
        size_t room = 3 * (size / 4);
        std::unique_ptr<unsigned char[]> out(new unsigned char[room ? room : 1]);
        int n = _base64_dec(text.get(), len, out.get());
        require(n >= 0 && static_cast<size_t>(n) == room);
    }

    // len 0: the text's string length decides.
    {
        std::unique_ptr<char[]> text(new char[size + 1]);
        if (size) std::memcpy(text.get(), data, size);
        text[size] = '\0';
        size_t room = 3 * (std::strlen(text.get()) / 4);
        std::unique_ptr<unsigned char[]> out(new unsigned char[room ? room : 1]);
        int n = _base64_dec(text.get(), 0, out.get());
        require(n >= 0 && static_cast<size_t>(n) == room);
    }

    // Encode, then decode back: the bytes return, padded with zeros.
    {
        size_t chars = 4 * ((size + 2) / 3);
        std::unique_ptr<char[]> coded(new char[chars + 1]);
        int n = _base64_enc(data, len, coded.get());
        require(n >= 0 && static_cast<size_t>(n) == chars && coded[chars] == '\0');
        if (chars > 0) {
            std::unique_ptr<unsigned char[]> back(new unsigned char[3 * (chars / 4)]);
            int m = _base64_dec(coded.get(), n, back.get());
            require(static_cast<size_t>(m) == 3 * (chars / 4));
            require(size == 0 || std::memcmp(back.get(), data, size) == 0);
            for (size_t i = size; i < static_cast<size_t>(m); ++i) require(back[i] == 0);
        }
    }
    return 0;
}
