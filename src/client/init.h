// Library-wide settings read from the configuration file at start-up.
#pragma once

// Pause holding time in seconds ("PauseTime" of section "Gloval"); every new
// session takes it as its pause timeout. 0 switches the pause report off.
extern int nPauseTime;

namespace qmx::client {

inline constexpr int kDefaultPauseTimeS = 3600;

// Forgets the answer check_A470Model() has cached, so tests can change the
// product property within one process.
void reset_model_cache();

}  // namespace qmx::client
