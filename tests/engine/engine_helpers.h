// Helpers of the engine tests: a player with its queue, the player events it
// raised, the items it queued, and bounded waits on its state.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "engine/engine.h"
#include "qmxrtsp/qmxrtsp.h"

namespace qmxtest {

constexpr uint32_t kNodeCapBytes = 99640;

struct PlayerEvent {
    int event;
    std::string data;
    int length;
};

// Everything a popped queue holds, in order.
struct QueueItems {
    std::vector<qmxrtsp_event> events;
    std::vector<int> rtcp;       // packet types of RTCP notices
    std::vector<uint8_t> ts;     // stream bytes, concatenated
    std::vector<int> order;      // node types in arrival order
};

inline QueueItems drain(qmxrtsp_queue* q) {
    QueueItems out;
    for (int i = 0; i < 1000000; ++i) {
        qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
        if (!n) break;
        out.order.push_back(static_cast<int>(n->type));
        if (n->type == RTSP_DATA_EVENT) {
            qmxrtsp_event ev{};
            std::memcpy(&ev, n->data, sizeof ev);
            out.events.push_back(ev);
        } else if (n->type == RTSP_DATA_RTCP) {
            out.rtcp.push_back(n->rtcp[0]);
        } else if (n->type == RTSP_DATA_TS) {
            out.ts.insert(out.ts.end(), n->data, n->data + n->size);
        }
        _qmxrtsp_queue_freeNode(&n);
    }
    return out;
}

// Accumulates what a queue hands out across several drains.
struct Collector {
    QueueItems all;
    void poll(qmxrtsp_queue* q) {
        QueueItems x = drain(q);
        all.events.insert(all.events.end(), x.events.begin(), x.events.end());
        all.rtcp.insert(all.rtcp.end(), x.rtcp.begin(), x.rtcp.end());
        all.ts.insert(all.ts.end(), x.ts.begin(), x.ts.end());
        all.order.insert(all.order.end(), x.order.begin(), x.order.end());
    }
    // Drains until pred(all) holds; bounded by timeout_ms.
    template <class Pred>
    bool wait(qmxrtsp_queue* q, Pred pred, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            poll(q);
            if (pred(all)) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const qmxrtsp_event* find_type(int type) const {
        for (auto& e : all.events)
            if (e.type == type) return &e;
        return nullptr;
    }
    std::vector<int> types() const {
        std::vector<int> t;
        for (auto& e : all.events) t.push_back(e.type);
        return t;
    }
};

class TestPlayer {
public:
    explicit TestPlayer(const std::string& url, int soc_timeout = 2, int rr_interval = 30, int pause_timeout = 0) {
        EXPECT_EQ(_qmxrtsp_queue_alloc(&queue, 0, QMX_QUEUE_COUNT_BYTES, kNodeCapBytes), 0);
        url_ = url;
        qmxrtsp_param prm{};
        prm.url = url_.data();
        prm.soc_timeout = soc_timeout;
        prm.rr_interval = rr_interval;
        prm.pause_timeout = pause_timeout;
        prm.callback = &TestPlayer::on_event;
        prm.user_data = this;
        alloc_result = _qmxrtsp_player_alloc(&player, &prm, queue);
    }
    ~TestPlayer() {
        _qmxrtsp_player_release(&player);
        _qmxrtsp_queue_release(&queue);
    }
    TestPlayer(const TestPlayer&) = delete;
    TestPlayer& operator=(const TestPlayer&) = delete;

    std::vector<PlayerEvent> events() const {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    int count_events(int ev) const {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (auto& e : events_) n += e.event == ev;
        return n;
    }

    uint8_t state() const { return static_cast<uint8_t>(qmx::engine::proto_state(player)); }
    bool running() const { return qmx::engine::th_running(player); }

    // Waits (bounded) until the protocol state is `s` or the thread stopped.
    bool wait_state(uint8_t s, int timeout_ms = 5000) const {
        return qmxtest::wait_until([&] { return state() == s || !running(); }, timeout_ms) && state() == s;
    }
    bool wait_stopped(int timeout_ms = 5000) const {
        return qmxtest::wait_until([&] { return (qmx::aload(player->run_state) & QMX_RUN_EXITED) != 0; }, timeout_ms);
    }

    qmxrtsp_queue* queue = nullptr;
    qmxrtsp_player* player = nullptr;
    int alloc_result = -1;

private:
    static void on_event(int event, char* data, int length, void* user) {
        auto* self = static_cast<TestPlayer*>(user);
        std::lock_guard<std::mutex> g(self->mu_);
        self->events_.push_back({event, data ? std::string(data, length > 0 ? length : 0) : std::string(), length});
    }
    std::string url_;
    mutable std::mutex mu_;
    std::vector<PlayerEvent> events_;
};

// A connected pair of stream sockets; `p->sock` gets one end, the test
// reads and writes the other.
struct SockPair {
    int a = -1, b = -1;
    SockPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
            timeval tv{1, 0};
            setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    ~SockPair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    // Hands end a to the player, which closes it on release.
    int give_a() {
        int x = a;
        a = -1;
        return x;
    }
    // Reads what is available on b (up to 64 KiB, waits at most 1 s for the first byte).
    std::string read_b() const {
        std::string out;
        char buf[65536];
        ssize_t n = ::recv(b, buf, sizeof buf, 0);
        if (n > 0) out.assign(buf, static_cast<size_t>(n));
        return out;
    }
    void write_b(const std::string& s) const { ASSERT_EQ(::send(b, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
};

inline std::string user_agent() {
    char ua[256];
    qmx::engine::agent_user_agent(ua, sizeof ua);
    return ua;
}

}  // namespace qmxtest
