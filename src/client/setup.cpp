// Session setup and teardown, and the engine's player-event function.
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "buffer/queue_consumer.h"
#include "client/init.h"
#include "client/internal.h"
#include "client/session_guard.h"
#include "engine/state_bits.h"
#include "engine/session_signal.h"
#include "support/log_lines.h"
#include "support/util.h"

namespace {

using qmx::client::kQueueNodeBytes;

constexpr int kReceiverReportIntervalS = 30;
// The session thread answers a set-up within a few socket time-outs, but a
// server that keeps sending it back to reconnect would hold vdp_Setup for
// ever; past this bound the set-up counts as failed.
constexpr int kSetupWaitLimitS = 30;
constexpr int64_t kMsPerS = 1000;
constexpr unsigned kExitPollUs = 1000;
constexpr int kExitPolls = 1001;  // about one second

using qmx::engine::proto_state;
using qmx::engine::SessionState;
using qmx::engine::session_ready;
using qmx::engine::th_running;

using qmx::client::ApiLock;

void stop_delivery_thread(vdp_client* c) {
    const uint8_t before = qmx::afetch_and(c->thr_flags, static_cast<unsigned char>(~VDP_THR_RUNNING));
    // The thread may sleep on the queue until a push: wake it to see the stop.
    qmx::buffer::queue_wake_consumer(c->queue);
    if ((before & VDP_THR_RUNNING) != 0 && (before & VDP_THR_EXITED) == 0) {
        for (int i = 0; i < kExitPolls && (qmx::aload(c->thr_flags) & VDP_THR_EXITED) == 0; ++i) usleep(kExitPollUs);
    }
    if ((qmx::afetch_and(c->thr_flags, static_cast<unsigned char>(~VDP_THR_JOINABLE)) & VDP_THR_JOINABLE) != 0) {
        pthread_join(c->thread, nullptr);
    }
}

// Frees what the record holds. The session thread is stopped first (it sends
// the TEARDOWN), then the delivery thread, which still reaches the player
// for is_bof; only when neither thread runs are the player and the queue
// freed.
void release_session(vdp_client* c) {
    if (c->player != nullptr) _qmxrtsp_player_stop(c->player);
    stop_delivery_thread(c);
    _qmxrtsp_player_release(&c->player);
    _qmxrtsp_queue_release(&c->queue);
}

bool has_remains(const vdp_client* c) {
    return c->player != nullptr || c->queue != nullptr ||
           (qmx::aload(c->thr_flags) & (VDP_THR_JOINABLE | VDP_THR_RUNNING)) != 0;
}

int fail_setup(vdp_client* c, int result) {
    _qmxrtsp_release_client(c);
    vdp_Teardown(c);
    return result;
}

// A set-up starts from an empty record: the earlier session is torn down, and
// what is still there (not ready, its threads may be reconnecting) is released
// so that a new one does not share the record with them.
void clear_earlier_session(vdp_client* c) {
    vdp_Teardown(c);
    if (has_remains(c)) {
        vxlog("-----------------------%s releasing the earlier session\n", "vdp_Setup");
        _qmxrtsp_release_client(c);
    }
}

void apply_test_url(vdp_client* c) {
    if ((c->test_flags & TEST_URL) == 0) return;
    std::snprintf(c->url, sizeof c->url, "%s", TestUrl);
    vxlog(qmx::log_lines::kSetupTestUrl, c->url);
}

// Allocates the queue and the player and starts the session thread. A thread
// that did not start shows as not running to await_session_ready.
int start_session_thread(vdp_client* c) {
    int r = _qmxrtsp_queue_alloc(&c->queue, 0, QMX_QUEUE_COUNT_BYTES, kQueueNodeBytes);
    if (r != QMX_OK) return r;

    qmxrtsp_param prm{};
    prm.url = c->url;
    prm.soc_timeout = QMX_DEFAULT_SOC_TIMEOUT_S;
    prm.rr_interval = kReceiverReportIntervalS;
    prm.pause_timeout = nPauseTime;
    prm.callback = vdp_player_callback;
    prm.user_data = c;
    prm.test_ip = c->test_ip;
    prm.test_port = c->test_port;
    prm.test_flags = c->test_flags;
    r = _qmxrtsp_player_alloc(&c->player, &prm, c->queue);
    if (r != QMX_OK) return r;
    c->player->client = c;
    if (!qmx::client::guard_open(c)) {
        vxlog(">> Setup Failed!! out of memory\n");
        return QMX_ERR_NOMEM;
    }
    (void)_qmxrtsp_player_start(c->player);
    return QMX_OK;
}

// Asleep until the session thread moves its state or ends; 0 when it is
// ready and still running.
int await_session_ready(qmxrtsp_player* p) {
    const int64_t deadline_ms = qmx::mono_ms() + int64_t{kSetupWaitLimitS} * kMsPerS;
    const bool timed_out = !qmx::engine::wait_session_change(
        deadline_ms, [p] { return proto_state(p) >= SessionState::kReady || !th_running(p); });
    qmx::astore(p->pause_time, qmx::mono_s());
    const bool alive = th_running(p);
    // Only a timed-out wait reads this while the session thread still runs.
    const int code = qmx::aload(p->reply.code);
    vxlog(qmx::log_lines::kSetupCheck, alive ? 1 : 0, code);
    if (timed_out) {
        vxlog(">> Setup Failed!! no answer within %d s\n", kSetupWaitLimitS);
        return QMX_ERR_SETUP;
    }
    if (!alive) {
        vxlog(qmx::log_lines::kSetupFailedCode, code);
        return QMX_ERR_SETUP;
    }
    return QMX_OK;
}

// A stream with neither a video nor an audio PID has nothing to deliver.
int check_stream_pids(const vdp_client* c) {
    if (c->video_pid != 0 || c->audio_pid != 0) return QMX_OK;
    vxlog(qmx::log_lines::kSetupFailedNoPid, 0, 0);
    return QMX_ERR_BAD_REPLY;
}

int start_delivery_thread(vdp_client* c) {
    qmx::aupdate_bits<unsigned char>(c->thr_flags, VDP_THR_JOINABLE | VDP_THR_RUNNING | VDP_THR_EXITED,
                                     VDP_THR_JOINABLE | VDP_THR_RUNNING);
    if (const int err = pthread_create(&c->thread, nullptr, _qmxrtsp_buffer_thread, c); err != 0) {
        vxlog(">> Setup Failed!! delivery thread not created: %s\n", std::strerror(err));
        qmx::aupdate_bits<unsigned char>(c->thr_flags, VDP_THR_JOINABLE | VDP_THR_RUNNING | VDP_THR_EXITED,
                                         VDP_THR_EXITED);
        return QMX_ERR_NOMEM;
    }
    return QMX_OK;
}

}  // namespace

