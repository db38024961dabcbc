// qmxplay: the keys typed on the terminal (standard input in key-at-a-time
// mode), read within one tick of the control loop.
#pragma once

#include <vector>

#include "key_decoder.h"

namespace qmxplay {

// Main thread only.
class KeyInput {
public:
    // Waits up to `tick_ms` for keys, or less while an Esc waits for the
    // rest of a sequence; the keys complete by then.
    std::vector<Key> wait(int tick_ms);

private:
    KeyDecoder decoder_;
};

}  // namespace qmxplay
