// Spare nodes and stream buffers of a queue (see node_pool.h).
#include "buffer/node_pool.h"

#include <cstdlib>
#include <cstring>

namespace qmx::buffer {

qmxrtsp_node* pool_take_node(NodePool& pool) {
    if (pool.node_count > 0) {
        qmxrtsp_node* n = pool.nodes[--pool.node_count];
        // A recycled node still holds its old type, size, payload pointer and links, so it is
        // wiped to match the calloc path.
        std::memset(n, 0, sizeof *n);
        return n;
    }
    return static_cast<qmxrtsp_node*>(std::calloc(1, sizeof(qmxrtsp_node)));
}

unsigned char* pool_take_buffer(NodePool& pool, uint32_t cap) {
    if (pool.buffer_count > 0) {
        unsigned char* b = pool.buffers[--pool.buffer_count];
        // Records the low-water mark that pool_trim reads: falling from 10 spares to 6 and
        // refilling to 9 leaves 6, so the trim frees 6 and keeps 3.
        if (pool.buffer_count < pool.buffer_low) pool.buffer_low = pool.buffer_count;
        return b;
    }
    pool.buffer_low = 0;
    return static_cast<unsigned char*>(std::malloc(cap ? cap : 1));
}

void pool_trim(NodePool& pool, int64_t now_ns) {
    // A zeroed pool passes this check on its first call, but its buffer_low is 0, so nothing is
    // freed and the first period starts.
    if (now_ns < pool.trim_at_ns) return;
    for (int unused = pool.buffer_low; unused > 0 && pool.buffer_count > 0; --unused)
        std::free(pool.buffers[--pool.buffer_count]);
    pool.buffer_low = pool.buffer_count;
    pool.trim_at_ns = now_ns + NodePool::kTrimPeriodNs;
}

void pool_recycle(NodePool& pool, qmxrtsp_node* n, uint32_t cap) {
    if (n == nullptr) return;
    if (n->type == RTSP_DATA_TS && n->data != nullptr) {
        // A node whose size passed node_cap was given a buffer of its own size.
        if (n->size <= cap && pool.buffer_count < NodePool::kSpareBuffers) {
            pool.buffers[pool.buffer_count++] = n->data;
        } else {
            std::free(n->data);
        }
    } else if (n->type == RTSP_DATA_EVENT) {
        // RTCP bytes share the union with data, so an RTCP node must not reach this free.
        std::free(n->data);
    }
    if (pool.node_count < NodePool::kSpareNodes) {
        pool.nodes[pool.node_count++] = n;
    } else {
        std::free(n);
    }
}

// Both counts end at zero, so the pool can be filled again; buffer_low may stay higher, which
// pool_trim's buffer_count test tolerates.
void pool_clear(NodePool& pool) {
    while (pool.node_count > 0) std::free(pool.nodes[--pool.node_count]);
    while (pool.buffer_count > 0) std::free(pool.buffers[--pool.buffer_count]);
}

}  // namespace qmx::buffer
