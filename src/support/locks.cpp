// Debug-build record of the locks each thread holds, and the order check.
#include "support/locks.h"

#if !defined(NDEBUG) || defined(QMX_CHECK_LOCK_ORDER)

#include <cstdio>
#include <cstdlib>

namespace qmx::lockrank {
namespace {

struct Held {
    LockRank rank;
    const void* m;
};

// Deeper than any nesting of the library (api_lock re-entered by a command
// inside a command, cmd_lock, the queue lock, a leaf).
constexpr int kMaxHeld = 32;

thread_local Held t_held[kMaxHeld];
thread_local int t_count = 0;

const char* rank_name(LockRank r) {
    switch (r) {
        case LockRank::kApi:
            return "api_lock";
        case LockRank::kCmd:
            return "cmd_lock";
        case LockRank::kQueue:
            return "queue lock";
        case LockRank::kLeaf:
            return "leaf lock";
    }
    return "unknown lock";
}

[[noreturn]] void fail(LockRank taken, const void* m, const Held& under) {
    std::fprintf(stderr, "qmxrtsp: lock order violated: %s %p taken while this thread holds %s %p\n",
                 rank_name(taken), m, rank_name(under.rank), under.m);
    std::fflush(stderr);
    std::abort();
}

void push(LockRank r, const void* m) {
    if (t_count >= kMaxHeld) {
        std::fprintf(stderr, "qmxrtsp: more than %d locks held by one thread\n", kMaxHeld);
        std::fflush(stderr);
        std::abort();
    }
    t_held[t_count++] = Held{r, m};
}

}  // namespace

void acquire(LockRank r, const void* m) {
    for (int i = 0; i < t_count; ++i) {
        const Held& h = t_held[i];
        if (h.rank < r) continue;
        // The one allowed re-entry: the recursive api_lock by its holder.
        if (h.rank == LockRank::kApi && r == LockRank::kApi && h.m == m) continue;
        fail(r, m, h);
    }
    push(r, m);
}

void note_held(LockRank r, const void* m) { push(r, m); }

void release(const void* m) {
    for (int i = t_count - 1; i >= 0; --i) {
        if (t_held[i].m != m) continue;
        for (int j = i; j + 1 < t_count; ++j) t_held[j] = t_held[j + 1];
        --t_count;
        return;
    }
}

}  // namespace qmx::lockrank

#endif  // lock order checked
