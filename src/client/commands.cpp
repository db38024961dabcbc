// The playback commands: each one becomes one PLAY or PAUSE of the engine
// plus the bookkeeping in the client record, the player and the queue.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "buffer/queue_wait.h"
#include "client/internal.h"
#include "client/session_guard.h"
#include "engine/connection_health.h"
#include "engine/state_bits.h"
#include "engine/session_signal.h"
#include "support/log_lines.h"
#include "support/test_point.h"
#include "support/util.h"

// The last seek of any session in the process and when it was asked for.
// Process-wide on purpose: the duplicate-seek check (on the boxes for which
// check_A470Model answers 1) compares a seek with the last one, whichever
// player made it. Written and read by every caller's thread in vdp_Seek,
// without a lock (atomic accesses): two seeks that race may leave one's
// position beside the other's time.
float last_seek_pos = 0.0f;
int64_t last_seek_us = 0;

namespace {

using qmx::client::kContinuePrebufferBytes;
using qmx::client::kSeekPrebufferBytes;
using qmx::client::SessionRef;
using qmx::engine::kLongReplyWaitMs;
using qmx::mono_ms;
using qmx::engine::session_ready;

constexpr int64_t kShortReplyWaitMs = 100;
constexpr int64_t kDataWaitMs = 100;  // counted from the start of the reply wait
constexpr float kMinSlowRate = 0.1f;
constexpr int64_t kDuplicateSeekWindowUs = 2000000;
constexpr float kNoPosition = -1.0f;
// A command's run from the moment api_lock is its own stays within
// soc_timeout + 2 s; the margin keeps room for the steps after its last wait.
constexpr int64_t kBudgetBeyondTimeoutMs = 2000 - 250;
constexpr int kMsPerS = 1000;


// The time a command may take once api_lock is its own (mono_ms). vdp_Seek
// and the timed trick-play calls run their vdp_Pause within their own bound:
// `outer_ms` is that bound (0: the command is not run inside another one).
int64_t command_deadline(const qmxrtsp_player* p, int64_t outer_ms) {
    if (outer_ms != 0) return outer_ms;
    return mono_ms() + static_cast<int64_t>(p->param.soc_timeout) * kMsPerS + kBudgetBeyondTimeoutMs;
}

qmxrtsp_player* usable_player(const SessionRef& ref, const vdp_client* c, bool refuse_bof) {
    if (!ref || c->player == nullptr || !session_ready(c->player)) return nullptr;
    if (refuse_bof && qmx::aload(c->player->is_bof) != 0) return nullptr;
    return c->player;
}

// A command's context: the session ref keeps the player alive for the command's
// whole run; `p` is null when there is no usable session (answer 1008). The
// command's bound begins when its CommandLock has api_lock. Every field is
// the command's own: one caller's thread writes and reads it.
struct CommandContext {
    explicit CommandContext(vdp_client* c, bool refuse_bof = false, bool caller_command = true, int64_t outer_ms = 0)
        : ref(c, caller_command), p(usable_player(ref, c, refuse_bof)), outer_deadline_ms(outer_ms) {}
    int64_t deadline_ms() const { return deadline_ms_; }
    SessionRef ref;
    qmxrtsp_player* p;
    int64_t outer_deadline_ms;  // the bound of the command this one runs inside (0: none)
    int64_t deadline_ms_ = 0;   // set by CommandLock once api_lock is held; every send and wait ends by it
};

// api_lock (recursive) for a command's work. Commands of one session run one
// after the other: a command waits for the lock as long as the one before it
// holds it, and each holder is bounded by its own budget (but for a seek whose
// queue reset waits for the caller's own OnRecvData), so the wait is too. The
// budget of the command starts once the lock is its own, so a command that
// waited is still sent.
class CommandLock {
public:
    // `only_if_free`: take the lock only when nobody holds it (the recovery
    // seek, which never waits for a caller's command).
    explicit CommandLock(CommandContext& s, bool only_if_free = false) : p_(s.p) {
        qmx::lockrank::acquire(qmx::LockRank::kApi, &p_->api_lock);
        if (only_if_free) {
            held_ = pthread_mutex_trylock(&p_->api_lock) == 0;
        } else {
            pthread_mutex_lock(&p_->api_lock);
            held_ = true;
        }
        if (!held_) {
            qmx::lockrank::release(&p_->api_lock);
            return;
        }
        s.deadline_ms_ = command_deadline(p_, s.outer_deadline_ms);
    }
    ~CommandLock() {
        if (!held_) return;
        pthread_mutex_unlock(&p_->api_lock);
        qmx::lockrank::release(&p_->api_lock);
    }
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;
    explicit operator bool() const { return held_; }

private:
    qmxrtsp_player* p_;
    bool held_ = false;
};

uint32_t last_sent_cseq(qmxrtsp_player* p) {
    // Written by whichever thread sends, always under cmd_lock.
    qmx::CmdLock g(p);
    return p->last_cseq;
}

// Waits up to `limit_ms` from `started_ms` (the request's end; never past the
// command's bound) for the reply to the request whose CSeq is `target`,
// asleep until the reply reader stores a CSeq; stops early when the session
// is no longer ready. True when the reply was seen.
bool reply_wait(const CommandContext& s, uint32_t target, int64_t started_ms, int64_t limit_ms) {
    qmxrtsp_player* p = s.p;
    auto seen = [p, target] { return static_cast<uint32_t>(qmx::aload(p->recv_cseq)) >= target; };
    if (seen()) return true;
    int64_t end = started_ms + limit_ms;
    if (end > s.deadline_ms()) end = s.deadline_ms();
    qmx::engine::wait_session_change(end, [&] { return seen() || !session_ready(p); });
    return seen();
}

// The long reply wait of vdp_Pause and vdp_Continue (`name`), with its log
// lines.
void long_reply_wait(const CommandContext& s, const char* name, uint32_t target, int64_t started_ms) {
    vxlog(qmx::log_lines::kReplyWait, name);
    if (!reply_wait(s, target, started_ms, kLongReplyWaitMs)) vxlog(qmx::log_lines::kReplyWaitError, name);
}

void mark_playing(qmxrtsp_player* p) {
    qmx::astore(p->is_bof, 0);
    qmx::astore(p->pause_state, 0);
}

// vdp_Pause, within `outer_ms` when a seek or timed trick play runs it (0:
// the caller's own command).
int pause_command(vdp_client* c, int64_t outer_ms) {
    vxlog(qmx::log_lines::kCommandCalled, "vdp_Pause");
    CommandContext s(c, false, true, outer_ms);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    qmxrtsp_player* p = s.p;
    CommandLock lk(s);
    if (qmx::aload(p->pause_state) == 1 || qmx::aload(p->is_bof) != 0) return QMX_OK;
    qmx::astore(p->recv_cseq, 0);  // before the request, so a fast reply is not missed
    int r = qmx::engine::pause_request(p, s.deadline_ms());
    qmx::test_point::reach(qmx::test_point::Point::kCommandRequestSent);
    const int64_t t0 = mono_ms();
    uint32_t target = last_sent_cseq(p);
    qmx::astore(p->pause_state, 1);
    qmx::astore(p->pause_time, qmx::mono_s());
    if (r != QMX_OK) return r;  // nothing went out: no reply to wait for
    long_reply_wait(s, "vdp_Pause", target, t0);
    return r;
}

// Every command's PLAY resumes the stream, so it ends a hold that a seek or
// timed trick play left behind when its pause failed: otherwise the data of
// the new PLAY would be dropped for good.
int play(const CommandContext& s, float npt, float speed, float scale, int type) {
    qmx::astore(s.p->queue->hold, 0);
    const int r = qmx::engine::play_request(s.p, npt, speed, scale, type, s.deadline_ms());
    qmx::test_point::reach(qmx::test_point::Point::kCommandRequestSent);
    return r;
}

// Shared by vdp_Slow and vdp_FastTransmission (rate already checked).
int send_rate(vdp_client* c, const CommandContext& s, float rate) {
    qmxrtsp_player* p = s.p;
    // Cleared before the request: a reply that comes back at once is seen.
    qmx::astore(p->recv_cseq, 0);
    int r = play(s, kNoPosition, rate, c->scale, QMX_PLAY_RATE);
    const int64_t t0 = mono_ms();
    uint32_t target = last_sent_cseq(p);
    qmx::astore(p->pause_state, 1);
    qmx::astore(p->pause_time, qmx::mono_s());
    if (r == QMX_OK) reply_wait(s, target, t0, kShortReplyWaitMs);
    qmx::astore(p->pause_state, 0);
    return r;
}

// vdp_Slow (`slow`: a rate below kMinSlowRate is kept but not sent) and
// vdp_FastTransmission.
int rate_command(vdp_client* c, const char* name, float rate, bool slow) {
    vxlog(qmx::log_lines::kRateCommand, name, rate);
    CommandContext s(c, true);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    CommandLock lk(s);
    c->speed = rate;
    // Written so that a NaN rate, which no comparison passes, is refused too.
    if (slow && !(rate >= kMinSlowRate)) {
        vxlog(qmx::log_lines::kRateCommand, name, 0.1);
        return QMX_OK;
    }
    return send_rate(c, s, rate);
}

// vdp_FastForward and vdp_Rewind: the speed is logged only; the PLAY carries
// the record's speed and scale.
int trick_play(vdp_client* c, const char* name, float speed, int type) {
    vxlog(qmx::log_lines::kTrickPlay, name, speed);
    CommandContext s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    CommandLock lk(s);
    int r = play(s, kNoPosition, c->speed, c->scale, type);
    mark_playing(s.p);
    return r;
}

// vdp_time_FastForward and vdp_time_Rewind.
int timed_trick(vdp_client* c, float scale, float pos, int type) {
    CommandContext s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    CommandLock lk(s);
    qmxrtsp_queue* q = s.p->queue;
    qmx::astore(q->hold, 1);
    int r = pause_command(c, s.deadline_ms());
    if (r != QMX_OK) return r;  // hold stays 1: the data of before the jump stays unwanted
    c->speed = 1.0f;
    c->scale = scale;
    qmx::astore(q->hold, 0);
    r = qmx::engine::play_request(s.p, pos, 1.0f, scale, type, s.deadline_ms());
    mark_playing(s.p);
    return r;
}

// vdp_Seek; `caller_command` is false for the delivery thread's recovery,
// which is dropped when the caller has acted since it was decided on (the
// caller's command count is no longer `commands`) or is acting now.
int seek(vdp_client* c, float pos, bool caller_command, unsigned commands = 0) {
    const int64_t t0 = qmx::mono_us();
    vxlog(qmx::log_lines::kSeekCalled, "vdp_Seek", pos, static_cast<long long>(t0 - qmx::aload(last_seek_us)));
    CommandContext s(c, false, caller_command);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    qmxrtsp_player* p = s.p;
    if (check_A470Model() == 1) {
        const int64_t since = qmx::mono_us() - qmx::aload(last_seek_us);
        if (pos == qmx::aload(last_seek_pos) && since >= 0 && since <= kDuplicateSeekWindowUs) {
            vxlog(qmx::log_lines::kSeekRepeated, "vdp_Seek", pos);
            return QMX_OK;
        }
    }
    qmx::astore(last_seek_pos, pos);
    qmx::astore(last_seek_us, qmx::mono_us());

    CommandLock lk(s, !caller_command);
    if (!caller_command && (!lk || qmx::client::guard_commands(c) != commands)) {
        vxlog("-----------------------%s: recovery dropped, the caller's command comes first\n", "vdp_Seek");
        return QMX_OK;
    }
    qmxrtsp_queue* q = p->queue;
    qmx::astore(q->hold, 1);
    if (pos >= 0.0f) {
        int r = pause_command(c, s.deadline_ms());
        if (r != QMX_OK) return r;  // hold stays 1 until the next PLAY of a command
    }
    c->scale = 1.0f;
    if (c->speed < 1.0f) c->speed = 1.0f;  // a faster transmission rate stays
    qmx::astore(q->prebuffer, kSeekPrebufferBytes);
    qmx::astore(q->hold, 0);
    (void)qmx::engine::play_request(p, pos, c->speed, 1.0f, QMX_PLAY_POSITION, s.deadline_ms());
    mark_playing(p);
    return QMX_OK;
}

}  // namespace

