// A command's wait for stream data: a caller's thread that sent a PLAY waits
// for its first bytes to reach the queue, sleeping on the queue's condition
// variable (every push wakes the threads waiting in it) instead of polling.
#pragma once

#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"

namespace qmx::buffer {

// Waits until the queue's `prebuffer` differs from `seen` (a push counted it
// down, or a command set it) or `timeout_ms` has passed, or a wake of the
// queue's waiters (queue_wake_consumer). The queue's lock, which a blocking
// OnRecvData holds, is waited for within the same bound. True when it
// differs.
bool queue_wait_prebuffer_change(qmxrtsp_queue* q, int seen, int timeout_ms);

}  // namespace qmx::buffer
