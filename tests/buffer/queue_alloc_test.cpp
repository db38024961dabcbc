// Stream bytes cost one node (record + node_cap buffer) per node_cap bytes,
// not one allocation per packet: checked by counting malloc/calloc calls.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_count.h"
#include "common/log_capture.h"
#include "qmxrtsp/qmxrtsp.h"

namespace {

constexpr uint32_t kRtp = 1316;
constexpr uint32_t kNodeCap = 99640;
constexpr int kPayloads = 8000;  // about 10 MB
constexpr int kAllocsPerNode = 2;   // the node record and its buffer

TEST(QueueAllocations, OneNodePerNodeCapBytes) {
    if (!qmxtest::alloc_counting_available()) GTEST_SKIP() << "allocation counting is off in sanitizer builds";
    qmxrtsp_queue* q = nullptr;
    ASSERT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap), 0);
    std::vector<unsigned char> payload(kRtp, 0x47);
    uint64_t popped = 0;

    const uint64_t before = qmxtest::alloc_count();
    for (int i = 0; i < kPayloads; ++i) {
        ASSERT_EQ(_qmxrtsp_queue_push(q, RTSP_DATA_TS, payload.data(), kRtp), 0);
        // The consumer takes whole nodes: those that are no longer the tail.
        while (q->head && q->head != q->tail) {
            qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
            popped += n->size;
            _qmxrtsp_queue_freeNode(&n);
        }
    }
    const uint64_t allocs = qmxtest::alloc_count() - before;
    const uint64_t bytes = uint64_t{kRtp} * kPayloads;

    // 75 payloads fill a node (98700 bytes), so a node serves 0.99 of
    // node_cap: allow 2 % over one node per node_cap bytes, plus the tail.
    const double nodes_per_cap = static_cast<double>(allocs) / kAllocsPerNode / (static_cast<double>(bytes) / kNodeCap);
    RecordProperty("allocs", static_cast<int>(allocs));
    EXPECT_LE(nodes_per_cap, 1.02) << allocs << " allocations for " << bytes << " bytes";
    // And the counter does see the node allocations.
    EXPECT_GE(allocs, kAllocsPerNode * (bytes / (75 * kRtp)));
    EXPECT_EQ(popped + q->amount, bytes);
    _qmxrtsp_queue_release(&q);
}

}  // namespace
