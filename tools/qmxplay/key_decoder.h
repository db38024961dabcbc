// Terminal keys from the bytes a raw-mode terminal sends: plain keys, arrow
// keys (ESC [ C, ESC O D, ESC [ 1 ; 5 C ...) and a lone Esc, told from the
// start of a sequence by a short wait for the bytes that would follow it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmxplay {

enum class KeyKind { kChar, kEsc, kLeft, kRight, kUp, kDown, kOther };

struct Key {
    KeyKind kind = KeyKind::kChar;
    int ch = 0;  // kChar: the byte
    bool operator==(const Key& o) const { return kind == o.kind && ch == o.ch; }
};

class KeyDecoder {
public:
    // A sequence's bytes come from one write of the terminal, so they arrive
    // together, or within milliseconds over a remote login; an Esc that
    // nothing follows for this long is the Esc key.
    static constexpr int64_t kEscWaitUs = 100000;

    // The keys that byte `b`, read at `now_us`, completes (none while a
    // sequence is still open).
    std::vector<Key> feed(unsigned char b, int64_t now_us);
    // The keys a sequence left open since before `now_us - kEscWaitUs` stands
    // for: a lone Esc, or an unknown key.
    std::vector<Key> expire(int64_t now_us);
    // Microseconds until expire() has something to say; -1 when no sequence
    // is open.
    int64_t wait_us(int64_t now_us) const;

private:
    static constexpr std::size_t kMaxSequence = 16;  // longer: not a key we know
    std::string seq_;  // an open escape sequence, from its ESC
    int64_t seq_at_ = 0;
};

}  // namespace qmxplay