namespace qmx::client {

int recovery_seek(vdp_client* c, unsigned commands) { return seek(c, -1.0f, false, commands); }

}  // namespace qmx::client

extern "C" {

QMXRTSP_API int vdp_Play(vdp_client* c, float start) {
    vxlog(qmx::log_lines::kPlayCalled, "vdp_Play", start);
    CommandContext s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    qmx::astore(c->play_state, 1);
    CommandLock lk(s);
    int r = play(s, start, c->speed, c->scale, QMX_PLAY_POSITION);
    mark_playing(s.p);
    return r;
}

QMXRTSP_API int vdp_Pause(vdp_client* c) { return pause_command(c, 0); }

QMXRTSP_API int vdp_Continue(vdp_client* c) {
    vxlog(qmx::log_lines::kCommandCalled, "vdp_Continue");
    CommandContext s(c, true);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    qmxrtsp_player* p = s.p;
    CommandLock lk(s);
    if (qmx::aload(p->is_bof) != 0) return QMX_OK;
    qmxrtsp_queue* q = p->queue;
    qmx::astore(q->prebuffer, kContinuePrebufferBytes);
    qmx::astore(p->recv_cseq, 0);  // before the request, so a fast reply is not missed
    int r = play(s, kNoPosition, c->speed, c->scale, QMX_PLAY_CONTINUE);
    const int64_t t0 = mono_ms();
    uint32_t target = last_sent_cseq(p);
    vxlog(qmx::log_lines::kRequestSent, "vdp_Continue");
    qmx::astore(p->pause_state, 0);
    if (r != QMX_OK) return r;  // nothing went out: no reply or data to wait for
    long_reply_wait(s, "vdp_Continue", target, t0);
    // Give the first data after the PLAY a moment to arrive: until 0.1 s
    // after the request went out, counting the reply wait.
    const int before = qmx::aload(q->prebuffer);
    int64_t end = t0 + kDataWaitMs;
    if (end > s.deadline_ms()) end = s.deadline_ms();
    for (int64_t left = end - mono_ms(); left > 0 && session_ready(p); left = end - mono_ms()) {
        if (qmx::buffer::queue_wait_prebuffer_change(q, before, static_cast<int>(left))) break;
    }
    return r;
}

QMXRTSP_API int vdp_Seek(vdp_client* c, float pos) { return seek(c, pos, true); }

QMXRTSP_API int vdp_Slow(vdp_client* c, float rate) { return rate_command(c, "vdp_Slow", rate, true); }

QMXRTSP_API int vdp_FastTransmission(vdp_client* c, float rate) {
    return rate_command(c, "vdp_FastTransmission", rate, false);
}

QMXRTSP_API int vdp_FastForward(vdp_client* c, float speed) {
    return trick_play(c, "vdp_FastForward", speed, QMX_PLAY_FF);
}

QMXRTSP_API int vdp_Rewind(vdp_client* c, float speed) { return trick_play(c, "vdp_Rewind", speed, QMX_PLAY_REWIND); }

QMXRTSP_API int vdp_time_FastForward(vdp_client* c, float scale, float pos) {
    vxlog(qmx::log_lines::kTimedTrickPlay, "vdp_time_FastForward", scale);
    return timed_trick(c, scale, pos, QMX_PLAY_FF);
}

QMXRTSP_API int vdp_time_Rewind(vdp_client* c, float scale, float pos) {
    vxlog(qmx::log_lines::kTimedTrickPlay, "vdp_time_Rewind", scale);
    return timed_trick(c, scale, pos, QMX_PLAY_REWIND);
}

}  // extern "C"
