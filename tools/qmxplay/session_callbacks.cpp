/*
 * Records what the library reports in the DeliveryState, through atomics and a mutex-guarded event
 * list, for the main thread to pick up. A data block is written to the output first, and only a
 * block written in full, or one with no output open, is counted, timed and passed to the clock and
 * health parsers.
 */
#include "session_callbacks.h"

#include <cerrno>
#include <cstddef>

#include "mono_clock.h"
#include "qmxrtsp/qmxrtsp.h"

namespace qmxplay {

using qmxtools::mono_us;

namespace {

DeliveryState* of(vdp_client* c) { return static_cast<DeliveryState*>(c->user); }

}  // namespace

int on_recv_data(vdp_client*, void* user, const unsigned char* data, int len) {
    DeliveryState* s = static_cast<DeliveryState*>(user);
    if (len <= 0) return 0;
    FILE* out = s->out.load();
    if (out && std::fwrite(data, 1, static_cast<std::size_t>(len), out) != static_cast<std::size_t>(len)) {
        // The errno is stored before the flag, so a reader that sees write_failed set also finds
        // the cause.
        s->write_errno.store(errno);
        s->write_failed.store(true);
        return 1;  // stop delivery; the main loop reports it
    }
    s->bytes.fetch_add(static_cast<uint64_t>(len));
    s->data_at_us.store(mono_us());
    s->clock.feed(data, static_cast<std::size_t>(len));
    s->health.feed(data, static_cast<std::size_t>(len));
    return 0;
}

int on_event(vdp_client* c, void* user) {
    DeliveryState* s = static_cast<DeliveryState*>(user);
    std::lock_guard<std::mutex> g(s->ev_mu);
    // Events are queued in order, so several between two reads by the main thread all survive.
    s->events.push_back(c->last_event);
    return 0;
}

int on_play_return(vdp_client* c, int code) {
    DeliveryState* s = of(c);
    if (code == VDP_RET_END_OF_STREAM) {
        s->eos.store(true);
    } else if (code == VDP_RET_PARAM_NOT_UNDERSTOOD || code == VDP_RET_INVALID_RANGE) {
        s->warning.store(code);  // the library resumes playback by itself
    } else {
        int none = 0;
        // Keeps the first error: the exchange succeeds only while 0 is stored, so a later code
        // changes nothing.
        s->error.compare_exchange_strong(none, code);
    }
    return 0;
}

int on_fr_end(vdp_client* c, int) {
    of(c)->frend.store(true);
    return 0;
}

const char* event_name(int type) {
    switch (type) {
        case QMX_EVENT_PAUSED: return "paused";
        case QMX_EVENT_RESUMED: return "resumed";
        case QMX_EVENT_STREAM_STATE: return "stream state";
        case QMX_EVENT_PLAYING: return "playing";
        default: return "other";
    }
}

}  // namespace qmxplay
