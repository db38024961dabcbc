// Reply head parser over arbitrary heads placed in rx_buf as the reader
// leaves them (the head, a NUL, rx_len counting it).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

struct Rig {
    qmxrtsp_queue* q = nullptr;
    qmxrtsp_player* p = nullptr;
    Rig() {
        _qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, 99640);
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
    // First byte: whether a pending command (CSeq 1) is matched.
    const bool with_cmd = data[0] & 1;
    ++data;
    --size;
    if (size + 1 > qmx::engine::kHeadMaxBytes) size = qmx::engine::kHeadMaxBytes - 1;
    std::memcpy(p->rx_buf, data, size);
    p->rx_buf[size] = '\0';
    p->rx_len = static_cast<uint32_t>(size + 1);
    p->rx_want = 0;
    std::free(p->session_id);
    p->session_id = nullptr;
    p->public_mask = 0;
    p->tsdmxr->stream_base = -1;

    qmxrtsp_cmd cmd{};
    cmd.cseq = 1;
    const int r = _qmxrtsp_player_parse_reply(p, with_cmd ? &cmd : nullptr);
    require(r == 0 || r == QMX_ERR_MALFORMED || r == QMX_ERR_BAD_REPLY);
    require(p->rx_want <= qmx::engine::kMaxBodyBytes || p->rx_want == UINT32_MAX);
    if (p->session_id) require(std::strlen(p->session_id) < size + 1);
    return 0;
}
