// The playback commands: each one becomes one PLAY or PAUSE of the engine
// plus the bookkeeping in the client record, the player and the queue.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "client/internal.h"
#include "client/session_guard.h"
#include "support/util.h"

float last_seek_pos = 0.0f;
int64_t last_seek_us = 0;

namespace {

using qmx::client::kContinuePrebufferBytes;
using qmx::client::kSeekPrebufferBytes;
using qmx::client::SessionRef;

constexpr unsigned kPollStepUs = 100;
constexpr int kLongReplyPolls = 10000;  // about 1 s
constexpr int kShortReplyPolls = 1000;  // about 0.1 s
constexpr int kDataWaitPolls = 1000;    // counted on from the reply wait
constexpr float kMinSlowRate = 0.1f;
constexpr int64_t kDuplicateSeekWindowUs = 2000000;
constexpr float kNoPosition = -1.0f;

using qmx::client::ApiLock;

bool ready(const qmxrtsp_player* p) { return (qmx::aload(p->sess_flags) & QMX_SESS_READY) != 0; }

// The session of a command: the ref keeps the player alive for the command's
// whole run; `p` is null when there is no usable session (answer 1008).
struct Session {
    explicit Session(vdp_client* c, bool refuse_bof = false) : ref(c) {
        if (!ref || c->player == nullptr || !ready(c->player)) return;
        if (refuse_bof && qmx::aload(c->player->is_bof) != 0) return;
        p = c->player;
    }
    SessionRef ref;
    qmxrtsp_player* p = nullptr;
};

uint32_t last_sent_cseq(qmxrtsp_player* p) {
    // Written by whichever thread sends, always under cmd_lock.
    pthread_mutex_lock(&p->cmd_lock);
    uint32_t v = p->last_cseq;
    pthread_mutex_unlock(&p->cmd_lock);
    return v;
}

// Polls for the reply to the request whose CSeq is `target`; returns the
// number of polls made.
int reply_wait(qmxrtsp_player* p, uint32_t target, int limit) {
    if (static_cast<uint32_t>(qmx::aload(p->recv_cseq)) >= target) return 0;
    int polls = 0;
    while (polls < limit) {
        usleep(kPollStepUs);
        ++polls;
        if (!ready(p)) break;
        if (static_cast<uint32_t>(qmx::aload(p->recv_cseq)) >= target) break;
    }
    return polls;
}

void mark_playing(qmxrtsp_player* p) {
    qmx::astore(p->is_bof, 0);
    qmx::astore(p->pause_state, 0);
}

// Shared by vdp_Slow and vdp_FastTransmission (rate already checked).
int send_rate(vdp_client* c, qmxrtsp_player* p, float rate) {
    int r = _qmxrtsp_player_play(p, kNoPosition, rate, c->scale, QMX_PLAY_RATE);
    uint32_t target = last_sent_cseq(p);
    qmx::astore(p->recv_cseq, 0);
    qmx::astore(p->pause_state, 1);
    qmx::astore(p->pause_time, time(nullptr));
    reply_wait(p, target, kShortReplyPolls);
    qmx::astore(p->pause_state, 0);
    return r;
}

// vdp_time_FastForward and vdp_time_Rewind.
int timed_trick(vdp_client* c, float scale, float pos, int type) {
    Session s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    ApiLock lk(s.p);
    qmxrtsp_queue* q = s.p->queue;
    qmx::astore(q->hold, 1);
    int r = vdp_Pause(c);
    if (r != 0) return r;  // hold stays 1: the data of before the jump stays unwanted
    c->speed = 1.0f;
    c->scale = scale;
    qmx::astore(q->hold, 0);
    r = _qmxrtsp_player_play(s.p, pos, 1.0f, scale, type);
    mark_playing(s.p);
    return r;
}

}  // namespace

