// Player record: allocation with its buffers and locks, and the release of
// what it owns. The URL, name resolution and agent identity have files of
// their own (url.cpp, resolve.cpp, agent.cpp).
#include <pthread.h>

#include <cstdlib>

#include "engine/engine.h"
#include "engine/player_private.h"

namespace qmx::engine {

// Also serves a half-built player: the record comes from calloc, so buffers not yet allocated are
// null and free ignores them. The locks, the socket, queued headers and pending commands are not
// released here.
void free_player_memory(qmxrtsp_player* p) {
    if (!p) return;
    _qmxrtsp_tsdmxr_release(&p->tsdmxr);
    std::free(p->req_buf);
    std::free(p->rx_buf);
    std::free(p->session_id);
    std::free(p->url);
    std::free(p);
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API int _qmxrtsp_player_alloc(qmxrtsp_player** out, const qmxrtsp_param* param, qmxrtsp_queue* queue) {
    if (!out) return QMX_ERR_NOMEM;
    *out = nullptr;
    if (!param) return QMX_ERR_SCHEME;
    auto* state = static_cast<qmx::engine::PlayerState*>(std::calloc(1, sizeof(qmx::engine::PlayerState)));
    if (!state) return QMX_ERR_NOMEM;
    qmxrtsp_player* p = &state->pub;

    qmxrtsp_url u{};
    int r = _qmxrtsp_player_setUrl(param->url, &u, param->test_ip, param->test_port, param->test_flags);
    if (r != QMX_OK) {
        std::free(p);
        return r;
    }

    qmx::engine::agent_build_once();  // once per process

    r = _qmxrtsp_tsdmxr_alloc(&p->tsdmxr, queue, _qmxrtsp_player_tsdmxr_event, p);
    p->url = u.url;
    if (r != QMX_OK) {
        qmx::engine::free_player_memory(p);
        return r;
    }

    p->addr = u.addr;
    p->queue = queue;
    p->param.soc_timeout = param->soc_timeout != 0 ? param->soc_timeout : qmx::engine::kDefaultSocTimeoutS;
    p->param.rr_interval = param->rr_interval;
    p->param.pause_timeout = param->pause_timeout;
    p->param.callback = param->callback;
    p->param.user_data = param->user_data;
    p->sock = -1;
    p->cseq = 1;
    p->scale = 1.0f;
    p->speed = 1.0f;

    p->req_buf = static_cast<char*>(std::malloc(qmx::engine::kReqBufBytes));
    p->rx_buf = static_cast<char*>(std::malloc(qmx::engine::kRxBufBytes));
    if (!p->req_buf || !p->rx_buf) {
        qmx::engine::free_player_memory(p);
        return QMX_ERR_NOMEM;
    }
    p->req_cap = qmx::engine::kReqBufBytes;
    p->rx_cap = qmx::engine::kRxBufBytes;

    pthread_mutex_init(&p->cmd_lock, nullptr);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&p->api_lock, &attr);
    pthread_mutexattr_destroy(&attr);

    p->pause_state = 0;
    *out = p;
    return QMX_OK;
}

}  // extern "C"
