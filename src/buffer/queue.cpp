// The locked packet queue between the session thread (producer) and the
// delivery thread (consumer). Stream bytes are packed into the newest stream
// node so that one allocation serves `node_cap` bytes of stream, not one
// per RTP packet.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/locks.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace {

constexpr uint32_t kEventBytes = sizeof(qmxrtsp_event);  // 20
static_assert(sizeof(qmxrtsp_event) == 20, "event record is part of the ABI");
constexpr useconds_t kNullSourceSleepUs = 1;
constexpr useconds_t kPrebufferPollSleepUs = 10000;  // 10 ms

// Last pre-buffer value a pop logged, shared by every queue of the process
// so that a buffering phase is logged once per distinct value.
std::atomic<int> g_last_logged_prebuffer{0};

const char kPushFn[] = "_qmxrtsp_queue_push";
const char kPopFn[] = "_qmxrtsp_queue_pop";

void log_alloc_failure(int type, uint32_t len, int code) {
    vxlog("QMXRTSP/QUEUE: node(type=%d, size=%u) allocation failed (ret=%d)\n", type, len, code);
}

// What a node adds to `amount` in the queue's counting mode.
uint32_t amount_of(const qmxrtsp_queue* q, uint32_t size) {
    switch (q->mode) {
        case QMX_QUEUE_COUNT_NODES:
            return 1;
        case QMX_QUEUE_COUNT_BYTES:
            return size;
        default:
            return 0;  // other modes never change `amount`
    }
}

void add_amount(qmxrtsp_queue* q, uint32_t n) { qmx::astore(q->amount, qmx::aload(q->amount) + n); }
void sub_amount(qmxrtsp_queue* q, uint32_t n) { qmx::astore(q->amount, qmx::aload(q->amount) - n); }

// The limit test of a push. Byte sums are taken in 64 bits so that a huge
// `len` cannot wrap past the limit.
bool over_limit(const qmxrtsp_queue* q, uint32_t len) {
    const uint32_t limit = q->limit;
    if (limit == 0) return false;
    const uint32_t amount = qmx::aload(q->amount);
    switch (q->mode) {
        case QMX_QUEUE_COUNT_NODES:
            return amount >= limit;
        case QMX_QUEUE_COUNT_BYTES:
            return static_cast<uint64_t>(amount) + len > limit;
        default:
            return false;
    }
}

