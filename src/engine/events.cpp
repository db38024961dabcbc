// Event records that the engine pushes on the queue for the delivery thread.
#include "engine/engine.h"
#include "engine/error_detail.h"

namespace qmx::engine {

// The record is value-initialised, so a member not assigned below goes out as zero. The queue's
// own result is returned unchanged, which leaves a failed push to the caller.
int push_event(qmxrtsp_player* p, uint32_t method, uint32_t cseq, int result, int detail, int type) {
    qmxrtsp_event ev{};
    ev.method = method;
    ev.cseq = cseq;
    ev.result = result;
    ev.detail = detail;
    ev.type = type;
    return _qmxrtsp_queue_push(p->queue, RTSP_DATA_EVENT, &ev, sizeof ev);
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API int _qmxrtsp_player_push_event(qmxrtsp_player* p, const qmxrtsp_cmd* cmd, int result, int detail,
                                           int type) {
    // Without a command the event carries the method and CSeq of the last request that was sent
    // successfully, as _qmxrtsp_player_send_request stores them only then.
    const uint32_t method = cmd ? static_cast<uint32_t>(cmd->method) : static_cast<uint32_t>(qmx::aload(p->last_method));
    const uint32_t cseq = cmd ? cmd->cseq : qmx::aload(p->last_cseq);
    return qmx::engine::push_event(p, method, cseq, result, detail, type);
}

QMXRTSP_API void _qmxrtsp_player_tsdmxr_event(int, int, void* player) {
    auto* p = static_cast<qmxrtsp_player*>(player);
    if (!p) return;
    (void)qmx::engine::push_event(p, static_cast<uint32_t>(qmx::aload(p->last_method)), qmx::aload(p->last_cseq),
                                  QMX_OK, qmx::engine::kNoDetail, QMX_EVENT_STREAM_STATE);
}

}  // extern "C"
