// qmxplay's playback commands, from the script, the keys or the start of the
// programme: the library's call, then the mode machine and the position.
#include <algorithm>
#include <cstdio>

#include "describe_code.h"
#include "player.h"
#include "qmxrtsp/vdp_client.h"
#include "status_text.h"

namespace qmxplay {

namespace {

// Taken off the duration in do_seek(): in a 60 s programme a seek to 75 goes to 59.5.
constexpr float kEndMarginS = 0.5f;  // a forward seek stays this far before the end

}  // namespace

// A negative value from the clock means it has no position to give; the target of the last jump
// stands in for it.
float Player::position() const {
    double p = delivery_->clock.position_s();
    if (p < 0) p = jump_pos_;  // nothing received since the last jump yet
    return static_cast<float>(p);
}

// Without forget() the clock would go on giving a position from before the jump; jump_pos_ answers
// until data arrives.
void Player::jumped(float to) {
    delivery_->clock.forget();
    jump_pos_ = to;
}

void Player::played_at(float pos) {
    mode_.play();
    jumped(pos);
}

int Player::do_pause(const Command&, float&) {
    const int rc = vdp_Pause(c_);
    if (rc == 0) mode_.pause();
    return rc;
}

int Player::do_continue(const Command&, float&) {
    const int rc = vdp_Continue(c_);
    if (rc == 0) mode_.resume();
    return rc;
}

int Player::do_seek(const Command& cmd, float& pos) {
    // The inner max keeps the upper bound from falling below 0 in a programme shorter than the
    // margin, as std::clamp needs low <= high.
    const float to = std::clamp(static_cast<float>(cmd.value), 0.0f, std::max(0.0f, c_->duration - kEndMarginS));
    // Read before played_at(), which sets the mode to playing.
    const bool paused = mode_.paused();
    pos = to;
    int rc = vdp_Seek(c_, to);
    if (rc != 0) return rc;
    played_at(to);
    // A paused player stays paused at the new place.
    if (paused) {
        rc = vdp_Pause(c_);
        // The mode saved by this pause is plain playing, so continue after a paused seek gives
        // normal play even if trick play came before. If the pause fails, the mode stays playing
        // at the new place and the report shows the error.
        if (rc == 0) mode_.pause();
    }
    return rc;
}

int Player::do_trick(const Command& cmd, float& pos) {
    const bool forward = cmd.name == "ff";
    float scale = cmd.has_value ? static_cast<float>(cmd.value) : kDefaultTrickScale;
    if (scale <= 0) scale = kDefaultTrickScale;
    // The direction comes from the name alone: rw=4 calls the library with -4, while the mode
    // keeps 4 for the status text and for the doubling by keys.
    const int rc = forward ? vdp_time_FastForward(c_, scale, pos) : vdp_time_Rewind(c_, -scale, pos);
    if (rc == 0) {
        mode_.trick(forward, scale);
        jumped(pos);
    }
    return rc;
}

int Player::do_slow(const Command& cmd, float& pos) {
    const float r = cmd.has_value ? static_cast<float>(cmd.value) : kDefaultSlowRate;
    // Slow forward from trick play: back to forward play at the place
    // first, so the slow PLAY carries no trick-play scale.
    if (mode_.trick_play()) {
        // If this works and vdp_Slow then fails, the mode is left at playing, which is what the
        // library was last told to do.
        if (const int rc = do_normal(cmd, pos); rc != 0) return rc;
    }
    const int rc = vdp_Slow(c_, r);
    if (rc == 0) mode_.slow(r);
    return rc;
}

int Player::do_fast(const Command& cmd, float&) {
    const float r = cmd.has_value ? static_cast<float>(cmd.value) : kDefaultFastRate;
    const int rc = vdp_FastTransmission(c_, r);
    if (rc == 0) mode_.fast(r);
    return rc;
}

// Normal play is a seek to the current position, so that the server starts a fresh forward play
// there.
int Player::do_normal(const Command&, float& pos) {
    const int rc = vdp_Seek(c_, pos);
    if (rc == 0) played_at(pos);
    return rc;
}

void Player::report(const Command& cmd, float pos, int rc) {
    const bool hours = clock_needs_hours(c_->duration);
    const char* n = cmd.name.c_str();
    char b[160];
    if (cmd.has_value)
        std::snprintf(b, sizeof b, cmd.name == "seek" ? "%s %.1f at %s -> %d" : "%s %g at %s -> %d", n, cmd.value,
                      clock_text(pos, hours).c_str(), rc);
    else
        std::snprintf(b, sizeof b, "%s at %s -> %d", n, clock_text(pos, hours).c_str(), rc);
    const std::string line = b;
    if (rc != 0) {
        status_.say(line + " (" + describe_code(rc) + ")");
    } else {
        status_.info(line);
    }
}

// Runs one command from the script, a key or the player itself. The handler changes the mode only
// after its library call succeeds, so a failed command is reported with the old mode still in
// place.
void Player::apply(const Command& cmd) {
    using Handler = int (Player::*)(const Command&, float&);
    struct Entry {
        const char* name;
        Handler run;
    };
    static constexpr Entry kHandlers[] = {
        {"pause", &Player::do_pause}, {"continue", &Player::do_continue}, {"seek", &Player::do_seek},
        {"ff", &Player::do_trick},    {"rw", &Player::do_trick},          {"slow", &Player::do_slow},
        {"fast", &Player::do_fast},   {"normal", &Player::do_normal},
    };
    // Taken before the handler runs, because a jump makes the clock forget its position.
    float pos = position();
    // Marked ahead of the library call, as the delivery thread may meet data from the new place
    // before that call returns.
    delivery_->health.jump();
    int rc = 0;
    for (const Entry& e : kHandlers) {
        if (cmd.name == e.name) {
            rc = (this->*e.run)(cmd, pos);
            break;
        }
    }
    // Set from the mode after the handler, so a failed ff during normal play does not count as
    // trick play.
    delivery_->health.trick(mode_.trick_play());
    report(cmd, pos, rc);
}

}  // namespace qmxplay
