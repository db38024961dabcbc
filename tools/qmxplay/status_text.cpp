#include "status_text.h"

#include <cmath>
#include <cstdio>

namespace qmxplay {

std::string clock_text(double s, bool with_hours) {
    if (s < 0 || !std::isfinite(s)) return with_hours ? "--:--:--.-" : "--:--.-";
    // Whole tenths, cut: a position is never shown past where it is. The
    // small addend keeps 0.3 s (2.9999... tenths in binary) at 00:00.3.
    long long t = static_cast<long long>(s * 10.0 + 1e-7);
    long long tenths = t % 10, secs = (t / 10) % 60, mins = t / 600, hrs = 0;
    if (with_hours) hrs = mins / 60, mins %= 60;
    char b[72];  // room for any long long in every field, so no build type warns
    if (with_hours)
        std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld.%lld", hrs, mins, secs, tenths);
    else
        std::snprintf(b, sizeof b, "%02lld:%02lld.%lld", mins, secs, tenths);
    return b;
}

bool clock_needs_hours(double duration_s) { return duration_s >= 3600; }

std::string bytes_text(double b) {
    char t[32];
    if (b >= 1e9) std::snprintf(t, sizeof t, "%.2f GB", b / 1e9);
    else if (b >= 1e6) std::snprintf(t, sizeof t, "%.2f MB", b / 1e6);
    else if (b >= 1e3) std::snprintf(t, sizeof t, "%.1f kB", b / 1e3);
    else std::snprintf(t, sizeof t, "%.0f B", b);
    return t;
}

}  // namespace qmxplay
