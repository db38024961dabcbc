/*
 * Turns a decoded key press into an action: a command to run, a line to show, or quit. Special
 * keys are settled in key_action() and characters go on to char_action(). Nothing is changed here;
 * the play mode and position are only read to choose the command and its value.
 */
#include "key_bindings.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace qmxplay {

const char kKeyList[] =
    "keys: space pause/continue, left/right -10/+10 s (a paused player stays paused), f/r fast forward/rewind "
    "(x2 x4 x8), s slow forward, n normal play, h or ? this list, q or Esc quit, Ctrl-C interrupt";

namespace {

// The time is 0 because a key's command is not scheduled, unlike a scripted one.
KeyAction command(const char* name, double value = 0.0, bool has_value = false) {
    return {KeyAction::Kind::kCommand, Command{name, value, has_value, 0}, {}};
}

KeyAction say(std::string line) { return {KeyAction::Kind::kSay, {}, std::move(line)}; }

KeyAction quit() { return {KeyAction::Kind::kQuit, {}, {}}; }

KeyAction char_action(int ch, const PlayMode& mode) {
    switch (ch) {
        case ' ': return command(mode.paused() ? "continue" : "pause");
        case 'f': return command("ff", mode.next_key_scale(true), true);
        case 'r': return command("rw", mode.next_key_scale(false), true);
        case 's': return command("slow", kDefaultSlowRate, true);
        case 'n': return command("normal");
        case 'q': return quit();
        case 'h':
        case '?': return say(kKeyList);
        case '\r':
        // Enter gives a default-made action, without the "does nothing" line other unbound keys
        // get.
        case '\n': return {};
        default: {
            char b[80];
            if (ch > 0x20 && ch < 0x7f)
                std::snprintf(b, sizeof b, "key '%c' does nothing; h lists the keys", ch);
            else
                std::snprintf(b, sizeof b, "key 0x%02x does nothing; h lists the keys", ch);
            return say(b);
        }
    }
}

}  // namespace

KeyAction key_action(const Key& k, const PlayMode& mode, float position_s) {
    switch (k.kind) {
        // Seeks carry an absolute position, not a step. Going left stops at 0: with a 10 s step, 4
        // s gives 0, not -6. Going right has no upper limit here.
        case KeyKind::kRight: return command("seek", position_s + kKeySeekStepS, true);
        case KeyKind::kLeft: return command("seek", std::max(0.0f, position_s - kKeySeekStepS), true);
        case KeyKind::kEsc: return quit();
        case KeyKind::kUp:
        case KeyKind::kDown:
        case KeyKind::kOther: return say("that key does nothing; h lists the keys");
        case KeyKind::kChar: break;
    }
    return char_action(k.ch, mode);
}

}  // namespace qmxplay
