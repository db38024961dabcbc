// qmxplay's lines on standard error: the status line, redrawn in place on a
// terminal (cut to its width) or once a second otherwise, and the message
// lines between its redraws.
#pragma once

#include <cstdint>
#include <string>

namespace qmxplay {

// What one status line shows, read when it is drawn.
struct StatusFigures {
    std::string state;     // the mode: "playing", "ff x4", ...
    bool paused = false;   // no data is expected while paused
    uint64_t bytes = 0;    // delivered so far
    int64_t data_at_us = 0;  // monotonic time of the last delivered block
    int64_t queued = -1;   // stream bytes queued for the player; -1 unknown
    double position_s = 0.0;
    double duration_s = 0.0;  // 0 or less: unknown
};

// Main thread only.
class StatusLine {
public:
    // `quiet`: no status line and no informational messages.
    explicit StatusLine(bool quiet) : quiet_(quiet) {}

    // Status lines from `now_us` on, no data expected before then;
    // `in_place`: redrawn on one line of a terminal.
    void start(bool in_place, int64_t now_us);
    // A message line, above the status line when that is drawn in place.
    void say(const std::string& line);
    // The same unless quiet.
    void info(const std::string& line);
    // Whether a status line is due at `now_us`: a period after the last one,
    // or at once with `force`; never when quiet.
    bool due(int64_t now_us, bool force) const;
    void draw(int64_t now_us, const StatusFigures& f);
    // Ends a line drawn in place, so what follows starts a line of its own.
    void end();

private:
    void measure_rate(int64_t now_us, uint64_t bytes);
    std::string text(int64_t now_us, const StatusFigures& f) const;

    const bool quiet_;
    bool in_place_ = false;
    bool drawn_ = false;         // a line drawn in place is on the screen
    int64_t last_drawn_us_ = 0;
    int64_t quiet_since_us_ = 0;  // since when no data was expected (play began, a pause ended)
    int64_t rate_from_us_ = 0;    // start of the rate's window; 0 none yet
    uint64_t rate_from_bytes_ = 0;
    double mbps_ = 0.0;
    int64_t queued_ = 0;  // last figure the queue gave
};

}  // namespace qmxplay
