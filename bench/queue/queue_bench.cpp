// Stream throughput of the packet queue: 1316-byte RTP payloads pushed,
// nodes popped and freed. Reports bytes per second and heap allocations
// per MiB of stream.
#include <benchmark/benchmark.h>

#include <vector>

#include "alloc_count.h"
#include "buffer/queue_consumer.h"
#include "platform/platform.h"
#include "qmxrtsp/qmxrtsp.h"

namespace {

constexpr uint32_t kRtp = 1316;
constexpr uint32_t kNodeCap = 99640;
constexpr double kMiB = 1024.0 * 1024.0;

void quiet_log() { qmx::platform::set_log_hook([](int, const char*, const char*, void*) {}, nullptr); }

// pooled: popped nodes go back to the queue's pool, as the delivery thread
// gives them; otherwise they are freed with _qmxrtsp_queue_freeNode.
void drain(qmxrtsp_queue* q, bool whole_nodes_only, bool pooled = false) {
    while (q->head && (!whole_nodes_only || q->head != q->tail)) {
        qmxrtsp_node* n = _qmxrtsp_queue_pop(q);
        benchmark::DoNotOptimize(n->data[0]);
        if (pooled) qmx::buffer::queue_recycle(q, &n);
        else _qmxrtsp_queue_freeNode(&n);
    }
}

void report(benchmark::State& state, uint64_t allocs) {
    const double bytes = static_cast<double>(state.iterations()) * kRtp;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (qmxtest::alloc_counting_available()) {
        state.counters["allocs_per_MiB"] = static_cast<double>(allocs) / (bytes / kMiB);
        state.counters["allocs_per_99640B"] = static_cast<double>(allocs) / (bytes / kNodeCap);
    }
}

// One payload pushed per iteration, then the queue drained as the variant
// says.
void push_and_drain(benchmark::State& state, bool whole_nodes_only, bool pooled) {
    quiet_log();
    qmxrtsp_queue* q = nullptr;
    _qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, kNodeCap);
    std::vector<unsigned char> payload(kRtp, 0x47);
    const uint64_t before = qmxtest::alloc_count();
    for (auto _ : state) {
        _qmxrtsp_queue_push(q, RTSP_DATA_TS, payload.data(), kRtp);
        drain(q, whole_nodes_only, pooled);
    }
    report(state, qmxtest::alloc_count() - before);
    _qmxrtsp_queue_release(&q);
}

// The consumer takes whole nodes, as it does while it lags behind the
// stream: the node buffer is allocated once per node_cap bytes.
void BM_PushPopWholeNodes(benchmark::State& state) { push_and_drain(state, true, false); }
BENCHMARK(BM_PushPopWholeNodes);

// A consumer that pops after every push gets one small node per packet:
// without the pool the worst case for allocations, for comparison.
void BM_PushPopEveryPacket(benchmark::State& state) { push_and_drain(state, false, false); }
BENCHMARK(BM_PushPopEveryPacket);

// The same consumer, giving its nodes back to the pool: no allocation.
void BM_PushPopEveryPacketPooled(benchmark::State& state) { push_and_drain(state, false, true); }
BENCHMARK(BM_PushPopEveryPacketPooled);

}  // namespace

BENCHMARK_MAIN();
