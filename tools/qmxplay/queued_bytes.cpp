#include "queued_bytes.h"

#include <pthread.h>

#include "qmxrtsp/qmxrtsp.h"

namespace qmxplay {

// Why reading the library's queue from here is safe:
// - `c->queue` is set by vdp_Setup and freed by vdp_Teardown, both called by
//   qmxplay's main thread, the only caller of this function; the library's
//   own threads never change the pointer.
// - The list, the node sizes and `ts_pos` change only under the queue's lock
//   (the session thread pushes, the delivery thread pops and fills the
//   block), and they are read here under that lock. The lock is tried, never
//   waited for: the delivery thread holds it while OnRecvData writes, and a
//   slow output must not hold up the status line.
// The queue's own `amount` is not the figure wanted: it counts every node
// (RTCP notices and events too) and leaves out the partly filled block.
int64_t queued_stream_bytes(const vdp_client* c) {
    qmxrtsp_queue* q = c->queue;
    if (q == nullptr) return 0;
    if (pthread_mutex_trylock(&q->lock) != 0) return -1;
    int64_t n = q->ts_pos;
    for (const qmxrtsp_node* x = q->head; x != nullptr; x = x->next)
        if (x->type == RTSP_DATA_TS) n += x->size;
    pthread_mutex_unlock(&q->lock);
    return n;
}

}  // namespace qmxplay
