// The delivery thread: the single consumer of a session's packet queue and
// the thread that calls the caller back.
#include <cstring>

#include "buffer/queue_consumer.h"
#include "client/internal.h"
#include "client/recovery.h"
#include "engine/error_detail.h"
#include "support/log_lines.h"
#include "support/util.h"
#include "support/media_clock.h"

namespace {

using qmx::kRtcpBye;
using qmx::kRtcpFrEnd;
using qmx::kTsPacketBytes;
using qmx::kTsSyncByte;

using qmx::client::kDeliveryBlockBytes;

using qmx::engine::DetailKind;

// An error event's detail as the caller knows it, a table for each kind of
// detail (engine/error_detail.h); whatever no row names is VDP_RET_SERVER_ERROR.
struct CodeMap {
    int detail;
    int code;
};
constexpr CodeMap kStatusCodes[] = {
    {qmx::engine::kRtspNotFound, VDP_RET_NOT_FOUND},
    {qmx::engine::kRtspParameterNotUnderstood, VDP_RET_PARAM_NOT_UNDERSTOOD},
    {qmx::engine::kRtspHeaderFieldNotValid, VDP_RET_HEADER_NOT_VALID},
    {qmx::engine::kRtspInvalidRange, VDP_RET_INVALID_RANGE},
};
constexpr CodeMap kLibraryCodes[] = {
    {QMX_ERR_BAD_REPLY, VDP_RET_BAD_REPLY},
    {QMX_ERR_SOCKET, VDP_RET_SOCKET},
};

template <size_t N>
bool look_up(const CodeMap (&table)[N], int detail, int* code) {
    for (const CodeMap& m : table) {
        if (m.detail == detail) {
            *code = m.code;
            return true;
        }
    }
    return false;
}

int map_error(int result, int detail) {
    int code = VDP_RET_SERVER_ERROR;
    switch (qmx::engine::detail_kind(result)) {
        case DetailKind::kSystemError:
            // A connect that failed, whatever its errno: the number never
            // goes through a table of codes.
            break;
        case DetailKind::kStatus:
            look_up(kStatusCodes, detail, &code);
            break;
        case DetailKind::kLibraryCode:
            look_up(kLibraryCodes, detail, &code);
            break;
        case DetailKind::kUnknown:
            if (!look_up(kStatusCodes, detail, &code)) look_up(kLibraryCodes, detail, &code);
            break;
    }
    return code;
}

using qmx::QueueLock;

bool running(vdp_client* c) { return (qmx::aload(c->thr_flags) & VDP_THR_RUNNING) != 0; }

void set_bof(vdp_client* c) {
    // The player outlives this thread: teardown joins it before freeing.
    if (c->player != nullptr) qmx::astore(c->player->is_bof, 1);
}

// Returns true when a callback asked to stop.
bool deliver_stream(vdp_client* c, qmxrtsp_queue* q, const qmxrtsp_node* n) {
    if (c->OnRecvData == nullptr || qmx::aload(q->hold) != 0) return false;  // dropped
    qmx::buffer::CallbackHold lk(q);
    const unsigned char* data = n->data;
    const uint32_t size = (data != nullptr) ? n->size : 0;
    if (size == 0) return false;
    uint32_t i = 0;
    if (q->ts_pos < 0 || q->ts_pos >= kDeliveryBlockBytes) q->ts_pos = 0;  // keep stage in bounds
    if (q->ts_pos > 0) {
        const uint32_t room = static_cast<uint32_t>(kDeliveryBlockBytes - q->ts_pos);
        if (size < room) {
            std::memcpy(q->stage + q->ts_pos, data, size);
            q->ts_pos += static_cast<int>(size);
            return false;
        }
        std::memcpy(q->stage + q->ts_pos, data, room);
        q->ts_pos = 0;
        i = room;
        if (running(c) && c->OnRecvData(c, c->user, q->stage, kDeliveryBlockBytes) != 0) return true;
    }
    // A reset asked for meanwhile (a new play position) makes the rest of
    // the node obsolete: it is done as soon as this hold ends.
    while (running(c) && i + kDeliveryBlockBytes <= size && !qmx::buffer::queue_reset_asked(q)) {
        if (c->OnRecvData(c, c->user, data + i, kDeliveryBlockBytes) != 0) return true;
        i += kDeliveryBlockBytes;
    }
    if (i < size && running(c)) {
        std::memcpy(q->stage, data + i, size - i);
        q->ts_pos = static_cast<int>(size - i);
    } else {
        q->ts_pos = 0;
    }
    return false;
}

// BYE: hand over the staged bytes up to the last packet that starts with a
// sync byte, then report the end of the stream.
bool deliver_bye(vdp_client* c, qmxrtsp_queue* q) {
    if (c->OnPlayReturn == nullptr) return false;
    set_bof(c);
    vxlog(qmx::log_lines::kDeliveryBye, "_qmxrtsp_buffer_thread");
    {
        qmx::buffer::CallbackHold lk(q);
        if (qmx::aload(c->play_state) == 1 && q->ts_pos != 0) {
            vxlog(qmx::log_lines::kDeliveryLastPush, "_qmxrtsp_buffer_thread", q->ts_pos);
            if (c->OnRecvData != nullptr) {
                int p = q->ts_pos;
                if (p > kDeliveryBlockBytes) p = kDeliveryBlockBytes;
                while (p >= kTsPacketBytes) {
                    if (q->stage[p - kTsPacketBytes] == kTsSyncByte) {
                        (void)c->OnRecvData(c, c->user, q->stage, p);  // the result does not matter any more
                        break;
                    }
                    p -= kTsPacketBytes;
                    q->ts_pos = p;
                    // Below one packet there is no byte left to test; show 0.
                    unsigned next = (p >= kTsPacketBytes) ? q->stage[p - kTsPacketBytes] : 0u;
                    vxlog(qmx::log_lines::kDeliveryLastPacket, p, next);
                }
                q->ts_pos = 0;
            }
        }
    }
    return c->OnPlayReturn(c, VDP_RET_END_OF_STREAM) != 0;
}

bool deliver_rtcp(vdp_client* c, qmxrtsp_queue* q, const qmxrtsp_node* n) {
    const int type = n->rtcp[0];
    if (type == kRtcpFrEnd) {
        if (c->OnFrEnd == nullptr) return false;
        vxlog(qmx::log_lines::kDeliveryFrEnd);
        set_bof(c);
        return c->OnFrEnd(c, kRtcpFrEnd) != 0;
    }
    if (type == kRtcpBye) return deliver_bye(c, q);
    return false;
}

bool deliver_event(vdp_client* c, qmxrtsp_queue* q, const qmxrtsp_node* n, qmx::client::RecoveryPolicy& recovery) {
    if (n->data == nullptr || n->size < sizeof(qmxrtsp_event)) return false;
    qmxrtsp_event ev;
    std::memcpy(&ev, n->data, sizeof ev);
    c->last_event = ev.type;
    if (ev.type != QMX_EVENT_ERROR) {
        if (ev.type == QMX_EVENT_RESUMED || ev.type == QMX_EVENT_PLAYING) recovery.on_acknowledged();
        return c->OnEvent != nullptr && c->OnEvent(c, c->user) != 0;
    }
    qmx::astore(q->prebuffer, 0);  // nothing is held back after an error
    if (c->OnPlayReturn == nullptr) return false;
    vxlog(qmx::log_lines::kPlayReturnEvent, ev.detail, ev.result);
    const int code = map_error(ev.result, ev.detail);
    vxlog(qmx::log_lines::kPlayReturnCode, code);
    if (c->OnPlayReturn(c, code) != 0) return true;  // the caller stops: no recovery either
    if (code == VDP_RET_PARAM_NOT_UNDERSTOOD || code == VDP_RET_INVALID_RANGE) {
        qmx::client::recover_after_error(c, recovery, code);
    }
    return false;
}

// While the queue pre-buffers, pop hands out nothing. A session thread that
// fails before the awaited stream bytes arrive would leave its error event
// stuck behind the pre-buffer for good, so a queued error event ends the
// pre-buffering, as taking it would.
void release_prebuffer_for_error(qmxrtsp_queue* q) {
    if (qmx::aload(q->prebuffer) <= 0) return;
    QueueLock lk(q);
    for (const qmxrtsp_node* n = q->head; n != nullptr; n = n->next) {
        if (n->type != RTSP_DATA_EVENT || n->data == nullptr || n->size < sizeof(qmxrtsp_event)) continue;
        qmxrtsp_event ev;
        std::memcpy(&ev, n->data, sizeof ev);
        if (ev.type == QMX_EVENT_ERROR) {
            vxlog("------------------%s error event queued, buffering %d end\n", "_qmxrtsp_buffer_thread",
                  qmx::aload(q->prebuffer));
            qmx::astore(q->prebuffer, 0);
            return;
        }
    }
}

}  // namespace

