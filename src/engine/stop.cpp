// Ending a session on the engine side: stop (TEARDOWN when streaming, end
// and join the session thread) and release (free what the player owns).
#include <unistd.h>

#include <cstdlib>

#include "engine/engine.h"

namespace {

using namespace qmx::engine;

bool exited(const qmxrtsp_player* p) { return (qmx::aload(p->run_state) & QMX_RUN_EXITED) != 0; }

}  // namespace

extern "C" {

QMXRTSP_API void _qmxrtsp_player_stop(qmxrtsp_player* p) {
    if (!p) return;
    if (th_running(p)) {
        if (proto_state(p) == SessionState::kStreaming) {
            int r = QMX_ERR_NO_SESSION;
            {
                CmdLock g(p);
                // Only on the connection that streams: a reconnect that
                // began meanwhile has cleared `ready` (see play.cpp).
                if (session_ready(p)) r = _qmxrtsp_player_send_request(p, QMX_METHOD_TEARDOWN);
            }
            if (r == QMX_OK) {
                for (int i = 0; i < kTeardownWaitSteps && th_running(p); ++i) usleep(kTeardownWaitStepUs);
            }
        }
        // The request to end: the thread looks at the bit after every pass
        // and in every wait, and sets `exited` itself when it has left.
        qmx::afetch_and(p->run_state, static_cast<uint8_t>(~QMX_RUN_TH_RUNNING));
        session_changed();  // the thread may wait in state 9
        // Only shut the connection down while the thread may still use the
        // descriptor: closing it here could hand its number to another open
        // before the thread's next receive. Every wait of the thread also
        // watches th_running, so this ends within a receive step.
        while (!exited(p) && (qmx::aload(p->run_state) & QMX_RUN_JOINABLE)) {
            shutdown_socket(p);
            usleep(kStopStepUs);
        }
    }
    // Tested and cleared in one step: of two stops only one joins.
    if (qmx::afetch_and(p->run_state, static_cast<uint8_t>(~QMX_RUN_JOINABLE)) & QMX_RUN_JOINABLE) {
        pthread_join(p->thread, nullptr);
    }
    _qmxrtsp_player_close_socket(p);
}

QMXRTSP_API void _qmxrtsp_player_release(qmxrtsp_player** pp) {
    if (!pp || !*pp) return;
    qmxrtsp_player* p = *pp;
    _qmxrtsp_player_stop(p);
    _qmxrtsp_player_reset_cmd(p);
    pthread_mutex_destroy(&p->cmd_lock);
    pthread_mutex_destroy(&p->api_lock);
    qmx::engine::free_player_memory(p);
    *pp = nullptr;
}

}  // extern "C"
