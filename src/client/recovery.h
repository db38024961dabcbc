// The delivery thread's recovery after a server error while streaming
// (451, 457): a PLAY without a position, paced and given up on when the
// server keeps refusing.
#pragma once

#include <cstdint>

#include "qmxrtsp/vdp_client.h"

namespace qmx::client {

// When to send the recovery seek. One per session, owned and used by its
// delivery thread alone. The rules: at most one recovery a second; after
// three recoveries in a row that were answered by another error, none until
// the caller's next command; a PLAY acknowledgement ends the count; a
// caller's command cancels a recovery that is still to come (it would
// contradict that command) and starts the count afresh. The policy never
// waits: a recovery that may not go yet is kept until `due` says so, and the
// thread goes on delivering meanwhile.
//
// `commands` is the session's count of caller commands (guard_commands).
class RecoveryPolicy {
public:
    using Clock = int64_t (*)();  // milliseconds of a monotonic clock

    explicit RecoveryPolicy(Clock now_ms);

    // An error event whose code asks for a recovery. Returns false when the
    // policy has given up (it logs that once).
    bool on_error(unsigned commands, int code);
    // A PLAY acknowledgement: the last recovery, if any, worked.
    void on_acknowledged();
    // True when a recovery is waiting and may go now; the caller then sends
    // it and calls sent(). A caller's command since on_error cancels it.
    bool due(unsigned commands);
    void sent();

    bool waiting() const { return waiting_; }
    bool given_up() const { return given_up_; }
    int code() const { return code_; }  // of the error the waiting recovery answers

private:
    void start_count(unsigned commands);

    Clock now_ms_;
    int64_t last_ms_ = 0;      // when the last recovery was sent
    bool ever_sent_ = false;
    int failed_ = 0;           // recoveries in a row answered by another error
    bool outstanding_ = false; // a recovery was sent and not yet acknowledged
    bool waiting_ = false;     // a recovery is to be sent once the pace allows
    bool given_up_ = false;
    unsigned commands_ = 0;    // the caller's command count when the count began
    int code_ = 0;
};

// The delivery thread's side: after OnPlayReturn(code) for an error event
// whose code is 451 or 457, and once per loop turn (`poll_recovery`), which
// sends the recovery seek when it is due. Neither waits for the pace.
void recover_after_error(vdp_client* c, RecoveryPolicy& policy, int code);
void poll_recovery(vdp_client* c, RecoveryPolicy& policy);

}  // namespace qmx::client
