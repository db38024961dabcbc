/*
 * Turns one wait on standard input into finished keys: a poll, one short read through the decoder,
 * then the decoder's own timeout.
 */
#include "key_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "mono_clock.h"

namespace qmxplay {

using qmxtools::mono_us;

std::vector<Key> KeyInput::wait(int tick_ms) {
    int64_t wait = decoder_.wait_us(mono_us());
    // Rounded up to whole milliseconds: 400 us left gives 1 ms, where truncation would give 0 and
    // wake poll before the Esc is due.
    int ms = wait < 0 ? tick_ms : static_cast<int>(std::min<int64_t>(tick_ms, (wait + 999) / 1000));
    pollfd p{STDIN_FILENO, POLLIN, 0};
    std::vector<Key> keys;
    if (::poll(&p, 1, ms) > 0) {
        unsigned char ch[16];
        ssize_t n = ::read(STDIN_FILENO, ch, sizeof ch);
        int64_t now = mono_us();
        for (ssize_t i = 0; i < n; ++i) {
            std::vector<Key> more = decoder_.feed(ch[i], now);
            keys.insert(keys.end(), more.begin(), more.end());
        }
    }
    std::vector<Key> late = decoder_.expire(mono_us());
    keys.insert(keys.end(), late.begin(), late.end());
    return keys;
}

}  // namespace qmxplay
