// Base64 (RFC 4648 alphabet). The encoder is the RFC's; the decoder is
// lenient on purpose: servers send the DRM blob padded, wrapped or with stray
// bytes, and the caller sizes its buffer from the text length alone, so every
// whole group of four yields exactly three bytes.
#include <array>
#include <cstdint>
#include <cstring>

#include "qmxrtsp/qmxrtsp.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kGroupChars = 4;
constexpr int kGroupBytes = 3;
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
    t[static_cast<unsigned char>('=')] = 0;
    return t;
}

constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

static_assert(kDecode['A'] == 0 && kDecode['z'] == 51 && kDecode['9'] == 61 && kDecode['/'] == 63);
static_assert(kDecode['='] == 0 && kDecode[' '] == kInvalid && kDecode[0] == kInvalid);

// Invalid bytes hold their place in the group as zero bits.
uint32_t sextet(char c) {
    uint8_t v = kDecode[static_cast<unsigned char>(c)];
    return v == kInvalid ? 0 : v;
}

}  // namespace

extern "C" QMXRTSP_API int _base64_dec(const char* text, int len, unsigned char* out) {
    if (text == nullptr || out == nullptr) return 0;
    std::size_t n = len == 0 ? std::strlen(text) : (len > 0 ? static_cast<std::size_t>(len) : 0);
    std::size_t groups = n / kGroupChars;
    for (std::size_t g = 0; g < groups; ++g) {
        const char* s = text + g * kGroupChars;
        uint32_t bits = sextet(s[0]) << 18 | sextet(s[1]) << 12 | sextet(s[2]) << 6 | sextet(s[3]);
        unsigned char* d = out + g * kGroupBytes;
        d[0] = static_cast<unsigned char>(bits >> 16);
        d[1] = static_cast<unsigned char>(bits >> 8);
        d[2] = static_cast<unsigned char>(bits);
    }
    return static_cast<int>(groups * kGroupBytes);
}

extern "C" QMXRTSP_API int _base64_enc(const unsigned char* data, int len, char* out) {
    if (out == nullptr) return 0;
    std::size_t n = (data != nullptr && len > 0) ? static_cast<std::size_t>(len) : 0;
    char* o = out;
    std::size_t i = 0;
    for (; i + kGroupBytes <= n; i += kGroupBytes) {
        uint32_t bits = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
        *o++ = kAlphabet[(bits >> 18) & 63];
        *o++ = kAlphabet[(bits >> 12) & 63];
        *o++ = kAlphabet[(bits >> 6) & 63];
        *o++ = kAlphabet[bits & 63];
    }
    if (n - i == 1) {
        uint32_t bits = uint32_t{data[i]} << 16;
        *o++ = kAlphabet[(bits >> 18) & 63];
        *o++ = kAlphabet[(bits >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        uint32_t bits = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
        *o++ = kAlphabet[(bits >> 18) & 63];
        *o++ = kAlphabet[(bits >> 12) & 63];
        *o++ = kAlphabet[(bits >> 6) & 63];
        *o++ = '=';
    }
    *o = '\0';
    return static_cast<int>(o - out);
}
