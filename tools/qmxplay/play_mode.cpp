/*
 * Records what the player is doing as a mode and a rate, without calling the library. Pausing
 * leaves the rate alone, so ff x4 comes back as ff x4 on resume.
 */
#include "play_mode.h"

#include <cstdio>

namespace qmxplay {

void PlayMode::play() {
    mode_ = Mode::kPlaying;
    rate_ = 1.0f;
}

void PlayMode::pause() {
    // A second pause must not save kPaused, or resume() would stay paused for good.
    if (mode_ != Mode::kPaused) before_pause_ = mode_;
    mode_ = Mode::kPaused;
}

void PlayMode::resume() {
    if (mode_ == Mode::kPaused) mode_ = before_pause_;
}

void PlayMode::trick(bool forward, float scale) {
    mode_ = forward ? Mode::kFastForward : Mode::kRewind;
    rate_ = scale;
}

void PlayMode::slow(float rate) {
    mode_ = Mode::kSlow;
    rate_ = rate;
}

void PlayMode::fast(float rate) {
    mode_ = Mode::kFast;
    rate_ = rate;
}

float PlayMode::next_key_scale(bool forward) const {
    if (mode_ != (forward ? Mode::kFastForward : Mode::kRewind)) return kDefaultTrickScale;
    // The limit is tested before doubling: 4 gives 8 and 8 gives 2, but a scripted ff=5 gives 10,
    // then 2.
    return rate_ >= kMaxKeyTrickScale ? kDefaultTrickScale : rate_ * 2.0f;
}

std::string PlayMode::text() const {
    const char* name = "?";
    switch (mode_) {
        case Mode::kPlaying: return "playing";
        case Mode::kPaused: return "paused";
        case Mode::kFastForward: name = "ff"; break;
        case Mode::kRewind: name = "rw"; break;
        case Mode::kSlow: name = "slow"; break;
        case Mode::kFast: name = "fast"; break;
    }
    char b[32];
    std::snprintf(b, sizeof b, "%s x%g", name, static_cast<double>(rate_));
    return b;
}

}  // namespace qmxplay
