// qmxplay's keys: read from the terminal within a tick, then acted on.
#include "key_bindings.h"
#include "player.h"

namespace qmxplay {

void Player::read_keys() {
    for (const Key& k : key_input_.wait(kTickMs)) {
        if (quit_) break;
        on_key(k);
    }
}

void Player::on_key(const Key& k) {
    const KeyAction a = key_action(k, mode_, position());
    switch (a.kind) {
        case KeyAction::Kind::kCommand: apply(a.command); break;
        case KeyAction::Kind::kQuit: quit_ = true; break;
        case KeyAction::Kind::kSay: status_.say(a.line); break;
        case KeyAction::Kind::kNothing: break;
    }
}

}  // namespace qmxplay
