// Scoped holder of a queue's mutex, so that no path of the queue code leaves
// it taken.
#pragma once

#include <pthread.h>

#include "qmxrtsp/qmxrtsp.h"

namespace qmx {

class QueueLock {
public:
    explicit QueueLock(qmxrtsp_queue* q) : q_(q) { pthread_mutex_lock(&q_->lock); }
    ~QueueLock() { unlock(); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

    // Gives the lock back early (before a log line or a sleep that must not
    // run under it).
    void unlock() {
        if (held_) {
            held_ = false;
            pthread_mutex_unlock(&q_->lock);
        }
    }

private:
    qmxrtsp_queue* q_;
    bool held_ = true;
};

}  // namespace qmx
