// Figures of qmxplay's status and summary lines.
#pragma once

#include <string>

namespace qmxplay {

// A programme position: mm:ss.d, or hh:mm:ss.d when `with_hours`; tenths are
// cut, never rounded up (59.98 s is 00:59.9). Negative: unknown.
std::string clock_text(double seconds, bool with_hours);

// Whether the positions of a programme of `duration_s` show hours: from an
// hour on.
bool clock_needs_hours(double duration_s);

// 1.23 MB, 45.6 kB, 20 B.
std::string bytes_text(double bytes);

}  // namespace qmxplay
