// The consumer's side of the packet queue: a pop that sleeps on the queue's
// wake word until a push gives the consumer something to do, and the return
// of popped nodes to the queue's pool.
#pragma once

#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"

namespace qmx::buffer {

// What the one consumer of a queue waits for; kept by that consumer.
struct ConsumerWait {
    const unsigned char* run_flags;  // the wait ends when run_bit is cleared here
    unsigned char run_bit;
    // The consumer hands out stream bytes in blocks of this size, keeping a
    // partial block in the queue's `stage` (`ts_pos` bytes). Stream bytes
    // that do not complete a block are left queued (packed further) until
    // they do or another item comes; 0: every stream byte is work.
    uint32_t block_bytes;
    int seen_prebuffer;  // last pre-buffer value seen while buffering
    // Blocks come faster than one per poll step (1 ms): the consumer then
    // looks every step instead of being woken for every block.
    bool busy;
    int64_t woke_ns;  // monotonic time of the last wake from a sleep that pushes end
};

// Takes the oldest node once the queue holds work for the consumer: a node
// that is not stream bytes, stream bytes that complete a block, any stream
// bytes while `hold` is set. Otherwise sleeps on the queue's wake word
// (pushes that bring work wake it; stream pushes of a producer batch leave
// that to the batch's end, queue_producer.h) and returns null after the wake
// or a bounded wait, so the caller can look at its own state. A wake reads
// the clock once. While work comes within a millisecond of the last wake, a
// wake-up per block would cost more than it saves: the consumer then sleeps
// one millisecond at a time, unsignalled, and takes what has come, until a
// step finds nothing. While the queue pre-buffers it returns
// null as _qmxrtsp_queue_pop does, with the same log line, after a wait that
// a push ending the pre-buffer cuts short.
qmxrtsp_node* queue_take(qmxrtsp_queue* q, ConsumerWait& w);

// Frees a node popped from `q`, keeping its record and stream buffer for the
// queue's next pushes (up to a few of each). Sets *pn to null.
void queue_recycle(qmxrtsp_queue* q, qmxrtsp_node** pn);

// The consumer's hold of the queue's lock across its callbacks (OnRecvData
// is called with the lock held). Producers do not wait for it meanwhile:
// their pushes go to a side list of the queue, and a reset asked for
// meanwhile drops the side list's obsolete items at once. The end of the
// hold does the reset on the queued items (never in the middle of a
// callback), then puts the side list on the queue, in order.
class CallbackHold {
public:
    explicit CallbackHold(qmxrtsp_queue* q);
    ~CallbackHold();
    CallbackHold(const CallbackHold&) = delete;
    CallbackHold& operator=(const CallbackHold&) = delete;

private:
    qmxrtsp_queue* q_;
};

// True while a reset waits for the end of the consumer's hold: the stream
// bytes in the consumer's hands are obsolete.
bool queue_reset_asked(qmxrtsp_queue* q);

// Wakes a consumer sleeping in queue_take (after it was told to stop).
void queue_wake_consumer(qmxrtsp_queue* q);

}  // namespace qmx::buffer
