// qmxplay: what the delivery thread's callbacks touch, and the callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "qmxrtsp/vdp_client.h"
#include "ts_clock.h"
#include "ts_health.h"

namespace qmxplay {

// What the delivery thread's callbacks and the main thread share: the client
// record, the output the stream is written to, and what the callbacks
// record. The client record comes first, so the callbacks that get only the
// record find the rest through `user`.
struct DeliveryState {
    vdp_client client{};
    // Set by the main thread (a file is opened once set-up succeeded, while
    // the delivery thread already runs), used by the delivery thread.
    std::atomic<FILE*> out{nullptr};
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> data_at_us{0};  // monotonic time of the last delivered block
    std::atomic<bool> eos{false};
    std::atomic<bool> frend{false};
    std::atomic<bool> write_failed{false};
    std::atomic<int> write_errno{0};
    std::atomic<int> error{0};
    std::atomic<int> warning{0};
    std::mutex ev_mu;
    std::vector<int> events;
    TsClock clock;
    TsHealth health;
};

// The client record's callbacks; `user` (or the record's own) is the DeliveryState.
int on_recv_data(vdp_client* c, void* user, const unsigned char* data, int len);
int on_event(vdp_client* c, void* user);
int on_play_return(vdp_client* c, int code);
int on_fr_end(vdp_client* c, int code);

// Short name of a library event type, for the player's event lines.
const char* event_name(int type);

}  // namespace qmxplay
