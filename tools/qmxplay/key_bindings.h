// What each key asks of qmxplay: a command, quitting, or a line to show.
#pragma once

#include <string>

#include "command_script.h"
#include "key_decoder.h"
#include "play_mode.h"

namespace qmxplay {

// The key list, shown at the start on a terminal and for h or ?.
extern const char kKeyList[];

constexpr float kKeySeekStepS = 10.0f;  // left/right keys

struct KeyAction {
    enum class Kind { kNothing, kCommand, kQuit, kSay };
    Kind kind = Kind::kNothing;
    Command command;   // kCommand
    std::string line;  // kSay
};

// The action of key `k` in mode `mode` at `position_s` in the programme.
KeyAction key_action(const Key& k, const PlayMode& mode, float position_s);

}  // namespace qmxplay
