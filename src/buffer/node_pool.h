// A small store of spare queue nodes and stream buffers, so that a queue in
// steady state hands the same few blocks round instead of going to the heap
// for every node, however far its consumer lags. Bounded: at most
// kSpareBuffers buffers are kept, and spare buffers that no push needed for a
// whole trim period (about a second) go back to the heap.
// Every spare is a plain heap block, so a node taken from the pool can still
// be freed with _qmxrtsp_queue_freeNode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"

namespace qmx::buffer {

// All-zero is an empty pool. Guarded by the owning queue's lock.
struct NodePool {
    static constexpr int kSpareNodes = 64;    // node records (40 bytes each)
    static constexpr int kSpareBuffers = 16;  // stream buffers of node_cap bytes each
    static constexpr int64_t kTrimPeriodNs = 1000000000;
    qmxrtsp_node* nodes[kSpareNodes];
    unsigned char* buffers[kSpareBuffers];
    int node_count;
    int buffer_count;
    int buffer_low;       // fewest spare buffers since the last trim
    int64_t trim_at_ns;   // monotonic time of the next trim
    uint32_t takes;       // buffers taken by pushes, for pool_trim_due
};

// A zeroed node record, from the pool or the heap; null when memory is short.
qmxrtsp_node* pool_take_node(NodePool& pool);
// A stream buffer of `cap` bytes (the queue's node_cap; 0 counts as 1), from
// the pool or the heap; null when memory is short.
unsigned char* pool_take_buffer(NodePool& pool, uint32_t cap);
// Gives back a node the queue made, with its payload: a stream buffer of the
// pool's size is kept, an event copy is freed, an RTCP node has none.
void pool_recycle(NodePool& pool, qmxrtsp_node* n, uint32_t cap);
// Frees the spare buffers that no push took since the last trim, once a
// trim period has passed; `now_ns` is CLOCK_MONOTONIC.
void pool_trim(NodePool& pool, int64_t now_ns);
// Whether a push that just took a buffer should look at the clock for a
// trim: only when spares are left to free, and at most once every
// kTakesPerTrimLook takes, so that a stream that needs a new node for every
// read does not read the clock for each (a trim period is a second anyway).
inline constexpr uint32_t kTakesPerTrimLook = 16;
inline bool pool_trim_due(NodePool& pool) {
    return pool.buffer_count > 0 && ++pool.takes % kTakesPerTrimLook == 0;
}
// Frees every spare.
void pool_clear(NodePool& pool);

}  // namespace qmx::buffer
