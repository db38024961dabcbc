/*
 * Queues a connection's outgoing bytes in order and hands them to the socket without blocking.
 * Media is counted apart from the total, so push, flush and drop_unsent_media must keep both sums
 * in step with the deque.
 */
#include "output_queue.h"

#include <sys/socket.h>

#include <cerrno>

#include "mono_clock.h"

namespace qmxvod {

void OutputQueue::push(Chunk c) {
    if (out_.empty()) last_progress_ = qmxtools::mono_us();
    bytes_ += c.bytes.size();
    if (c.media) media_bytes_ += c.bytes.size();
    out_.push_back(std::move(c));
}

bool OutputQueue::flush(int fd) {
    while (!out_.empty()) {
        Chunk& c = out_.front();
        ssize_t n = ::send(fd, c.bytes.data() + off_, c.bytes.size() - off_, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full socket buffer or an interrupting signal is not a broken connection: the unsent
        // rest waits for the next call.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        last_progress_ = qmxtools::mono_us();
        off_ += static_cast<std::size_t>(n);
        if (off_ < c.bytes.size()) return true;
        bytes_ -= c.bytes.size();
        if (c.media) media_bytes_ -= c.bytes.size();
        out_.pop_front();
        off_ = 0;
    }
    return true;
}

std::optional<TakenBack> OutputQueue::drop_unsent_media() {
    std::deque<Chunk> keep;
    std::optional<TakenBack> first;
    for (std::size_t i = 0; i < out_.size(); ++i) {
        Chunk& c = out_[i];
        // Only the front chunk can be partly sent, and cutting it there would break the
        // interleaved framing.
        if (c.media && !(i == 0 && off_ > 0)) {
            if (!first) first = TakenBack{c.first_packet, c.seq};
            bytes_ -= c.bytes.size();
            media_bytes_ -= c.bytes.size();
            continue;
        }
        keep.push_back(std::move(c));
    }
    out_.swap(keep);
    return first;
}

}  // namespace qmxvod
