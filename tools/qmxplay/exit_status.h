// qmxplay: the exit statuses of the player and the probe.
#pragma once

namespace qmxplay {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

}  // namespace qmxplay
