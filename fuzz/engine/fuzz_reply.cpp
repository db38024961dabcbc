// Reply head parser over arbitrary heads placed in rx_buf as the reader
// leaves them (the head, a NUL, rx_len counting it): the pure record reader
// on a copy, then the exported parser, which must agree with it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"
#include "engine/reply_head.h"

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

    static char copy[qmx::engine::kHeadMaxBytes];
    std::memcpy(copy, p->rx_buf, size + 1);
    qmx::engine::ReplyExpect expect;
    expect.has_cseq = with_cmd;
    expect.cseq = 1;
    qmx::engine::ReplyHead h;
    qmx::engine::parse_reply_head(copy, static_cast<uint32_t>(size + 1), expect, &h);
    require(h.error == 0 || h.error == QMX_ERR_MALFORMED || h.error == QMX_ERR_BAD_REPLY);
    require(!h.cseq_mismatch || h.error == QMX_ERR_BAD_REPLY);
    require(!h.has_length || h.content_length <= qmx::engine::kMaxBodyBytes ||
            h.content_length == qmx::engine::kBodyTooLong);
    if (h.session) require(h.session >= copy && h.session + std::strlen(h.session) < copy + size + 1);

    qmxrtsp_cmd cmd{};
    cmd.cseq = 1;
    const int r = _qmxrtsp_player_parse_reply(p, with_cmd ? &cmd : nullptr);
    require(r == h.error);
    require(p->rx_want == (h.has_length ? h.content_length : 0u));
    if (h.session) require(p->session_id && std::strcmp(p->session_id, h.session) == 0);
    require(p->public_mask == h.public_mask);
    if (p->session_id) require(std::strlen(p->session_id) < size + 1);
    return 0;
}
