// Random sequences of queue operations against a plain reference model:
// after every step the list (order, kinds, sizes, bytes), the links, the
// counters and the limit must match the model exactly.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz_common.h"
#include "qmxrtsp/qmxrtsp.h"

namespace {

// Reads a mode, limit, merge cap and then up to 400 operations from the input, applying each to
// the real queue and to a Model. model_push predicts the return code before it changes the model,
// model_reset repeats the reset's selection, and compare walks both lists after each step, so a
// difference aborts at the operation that exposed it. Reads past the end of the input give 0, so a
// cut-off operation still runs with defined values.
struct Input {
    const uint8_t* p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
};

struct Item {
    uint32_t type;
    uint32_t size;
    std::vector<unsigned char> bytes;  // stream and event payloads
    unsigned char rtcp = 0;
};

struct Model {
    std::deque<Item> items;
    uint32_t amount = 0;
    uint32_t limit;
    int mode;
    uint32_t cap;
    int prebuffer = 0;

    // Mode 0 counts nodes and mode 1 counts bytes; mode 7 counts nothing, so amount stays 0 and no
    // push is refused.
    uint32_t weight(uint32_t size) const { return mode == 0 ? 1 : mode == 1 ? size : 0; }
    bool refused(uint32_t len) const {
        if (limit == 0) return false;
        if (mode == 0) return amount >= limit;
        // The sum is 64-bit so it cannot wrap. Reaching the limit exactly is allowed: with amount
        // 300 and limit 400, 100 bytes fit and 101 are refused.
        if (mode == 1) return uint64_t{amount} + len > limit;
        return false;
    }
};

[[noreturn]] void fail() { std::abort(); }

void compare(const qmxrtsp_queue* q, const Model& m) {
    if ((q->head == nullptr) != (q->tail == nullptr)) fail();
    if (q->amount != m.amount) fail();
    if (q->prebuffer != m.prebuffer) fail();
    if (m.mode == 1 && m.limit && q->amount > m.limit) fail();
    const qmxrtsp_node* prev = nullptr;
    const qmxrtsp_node* n = q->head;
    for (const Item& it : m.items) {
        if (!n || n->prev != prev) fail();
        if (n->type != it.type || n->size != it.size) fail();
        if (it.type == RTSP_DATA_TS || it.type == RTSP_DATA_EVENT) {
            if (!n->data || std::memcmp(n->data, it.bytes.data(), it.bytes.size()) != 0) fail();
        } else if (it.type == RTSP_DATA_RTCP) {
            if (n->rtcp[0] != it.rtcp) fail();
            for (size_t i = 1; i < sizeof n->rtcp; ++i)
                if (n->rtcp[i]) fail();
        } else if (n->data) {
            fail();
        }
        prev = n;
        n = n->next;
    }
    // No node may follow the last modelled item, and tail must be that last node, or null for an
    // empty list.
    if (n || q->tail != prev) fail();
}

void model_push(Model& m, int type, const unsigned char* src, uint32_t len, int rc) {
    int want = 0;
    // The full check comes first, so a wrongly sized event pushed to a full queue must report
    // QMX_ERR_QUEUE_FULL.
    if (m.refused(len)) want = QMX_ERR_QUEUE_FULL;
    else if (type == RTSP_DATA_EVENT && len != 20) want = QMX_ERR_SCHEME;
    // Only accepted stream bytes count down prebuffer, and it may pass zero: 100 less 188 gives
    // -88, after which further pushes leave it alone.
    if (type == RTSP_DATA_TS && want == 0 && m.prebuffer >= 1) {
        const int64_t v = int64_t{m.prebuffer} - len;
        m.prebuffer = v < INT_MIN ? INT_MIN : static_cast<int>(v);
    }
    if (rc != want) fail();
    if (want) return;
    // Stream data joins a stream item at the tail while the total stays within cap: with cap 500,
    // two pushes of 188 merge to 376 and a third starts a new item. A merge adds no node, so in
    // mode 0 amount does not change.
    if (type == RTSP_DATA_TS && !m.items.empty() && m.items.back().type == RTSP_DATA_TS &&
        uint64_t{m.items.back().size} + len <= m.cap) {
        Item& t = m.items.back();
        t.bytes.insert(t.bytes.end(), src, src + len);
        t.size += len;
        if (m.mode == 1) m.amount += len;
        return;
    }
    Item it{static_cast<uint32_t>(type), len, {}, 0};
    if (type == RTSP_DATA_TS || type == RTSP_DATA_EVENT) it.bytes.assign(src, src + len);
    if (type == RTSP_DATA_RTCP) {
        it.rtcp = len ? src[0] : 0;
        // An accepted RTCP push ends buffering at once, whatever was left to count down.
        m.prebuffer = 0;
    }
    m.items.push_back(std::move(it));
    m.amount += m.weight(len);
}

// Walks from newest to oldest because the newest event survives whatever its result, while older
// ones need a nonzero result. Events with results 0, 5, 0 leave 5, 0; stream and RTCP items all
// go, and prebuffer is not touched.
void model_reset(Model& m) {
    std::deque<Item> kept;
    bool newest = true;
    for (auto it = m.items.rbegin(); it != m.items.rend(); ++it) {
        bool keep = false;
        if (it->type == RTSP_DATA_EVENT) {
            qmxrtsp_event ev;
            std::memcpy(&ev, it->bytes.data(), sizeof ev);
            keep = newest || ev.result != 0;
            newest = false;
        }
        if (keep) kept.push_front(*it);
        else m.amount -= m.weight(it->size);
    }
    m.items = std::move(kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qmxfuzz::quiet_log();
    Input in{data, size};
    static const int kModes[] = {0, 1, 7};
    Model m;
    m.mode = kModes[in.u8() % 3];
    const uint8_t lb = in.u8();
    // Zero means unlimited, which mode 0 also gets when lb is a multiple of 8. For lb = 100 the
    // limit is 4 nodes in mode 0 and 4000 bytes in mode 1.
    m.limit = lb < 64 ? 0 : m.mode == 0 ? lb % 8 : uint32_t{lb} * 40;
    m.cap = in.u16() % 6000;
    qmxrtsp_queue* q = nullptr;
    if (_qmxrtsp_queue_alloc(&q, m.limit, m.mode, m.cap) != 0) fail();

    // Larger than 65535, the longest length a 16-bit read can ask for below.
    std::vector<unsigned char> src(70000);
    uint32_t counter = 0;
    for (int step = 0; step < 400 && !in.empty(); ++step) {
        const uint8_t op = in.u8();
        switch (op % 9) {
            case 0: {  // stream bytes, a running counter so order and loss show
                const uint32_t len = op & 0x80 ? in.u16() % 7000 : 188u * (in.u8() % 8);
                for (uint32_t i = 0; i < len; ++i) src[i] = static_cast<unsigned char>(counter++);
                const int rc = _qmxrtsp_queue_push(q, RTSP_DATA_TS, src.data(), len);
                model_push(m, RTSP_DATA_TS, src.data(), len, rc);
                break;
            }
            case 1: {
                src[0] = in.u8();
                const uint32_t len = in.u8() % 3;
                model_push(m, RTSP_DATA_RTCP, src.data(), len, _qmxrtsp_queue_push(q, RTSP_DATA_RTCP, src.data(), len));
                break;
            }
            case 2:
            case 3: {
                qmxrtsp_event ev{};
                ev.cseq = counter++;
                const uint8_t r = in.u8();
                ev.result = r % 3 == 0 ? 0 : r;
                ev.type = in.u8();
                // Case 2 sends the valid length of 20; case 3 tries 0 to 39, so the size refusal
                // is reached as well.
                const uint32_t len = op % 9 == 2 ? 20 : in.u8() % 40;
                std::memset(src.data(), 0, 40);
                std::memcpy(src.data(), &ev, sizeof ev);
                model_push(m, RTSP_DATA_EVENT, src.data(), len,
                           _qmxrtsp_queue_push(q, RTSP_DATA_EVENT, src.data(), len));
                break;
            }
            case 4: {
                const int type = 3 + in.u8() % 8;
                const uint32_t len = in.u16();
                model_push(m, type, src.data(), len, _qmxrtsp_queue_push(q, type, src.data(), len));
                break;
            }
            case 5: {
                // A pop while buffering sleeps 10 ms; the model knows it gives nothing.
                if (m.prebuffer >= 1) break;
                qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
                if (m.items.empty()) {
                    if (n) fail();
                    break;
                }
                if (!n || n->type != m.items.front().type || n->size != m.items.front().size) fail();
                // The size must be read before freeNode, which has to set n to null.
                m.amount -= m.weight(n->size);
                m.items.pop_front();
                _qmxrtsp_queue_freeNode(&n);
                if (n) fail();
                break;
            }
            case 6:
                // A nonzero value beforehand proves that the reset itself clears ts_pos.
                q->ts_pos = 99;
                _qmxrtsp_queue_reset(q);
                model_reset(m);
                if (q->ts_pos != 0) fail();
                break;
            case 7:
                // Ranges from -128 to 127; a value of 1 or more holds back pops until stream or
                // RTCP pushes bring it down.
                m.prebuffer = static_cast<int8_t>(in.u8());
                q->prebuffer = m.prebuffer;
                break;
            case 8:
                // A null source must return 0 even when the queue is full, and the untouched model
                // makes compare check that nothing changed.
                if (_qmxrtsp_queue_push(q, RTSP_DATA_TS, nullptr, in.u16()) != 0) fail();
                break;
        }
        compare(q, m);
    }
    _qmxrtsp_queue_release(&q);
    if (q) fail();
    return 0;
}
