// A delivery thread on a real packet queue and a client record whose
// callbacks record what they were given. No engine: the test pushes what
// the session thread would.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer/queue_consumer.h"
#include "client/internal.h"
#include "common/wait_until.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace qmxtest {

struct Call {
    enum Kind { Data, Event, PlayReturn, FrEnd } kind;
    std::vector<uint8_t> bytes;  // Data
    bool from_stage = false;     // Data: the bytes were the queue's staging area
    bool queue_locked = false;   // the queue's lock was held during the call
    int code = 0;                // PlayReturn code, FrEnd type, Event last_event
    pid_t tid = 0;               // the calling thread
    std::chrono::steady_clock::time_point at{};  // Data: when the call came
};

class DeliveryRig {
public:
    explicit DeliveryRig(uint32_t node_cap = qmx::client::kQueueNodeBytes) {
        std::memset(&c, 0, sizeof c);
        EXPECT_EQ(_qmxrtsp_queue_alloc(&c.queue, 0, QMX_QUEUE_COUNT_BYTES, node_cap), 0);
        q = c.queue;
        c.user = this;
        c.OnRecvData = &DeliveryRig::on_data;
        c.OnEvent = &DeliveryRig::on_event;
        c.OnPlayReturn = &DeliveryRig::on_play_return;
        c.OnFrEnd = &DeliveryRig::on_frend;
        // A zeroed player record stands in for the engine's: the thread only
        // writes its is_bof.
        fake_player = static_cast<qmxrtsp_player*>(std::calloc(1, sizeof(qmxrtsp_player)));
        c.player = fake_player;
    }
    ~DeliveryRig() {
        stop();
        _qmxrtsp_queue_release(&c.queue);
        std::free(fake_player);
    }

    void start() {
        qmx::aupdate_bits<unsigned char>(c.thr_flags, 7, VDP_THR_JOINABLE | VDP_THR_RUNNING);
        ASSERT_EQ(pthread_create(&c.thread, nullptr, _qmxrtsp_buffer_thread, &c), 0);
    }
    // Clears `running` and joins, as the release path does.
    void stop() {
        qmx::afetch_and(c.thr_flags, static_cast<unsigned char>(~VDP_THR_RUNNING));
        qmx::buffer::queue_wake_consumer(c.queue);
        if (qmx::afetch_and(c.thr_flags, static_cast<unsigned char>(~VDP_THR_JOINABLE)) & VDP_THR_JOINABLE)
            pthread_join(c.thread, nullptr);
    }
    bool exited() const { return (qmx::aload(c.thr_flags) & VDP_THR_EXITED) != 0; }
    bool wait_exited(int ms = 3000) const { return qmxtest::wait_until([&] { return exited(); }, ms); }

    void push_ts(const std::vector<uint8_t>& b) {
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, b.data(), static_cast<uint32_t>(b.size())), 0);
    }
    void push_rtcp(uint8_t type) { ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_RTCP, &type, 1), 0); }
    void push_event(int type, int result = 0, int detail = 0) {
        qmxrtsp_event ev{QMX_METHOD_PLAY, 0, result, detail, type};
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_EVENT, &ev, sizeof ev), 0);
    }
    // Pushes a stream-state event and waits until the thread has handed it
    // over: everything queued before it has then been handled.
    bool sync(int ms = 5000) {
        const size_t before = count(Call::Event, QMX_EVENT_STREAM_STATE);
        push_event(QMX_EVENT_STREAM_STATE);
        return wait_for([&] { return count_locked(Call::Event, QMX_EVENT_STREAM_STATE) > before; }, ms);
    }
    template <class F>
    bool wait_for(F pred, int ms = 5000) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    // Callers hold no lock of the rig.
    size_t count(Call::Kind k, int code = -1) {
        std::lock_guard<std::mutex> g(mu);
        return count_locked(k, code);
    }
    size_t count_locked(Call::Kind k, int code = -1) const {
        size_t n = 0;
        for (const auto& x : calls)
            if (x.kind == k && (code < 0 || x.code == code)) ++n;
        return n;
    }
    std::vector<Call> snapshot() {
        std::lock_guard<std::mutex> g(mu);
        return calls;
    }
    std::vector<Call> data_calls() {
        std::vector<Call> out;
        for (auto& x : snapshot())
            if (x.kind == Call::Data) out.push_back(x);
        return out;
    }
    int ts_pos() {
        _qmxrtsp_queue_lock(q);
        int v = q->ts_pos;
        _qmxrtsp_queue_unlock(q);
        return v;
    }
    bool queue_empty() {
        _qmxrtsp_queue_lock(q);
        bool e = q->head == nullptr;
        _qmxrtsp_queue_unlock(q);
        return e;
    }

    vdp_client c;
    qmxrtsp_queue* q = nullptr;
    qmxrtsp_player* fake_player = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    // What the callbacks answer (0: go on).
    std::atomic<int> data_result{0}, event_result{0}, play_return_result{0}, frend_result{0};

private:
    static DeliveryRig* self(vdp_client* cl) { return static_cast<DeliveryRig*>(cl->user); }
    bool locked() {
        // Called on the delivery thread. A test thread pushing at the same
        // moment holds the lock for microseconds only, so a lock that stays
        // busy for 50 ms is the delivery thread's own (trylock on a mutex the
        // caller holds fails instead of blocking).
        for (int i = 0; i < 50; ++i) {
            if (pthread_mutex_trylock(&q->lock) == 0) {
                pthread_mutex_unlock(&q->lock);
                return false;
            }
            usleep(1000);
        }
        return true;
    }
    void add(Call x) {
        x.tid = static_cast<pid_t>(syscall(SYS_gettid));
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(std::move(x));
        cv.notify_all();
    }
    static int on_data(vdp_client* cl, void* user, const unsigned char* d, int n) {
        auto* r = static_cast<DeliveryRig*>(user);
        const auto at = std::chrono::steady_clock::now();
        Call x{Call::Data, std::vector<uint8_t>(d, d + n)};
        x.at = at;
        x.from_stage = d >= r->q->stage && d < r->q->stage + sizeof r->q->stage;
        x.queue_locked = r->locked();
        x.code = n;
        (void)cl;
        r->add(std::move(x));
        return r->data_result.load();
    }
    static int on_event(vdp_client* cl, void* user) {
        auto* r = static_cast<DeliveryRig*>(user);
        Call x{Call::Event, {}};
        x.code = cl->last_event;
        x.queue_locked = r->locked();
        r->add(std::move(x));
        return r->event_result.load();
    }
    static int on_play_return(vdp_client* cl, int code) {
        auto* r = self(cl);
        Call x{Call::PlayReturn, {}};
        x.code = code;
        x.queue_locked = r->locked();
        r->add(std::move(x));
        return r->play_return_result.load();
    }
    static int on_frend(vdp_client* cl, int type) {
        auto* r = self(cl);
        Call x{Call::FrEnd, {}};
        x.code = type;
        x.queue_locked = r->locked();
        r->add(std::move(x));
        return r->frend_result.load();
    }
};

}  // namespace qmxtest
