// Script pieces and checks shared by the end-to-end client tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "client/init.h"
#include "client/session_client.h"
#include "common/rtsp_script_server.h"
#include "common/wait_until.h"
#include "engine/keepalive.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace qmxtest {

// The keep-alive setting for a scope, for a script that writes every
// request out and has no keep-alive in it (a playing stream that is silent
// for a second gets one).
class KeepAliveSetting {
public:
    explicit KeepAliveSetting(int seconds) { qmx::engine::set_keepalive_setting(seconds); }
    ~KeepAliveSetting() { qmx::engine::set_keepalive_setting(qmx::engine::kKeepAliveAuto); }
    KeepAliveSetting(const KeepAliveSetting&) = delete;
    KeepAliveSetting& operator=(const KeepAliveSetting&) = delete;
};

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

// True when the server has seen no more than `n` requests after `ms`; returns
// as soon as one more arrives.
inline bool no_request_beyond(const RtspScriptServer& s, size_t n, int ms) { return !s.wait_requests(n + 1, ms); }

// A client session against the scripted server. The test writes the script on
// srv; start_setup() / start_playing() run it and set up (and play), finish()
// tears down and checks that the player is released and the script ran as
// written.
class PlayingSession {
public:
    PlayingSession() : sc(srv.url()) {}

    ::testing::AssertionResult start_setup() {
        srv.start();
        if (int r = vdp_Setup(&sc.c); r != 0) return ::testing::AssertionFailure() << "vdp_Setup gave " << r;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult start_playing(float pos = -1.0f) {
        if (auto r = start_setup(); !r) return r;
        if (int r = vdp_Play(&sc.c, pos); r != 0) return ::testing::AssertionFailure() << "vdp_Play gave " << r;
        return ::testing::AssertionSuccess();
    }
    void finish(int timeout_ms = 3000) {
        EXPECT_EQ(vdp_Teardown(&sc.c), 0);
        expect_released(sc.c);
        EXPECT_TRUE(srv.wait_done(timeout_ms));
        EXPECT_TRUE(srv.ok()) << srv.error_text();
    }

    RtspScriptServer srv;  // declared first: the client's teardown runs while it still listens
    SessionClient sc;
};

// The same as a gtest fixture, for tests that run one session.
class PlayingSessionTest : public ::testing::Test, public PlayingSession {};

// The box's product property for one scope; the model answer is looked up
// afresh on entry and on exit.
class ProductProperty {
public:
    explicit ProductProperty(const char* product) {
        setenv("QMXRTSP_PROP_ro_build_product", product, 1);
        qmx::client::reset_model_cache();
    }
    ~ProductProperty() {
        unsetenv("QMXRTSP_PROP_ro_build_product");
        qmx::client::reset_model_cache();
    }
    ProductProperty(const ProductProperty&) = delete;
    ProductProperty& operator=(const ProductProperty&) = delete;
};


}  // namespace qmxtest