extern "C" {

void vdp_player_callback(int event, char* data, int length, void* user) {
    auto* c = static_cast<vdp_client*>(user);
    if (c == nullptr) return;
    switch (event) {
    case QMX_PLAYER_EVENT_CONNECTED: {
        const qmxrtsp_player* p = c->player;
        if (p == nullptr) return;
        c->sock = qmx::aload(p->sock);  // written by connect and close under the socket lock
        const auto* b = reinterpret_cast<const unsigned char*>(&p->addr.sin_addr.s_addr);
        std::snprintf(c->server_ip, sizeof c->server_ip, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        c->server_port = ntohs(p->addr.sin_port);
        break;
    }
    case QMX_PLAYER_EVENT_DESCRIBED:
        _qmxrtsp_parse_describe(c, data, length);
        break;
    case QMX_PLAYER_EVENT_PLAY_REPLY:
        qmx::astore(c->play_state, 1);
        break;
    default:
        break;
    }
}

QMXRTSP_API void _qmxrtsp_release_client(vdp_client* c) {
    if (c == nullptr) return;
    if (!qmx::client::guard_begin_release(c)) return;  // another thread released it
    release_session(c);
    qmx::client::guard_end_release(c);
}

QMXRTSP_API int vdp_Teardown(vdp_client* c) {
    vxlog(qmx::log_lines::kCommandCalled, "vdp_Teardown");
    if (c == nullptr || !qmx::client::guard_claim_close(c)) return QMX_ERR_NO_SESSION;
    qmxrtsp_player* p = c->player;
    if (p == nullptr || !session_ready(p)) {
        // Not ready: the session thread may be reconnecting, and then the
        // session stays. Once that thread has ended it never becomes ready
        // again, so the session is released (the answer is still 1008).
        if (p == nullptr || !th_running(p)) {
            vxlog("-----------------------%s session thread ended, releasing\n", "vdp_Teardown");
            _qmxrtsp_release_client(c);
        } else {
            qmx::client::guard_unclaim_close(c);
        }
        return QMX_ERR_NO_SESSION;
    }
    {
        ApiLock lk(p);
        c->speed = 1.0f;
        c->scale = 1.0f;
        qmx::astore(c->play_state, 0);
        qmx::astore(p->is_bof, 0);
        vxlog(qmx::log_lines::kTeardownNotSent, 0);
    }
    _qmxrtsp_release_client(c);
    vxlog(qmx::log_lines::kTeardownDone, 1);
    return QMX_OK;
}

QMXRTSP_API int vdp_Setup(vdp_client* c) {
    if (c == nullptr) return QMX_ERR_NO_SESSION;
    clear_earlier_session(c);
    vxlog(qmx::log_lines::kSetupDone, "vdp_Setup", nPauseTime, c->url);
    apply_test_url(c);
    c->scale = 1.0f;
    c->speed = 1.0f;
    if (const int r = start_session_thread(c); r != QMX_OK) return fail_setup(c, r);
    if (const int r = await_session_ready(c->player); r != QMX_OK) return fail_setup(c, r);
    if (const int r = check_stream_pids(c); r != QMX_OK) return fail_setup(c, r);
    if (const int r = start_delivery_thread(c); r != QMX_OK) return fail_setup(c, r);
    vxlog(qmx::log_lines::kSetupRecord, static_cast<void*>(c->player->client), static_cast<void*>(c),
          static_cast<int>(std::strlen(c->url)));
    if (c->drm_len >= 1) vxlog("-----------------------DRM length %d\n", c->drm_len);
    return QMX_OK;
}

}  // extern "C"
