#include "key_decoder.h"

namespace qmxplay {

namespace {

constexpr unsigned char kEscByte = 0x1b;

Key of_final(unsigned char final) {
    switch (final) {
        case 'A': return {KeyKind::kUp, 0};
        case 'B': return {KeyKind::kDown, 0};
        case 'C': return {KeyKind::kRight, 0};
        case 'D': return {KeyKind::kLeft, 0};
        default: return {KeyKind::kOther, 0};
    }
}

}  // namespace

std::vector<Key> KeyDecoder::feed(unsigned char b, int64_t now_us) {
    std::vector<Key> keys = expire(now_us);
    if (seq_.empty()) {
        if (b == kEscByte) {
            seq_.push_back(static_cast<char>(b));
            seq_at_ = now_us;
        } else {
            keys.push_back({KeyKind::kChar, b});
        }
        return keys;
    }
    if (seq_.size() == 1) {
        if (b == '[' || b == 'O') {
            seq_.push_back(static_cast<char>(b));
            return keys;
        }
        // ESC then anything else: the Esc key, then that byte on its own
        // (a second ESC opens a sequence of its own).
        seq_.clear();
        keys.push_back({KeyKind::kEsc, 0});
        std::vector<Key> rest = feed(b, now_us);
        keys.insert(keys.end(), rest.begin(), rest.end());
        return keys;
    }
    // ESC O x: one final byte. ESC [ params/intermediates then a final byte
    // in 0x40..0x7e.
    if (seq_[1] == 'O' || (b >= 0x40 && b <= 0x7e)) {
        seq_.clear();
        keys.push_back(of_final(b));
        return keys;
    }
    if (b < 0x20 || b > 0x3f || seq_.size() >= kMaxSequence) {
        // Not a sequence after all: one unknown key; this byte starts over.
        seq_.clear();
        keys.push_back({KeyKind::kOther, 0});
        std::vector<Key> rest = feed(b, now_us);
        keys.insert(keys.end(), rest.begin(), rest.end());
        return keys;
    }
    seq_.push_back(static_cast<char>(b));
    return keys;
}

std::vector<Key> KeyDecoder::expire(int64_t now_us) {
    if (seq_.empty() || now_us - seq_at_ < kEscWaitUs) return {};
    Key k = seq_.size() == 1 ? Key{KeyKind::kEsc, 0} : Key{KeyKind::kOther, 0};
    seq_.clear();
    return {k};
}

int64_t KeyDecoder::wait_us(int64_t now_us) const {
    if (seq_.empty()) return -1;
    int64_t left = seq_at_ + kEscWaitUs - now_us;
    return left > 0 ? left : 0;
}

}  // namespace qmxplay
