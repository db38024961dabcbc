#include "client/recovery.h"

#include "client/internal.h"
#include "client/session_guard.h"
#include "support/log_lines.h"

namespace qmx::client {

namespace {

constexpr int64_t kRecoveryIntervalMs = 1000;
constexpr int kMaxFailedRecoveries = 3;

}  // namespace

RecoveryPolicy::RecoveryPolicy(Clock now_ms) : now_ms_(now_ms) {}

void RecoveryPolicy::start_count(unsigned commands) {
    failed_ = 0;
    outstanding_ = false;
    waiting_ = false;
    given_up_ = false;
    commands_ = commands;
}

bool RecoveryPolicy::on_error(unsigned commands, int code) {
    if (commands != commands_) start_count(commands);  // the caller has acted since
    if (outstanding_) ++failed_;
    outstanding_ = false;
    if (given_up_) return false;
    if (failed_ >= kMaxFailedRecoveries) {
        given_up_ = true;
        waiting_ = false;
        vxlog(qmx::log_lines::kRecoveryGivenUp, code, failed_);
        return false;
    }
    // Errors that come while a recovery waits are answered by that one.
    waiting_ = true;
    code_ = code;
    return true;
}

void RecoveryPolicy::on_acknowledged() {
    failed_ = 0;
    outstanding_ = false;
}

bool RecoveryPolicy::due(unsigned commands) {
    if (!waiting_) return false;
    if (commands != commands_) {
        start_count(commands);
        return false;
    }
    return !ever_sent_ || now_ms_() - last_ms_ >= kRecoveryIntervalMs;
}

void RecoveryPolicy::sent() {
    last_ms_ = now_ms_();
    ever_sent_ = true;
    outstanding_ = true;
    waiting_ = false;
}

void recover_after_error(vdp_client* c, RecoveryPolicy& policy, int code) {
    if (policy.on_error(guard_commands(c), code)) poll_recovery(c, policy);
}

void poll_recovery(vdp_client* c, RecoveryPolicy& policy) {
    if (!policy.waiting()) return;
    const unsigned commands = guard_commands(c);
    if (!policy.due(commands)) return;
    const int code = policy.code();
    vxlog(qmx::log_lines::kRecoveryStart, code);
    recovery_seek(c, commands);
    vxlog(qmx::log_lines::kRecoveryEnd, code);
    policy.sent();
}

}  // namespace qmx::client
