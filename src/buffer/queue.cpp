// The locked packet queue between the session thread (producer) and the
// delivery thread (consumer). Stream bytes are packed into the newest stream
// node so that one node serves `node_cap` bytes of stream, not one per RTP
// packet; nodes and their buffers come from a small per-queue pool, so a
// queue in steady state does not go to the heap at all. The consumer sleeps
// on the queue's wake word until a push gives it work (queue_consumer.h).
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buffer/node_pool.h"
#include "buffer/queue_consumer.h"
#include "buffer/queue_producer.h"
#include "buffer/queue_state.h"
#include "buffer/queue_wait.h"
#include "platform/wake_word.h"
#include "support/locks.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/log_lines.h"
#include "support/util.h"

namespace {

constexpr uint32_t kEventBytes = sizeof(qmxrtsp_event);  // 20
static_assert(sizeof(qmxrtsp_event) == 20, "event record is part of the ABI");
constexpr useconds_t kNullSourceSleepUs = 1;
constexpr useconds_t kPrebufferPollSleepUs = 10000;  // 10 ms
// The consumer's sleeps. While the pre-buffer counts down it looks again
// after the pop's 10 ms (so it logs the countdown as the pop does); once the
// count stands still, and whenever there is nothing to do, it sleeps up to a
// quarter of a second: a push that brings work wakes it at once, so this
// only bounds how often an idle session wakes.
constexpr int kPrebufferWaitMs = 10;
constexpr int kIdleWaitMs = 250;
constexpr int64_t kPollStepNs = 1000000;  // 1 ms: the delivery thread's old idle poll

using qmx::buffer::QueueState;
using qmx::buffer::state_of;

// Last pre-buffer value a pop logged, shared by every queue of the process
// so that a buffering phase is logged once per distinct value.
std::atomic<int> g_last_logged_prebuffer{0};

const char kPushFn[] = "_qmxrtsp_queue_push";
const char kPopFn[] = "_qmxrtsp_queue_pop";

void log_alloc_failure(int type, uint32_t len, int code) {
    vxlog(qmx::log_lines::kQueueNodeFailed, type, len, code);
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
    if (now <= 0) vxlog(qmx::log_lines::kQueueBufferingEnd, kPushFn, now);
}

// A doubly linked list of nodes: the queue's own or its side list.
struct List {
    qmxrtsp_node** head;
    qmxrtsp_node** tail;
};
List queue_list(qmxrtsp_queue* q) { return {&q->head, &q->tail}; }
List side_list(QueueState* s) { return {&s->side_head, &s->side_tail}; }

void unlink_node(List l, qmxrtsp_node* n) {
    if (n->prev) n->prev->next = n->next;
    else *l.head = n->next;
    if (n->next) n->next->prev = n->prev;
    else *l.tail = n->prev;
    n->prev = n->next = nullptr;
}

void append_node(List l, qmxrtsp_node* n) {
    if (*l.tail) {
        (*l.tail)->next = n;
        n->prev = *l.tail;
        *l.tail = n;
    } else {
        *l.head = *l.tail = n;
    }
}

// What the list holds besides `amount`, for the consumer's wake-up test.
void count_in(QueueState* s, const qmxrtsp_node* n) {
    if (n->type == RTSP_DATA_TS) s->stream_bytes += n->size;
    else ++s->other_nodes;
}
void count_out(QueueState* s, const qmxrtsp_node* n) {
    if (n->type == RTSP_DATA_TS) s->stream_bytes -= n->size;
    else --s->other_nodes;
}

// Takes the oldest node off the list; null when the list is empty.
qmxrtsp_node* unlink_head(qmxrtsp_queue* q) {
    qmxrtsp_node* n = q->head;
    if (!n) return nullptr;
    q->head = n->next;
    if (q->head) q->head->prev = nullptr;
    else q->tail = nullptr;
    sub_amount(q, amount_of(q, n->size));
    count_out(state_of(q), n);
    return n;
}

// Whether the consumer, asleep in queue_take, has something to do: a node
// that is not stream bytes, stream bytes that complete its output block, or
// stream bytes to drop while `hold` is set; nothing while pre-buffering.
bool consumer_has_work(const QueueState* s) {
    if (s->pub.head == nullptr || qmx::aload(s->pub.prebuffer) >= 1) return false;
    return s->other_nodes > 0 || s->stream_bytes >= s->consumer_wants || qmx::aload(s->pub.hold) != 0;
}

// How long a producer that finds the lock taken by anything but the
// consumer's callbacks tries again before it naps between tries: the other
// holders keep the lock for a few list operations only.
constexpr int kYieldTries = 64;
constexpr useconds_t kRetryNapUs = 20;

void side_lock(QueueState* s) {
    qmx::lockrank::acquire(qmx::LockRank::kLeaf, &s->side_lock);
    pthread_mutex_lock(&s->side_lock);
}
void side_unlock(QueueState* s) {
    pthread_mutex_unlock(&s->side_lock);
    qmx::lockrank::release(&s->side_lock);
}

// The queue's lock, taken by producer_enter.
class HeldLock {
public:
    explicit HeldLock(qmxrtsp_queue* q) : m_(&q->lock) {}
    ~HeldLock() { unlock(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void unlock() {
        if (!held_) return;
        held_ = false;
        pthread_mutex_unlock(m_);
        qmx::lockrank::release(m_);
    }

private:
    pthread_mutex_t* m_;
    bool held_ = true;
};

// The way in for everything but the consumer: true with the queue's lock
// held; false with side_lock held, when the consumer keeps the queue's lock
// across its callbacks, which may block for as long as the caller likes.
// No producer ever waits for a callback.
bool producer_enter(QueueState* s) {
    for (int tries = 0;; ++tries) {
        if (pthread_mutex_trylock(&s->pub.lock) == 0) {
            qmx::lockrank::note_held(qmx::LockRank::kQueue, &s->pub.lock);
            return true;
        }
        side_lock(s);
        if (s->consumer_holds) return false;
        side_unlock(s);
        if (tries < kYieldTries) sched_yield();
        else usleep(kRetryNapUs);
    }
}

// Whom a push wakes once it has given the lock back (bits): the consumer on
// its wake word, the other waiters on pub.cond.
enum Wake : unsigned { kWakeNone = 0, kWakeConsumer = 1, kWakeWaiters = 2 };

// Under the lock: true when a thread waits on pub.cond that no broadcast has
// woken yet; the caller broadcasts once it has given the lock back. The
// waiters count as woken from then on, so the pushes that come before a
// woken waiter has run (a loaded machine: every frame of a read) do not
// broadcast again for it.
bool take_outside_waiters(QueueState* s) {
    if (s->outside_waiters == 0) return false;
    s->outside_waiters = 0;
    ++s->outside_wakes;
    return true;
}

// A wait on pub.cond by a thread that is not the consumer, the lock held:
// until a broadcast, `until` (CLOCK_MONOTONIC; null: no bound) or a wake of
// no cause.
void outside_wait(QueueState* s, const timespec* until) {
    const uint32_t wakes = s->outside_wakes;
    ++s->outside_waiters;
    if (until != nullptr) pthread_cond_timedwait(&s->pub.cond, &s->pub.lock, until);
    else pthread_cond_wait(&s->pub.cond, &s->pub.lock);
    if (s->outside_wakes == wakes) --s->outside_waiters;  // not counted out by a broadcast
}

// Once: the consumer is on its way and looks at everything there is. Under
// the lock: a consumer about to sleep on the word sees the change and does
// not sleep.
unsigned wake_consumer(QueueState* s) {
    s->consumer_waiting = s->consumer_polling = false;
    __atomic_add_fetch(&s->consumer_wake, 1u, __ATOMIC_RELEASE);
    return kWakeConsumer;
}

// After a successful push, decided under the lock. Threads in
// _qmxrtsp_queue_wait are woken by every push; the consumer only by one that
// gives it work, or by any item that is not stream bytes (even while
// pre-buffering: an error event ends that). Inside a producer batch the
// stream pushes leave the wake to queue_batch_end: the consumer then takes
// the whole batch after one wake, instead of racing the producer for the
// queue's lock after the first block of it.
unsigned wake_after_push(QueueState* s, int type) {
    const unsigned w = take_outside_waiters(s) ? kWakeWaiters : kWakeNone;
    if (type != RTSP_DATA_TS) {
        if (s->consumer_waiting || s->consumer_polling) return w | wake_consumer(s);
        return w;
    }
    if (s->consumer_waiting && !qmx::aload(s->producer_batch) && consumer_has_work(s)) return w | wake_consumer(s);
    return w;
}

// Gives the lock, then wakes: a sleeper woken while the pusher still held
// the lock would only block on it again (two more futex calls per wake).
template <class Lock>
int finish_push(QueueState* s, Lock& g, unsigned w) {
    g.unlock();
    if (w & kWakeWaiters) pthread_cond_broadcast(&s->pub.cond);
    if (w & kWakeConsumer) qmx::platform::wake_word_wake(&s->consumer_wake);
    return QMX_OK;
}

void log_prebuffer(int pb) {
    if (g_last_logged_prebuffer.exchange(pb) != pb) vxlog(qmx::log_lines::kQueueBuffering, kPopFn, pb);
}

using qmx::mono_ns;

// Sleeps on the wake word for at most `ns` (or until a push or a stop wakes
// it); the queue's lock is held on entry and on return, given back
// meanwhile. `polling`: stream pushes do not wake it. Reads no clock: the
// time-out is relative.
void consumer_sleep(QueueState* s, int64_t ns, bool polling) {
    s->consumer_waiting = !polling;
    s->consumer_polling = polling;
    const uint32_t seen = qmx::aload(s->consumer_wake);
    pthread_mutex_unlock(&s->pub.lock);
    qmx::platform::wake_word_wait(&s->consumer_wake, seen, ns);
    pthread_mutex_lock(&s->pub.lock);
    s->consumer_waiting = s->consumer_polling = false;
}

constexpr int64_t ms_ns(int ms) { return static_cast<int64_t>(ms) * 1000000; }

int32_t event_result(const qmxrtsp_node* n) {
    if (!n->data || n->size < kEventBytes) return 0;
    qmxrtsp_event ev;
    std::memcpy(&ev, n->data, sizeof ev);
    return ev.result;
}

// Takes the pool's buffer for stream bytes and trims the pool when a trim is
// due; the queue's lock is held.
unsigned char* take_pooled_buffer(qmxrtsp_queue* q) {
    QueueState* st = state_of(q);
    unsigned char* b = qmx::buffer::pool_take_buffer(st->pool, q->node_cap);
    if (qmx::buffer::pool_trim_due(st->pool)) qmx::buffer::pool_trim(st->pool, mono_ns());
    return b;
}

// A buffer for a new stream node. Made at full node_cap so later pushes only
// copy; a single push larger than that still gets all of its bytes.
// `pooled`: from the pool (the queue's lock is held), else from the side
// list's spares or the heap.
unsigned char* take_stream_buffer(qmxrtsp_queue* q, uint32_t len, bool pooled) {
    if (len > q->node_cap) return static_cast<unsigned char*>(std::malloc(len));
    if (pooled) return take_pooled_buffer(q);
    QueueState* st = state_of(q);
    if (st->side_buffer_count > 0) return st->side_buffers[--st->side_buffer_count];
    return static_cast<unsigned char*>(std::malloc(q->node_cap ? q->node_cap : 1));
}

// Gives a new node its payload by type. `pooled`: a stream buffer comes
// from the pool (the queue's lock is held), else from the heap.
int fill_payload(qmxrtsp_queue* q, qmxrtsp_node* n, int type, const unsigned char* bytes, uint32_t len,
                 bool pooled) {
    switch (type) {
        case RTSP_DATA_EVENT:
            if (len != kEventBytes) return QMX_ERR_SCHEME;
            n->data = static_cast<unsigned char*>(std::malloc(kEventBytes));
            if (!n->data) return QMX_ERR_NOMEM;
            std::memcpy(n->data, bytes, kEventBytes);
            return QMX_OK;
        case RTSP_DATA_RTCP:
            n->rtcp[0] = len ? bytes[0] : 0;
            qmx::astore(q->prebuffer, 0);
            vxlog(qmx::log_lines::kQueueRtcpBufferingEnd, kPushFn, 0);
            return QMX_OK;
        case RTSP_DATA_TS: {
            n->data = take_stream_buffer(q, len, pooled);
            if (!n->data) return QMX_ERR_NOMEM;
            std::memcpy(n->data, bytes, len);
            return QMX_OK;
        }
        default:
            return QMX_OK;  // queued without payload
    }
}

// Appends stream bytes to `t` when it is a stream node with room for them;
// true when they went there.
bool pack_into_tail(qmxrtsp_queue* q, qmxrtsp_node* t, const unsigned char* bytes, uint32_t len) {
    if (!t || t->type != RTSP_DATA_TS || static_cast<uint64_t>(t->size) + len > q->node_cap) return false;
    std::memcpy(t->data + t->size, bytes, len);
    t->size += len;
    if (q->mode == QMX_QUEUE_COUNT_BYTES) add_amount(q, len);
    return true;
}

// The placing step of a push, for the queue's list and the side list alike:
// stream bytes count the pre-buffer down and go into `tail` when they fit
// (`n` stays null); anything else gets a node from `take`, given its type,
// size and payload (`n`, for the caller to link). On failure the result
// says why and `n`, if set, is the caller's to free.
template <class Take>
int place_push(qmxrtsp_queue* q, qmxrtsp_node* tail, int type, const unsigned char* bytes, uint32_t len,
               bool pooled, Take take, qmxrtsp_node*& n) {
    if (type == RTSP_DATA_TS) {
        count_prebuffer_down(q, len);
        if (pack_into_tail(q, tail, bytes, len)) return QMX_OK;
    }
    n = take();
    if (!n) return QMX_ERR_NOMEM;
    n->type = static_cast<uint32_t>(type);
    n->size = len;
    return fill_payload(q, n, type, bytes, len, pooled);
}

// A push that failed to get its node or payload: logged, the node freed.
int drop_failed_push(qmxrtsp_node* n, int type, uint32_t len, int code) {
    log_alloc_failure(type, len, code);
    if (n) _qmxrtsp_queue_freeNode(&n);
    return code;
}

qmxrtsp_node* take_side_node(QueueState* st) {
    if (st->side_node_count > 0) return st->side_nodes[--st->side_node_count];
    return static_cast<qmxrtsp_node*>(std::calloc(1, sizeof(qmxrtsp_node)));
}

// A push while the consumer's callbacks hold the queue's lock: the item goes
// to the side list, with the checks and counts of a push. Called with
// side_lock held; gives it back.
int side_push(QueueState* st, int type, const unsigned char* bytes, uint32_t len) {
    qmxrtsp_queue* q = &st->pub;
    struct Unlock {
        QueueState* s;
        ~Unlock() { side_unlock(s); }
    } unlock{st};
    if (over_limit(q, len)) return QMX_ERR_QUEUE_FULL;
    qmxrtsp_node* n = nullptr;
    const int code = place_push(q, st->side_tail, type, bytes, len, false, [st] { return take_side_node(st); }, n);
    if (code != QMX_OK) return drop_failed_push(n, type, len, code);
    if (n) {
        append_node(side_list(st), n);
        add_amount(q, amount_of(q, len));
    }
    return QMX_OK;
}

// A push with the queue's lock held (`g`); gives the lock back, then wakes
// whoever the push concerns.
int push_locked(QueueState* st, HeldLock& g, int type, const unsigned char* bytes, uint32_t len) {
    qmxrtsp_queue* q = &st->pub;
    // Tested under the lock, so concurrent producers cannot overshoot it.
    if (over_limit(q, len)) return QMX_ERR_QUEUE_FULL;
    qmxrtsp_node* n = nullptr;
    const int code =
        place_push(q, q->tail, type, bytes, len, true, [st] { return qmx::buffer::pool_take_node(st->pool); }, n);
    if (code != QMX_OK) {
        g.unlock();
        return drop_failed_push(n, type, len, code);
    }
    if (n) {
        append_node(queue_list(q), n);
        add_amount(q, amount_of(q, len));
        count_in(st, n);
    } else {
        st->stream_bytes += len;
    }
    return finish_push(st, g, wake_after_push(st, type));
}

// Walks a list newest first and drops what a new play position makes
// obsolete: every node but the newest event (none is the newest once
// `newest_event_seen`) and the events that report a failure the caller must
// still hear about. `drop` takes an unlinked node away.
template <class Drop>
void reset_walk(qmxrtsp_queue* q, List l, bool& newest_event_seen, uint32_t& sum, int& count, Drop drop) {
    qmxrtsp_node* n = *l.tail;
    while (n) {
        qmxrtsp_node* older = n->prev;
        sum += n->size;
        ++count;
        bool keep = false;
        if (n->type == RTSP_DATA_EVENT) {
            keep = !newest_event_seen || event_result(n) != 0;
            newest_event_seen = true;
        }
        if (!keep) {
            unlink_node(l, n);
            sub_amount(q, amount_of(q, n->size));
            drop(n);
        }
        n = older;
    }
}

// The reset of the queue's own list, under its lock.
void reset_queued(QueueState* s, bool newest_event_seen, uint32_t& sum, int& count) {
    qmxrtsp_queue* q = &s->pub;
    reset_walk(q, queue_list(q), newest_event_seen, sum, count, [s, q](qmxrtsp_node* n) {
        count_out(s, n);
        qmx::buffer::pool_recycle(s->pool, n, q->node_cap);
    });
    q->ts_pos = 0;
}

// At the end of the consumer's hold (both locks held): the reset asked for
// meanwhile, then what was pushed meanwhile goes onto the list, oldest
// first, as if each push had waited. True when something came.
bool settle_side(QueueState* s) {
    qmxrtsp_queue* q = &s->pub;
    if (s->reset_pending) {
        uint32_t sum = s->reset_sum;
        int count = s->reset_count;
        reset_queued(s, s->reset_newer_event, sum, count);
        qmx::astore(s->reset_pending, false);
        vxlog(qmx::log_lines::kQueueResetDone, static_cast<int>(sum), count);
    }
    // Spares for the next hold, only from what the pool has.
    while (s->side_node_count < QueueState::kSideSpares && s->pool.node_count > 0)
        s->side_nodes[s->side_node_count++] = qmx::buffer::pool_take_node(s->pool);
    while (s->side_buffer_count < QueueState::kSideSpares && s->pool.buffer_count > 0)
        s->side_buffers[s->side_buffer_count++] = qmx::buffer::pool_take_buffer(s->pool, q->node_cap);
    qmxrtsp_node* first = s->side_head;
    if (!first) return false;
    for (const qmxrtsp_node* n = first; n; n = n->next) count_in(s, n);
    if (q->tail) {
        q->tail->next = first;
        first->prev = q->tail;
    } else {
        q->head = first;
    }
    q->tail = s->side_tail;
    s->side_head = s->side_tail = nullptr;
    return true;
}

}  // namespace

extern "C" {

QMXRTSP_API int _qmxrtsp_queue_alloc(qmxrtsp_queue** out, uint32_t limit, int mode, uint32_t node_cap) {
    if (!out) return QMX_ERR_NOMEM;
    *out = nullptr;
    auto* st = static_cast<QueueState*>(std::calloc(1, sizeof(QueueState)));
    if (!st) return QMX_ERR_NOMEM;
    qmxrtsp_queue* q = &st->pub;
    q->limit = limit;
    q->mode = mode;
    q->node_cap = node_cap;
    if (pthread_mutex_init(&q->lock, nullptr) != 0) {
        std::free(q);
        return QMX_ERR_NOMEM;
    }
    if (pthread_mutex_init(&st->side_lock, nullptr) != 0) {
        pthread_mutex_destroy(&q->lock);
        std::free(q);
        return QMX_ERR_NOMEM;
    }
    // The consumer's timed sleeps run on the monotonic clock, so that a
    // change of the wall clock neither stretches nor cuts them.
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    const int cr = pthread_cond_init(&q->cond, &ca);
    pthread_condattr_destroy(&ca);
    if (cr != 0) {
        pthread_mutex_destroy(&st->side_lock);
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
        // Empty unless a consumer left in the middle of a hold, which the
        // library's never does.
        QueueState* s = state_of(q);
        for (qmxrtsp_node* m = s->side_head; m;) {
            qmxrtsp_node* next = m->next;
            _qmxrtsp_queue_freeNode(&m);
            m = next;
        }
        s->side_head = s->side_tail = nullptr;
        while (s->side_node_count > 0) std::free(s->side_nodes[--s->side_node_count]);
        while (s->side_buffer_count > 0) std::free(s->side_buffers[--s->side_buffer_count]);
        qmx::astore(q->amount, 0);
        qmx::buffer::pool_clear(s->pool);
    }
    pthread_mutex_destroy(&state_of(q)->side_lock);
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
    outside_wait(state_of(q), nullptr);
    return pthread_mutex_unlock(&q->lock);
}

QMXRTSP_API int _qmxrtsp_queue_push(qmxrtsp_queue* q, int type, const void* src, uint32_t len) {
    if (!src) {
        usleep(kNullSourceSleepUs);
        return QMX_OK;
    }
    if (!q) return QMX_ERR_NO_SESSION;

    QueueState* st = state_of(q);
    const auto* bytes = static_cast<const unsigned char*>(src);
    if (!producer_enter(st)) return side_push(st, type, bytes, len);
    HeldLock g(q);
    return push_locked(st, g, type, bytes, len);
}

QMXRTSP_API qmxrtsp_node* _qmxrtsp_queue_pop(qmxrtsp_queue* q) {
    if (!q) return nullptr;
    qmx::QueueLock g(q);
    const int pb = qmx::aload(q->prebuffer);
    if (pb >= 1) {
        g.unlock();
        log_prebuffer(pb);
        usleep(kPrebufferPollSleepUs);
        return nullptr;
    }
    return unlink_head(q);
}

QMXRTSP_API void _qmxrtsp_queue_reset(qmxrtsp_queue* q) {
    if (!q) return;
    QueueState* s = state_of(q);
    if (!producer_enter(s)) {
        // The consumer's callbacks hold the lock. What was pushed meanwhile
        // is reset now; the queued items when the callbacks end, before the
        // consumer hands out anything else and before the side list joins
        // them. The caller (a PLAY under cmd_lock) does not wait for it.
        vxlog(qmx::log_lines::kQueueResetStart);
        if (!s->reset_pending) {
            s->reset_sum = 0;
            s->reset_count = 0;
            s->reset_newer_event = false;
        }
        bool side_event = false;
        reset_walk(q, side_list(s), side_event, s->reset_sum, s->reset_count,
                   [](qmxrtsp_node* n) { _qmxrtsp_queue_freeNode(&n); });
        s->reset_newer_event = s->reset_newer_event || side_event;
        qmx::astore(s->reset_pending, true);
        vxlog("QMXRTSP/QUEUE: queue reset done when the delivery callback returns\n");
        side_unlock(s);
        return;
    }
    HeldLock g(q);
    vxlog(qmx::log_lines::kQueueResetStart);
    uint32_t sum = 0;
    int count = 0;
    reset_queued(s, false, sum, count);
    vxlog(qmx::log_lines::kQueueResetDone, static_cast<int>(sum), count);
}

}  // extern "C"

namespace qmx::buffer {

qmxrtsp_node* queue_take(qmxrtsp_queue* q, ConsumerWait& w) {
    if (!q) return nullptr;
    QueueState* s = state_of(q);
    auto stopped = [&w] { return (qmx::aload(*w.run_flags) & w.run_bit) == 0; };
    // Logged as the pop does, before its lock is taken.
    const int pb0 = qmx::aload(q->prebuffer);
    if (pb0 >= 1) log_prebuffer(pb0);
    qmx::QueueLock g(q);
    if (stopped()) return nullptr;
    const int pb = qmx::aload(q->prebuffer);
    int staged = q->ts_pos;
    if (staged < 0 || static_cast<uint32_t>(staged) >= w.block_bytes) staged = 0;
    s->consumer_wants = w.block_bytes - static_cast<uint32_t>(staged);
    if (pb >= 1) {
        const bool counting = pb != w.seen_prebuffer;
        w.seen_prebuffer = pb;
        consumer_sleep(s, ms_ns(counting ? kPrebufferWaitMs : kIdleWaitMs), false);
        w.busy = false;
        return nullptr;
    }
    w.seen_prebuffer = 0;
    if (!consumer_has_work(s)) {
        if (w.busy) {
            consumer_sleep(s, kPollStepNs, true);
            w.busy = consumer_has_work(s);  // a step that finds nothing ends the fast pace
        } else {
            consumer_sleep(s, ms_ns(kIdleWaitMs), false);
            // The one clock read of a wake: work within a poll step of the
            // last wake starts the fast pace.
            const int64_t now = mono_ns();
            w.busy = now - w.woke_ns < kPollStepNs && consumer_has_work(s);
            w.woke_ns = now;
            // An idle queue returns the spare buffers it no longer needs.
            if (!w.busy) qmx::buffer::pool_trim(s->pool, now);
        }
        if (stopped() || !consumer_has_work(s)) return nullptr;
    }
    return unlink_head(q);
}

void queue_recycle(qmxrtsp_queue* q, qmxrtsp_node** pn) {
    if (!pn || !*pn) return;
    if (!q) {
        _qmxrtsp_queue_freeNode(pn);
        return;
    }
    qmx::QueueLock g(q);
    pool_recycle(state_of(q)->pool, *pn, q->node_cap);
    *pn = nullptr;
}

void queue_batch_begin(qmxrtsp_queue* q) {
    if (!q) return;
    qmx::astore(state_of(q)->producer_batch, true);
}

void queue_batch_end(qmxrtsp_queue* q) {
    if (!q) return;
    QueueState* s = state_of(q);
    if (!qmx::aload(s->producer_batch)) return;
    qmx::astore(s->producer_batch, false);
    if (!producer_enter(s)) {
        // The consumer is at its callbacks, not asleep: it looks at the
        // queue again when they end.
        side_unlock(s);
        return;
    }
    HeldLock g(q);
    finish_push(s, g, s->consumer_waiting && consumer_has_work(s) ? wake_consumer(s) : kWakeNone);
}

void queue_wake_consumer(qmxrtsp_queue* q) {
    if (!q) return;
    QueueState* s = state_of(q);
    qmx::QueueLock g(q);
    wake_consumer(s);
    (void)take_outside_waiters(s);  // woken below, whether or not any waits
    g.unlock();
    pthread_cond_broadcast(&q->cond);
    qmx::platform::wake_word_wake(&s->consumer_wake);
}

CallbackHold::CallbackHold(qmxrtsp_queue* q) : q_(q) {
    qmx::lockrank::acquire(qmx::LockRank::kQueue, &q_->lock);
    pthread_mutex_lock(&q_->lock);
    QueueState* s = state_of(q_);
    side_lock(s);
    s->consumer_holds = true;
    side_unlock(s);
}

CallbackHold::~CallbackHold() {
    QueueState* s = state_of(q_);
    side_lock(s);
    const bool came = settle_side(s);
    s->consumer_holds = false;
    side_unlock(s);
    const bool waiters = came && take_outside_waiters(s);
    pthread_mutex_unlock(&q_->lock);
    qmx::lockrank::release(&q_->lock);
    if (waiters) pthread_cond_broadcast(&q_->cond);
}

bool queue_reset_asked(qmxrtsp_queue* q) { return q != nullptr && qmx::aload(state_of(q)->reset_pending); }

}  // namespace qmx::buffer

namespace qmx::buffer {

namespace {

// Takes `m` if it comes free before `end_ns` (mono_ns). Without a monotonic
// timed lock (older C libraries; TSan, which may not know it) the lock is
// tried in short steps.
bool lock_before(pthread_mutex_t* m, int64_t end_ns) {
#if !defined(__SANITIZE_THREAD__) && \
    ((defined(__GLIBC__) && __GLIBC_PREREQ(2, 30)) || (defined(__ANDROID_API__) && __ANDROID_API__ >= 30))
    const timespec until{static_cast<time_t>(end_ns / 1000000000), static_cast<long>(end_ns % 1000000000)};
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until) == 0;
#else
    constexpr unsigned kTryStepUs = 1000;
    for (;;) {
        const int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r == 0;
        if (mono_ns() >= end_ns) return false;
        usleep(kTryStepUs);
    }
#endif
}

}  // namespace

bool queue_wait_prebuffer_change(qmxrtsp_queue* q, int seen, int timeout_ms) {
    if (!q) return false;
    if (qmx::aload(q->prebuffer) != seen) return true;
    if (timeout_ms <= 0) return false;
    QueueState* s = state_of(q);
    const int64_t end = mono_ns() + ms_ns(timeout_ms);
    // The lock may be held by a callback that blocks (OnRecvData runs under
    // it): the wait for the lock is bounded by the same time.
    qmx::RankNote note(qmx::LockRank::kQueue, &q->lock);
    if (!lock_before(&q->lock, end)) return qmx::aload(q->prebuffer) != seen;
    // Looked at under the lock: the pushes that count it down hold it, and
    // the side list's splice wakes this wait too.
    bool changed = qmx::aload(q->prebuffer) != seen;
    if (!changed) {
        const timespec until{static_cast<time_t>(end / 1000000000), static_cast<long>(end % 1000000000)};
        outside_wait(s, &until);
        changed = qmx::aload(q->prebuffer) != seen;
    }
    pthread_mutex_unlock(&q->lock);
    return changed;
}

}  // namespace qmx::buffer
