#include "status_line.h"

#include <algorithm>
#include <cstdio>

#include "status_text.h"
#include "terminal.h"

namespace qmxplay {

namespace {

constexpr int64_t kInPlaceUs = 250000;   // redraw period on a terminal
constexpr int64_t kOneLineUs = 1000000;  // one status line per second otherwise
constexpr int64_t kRateWindowUs = 1000000;
constexpr int64_t kSilentShownS = 2;  // the status line says "no data" after this long

}  // namespace

void StatusLine::start(bool in_place, int64_t now_us) {
    in_place_ = in_place;
    quiet_since_us_ = now_us;
}

void StatusLine::say(const std::string& line) {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    std::fprintf(stderr, "qmxplay: %s\n", line.c_str());
    drawn_ = false;
}

void StatusLine::info(const std::string& line) {
    if (!quiet_) say(line);
}

bool StatusLine::due(int64_t now_us, bool force) const {
    if (quiet_) return false;
    return force || now_us - last_drawn_us_ >= (in_place_ ? kInPlaceUs : kOneLineUs);
}

void StatusLine::draw(int64_t now_us, const StatusFigures& f) {
    last_drawn_us_ = now_us;
    if (f.paused) quiet_since_us_ = now_us;
    measure_rate(now_us, f.bytes);
    if (f.queued >= 0) queued_ = f.queued;
    const std::string line = text(now_us, f);
    if (in_place_) {
        // One column short of the width, so the terminal never wraps it.
        std::string shown = line;
        std::size_t cols = static_cast<std::size_t>(std::max(1, terminal_columns() - 1));
        if (shown.size() > cols) shown.resize(cols);
        std::fprintf(stderr, "\r\x1b[K%s", shown.c_str());
        drawn_ = true;
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
}

void StatusLine::end() {
    if (drawn_) std::fputs("\n", stderr);
    drawn_ = false;
}

// The rate over the last window of a second or more.
void StatusLine::measure_rate(int64_t now_us, uint64_t bytes) {
    if (rate_from_us_ != 0 && now_us - rate_from_us_ < kRateWindowUs) return;
    if (rate_from_us_ != 0)
        mbps_ = static_cast<double>(bytes - rate_from_bytes_) * 8.0 / static_cast<double>(now_us - rate_from_us_);
    rate_from_bytes_ = bytes;
    rate_from_us_ = now_us;
}

std::string StatusLine::text(int64_t now_us, const StatusFigures& f) const {
    const double dur = f.duration_s;
    const bool hours = clock_needs_hours(dur);
    char pct[16] = "";
    if (dur > 0)
        std::snprintf(pct, sizeof pct, "  %3d%%", static_cast<int>(std::clamp(f.position_s / dur, 0.0, 1.0) * 100));
    const std::string bytes = bytes_text(static_cast<double>(f.bytes));
    const std::string where = clock_text(f.position_s, hours) + " / " + clock_text(dur > 0 ? dur : -1, hours) + pct;
    const std::string queued = bytes_text(static_cast<double>(queued_));
    char line[256];
    // A stream that stopped coming (a server gone, a cable pulled) says so,
    // instead of a rate of 0 and "playing", until the library gives up.
    if (int64_t silent_s = (now_us - std::max(quiet_since_us_, f.data_at_us)) / 1000000; silent_s >= kSilentShownS)
        std::snprintf(line, sizeof line, "no data for %lld s %10s  %s  queued %s", static_cast<long long>(silent_s),
                      bytes.c_str(), where.c_str(), queued.c_str());
    else
        std::snprintf(line, sizeof line, "%-10s %10s  %6.2f Mbit/s  %s  queued %s", f.state.c_str(), bytes.c_str(),
                      mbps_, where.c_str(), queued.c_str());
    return line;
}

}  // namespace qmxplay