extern "C" {

QMXRTSP_API int vdp_Play(vdp_client* c, float start) {
    vxlog("-----------------------%s start=%f\n", "vdp_Play", start);
    Session s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    qmx::astore(c->play_state, 1);
    ApiLock lk(s.p);
    int r = _qmxrtsp_player_play(s.p, start, c->speed, c->scale, QMX_PLAY_POSITION);
    mark_playing(s.p);
    return r;
}

QMXRTSP_API int vdp_Pause(vdp_client* c) {
    vxlog("-----------------------%s\n", "vdp_Pause");
    Session s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    qmxrtsp_player* p = s.p;
    ApiLock lk(p);
    if (qmx::aload(p->pause_state) == 1 || qmx::aload(p->is_bof) != 0) return 0;
    int r = _qmxrtsp_player_pause(p);
    uint32_t target = last_sent_cseq(p);
    qmx::astore(p->recv_cseq, 0);
    qmx::astore(p->pause_state, 1);
    qmx::astore(p->pause_time, time(nullptr));
    vxlog("-----------------------%s wait\n", "vdp_Pause");
    if (reply_wait(p, target, kLongReplyPolls) >= kLongReplyPolls) vxlog("-----------------------%s wait error\n", "vdp_Pause");
    return r;
}

QMXRTSP_API int vdp_Continue(vdp_client* c) {
    vxlog("-----------------------%s\n", "vdp_Continue");
    Session s(c, true);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    qmxrtsp_player* p = s.p;
    ApiLock lk(p);
    if (qmx::aload(p->is_bof) != 0) return 0;
    qmxrtsp_queue* q = p->queue;
    qmx::astore(q->prebuffer, kContinuePrebufferBytes);
    int r = _qmxrtsp_player_play(p, kNoPosition, c->speed, c->scale, QMX_PLAY_CONTINUE);
    uint32_t target = last_sent_cseq(p);
    vxlog("-----------------------%s OK\n", "vdp_Continue");
    qmx::astore(p->pause_state, 0);
    qmx::astore(p->recv_cseq, 0);
    vxlog("-----------------------%s wait\n", "vdp_Continue");
    int polls = reply_wait(p, target, kLongReplyPolls);
    if (polls >= kLongReplyPolls) vxlog("-----------------------%s wait error\n", "vdp_Continue");
    // Give the first data after the PLAY a moment to arrive.
    const int before = qmx::aload(q->prebuffer);
    for (int n = polls; n < kDataWaitPolls; ++n) {
        if (qmx::aload(q->prebuffer) != before || !ready(p)) break;
        usleep(kPollStepUs);
    }
    return r;
}

QMXRTSP_API int vdp_Seek(vdp_client* c, float pos) {
    const int64_t t0 = qmx::now_us();
    vxlog("-----------------------%s %f %lld\n", "vdp_Seek", pos,
          static_cast<long long>(t0 - qmx::aload(last_seek_us)));
    Session s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    qmxrtsp_player* p = s.p;
    if (check_A470Model() == 1) {
        const int64_t since = qmx::now_us() - qmx::aload(last_seek_us);
        if (pos == qmx::aload(last_seek_pos) && since >= 0 && since <= kDuplicateSeekWindowUs) {
            vxlog("-----------------------%s %f same cmd!! return!! \n", "vdp_Seek", pos);
            return 0;
        }
    }
    qmx::astore(last_seek_pos, pos);
    qmx::astore(last_seek_us, qmx::now_us());

    ApiLock lk(p);
    qmxrtsp_queue* q = p->queue;
    qmx::astore(q->hold, 1);
    if (pos >= 0.0f) {
        int r = vdp_Pause(c);
        if (r != 0) return r;  // hold stays 1
    }
    c->scale = 1.0f;
    if (c->speed < 1.0f) c->speed = 1.0f;  // a faster transmission rate stays
    qmx::astore(q->prebuffer, kSeekPrebufferBytes);
    qmx::astore(q->hold, 0);
    (void)_qmxrtsp_player_play(p, pos, c->speed, 1.0f, QMX_PLAY_POSITION);
    mark_playing(p);
    return 0;
}

QMXRTSP_API int vdp_Slow(vdp_client* c, float rate) {
    vxlog("-----------------------%s %.2f\n", "vdp_Slow", rate);
    Session s(c, true);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    ApiLock lk(s.p);
    c->speed = rate;
    if (rate < kMinSlowRate) {
        vxlog("-----------------------%s %.2f\n", "vdp_Slow", 0.1);
        return 0;
    }
    return send_rate(c, s.p, rate);
}

QMXRTSP_API int vdp_FastTransmission(vdp_client* c, float rate) {
    vxlog("-----------------------%s %.2f\n", "vdp_FastTransmission", rate);
    Session s(c, true);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    ApiLock lk(s.p);
    c->speed = rate;
    return send_rate(c, s.p, rate);
}

QMXRTSP_API int vdp_FastForward(vdp_client* c, float speed) {
    vxlog("-----------------------%s speed=%f\n", "vdp_FastForward", speed);
    Session s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    ApiLock lk(s.p);
    int r = _qmxrtsp_player_play(s.p, kNoPosition, c->speed, c->scale, QMX_PLAY_FF);
    mark_playing(s.p);
    return r;
}

QMXRTSP_API int vdp_Rewind(vdp_client* c, float speed) {
    vxlog("-----------------------%s speed=%f\n", "vdp_Rewind", speed);
    Session s(c);
    if (s.p == nullptr) return QMX_ERR_NO_SESSION;
    ApiLock lk(s.p);
    int r = _qmxrtsp_player_play(s.p, kNoPosition, c->speed, c->scale, QMX_PLAY_REWIND);
    mark_playing(s.p);
    return r;
}

QMXRTSP_API int vdp_time_FastForward(vdp_client* c, float scale, float pos) {
    vxlog("-----------------------%s %f\n", "vdp_time_FastForward", scale);
    return timed_trick(c, scale, pos, QMX_PLAY_FF);
}

QMXRTSP_API int vdp_time_Rewind(vdp_client* c, float scale, float pos) {
    vxlog("-----------------------%s %f\n", "vdp_time_Rewind", scale);
    return timed_trick(c, scale, pos, QMX_PLAY_REWIND);
}

}  // extern "C"
