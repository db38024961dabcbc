// The session thread's receive side: one buffer that every read of the socket
// fills with whatever the socket holds, the stream reader that takes frames
// (in place), reply heads and bodies from it, the waits with their deadlines,
// the one clock read of each read, and the back-pressure that stops reading
// stream data behind a full queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/stream_reader.h"
#include "qmxrtsp/qmxrtsp.h"

namespace qmx::engine {

// Longest wait for a useful amount of stream data: stream bytes reach the
// queue within this of their arrival.
inline constexpr int kBatchWaitMs = 40;
inline constexpr int kStepMs = 1000;  // longest single wait: deadlines are looked at this often
inline constexpr int kHeldBackStepMs = 10;  // a held-back reader looks at the queue this often
inline constexpr uint32_t kReadThroughBytes = 4 * 1024 * 1024;  // read for a reply beyond the high mark

// Every field is the session thread's own.
class SessionInput {
public:
    enum class Fill { kGot, kNothing, kClosed, kError };

    SessionInput();
    ~SessionInput();
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    bool ok() const { return buf_ != nullptr; }
    // A new connection: buffered bytes of the old one are dropped; its
    // socket starts with a low-water mark of one byte.
    void clear();
    // The buffered bytes not taken yet. They stay where they are until
    // taken, so a frame that a read brought only in part is read in place
    // once the next reads have brought the rest.
    const uint8_t* data() const { return buf_ + pos_; }
    size_t avail() const { return end_ - pos_; }
    void consume(size_t n);

    // One wait of at most timeout_ms for data, then one receive of whatever
    // the socket holds, appended to the buffered bytes. `batch`: the wait
    // may last until a useful amount has arrived (the caller made sure no
    // command waits for its reply). Reads the clock once, after the wait
    // (read_us); bytes received move last_io on to that time.
    Fill fill(qmxrtsp_player* p, int timeout_ms, bool batch);
    int error() const { return error_; }

    // The monotonic clock in microseconds (qmx::mono_us) as the last fill
    // (or refresh_clock) read it: the arrival time of every byte that fill brought, and "now"
    // for whatever the session thread decides before its next wait. Between
    // two waits the session thread only takes items from the buffer, so the
    // figure is as old as that work (microseconds at full speed); the next
    // wait reads the clock again before any deadline is judged.
    int64_t read_us() const { return read_us_; }
    time_t read_s() const { return static_cast<time_t>(read_us_ / kUsPerS); }
    int64_t read_ms() const { return read_us_ / kUsPerMs; }
    // Reads the clock now (after a pause that was no wait for data).
    void refresh_clock();

    // True when waiting for a useful amount of stream data is allowed: no
    // command waits for its reply. Raises the socket's low-water mark then,
    // under cmd_lock, so that a request sent meanwhile lowers it after.
    bool prepare_batch(qmxrtsp_player* p);
    // The reply of a command was read: the command's sender lowered the
    // low-water mark.
    void reply_taken() { lowat_ = 1; }

    // Back-pressure, looked at before stream data is read: moves the hold
    // on or off (logging each change, ending the open batch while it
    // holds) and returns true when stream data must stay in the socket for
    // now. Above the high-water mark reading stops until the queue has drained
    // below the low one. Reading goes on meanwhile while the queue
    // pre-buffers (delivery waits for those bytes; the countdown bounds
    // them), and for a command waiting for its reply up to
    // kReadThroughBytes beyond the high mark (a reply further on is read
    // when reading goes on).
    bool update_backpressure(qmxrtsp_player* p);

    // The stream pushes of the frames taken from one receive are one batch
    // of the queue (buffer/queue_producer.h): the delivery thread is woken
    // once, when the batch ends, not at every block of it. A fill opens the
    // batch; it ends before the next wait for data, before a held-back
    // pause, and on every way out of the streaming state (end_batch).
    void end_batch();

    // Back-pressure is in force: stream data stays in the socket on purpose.
    bool holding() const { return held_; }
    // Called by read_more for every second the socket brings nothing while
    // an item is half read (the keep-alive of an outage).
    void set_silence_hook(void (*hook)(void*), void* ctx) {
        silence_hook_ = hook;
        silence_ctx_ = ctx;
    }
    void silent_second() const {
        if (silence_hook_ != nullptr) silence_hook_(silence_ctx_);
    }

    bool active = false;  // the last fill brought data: the stream is flowing
    StreamReader reader;

private:
    static constexpr int64_t kUsPerS = 1000000;
    static constexpr int64_t kUsPerMs = 1000;

    uint8_t* buf_ = nullptr;
    size_t pos_ = 0;
    size_t end_ = 0;
    int64_t read_us_ = 0;
    int lowat_ = 1;              // low-water mark last set on the socket; 0 unknown
    int64_t lowat_set_ms_ = 0;   // when the batch mark was last set
    int error_ = 0;
    bool held_ = false;          // back-pressure in force
    qmxrtsp_queue* batch_ = nullptr;  // the queue while a batch is open on it
    void (*silence_hook_)(void*) = nullptr;
    void* silence_ctx_ = nullptr;
};

// True when a request sent in the last few seconds (before `now_us`, the
// monotonic clock) waits for its reply, or cmd_lock is busy: a request may
// be going out right now.
bool command_waits(qmxrtsp_player* p, int64_t now_us);
// The same with cmd_lock held by the caller (on any thread): a request sent
// in the last few seconds waits for its reply.
bool reply_awaited_locked(const qmxrtsp_player* p);

// Waits until at least one more byte of the item being read is buffered.
// The deadline, soc_timeout seconds from `started` (a time of in.read_s()),
// is looked at after every receive. 0, or 105 (time-out, socket error, or a stop when watch_stop).
// `batch`: stream data, which may wait for a useful amount.
int read_more(qmxrtsp_player* p, SessionInput& in, time_t started, bool batch);

// Feeds the buffered bytes to in.reader, reading more (read_more) while it
// asks for more, until it reports anything else: QMX_OK with that status in
// *st, or read_more's code. The deadline runs from in.read_s() at the call;
// for an interleaved frame (`frame`) the payload gets a deadline of its own
// once the header is known, and the waits may batch stream data.
int feed_until_item(qmxrtsp_player* p, SessionInput& in, bool frame, StreamReader::Status* st);

// One reply through the buffer, with the results of
// _qmxrtsp_player_recv_reply. `first_buffered`: the streaming state saw its
// first byte (not a '$') in the buffer.
int read_reply(qmxrtsp_player* p, SessionInput& in, qmxrtsp_cmd** cmd, bool first_buffered);

// Queue amounts of the back-pressure (tests lower them).
void set_backpressure_marks(uint32_t high, uint32_t low);

}  // namespace qmx::engine
