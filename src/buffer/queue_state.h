// The queue record as the queue code allocates it: the public record first,
// then what the queue keeps for itself (its node pool and what its consumer
// waits for). Every queue comes from _qmxrtsp_queue_alloc, so a
// qmxrtsp_queue pointer always points at the start of one of these.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "buffer/node_pool.h"
#include "qmxrtsp/qmxrtsp.h"

namespace qmx::buffer {

// Plain data: allocated zeroed. Fields are guarded by pub.lock unless said
// otherwise.
struct QueueState {
    qmxrtsp_queue pub;       // must stay first
    NodePool pool;           // spare nodes and stream buffers
    uint64_t stream_bytes;   // stream bytes in the list
    uint32_t other_nodes;    // nodes in the list that are not stream bytes
    uint32_t consumer_wants; // stream bytes that give the sleeping consumer work
    bool consumer_waiting;   // the consumer sleeps on consumer_wake until a push gives it work
    bool consumer_polling;   // the consumer sleeps on consumer_wake for one poll step only
    // The word the consumer sleeps on (platform/wake_word.h): every wake of
    // it adds one, under pub.lock; the consumer reads it under the lock
    // before it sleeps. Atomic accesses (the sleep reads it without the lock).
    // pub.cond is for the other threads that wait for the queue
    // (_qmxrtsp_queue_wait, queue_wait_prebuffer_change).
    uint32_t consumer_wake;
    // Threads waiting on pub.cond (_qmxrtsp_queue_wait,
    // queue_wait_prebuffer_change) that no broadcast has woken yet; a
    // broadcast counts them out at once and adds one to outside_wakes.
    int outside_waiters;
    uint32_t outside_wakes;
    // The producer pushes the frames of one receive buffer (queue_batch_begin
    // to queue_batch_end): stream pushes leave the consumer's wake to the end.
    // Written by the session thread only, without the lock; read by every
    // push under the lock; atomic accesses.
    bool producer_batch;

    // While the consumer holds pub.lock across its callbacks (CallbackHold,
    // queue_consumer.h), pushes do not wait for it: they go to the side list,
    // which the end of the hold splices onto the list, after doing a reset
    // asked for meanwhile. Everything below is guarded by side_lock, a leaf
    // taken under pub.lock or alone. The side list is empty and no reset is
    // pending whenever consumer_holds is false.
    pthread_mutex_t side_lock;
    bool consumer_holds;       // the consumer holds pub.lock across callbacks (set and cleared by it)
    qmxrtsp_node* side_head;   // oldest pushed meanwhile; a private list, not counted in stream_bytes
    qmxrtsp_node* side_tail;
    bool reset_pending;        // a reset waits for the hold to end (also read unlocked, atomic)
    bool reset_newer_event;    // the side list held an event when it was reset: no queued event is the newest
    uint32_t reset_sum;        // what the reset's log line reports so far
    int reset_count;
    // A few spares from the pool, taken at the end of every hold, so that
    // the side list does not go to the heap in steady state either.
    static constexpr int kSideSpares = 2;
    qmxrtsp_node* side_nodes[kSideSpares];
    unsigned char* side_buffers[kSideSpares];  // node_cap bytes each
    int side_node_count;
    int side_buffer_count;
};

inline QueueState* state_of(qmxrtsp_queue* q) { return reinterpret_cast<QueueState*>(q); }

}  // namespace qmx::buffer
