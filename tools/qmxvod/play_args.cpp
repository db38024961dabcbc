/*
 * Checks Range, Speed and Scale in that order and stops at the first bad one, so the caller must
 * look at status before using args.
 */
#include "play_args.h"

#include <cmath>

namespace qmxvod {

using qmxtools::parse_npt_range;
using qmxtools::parse_number;

PlayArgsResult parse_play_args(const qmxtools::Request& req, double duration_s) {
    PlayArgsResult r;
    if (const std::string* rh = req.header("Range")) {
        auto range = parse_npt_range(*rh);
        // The half millisecond admits an end time rounded to three decimals: a duration of 10.0006
        // s is printed as 10.001, which passes.
        if (!range || (range->start && *range->start > duration_s + 0.0005)) {
            r.status = 457;
            return r;
        }
        r.args.start = range->start;
    }
    if (const std::string* sh = req.header("Speed")) {
        auto v = parse_number(*sh);
        if (!v || *v <= 0 || *v > kMaxRate) {
            r.status = 400;
            return r;
        }
        r.args.speed = *v;
    }
    if (const std::string* ch = req.header("Scale")) {
        auto v = parse_number(*ch);
        if (!v || *v == 0 || std::fabs(*v) > kMaxRate) {
            r.status = 400;
            return r;
        }
        r.args.scale = *v;
        r.args.scale_given = true;
    }
    return r;
}

}  // namespace qmxvod
