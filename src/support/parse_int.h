// atoi's rules (leading blanks, a sign, the leading digits) without its
// overflow: the value saturates at 2^40, above every count the library
// compares it with (CSeq, lengths, ports, status codes).
#pragma once

#include <climits>
#include <cstdint>

namespace qmx {

inline int64_t parse_leading_int(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    int64_t v = 0;
    constexpr int64_t kCap = int64_t{1} << 40;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        if (v > kCap) v = kCap;  // saturates and stays there
    }
    return neg ? -v : v;
}

inline int clamp_int(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace qmx
