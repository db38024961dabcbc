// The producer's side of the packet queue beyond _qmxrtsp_queue_push: a batch
// of stream pushes, the frames the session thread takes from one receive
// buffer, that wakes the sleeping consumer once, when the batch ends, rather
// than at the first push that completes a block for it.
#pragma once

#include "qmxrtsp/qmxrtsp.h"

namespace qmx::buffer {

// Opens a batch: stream pushes from now on do not wake the consumer. Items
// that are not stream bytes still wake it at once, and threads in
// _qmxrtsp_queue_wait are woken as outside a batch. One producer (the
// session thread) opens batches; it must end every batch it opens before it
// waits for anything, or the consumer sees the batch only at its next
// bounded wake-up.
void queue_batch_begin(qmxrtsp_queue* q);

// Ends the open batch, if any, and wakes the consumer once if what the batch
// brought gives it work.
void queue_batch_end(qmxrtsp_queue* q);

}  // namespace qmx::buffer
