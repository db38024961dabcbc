// The arguments of a PLAY request, read from its headers before anything is
// changed: where to start, the delivery speed and the trick-play scale.
#pragma once

#include <optional>

#include "rtsp_msg.h"

namespace qmxvod {

inline constexpr double kMaxRate = 64.0;  // largest Speed or |Scale| accepted

struct PlayArgs {
    std::optional<double> start;  // Range start; none: from where the stream stands
    double speed = 1.0;           // Speed: delivery rate, > 0
    double scale = 1.0;           // Scale: < 0 rewind, > 1 fast forward, (0, 1] slow
    bool scale_given = false;     // the request carried Scale (echoed in the reply)
};

struct PlayArgsResult {
    int status = 0;  // 0, or the RTSP status to answer (457 range, 400 speed or scale)
    PlayArgs args;
};

// Reads Range, Speed and Scale of `req` for a programme of `duration_s`.
PlayArgsResult parse_play_args(const qmxtools::Request& req, double duration_s);

}  // namespace qmxvod