// Counts the pre-buffer down by `len` stream bytes. The playback commands
// store `prebuffer` without this queue's lock, so the update is one atomic
// compare-exchange: a new countdown set meanwhile is never overwritten.
void count_prebuffer_down(qmxrtsp_queue* q, uint32_t len) {
    int old = __atomic_load_n(&q->prebuffer, __ATOMIC_ACQUIRE);
    int now = 0;
    do {
        if (old < 1) return;
        int64_t v = static_cast<int64_t>(old) - len;
        if (v < INT32_MIN) v = INT32_MIN;
        now = static_cast<int>(v);
    } while (!__atomic_compare_exchange_n(&q->prebuffer, &old, now, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    if (now <= 0) vxlog("--- %s buffering %d end\n", kPushFn, now);
}

void unlink_node(qmxrtsp_queue* q, qmxrtsp_node* n) {
    if (n->prev) n->prev->next = n->next;
    else q->head = n->next;
    if (n->next) n->next->prev = n->prev;
    else q->tail = n->prev;
    n->prev = n->next = nullptr;
}

int32_t event_result(const qmxrtsp_node* n) {
    if (!n->data || n->size < kEventBytes) return 0;
    qmxrtsp_event ev;
    std::memcpy(&ev, n->data, sizeof ev);
    return ev.result;
}

}  // namespace

extern "C" {

QMXRTSP_API int _qmxrtsp_queue_alloc(qmxrtsp_queue** out, uint32_t limit, int mode, uint32_t node_cap) {
    if (!out) return QMX_ERR_NOMEM;
    *out = nullptr;
    auto* q = static_cast<qmxrtsp_queue*>(std::calloc(1, sizeof(qmxrtsp_queue)));
    if (!q) return QMX_ERR_NOMEM;
    q->limit = limit;
    q->mode = mode;
    q->node_cap = node_cap;
    if (pthread_mutex_init(&q->lock, nullptr) != 0) {
        std::free(q);
        return QMX_ERR_NOMEM;
    }
    if (pthread_cond_init(&q->cond, nullptr) != 0) {
        pthread_mutex_destroy(&q->lock);
        std::free(q);
        return QMX_ERR_NOMEM;
    }
    *out = q;
    return QMX_OK;
}

QMXRTSP_API void _qmxrtsp_queue_freeNode(qmxrtsp_node** pn) {
    if (!pn || !*pn) return;
    qmxrtsp_node* n = *pn;
    // An RTCP node keeps its packet type in the pointer's bytes: never freed.
    if (n->type == RTSP_DATA_TS || n->type == RTSP_DATA_EVENT) std::free(n->data);
    std::free(n);
    *pn = nullptr;
}

QMXRTSP_API void _qmxrtsp_queue_release(qmxrtsp_queue** pq) {
    if (!pq || !*pq) return;
    qmxrtsp_queue* q = *pq;
    {
        qmx::QueueLock g(q);
        qmxrtsp_node* n = q->head;
        while (n) {
            qmxrtsp_node* next = n->next;
            _qmxrtsp_queue_freeNode(&n);
            n = next;
        }
        q->head = q->tail = nullptr;
        qmx::astore(q->amount, 0);
    }
    pthread_cond_destroy(&q->cond);
    pthread_mutex_destroy(&q->lock);
    std::free(q);
    *pq = nullptr;
}

QMXRTSP_API int _qmxrtsp_queue_lock(qmxrtsp_queue* q) {
    if (!q) return EINVAL;
    qmx::lockrank::acquire(qmx::LockRank::kQueue, &q->lock);
    return pthread_mutex_lock(&q->lock);
}

QMXRTSP_API int _qmxrtsp_queue_unlock(qmxrtsp_queue* q) {
    if (!q) return EINVAL;
    const int r = pthread_mutex_unlock(&q->lock);
    qmx::lockrank::release(&q->lock);
    return r;
}

QMXRTSP_API int _qmxrtsp_queue_wait(qmxrtsp_queue* q) {
    if (!q) return EINVAL;
    qmx::RankNote note(qmx::LockRank::kQueue, &q->lock);
    pthread_mutex_lock(&q->lock);
    pthread_cond_wait(&q->cond, &q->lock);
    return pthread_mutex_unlock(&q->lock);
}

QMXRTSP_API int _qmxrtsp_queue_push(qmxrtsp_queue* q, int type, const void* src, uint32_t len) {
    if (!src) {
        usleep(kNullSourceSleepUs);
        return QMX_OK;
    }
    if (!q) return QMX_ERR_NO_SESSION;

    qmx::QueueLock g(q);
    // Tested under the lock, so concurrent producers cannot overshoot it.
    if (over_limit(q, len)) return QMX_ERR_QUEUE_FULL;

    const auto* bytes = static_cast<const unsigned char*>(src);
    if (type == RTSP_DATA_TS) {
        count_prebuffer_down(q, len);
        qmxrtsp_node* t = q->tail;
        if (t && t->type == RTSP_DATA_TS && static_cast<uint64_t>(t->size) + len <= q->node_cap) {
            std::memcpy(t->data + t->size, bytes, len);
            t->size += len;
            if (q->mode == QMX_QUEUE_COUNT_BYTES) add_amount(q, len);
            pthread_cond_signal(&q->cond);
            return QMX_OK;
        }
    }

    auto* n = static_cast<qmxrtsp_node*>(std::calloc(1, sizeof(qmxrtsp_node)));
    if (!n) {
        g.unlock();
        log_alloc_failure(type, len, QMX_ERR_NOMEM);
        return QMX_ERR_NOMEM;
    }
    n->type = static_cast<uint32_t>(type);
    n->size = len;

    int fail = QMX_OK;
    switch (type) {
        case RTSP_DATA_EVENT:
            if (len != kEventBytes) {
                fail = QMX_ERR_SCHEME;
                break;
            }
            n->data = static_cast<unsigned char*>(std::malloc(kEventBytes));
            if (!n->data) {
                fail = QMX_ERR_NOMEM;
                break;
            }
            std::memcpy(n->data, bytes, kEventBytes);
            break;
        case RTSP_DATA_RTCP:
            n->rtcp[0] = len ? bytes[0] : 0;
            qmx::astore(q->prebuffer, 0);
            vxlog("--- %s RTSP_DATA_RTCP buffering %d end\n", kPushFn, 0);
            break;
        case RTSP_DATA_TS: {
            // Made at full node_cap so later pushes only copy; a single push
            // larger than that still gets all of its bytes.
            const size_t cap = len > q->node_cap ? len : q->node_cap;
            n->data = static_cast<unsigned char*>(std::malloc(cap ? cap : 1));
            if (!n->data) {
                fail = QMX_ERR_NOMEM;
                break;
            }
            std::memcpy(n->data, bytes, len);
            break;
        }
        default:
            break;  // queued without payload
    }
    if (fail != QMX_OK) {
        g.unlock();
        log_alloc_failure(type, len, fail);
        _qmxrtsp_queue_freeNode(&n);
        return fail;
    }

    if (q->tail) {
        q->tail->next = n;
        n->prev = q->tail;
        q->tail = n;
    } else {
        q->head = q->tail = n;
    }
    add_amount(q, amount_of(q, len));
    pthread_cond_signal(&q->cond);
    return QMX_OK;
}

QMXRTSP_API qmxrtsp_node* _qmxrtsp_queue_pop(qmxrtsp_queue* q) {
    if (!q) return nullptr;
    qmx::QueueLock g(q);
    const int pb = qmx::aload(q->prebuffer);
    if (pb >= 1) {
        g.unlock();
        if (g_last_logged_prebuffer.exchange(pb) != pb) vxlog("--- %s buffering %d \n", kPopFn, pb);
        usleep(kPrebufferPollSleepUs);
        return nullptr;
    }
    qmxrtsp_node* n = q->head;
    if (!n) return nullptr;
    q->head = n->next;
    if (q->head) q->head->prev = nullptr;
    else q->tail = nullptr;
    sub_amount(q, amount_of(q, n->size));
    return n;
}

QMXRTSP_API void _qmxrtsp_queue_reset(qmxrtsp_queue* q) {
    if (!q) return;
    qmx::QueueLock g(q);
    vxlog("----------------------start queue reset\n");
    uint32_t sum = 0;
    int count = 0;
    bool newest_event_seen = false;
    qmxrtsp_node* n = q->tail;
    while (n) {
        qmxrtsp_node* older = n->prev;
        sum += n->size;
        ++count;
        bool keep = false;
        if (n->type == RTSP_DATA_EVENT) {
            // The newest event always survives; older ones only if they
            // report a failure the caller must still hear about.
            keep = !newest_event_seen || event_result(n) != 0;
            newest_event_seen = true;
        }
        if (!keep) {
            unlink_node(q, n);
            sub_amount(q, amount_of(q, n->size));
            _qmxrtsp_queue_freeNode(&n);
        }
        n = older;
    }
    q->ts_pos = 0;
    vxlog("-------------------------start queue reset %d, %d\n", static_cast<int>(sum), count);
}

}  // extern "C"
