// Small helpers for the queue tests: build events, walk the list.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "qmxrtsp/qmxrtsp.h"

namespace qmxtest {

inline qmxrtsp_event make_event(int32_t type, int32_t result, int32_t detail = 0, uint32_t cseq = 0) {
    qmxrtsp_event ev{};
    ev.method = QMX_METHOD_PLAY;
    ev.cseq = cseq;
    ev.result = result;
    ev.detail = detail;
    ev.type = type;
    return ev;
}

inline qmxrtsp_event event_of(const qmxrtsp_node* n) {
    qmxrtsp_event ev{};
    std::memcpy(&ev, n->data, sizeof ev);
    return ev;
}

// Sizes of the queued nodes, oldest first; also checks the links both ways.
inline std::vector<uint32_t> node_sizes(const qmxrtsp_queue* q, bool* links_ok = nullptr) {
    std::vector<uint32_t> out;
    bool ok = (q->head == nullptr) == (q->tail == nullptr);
    const qmxrtsp_node* prev = nullptr;
    for (const qmxrtsp_node* n = q->head; n; n = n->next) {
        ok = ok && n->prev == prev;
        out.push_back(n->size);
        prev = n;
    }
    ok = ok && prev == q->tail;
    if (links_ok) *links_ok = ok;
    return out;
}

}  // namespace qmxtest