extern "C" void* _qmxrtsp_buffer_thread(void* arg) {
    auto* c = static_cast<vdp_client*>(arg);
    qmxrtsp_queue* q = c->queue;
    {
        QueueLock lk(q);
        q->ts_pos = 0;
    }
    // The thread sleeps in queue_take until a push brings it work; stream
    // bytes that do not yet complete a block stay queued meanwhile. Without
    // OnRecvData every stream byte is only dropped, which is work at once.
    qmx::buffer::ConsumerWait wait{&c->thr_flags, VDP_THR_RUNNING, 0, 0, false, 0};
    // The session's recovery state lives here, with the one thread that uses
    // it; a recovery that must wait for its pace is sent from a later turn
    // of the loop, so delivery never stops for it.
    qmx::client::RecoveryPolicy recovery(&qmx::mono_ms);
    qmxrtsp_node* n = nullptr;
    while (running(c)) {
        qmx::client::poll_recovery(c, recovery);
        wait.block_bytes = c->OnRecvData != nullptr ? static_cast<uint32_t>(kDeliveryBlockBytes) : 0;
        n = qmx::buffer::queue_take(q, wait);
        if (n == nullptr) {
            release_prebuffer_for_error(q);
            continue;
        }
        bool stop = false;
        switch (n->type) {
        case RTSP_DATA_TS:
            stop = deliver_stream(c, q, n);
            break;
        case RTSP_DATA_RTCP:
            stop = deliver_rtcp(c, q, n);
            break;
        case RTSP_DATA_EVENT:
            stop = deliver_event(c, q, n, recovery);
            break;
        default:
            break;
        }
        qmx::buffer::queue_recycle(q, &n);
        if (stop) break;
    }
    qmx::buffer::queue_recycle(q, &n);
    qmx::aupdate_bits<unsigned char>(c->thr_flags, VDP_THR_RUNNING | VDP_THR_EXITED, VDP_THR_EXITED);
    return nullptr;
}
