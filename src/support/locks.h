// Every lock of the library, its rank and its scoped holder.
//
// Ranked locks, in the only order in which one thread may nest them:
//   1. a player's api_lock   (recursive: a command may call another one)
//   2. a player's cmd_lock   (plain: request composition and sending, the
//                             pending list, the session id, the stream base)
//   3. a queue's lock        (plain: the node list, the delivery stage; held
//                             while OnRecvData runs)
// Leaves, which may be taken under any of them but under which no ranked
// lock and no other leaf is taken:
//   - the agent identity lock        (engine/agent.cpp)
//   - the socket lock                (engine/transport.cpp)
//   - the session registry lock      (client/session_guard.cpp)
//   - the resource monitor lock      (support/monitor.cpp)
// and, innermost, the desk log sink's lock (platform/android_log.cpp), a
// plain mutex of the platform layer below this one, outside the record:
// vxlog may be called under any lock, a leaf included, and nothing at all is
// taken under it.
//
// Debug and sanitizer builds (NDEBUG not defined, or QMX_CHECK_LOCK_ORDER)
// keep a per-thread stack of the ranks held and abort with a message naming
// both locks when a lock is taken under one of the same or a higher rank;
// only api_lock may be taken again by the thread that holds it. Release
// builds keep no record.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace qmx {

enum class LockRank : int {
    kApi = 1,
    kCmd = 2,
    kQueue = 3,
    kLeaf = 10,
};

namespace lockrank {

#if !defined(NDEBUG) || defined(QMX_CHECK_LOCK_ORDER)
inline constexpr bool kChecked = true;
// Called before `m` of rank `r` is locked: aborts when the thread holds a
// lock that `r` may not nest under. Then records `m` as held.
void acquire(LockRank r, const void* m);
// Records `m` as released (the innermost record of it).
void release(const void* m);
// Records `m` as held without the order check: a trylock never waits, so it
// cannot close a cycle; what is taken under it is still checked.
void note_held(LockRank r, const void* m);
#else
inline constexpr bool kChecked = false;
inline void acquire(LockRank, const void*) {}
inline void release(const void*) {}
inline void note_held(LockRank, const void*) {}
#endif

}  // namespace lockrank

// Records a rank for the life of a scope around a lock that some other
// object holds (a std::unique_lock that a condition variable waits on).
// Declare it before the lock so that it ends after the lock is given back.
class RankNote {
public:
    RankNote(LockRank r, const void* m) : m_(m) { lockrank::acquire(r, m_); }
    ~RankNote() { lockrank::release(m_); }
    RankNote(const RankNote&) = delete;
    RankNote& operator=(const RankNote&) = delete;

private:
    const void* m_;
};

// Scoped holder of one pthread mutex of a given rank; unlock() gives it back
// early (before a log line or a sleep that must not run under it).
template <LockRank R>
class RankedLock {
public:
    explicit RankedLock(pthread_mutex_t* m) : m_(m) {
        lockrank::acquire(R, m_);
        pthread_mutex_lock(m_);
    }
    ~RankedLock() { unlock(); }
    RankedLock(const RankedLock&) = delete;
    RankedLock& operator=(const RankedLock&) = delete;

    void unlock() {
        if (held_) {
            held_ = false;
            pthread_mutex_unlock(m_);
            lockrank::release(m_);
        }
    }

private:
    pthread_mutex_t* m_;
    bool held_ = true;
};

// A player's api_lock (recursive), held by each playback command.
class ApiLock : public RankedLock<LockRank::kApi> {
public:
    explicit ApiLock(qmxrtsp_player* p) : RankedLock(&p->api_lock) {}
};

class CmdLock : public RankedLock<LockRank::kCmd> {
public:
    explicit CmdLock(qmxrtsp_player* p) : RankedLock(&p->cmd_lock) {}
};

// A player's cmd_lock if it is free right now (never waits).
class TryCmdLock {
public:
    explicit TryCmdLock(qmxrtsp_player* p) : m_(&p->cmd_lock), held_(pthread_mutex_trylock(m_) == 0) {
        if (held_) lockrank::note_held(LockRank::kCmd, m_);
    }
    ~TryCmdLock() {
        if (held_) {
            pthread_mutex_unlock(m_);
            lockrank::release(m_);
        }
    }
    TryCmdLock(const TryCmdLock&) = delete;
    TryCmdLock& operator=(const TryCmdLock&) = delete;
    bool held() const { return held_; }

private:
    pthread_mutex_t* m_;
    bool held_;
};

class QueueLock : public RankedLock<LockRank::kQueue> {
public:
    explicit QueueLock(qmxrtsp_queue* q) : RankedLock(&q->lock) {}
};

// One of the leaf mutexes (std::mutex), as a std::unique_lock so that a
// condition variable can wait on it (get()).
class LeafLock {
public:
    explicit LeafLock(std::mutex& m) : note_(LockRank::kLeaf, &m), lk_(m) {}
    std::unique_lock<std::mutex>& get() { return lk_; }

private:
    RankNote note_;  // first in, last out: ends after the mutex is given back
    std::unique_lock<std::mutex> lk_;
};

}  // namespace qmx
