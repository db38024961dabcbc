// Script pieces and checks shared by the end-to-end client tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rtsp_script_server.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace qmxtest {

inline RtspScriptServer& play_ok(RtspScriptServer& s) { return s.reply(200, {"Session: {session}"}); }

// Answers every request with 200 until a TEARDOWN has been answered.
inline RtspScriptServer& answer_all(RtspScriptServer& s, int timeout_ms = 8000) {
    return s.action(
        [timeout_ms](RtspScriptServer::Io& io) {
            for (;;) {
                auto r = io.next_request(timeout_ms);
                if (!r) {
                    io.fail("answer_all: no TEARDOWN");
                    return false;
                }
                io.send(to_bytes(io.fill(make_reply(200, {"Session: {session}"}))));
                if (r->method == "TEARDOWN") return true;
            }
        },
        "answer all");
}

inline std::vector<ReceivedRequest> requests_of(const RtspScriptServer& s, const std::string& method) {
    std::vector<ReceivedRequest> out;
    for (auto& r : s.requests())
        if (r.method == method) out.push_back(r);
    return out;
}

inline void expect_released(const vdp_client& c) {
    EXPECT_EQ(c.player, nullptr);
    EXPECT_EQ(c.queue, nullptr);
    EXPECT_EQ(qmx::aload(c.thr_flags) & (VDP_THR_RUNNING | VDP_THR_JOINABLE), 0);
}

}  // namespace qmxtest
