/*
 * Checks the base64 encoder and decoder against known vectors, malformed text and round trips.
 * Both helpers run the C function on a buffer with guard bytes behind the expected output, so an
 * overrun fails the test that caused it. The decoder reports whole groups only and does not take
 * padding off, so callers compare against plain text filled up with zero bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qmxrtsp/qmxrtsp.h"

namespace {

constexpr unsigned char kGuard = 0xA5;

// Each started group of three input bytes takes four characters, then come the NUL and eight guard
// bytes. For 4 input bytes that is 4 * 2 + 1 + 8 = 17.
std::string encode(const std::string& in) {
    std::vector<char> out(4 * ((in.size() + 2) / 3) + 1 + 8, static_cast<char>(kGuard));
    int n = _base64_enc(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()), out.data());
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(static_cast<unsigned char>(out[n + 1]), kGuard) << "wrote past the NUL";
    return std::string(out.data(), static_cast<size_t>(n));
}

// Decodes into a buffer of exactly 3 * (len / 4) bytes plus guard bytes.
std::string decode(const std::string& text, int len_arg) {
    // Works out the length the decoder is expected to use, so that the room and the guard check
    // match it: 0 stands for the string's own length, other values are taken as given.
    size_t len = len_arg == 0 ? std::strlen(text.c_str()) : static_cast<size_t>(len_arg);
    size_t room = 3 * (len / 4);
    std::vector<unsigned char> out(room + 8, kGuard);
    int n = _base64_dec(text.c_str(), len_arg, out.data());
    EXPECT_EQ(static_cast<size_t>(n), room);
    for (size_t i = room; i < out.size(); ++i) EXPECT_EQ(out[i], kGuard) << "overrun at " << i;
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> kVectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [plain, coded] : kVectors) {
        SCOPED_TRACE(coded);
        EXPECT_EQ(encode(plain), coded);
        if (coded.empty()) continue;
        // Padded groups still yield three bytes; the padding decodes as zeros.
        std::string back = decode(coded, static_cast<int>(coded.size()));
        // For "f" the coded text is "Zg==", which decodes to three bytes, so two zeros are added
        // before comparing.
        std::string padded = plain + std::string(back.size() - plain.size(), '\0');
        EXPECT_EQ(back, padded);
    }
}

TEST(Base64, LenientDecoding) {
    EXPECT_EQ(decode("YWJj", 0), "abc");
    EXPECT_EQ(decode("YQ==", 4), std::string("a\0\0", 3));
    // len 0 means the string's length; a trailing partial group is dropped.
    EXPECT_EQ(decode("YWJjYQ", 0), "abc");
    // Six characters hold one whole group, so 3 * (6 / 4) = 3 bytes come out and the last two
    // characters are not used.
    EXPECT_EQ(decode("YWJjYWJj", 6), "abc");
    EXPECT_EQ(decode("YWJ", 0), "");
    // Bytes outside the alphabet hold their place as zero bits.
    EXPECT_EQ(decode("Y WJ", 0), decode("YAWJ", 0));
    EXPECT_EQ(decode("YW\nj", 0), decode("YWAj", 0));
    EXPECT_EQ(decode("\x80\xff*-", 4), std::string(3, '\0'));
}

TEST(Base64, RoundTripAllBytes) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Steps of 37 give lengths 0, 37, 74, 111 and so on, which leave 0, 1, 2 and 0 when divided by
    // three, so no padding, two signs and one sign all occur.
    for (size_t len = 0; len <= all.size(); len += 37) {
        std::string plain = all.substr(0, len);
        std::string coded = encode(plain);
        EXPECT_EQ(coded.size(), 4 * ((len + 2) / 3));
        std::string back = decode(coded, static_cast<int>(coded.size()));
        EXPECT_EQ(back.substr(0, len), plain);
        // 37 bytes become 52 characters and decode to 39 bytes; the two beyond the plain text must
        // be zero.
        EXPECT_EQ(back.substr(len), std::string(back.size() - len, '\0'));
    }
}

TEST(Base64, NonPositiveLengths) {
    char out[4] = {'x', 'x', 'x', 'x'};
    // An empty input still writes the NUL, so the output needs room for one character.
    EXPECT_EQ(_base64_enc(reinterpret_cast<const unsigned char*>("ab"), 0, out), 0);
    EXPECT_EQ(out[0], '\0');
    unsigned char raw[4] = {1, 2, 3, 4};
    // A negative length decodes nothing and leaves the output as it was, unlike 0, which means the
    // string's length.
    EXPECT_EQ(_base64_dec("YWJj", -4, raw), 0);
    EXPECT_EQ(raw[0], 1);
}

}  // namespace
