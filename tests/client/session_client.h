// A client record as a player process would hold it, with callbacks that
// record what they see, for end-to-end tests through the vdp_* API.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace qmxtest {

// Wraps one client record for end-to-end tests and turns its callbacks into state a test can wait
// on. The constructor stores this object in the record's user field, which is how the static
// callbacks find their way back to it, so the object must stay at one address and can't be copied.
// Callbacks append under mu and then signal cv; the wait functions sleep on cv and recheck their
// condition under the same mutex. Hooks and result values must be in place before the callback
// that is meant to use them.
class SessionClient {
public:
    explicit SessionClient(const std::string& url) {
        std::memset(&c, 0, sizeof c);
        std::snprintf(c.url, sizeof c.url, "%s", url.c_str());
        c.user = this;
        c.OnRecvData = &SessionClient::on_data;
        c.OnEvent = &SessionClient::on_event;
        c.OnPlayReturn = &SessionClient::on_play_return;
        c.OnFrEnd = &SessionClient::on_frend;
    }
    // Runs before the members are destroyed, so a callback arriving during the teardown still
    // finds mu and the vectors alive. The result is ignored because a test may already have torn
    // the session down.
    ~SessionClient() { vdp_Teardown(&c); }
    SessionClient(const SessionClient&) = delete;
    SessionClient& operator=(const SessionClient&) = delete;

    // The predicate runs with mu held, so it must read the fields directly: calling bytes() or
    // event_list() from it would lock mu twice. On time-out the result is the predicate's last
    // value.
    template <class F>
    bool wait_for(F pred, int ms = 5000) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(); });
    }
    bool wait_bytes(size_t n, int ms = 5000) {
        return wait_for([&] { return received >= n; }, ms);
    }
    // Searches the whole history, so an event recorded before the call satisfies it at once. To
    // await a repeat, count occurrences through wait_for.
    bool wait_event(int type, int ms = 5000) {
        return wait_for([&] { return std::count(events.begin(), events.end(), type) > 0; }, ms);
    }
    bool wait_play_return(int code, int ms = 5000) {
        return wait_for([&] { return std::count(play_returns.begin(), play_returns.end(), code) > 0; }, ms);
    }
    // Set-up, PLAY, `bytes` delivered, PAUSE acknowledged.
    void setup_play_pause(size_t bytes) {
        // A failed ASSERT leaves only this function; the caller has to check for a fatal failure
        // itself.
        ASSERT_EQ(vdp_Setup(&c), 0);
        ASSERT_EQ(vdp_Play(&c, -1.0f), 0);
        ASSERT_TRUE(wait_bytes(bytes));
        ASSERT_EQ(vdp_Pause(&c), 0);
        ASSERT_TRUE(wait_event(QMX_EVENT_PAUSED));
    }
    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> g(mu);
        return data;
    }
    std::vector<int> sizes() {
        std::lock_guard<std::mutex> g(mu);
        return block_sizes;
    }
    std::vector<int> event_list() {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    std::vector<int> play_return_list() {
        std::lock_guard<std::mutex> g(mu);
        return play_returns;
    }
    std::vector<int> frend_list() {
        std::lock_guard<std::mutex> g(mu);
        return frends;
    }

    vdp_client c;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> data;  // every byte delivered, unless keep_data is false
    size_t received = 0;        // bytes delivered
    // Filled only while keep_data is true, unlike received: seven blocks of 9964 bytes always add
    // 69748 there.
    std::vector<int> block_sizes;
    std::vector<int> events;
    std::vector<int> play_returns;
    std::vector<int> frends;
    std::atomic<int> data_result{0}, play_return_result{0};
    // Long runs: count the bytes and hand them to data_sink instead of keeping
    // them. Set both before vdp_Setup; data_sink runs under mu.
    bool keep_data = true;
    std::function<void(const unsigned char*, int)> data_sink;
    // Optional hooks run inside the callbacks (on the delivery thread), without mu.
    std::function<void(int)> data_hook;
    std::function<void(int)> play_return_hook;

private:
    static SessionClient* self(vdp_client* cl) { return static_cast<SessionClient*>(cl->user); }
    static int on_data(vdp_client*, void* user, const unsigned char* d, int n) {
        auto* s = static_cast<SessionClient*>(user);
        {
            std::lock_guard<std::mutex> g(s->mu);
            s->received += static_cast<size_t>(n);
            if (s->data_sink) s->data_sink(d, n);
            if (s->keep_data) {
                s->data.insert(s->data.end(), d, d + n);
                s->block_sizes.push_back(n);
            }
        }
        s->cv.notify_all();
        // Runs after recording and signalling, so a test can see the bytes while the hook still
        // blocks. The result is loaded afterwards, which lets the hook choose it.
        if (s->data_hook) s->data_hook(n);
        return s->data_result.load();
    }
    static int on_event(vdp_client* cl, void* user) {
        auto* s = static_cast<SessionClient*>(user);
        {
            std::lock_guard<std::mutex> g(s->mu);
            // The callback is passed no event code, so it is copied from the record here.
            s->events.push_back(cl->last_event);
        }
        s->cv.notify_all();
        return 0;
    }
    static int on_play_return(vdp_client* cl, int code) {
        auto* s = self(cl);
        {
            std::lock_guard<std::mutex> g(s->mu);
            s->play_returns.push_back(code);
        }
        s->cv.notify_all();
        if (s->play_return_hook) s->play_return_hook(code);
        return s->play_return_result.load();
    }
    static int on_frend(vdp_client* cl, int type) {
        auto* s = self(cl);
        {
            std::lock_guard<std::mutex> g(s->mu);
            s->frends.push_back(type);
        }
        s->cv.notify_all();
        return 0;
    }
};

}  // namespace qmxtest
