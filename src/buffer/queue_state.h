// The queue record as the queue code allocates it: the public record first,
// then what the queue keeps for itself (its node pool and what its consumer
// waits for). Every queue comes from _qmxrtsp_queue_alloc, so a
// qmxrtsp_queue pointer always points at the start of one of these.
#pragma once

#include <cstdint>

#include "buffer/node_pool.h"
#include "qmxrtsp/qmxrtsp.h"

namespace qmx::buffer {

// Plain data: allocated zeroed. All fields are guarded by pub.lock.
struct QueueState {
    qmxrtsp_queue pub;       // must stay first
    NodePool pool;           // spare nodes and stream buffers
    uint64_t stream_bytes;   // stream bytes in the list
    uint32_t other_nodes;    // nodes in the list that are not stream bytes
    uint32_t consumer_wants; // stream bytes that give the sleeping consumer work
    bool consumer_waiting;   // the consumer sleeps on pub.cond until a push gives it work
    bool consumer_polling;   // the consumer sleeps on pub.cond for one poll step only
    int outside_waiters;     // threads inside _qmxrtsp_queue_wait
    // The producer pushes the frames of one receive buffer (queue_batch_begin
    // to queue_batch_end): stream pushes leave the consumer's wake to the end.
    // Written by the session thread only; read by every push (under the lock).
    bool producer_batch;
};

inline QueueState* state_of(qmxrtsp_queue* q) { return reinterpret_cast<QueueState*>(q); }

}  // namespace qmx::buffer
