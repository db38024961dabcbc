#include "client/recovery.h"

#include <unistd.h>

#include <cstdint>

#include "client/internal.h"
#include "client/session_guard.h"
#include "engine/connection_health.h"
#include "support/util.h"

namespace {

using qmx::engine::mono_ms;

constexpr int64_t kRecoveryIntervalMs = 1000;
constexpr int kMaxFailedRecoveries = 3;
constexpr unsigned kPaceSliceUs = 10000;

// Each session has its own delivery thread, so the thread's own record is
// the session's: owned and used by the delivery thread alone.
struct Recovery {
    int64_t last_ms = 0;     // when the last recovery seek was sent (0: never)
    int failed = 0;          // recoveries in a row answered by another error
    bool outstanding = false;  // a recovery seek was sent and not yet acknowledged
    bool given_up = false;
    unsigned commands = 0;   // guard_commands when the count began
};
thread_local Recovery t_recovery;

bool running(const vdp_client* c) { return (qmx::aload(c->thr_flags) & VDP_THR_RUNNING) != 0; }

}  // namespace

namespace qmx::client {

void recover_after_error(vdp_client* c, int code) {
    Recovery& r = t_recovery;
    const unsigned commands = guard_commands(c);
    if (commands != r.commands) {  // the caller has acted since: start counting afresh
        r.failed = 0;
        r.outstanding = false;
        r.given_up = false;
        r.commands = commands;
    }
    if (r.outstanding) ++r.failed;
    r.outstanding = false;
    if (r.given_up) return;
    if (r.failed >= kMaxFailedRecoveries) {
        r.given_up = true;
        vxlog("------------------ code[%d] %d recoveries in a row failed, none until the next command\n", code,
              r.failed);
        return;
    }
    // A stop cuts the pause short; the seek then finds the session closing.
    while (r.last_ms != 0 && mono_ms() - r.last_ms < kRecoveryIntervalMs && running(c)) usleep(kPaceSliceUs);
    vxlog("------------------ code[%d] Seek(-1) start\n", code);
    recovery_seek(c);
    vxlog("------------------ code[%d] Seek(-1) end\n", code);
    r.last_ms = mono_ms();
    r.outstanding = true;
}

void recovery_acknowledged() {
    t_recovery.failed = 0;
    t_recovery.outstanding = false;
}

}  // namespace qmx::client
