// The recovery policy on a clock of its own: pacing, giving up, and what
// starts the count afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/recovery.h"
#include "common/log_capture.h"
#include "support/log_lines.h"

namespace {

using qmx::client::RecoveryPolicy;

int64_t g_now_ms = 0;
int64_t fake_now() { return g_now_ms; }

// One step of a case: at `at_ms`, with the caller's command count
// `commands`, tell the policy of an error (its answer: a recovery is to
// come), ask whether one is due, note that one was sent, or acknowledge a
// PLAY.
struct Step {
    enum Op { kError, kDue, kSent, kAck } op;
    int64_t at_ms;
    unsigned commands;
    bool want;  // for kError and kDue
};

constexpr auto E = Step::kError;
constexpr auto D = Step::kDue;
constexpr auto S = Step::kSent;
constexpr auto A = Step::kAck;

// Error, due at once, sent: one recovery answered (so far) by nothing.
std::vector<Step> recovery_at(int64_t t, unsigned commands = 0) {
    return {{E, t, commands, true}, {D, t, commands, true}, {S, t, commands, false}};
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(RecoveryPolicy, Cases) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool given_up;           // at the end
        unsigned give_up_lines;  // times it gave up on the way
    };
    const Case cases[] = {
        {"the first goes at once, the next a second after it",
         join({recovery_at(0),
               {{E, 100, 0, true}, {D, 100, 0, false}, {D, 999, 0, false}, {D, 1000, 0, true}, {S, 1000, 0, false}}}),
         false, 0},
        {"errors while one waits are answered by that one",
         join({recovery_at(0), {{E, 200, 0, true}, {E, 300, 0, true}, {D, 1000, 0, true}, {S, 1000, 0, false}},
               {{D, 2500, 0, false}}}),
         false, 0},
        {"three failed in a row: none more",
         join({recovery_at(0), recovery_at(1000), recovery_at(2000),
               {{E, 3000, 0, false}, {D, 4000, 0, false}, {E, 9000, 0, false}, {D, 9000, 0, false}}}),
         true, 1},
        {"an acknowledgement starts the count again",
         join({recovery_at(0), recovery_at(1000), {{A, 1100, 0, false}}, recovery_at(2000), recovery_at(3000),
               {{A, 3100, 0, false}}, recovery_at(4000)}),
         false, 0},
        {"the caller's next command ends giving up",
         join({recovery_at(0), recovery_at(1000), recovery_at(2000), {{E, 3000, 0, false}}, recovery_at(5000, 1)}),
         false, 1},
        {"a caller's command cancels the recovery still to come",
         join({recovery_at(0), {{E, 100, 0, true}, {D, 500, 1, false}, {D, 1500, 1, false}, {D, 3000, 1, false}}}),
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmxtest::LogCapture log;
        g_now_ms = 0;
        RecoveryPolicy policy(&fake_now);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& st = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(st.at_ms) + " ms");
            g_now_ms = st.at_ms;
            switch (st.op) {
                case Step::kError:
                    EXPECT_EQ(policy.on_error(st.commands, 457), st.want);
                    break;
                case Step::kDue:
                    EXPECT_EQ(policy.due(st.commands), st.want);
                    break;
                case Step::kSent:
                    policy.sent();
                    break;
                case Step::kAck:
                    policy.on_acknowledged();
                    break;
            }
        }
        EXPECT_EQ(policy.given_up(), c.given_up);
        EXPECT_EQ(log.count(qmxtest::log_text(qmx::log_lines::kRecoveryGivenUp, 457, 3)), c.give_up_lines);
    }
}

}  // namespace
