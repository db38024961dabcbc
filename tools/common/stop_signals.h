// Signal set-up of the desk tools: SIGINT and SIGTERM raise a stop flag the
// tool's loop polls; SIGPIPE is ignored, so a closed peer or reader shows as
// EPIPE on the write instead of killing the process.
#pragma once

#include <atomic>

namespace qmxtools {

// `flag` must outlive the process's handling of signals (a static or a
// record that lives until exit). A second call replaces the flag.
void install_stop_signals(std::atomic<bool>& flag);

}  // namespace qmxtools
