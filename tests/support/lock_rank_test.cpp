// The debug-build lock order check: the documented nesting passes, every
// inversion aborts with a message naming both locks.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qmxrtsp/qmxrtsp.h"
#include "support/locks.h"

namespace {

// A player record with just its two locks, and a queue.
struct Locks {
    qmxrtsp_player p{};
    qmxrtsp_queue* q = nullptr;
    std::mutex leaf;
    std::mutex other_leaf;
    Locks() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&p.api_lock, &attr);
        pthread_mutexattr_destroy(&attr);
        pthread_mutex_init(&p.cmd_lock, nullptr);
        EXPECT_EQ(_qmxrtsp_queue_alloc(&q, 0, QMX_QUEUE_COUNT_BYTES, 1024), 0);
    }
    ~Locks() {
        _qmxrtsp_queue_release(&q);
        pthread_mutex_destroy(&p.cmd_lock);
        pthread_mutex_destroy(&p.api_lock);
    }
};

class LockRank : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qmx::lockrank::kChecked) GTEST_SKIP() << "release build: the order is not checked";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    Locks l;
};

TEST_F(LockRank, DocumentedNestingPasses) {
    {
        qmx::ApiLock a(&l.p);
        qmx::ApiLock again(&l.p);  // a command inside a command
        qmx::CmdLock c(&l.p);
        qmx::QueueLock q(l.q);
        qmx::LeafLock leaf(l.leaf);
    }
    {
        // A lock given back early no longer counts: cmd_lock after the queue
        // lock was released is fine.
        qmx::QueueLock q(l.q);
        q.unlock();
        qmx::CmdLock c(&l.p);
        qmx::TryCmdLock busy(&l.p);  // a trylock of a held plain mutex fails, and is not recorded
        EXPECT_FALSE(busy.held());
    }
    {
        // The exported queue lock counts as the queue lock.
        qmx::CmdLock c(&l.p);
        ASSERT_EQ(_qmxrtsp_queue_lock(l.q), 0);
        ASSERT_EQ(_qmxrtsp_queue_unlock(l.q), 0);
    }
    qmx::CmdLock c(&l.p);  // nothing is left recorded from the scopes above
}

TEST_F(LockRank, InversionsAbort) {
    const char* kMsg = "lock order violated";
    EXPECT_DEATH(
        {
            qmx::CmdLock c(&l.p);
            qmx::ApiLock a(&l.p);
        },
        "api_lock .* taken while this thread holds cmd_lock");
    EXPECT_DEATH(
        {
            qmx::QueueLock q(l.q);
            qmx::CmdLock c(&l.p);
        },
        "cmd_lock .* taken while this thread holds queue lock");
    EXPECT_DEATH(
        {
            qmx::TryCmdLock c(&l.p);
            ASSERT_TRUE(c.held());
            qmx::ApiLock a(&l.p);
        },
        kMsg);
    EXPECT_DEATH(
        {
            qmx::LeafLock leaf(l.leaf);
            qmx::QueueLock q(l.q);
        },
        "queue lock .* taken while this thread holds leaf lock");
    EXPECT_DEATH(
        {
            qmx::LeafLock leaf(l.leaf);
            qmx::LeafLock other(l.other_leaf);  // leaves never nest
        },
        "leaf lock .* taken while this thread holds leaf lock");
    EXPECT_DEATH(
        {
            qmx::QueueLock q(l.q);
            _qmxrtsp_queue_lock(l.q);  // a plain mutex taken twice would hang
        },
        "queue lock .* taken while this thread holds queue lock");
}

}  // namespace
