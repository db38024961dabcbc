// qmxplay's mode machine: playing, paused, trick play, slow and fast
// delivery, the rate of each, and the mode a pause interrupted.
#pragma once

#include <string>

namespace qmxplay {

enum class Mode { kPlaying, kPaused, kFastForward, kRewind, kSlow, kFast };

// Rates a command or key without a value of its own asks for.
constexpr float kDefaultTrickScale = 2.0f;  // ff, rw, the first f or r
constexpr float kDefaultSlowRate = 0.5f;    // slow, the s key
constexpr float kDefaultFastRate = 2.0f;    // fast
constexpr float kMaxKeyTrickScale = 8.0f;   // repeated f or r: x2 x4 x8, then x2 again

// Each transition is what the library has just done (the call succeeded);
// a failed call leaves the mode as it was.
class PlayMode {
public:
    Mode mode() const { return mode_; }
    float rate() const { return rate_; }
    bool paused() const { return mode_ == Mode::kPaused; }
    bool trick_play() const { return mode_ == Mode::kFastForward || mode_ == Mode::kRewind; }

    // Normal forward play, at rate 1 (a seek, normal, start of a programme).
    void play();
    // A pause keeps the mode it interrupts, once, for continue.
    void pause();
    // Back to the mode the pause interrupted; nothing when not paused.
    void resume();
    void trick(bool forward, float scale);
    void slow(float rate);
    void fast(float rate);

    // The scale of the next f (forward) or r key press: doubles while the
    // same trick play goes on, up to x8, then starts at x2 again.
    float next_key_scale(bool forward) const;

    // The status line's state: "playing", "paused", "ff x4", "slow x0.5" ...
    std::string text() const;

private:
    Mode mode_ = Mode::kPlaying;
    Mode before_pause_ = Mode::kPlaying;
    float rate_ = 1.0f;
};

}  // namespace qmxplay
