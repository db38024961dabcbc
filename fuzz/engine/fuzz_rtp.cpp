// RTP/RTCP frame handling over arbitrary frames and channels, with a real
// queue that is emptied after every input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t kQueueLimitBytes = 4u << 20;

struct Rig {
    qmxrtsp_queue* q = nullptr;
    qmxrtsp_player* p = nullptr;
    Rig() {
        _qmxrtsp_queue_alloc(&q, kQueueLimitBytes, QMX_QUEUE_COUNT_BYTES, 99640);
        char url[] = "rtsp://127.0.0.1:554/x";
        qmxrtsp_param prm{};
        prm.url = url;
        _qmxrtsp_player_alloc(&p, &prm, q);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig rig;
    qmxrtsp_player* p = rig.p;
    if (!p || size < 1) return 0;
    const int channel = data[0];
    ++data;
    --size;
    // Frames arrive with a 16-bit length; the session thread grows rx_buf
    // to hold them.
    if (size > 65535) size = 65535;
    if (size > p->rx_cap) require(qmx::engine::grow_rx(p, static_cast<uint32_t>(size)));
    // Stale bytes behind the frame must never be read: poison them.
    std::memset(p->rx_buf, 0xA5, p->rx_cap);
    if (size) std::memcpy(p->rx_buf, data, size);
    p->rx_len = static_cast<uint32_t>(size);
    p->is_bof = 0;
    const int r = _qmxrtsp_player_parse_rtp(p, channel);
    require(r == 0 || r == QMX_ERR_MALFORMED || r == QMX_ERR_QUEUE_FULL || r == QMX_ERR_NOMEM);
    uint64_t queued = 0;
    while (qmxrtsp_node* n = _qmxrtsp_queue_pop(rig.q)) {
        if (n->type == RTSP_DATA_TS) queued += n->size;
        _qmxrtsp_queue_freeNode(&n);
    }
    require(queued <= size);
    return 0;
}
