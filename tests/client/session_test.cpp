// Whole sessions through the public API against the scripted RTSP server.
#include <gtest/gtest.h>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/init.h"
#include "client/session_client.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "client/script_helpers.h"
#include "support/log_lines.h"

namespace {

namespace ll = qmx::log_lines;
using qmxtest::log_text;

using namespace qmxtest;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = VDP_BLOCK_BYTES;
constexpr uint32_t kFramesPer7Blocks = 53;  // 53 x 1316 = 7 x 9964
constexpr uint32_t kTsPerFrame = static_cast<uint32_t>(kTsPacketsPerRtp);
constexpr size_t kPayloadBytes = kTsPacketsPerRtp * kTsPacketBytes;  // 1316 per frame
constexpr size_t kPlaying = 4;              // requests up to the first PLAY: OPTIONS, DESCRIBE, SETUP, PLAY

using Session = PlayingSessionTest;

Bytes first_bytes(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

TEST_F(Session, WholeSessionDeliversTheServersBytesInBlocks) {
    srv.handshake();
    play_ok(srv.expect("PLAY", {"Speed: 1.0"})).stream(2 * kFramesPer7Blocks);
    srv.expect("TEARDOWN").reply(200);
    ASSERT_TRUE(start_setup());
    EXPECT_EQ(sc.c.video_pid, 0x100);
    EXPECT_EQ(sc.c.audio_pid, 0x101);
    EXPECT_EQ(sc.c.video_type, 27);
    EXPECT_FLOAT_EQ(sc.c.duration, 3600.0f);
    EXPECT_STREQ(sc.c.server_ip, "127.0.0.1");
    EXPECT_EQ(sc.c.server_port, srv.port());
    EXPECT_FLOAT_EQ(sc.c.speed, 1.0f);
    EXPECT_NE(qmx::aload(sc.c.thr_flags) & VDP_THR_RUNNING, 0);

    ASSERT_EQ(vdp_Play(&sc.c, -1.0f), 0);
    EXPECT_EQ(qmx::aload(sc.c.play_state), 1);
    const auto sent = stream_payload_bytes(2 * kFramesPer7Blocks);
    ASSERT_TRUE(sc.wait_bytes(sent.size()));
    ASSERT_TRUE(sc.wait_event(QMX_EVENT_PLAYING));
    EXPECT_EQ(sc.bytes(), sent);
    for (int n : sc.sizes()) EXPECT_EQ(n, static_cast<int>(kBlock));
    EXPECT_EQ(sc.event_list(), std::vector<int>{QMX_EVENT_PLAYING});

    finish();
    EXPECT_EQ(qmx::aload(sc.c.play_state), 0);
    // The TEARDOWN went out and was answered (the script checks the order).
    ASSERT_EQ(requests_of(srv, "TEARDOWN").size(), 1u);
    // A second teardown finds no session and sends nothing.
    const size_t seen = srv.requests().size();
    EXPECT_EQ(vdp_Teardown(&sc.c), 1008);
    EXPECT_EQ(srv.requests().size(), seen);
}

// The server may still send a few packets behind its PAUSE reply, in the same
// segment: they are the programme's next bytes and are handed out, in order,
// like any other.
TEST_F(Session, PauseThenContinue) {
    for (uint32_t tail : {0u, 3u, 8u}) {  // frames behind the reply; 8 complete a block while paused
        SCOPED_TRACE(tail);
        PlayingSession run;
        run.srv.handshake();
        play_ok(run.srv.expect("PLAY")).stream(kFramesPer7Blocks);
        run.srv.expect("PAUSE");
        if (tail == 0) {
            play_ok(run.srv);
        } else {
            run.srv.action(
                [tail](RtspScriptServer::Io& io) {
                    Bytes out = to_bytes(io.fill(make_reply(200, {"Session: {session}"})));
                    for (uint32_t i = 0; i < tail; ++i) {
                        RtpFields f;
                        f.seq = static_cast<uint16_t>(kFramesPer7Blocks + 1 + i);
                        f.payload = ts_packets((kFramesPer7Blocks + i) * kTsPerFrame, kTsPerFrame);
                        const Bytes frame = build_interleaved(0, build_rtp(f));
                        out.insert(out.end(), frame.begin(), frame.end());
                    }
                    return io.send(out);
                },
                "PAUSE reply and frames in one send");
        }
        RequestCheck cont;
        cont.method = "PLAY";
        cont.lines = {"Speed: 1.0"};
        cont.absent = {"Range", "Scale"};
        RtspScriptServer::StreamOpts more;
        more.first_seq = static_cast<uint16_t>(kFramesPer7Blocks + 1 + tail);
        more.first_packet = (kFramesPer7Blocks + tail) * kTsPerFrame;
        play_ok(run.srv.expect(cont)).stream(kFramesPer7Blocks, more);
        run.srv.expect("TEARDOWN").reply(200);
        ASSERT_TRUE(run.start_playing());
        ASSERT_TRUE(run.sc.wait_bytes(7 * kBlock));
        const auto pause_sent = Clock::now();
        ASSERT_EQ(vdp_Pause(&run.sc.c), 0);
        // vdp_Pause waited for the reply, which came at once: no wait of a second ran out.
        EXPECT_LT(Clock::now() - pause_sent, std::chrono::milliseconds(900));
        EXPECT_EQ(requests_of(run.srv, "PAUSE").size(), 1u);
        ASSERT_TRUE(run.sc.wait_event(QMX_EVENT_PAUSED));
        EXPECT_EQ(qmx::aload(run.sc.c.player->pause_state), 1);
        // Paused already: nothing is sent (the script would see a second PAUSE).
        EXPECT_EQ(vdp_Pause(&run.sc.c), 0);
        EXPECT_EQ(requests_of(run.srv, "PAUSE").size(), 1u);
        const size_t paused_blocks = (kFramesPer7Blocks + tail) * kPayloadBytes / kBlock;
        EXPECT_TRUE(run.sc.wait_bytes(paused_blocks * kBlock));
        EXPECT_EQ(run.sc.bytes(), first_bytes(stream_payload_bytes(kFramesPer7Blocks + tail), paused_blocks * kBlock));

        ASSERT_EQ(vdp_Continue(&run.sc.c), 0);
        EXPECT_EQ(qmx::aload(run.sc.c.player->pause_state), 0);
        ASSERT_TRUE(run.sc.wait_event(QMX_EVENT_RESUMED));
        const uint32_t frames = 2 * kFramesPer7Blocks + tail;
        const size_t blocks = frames * kPayloadBytes / kBlock;  // a partial block stays staged
        ASSERT_TRUE(run.sc.wait_bytes(blocks * kBlock));
        EXPECT_EQ(run.sc.bytes(), first_bytes(stream_payload_bytes(frames), blocks * kBlock));
        EXPECT_EQ(run.sc.event_list(), (std::vector<int>{QMX_EVENT_PLAYING, QMX_EVENT_PAUSED, QMX_EVENT_RESUMED}));
        run.finish();
    }
}

TEST_F(Session, SeekResetsThePrebuffersAndResumes) {
    qmxtest::LogCapture cap;
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    play_ok(srv.expect("PAUSE"));
    RequestCheck seek;
    seek.method = "PLAY";
    seek.lines = {"Range: npt=30.000-", "Speed: 2.0"};  // a faster rate is kept
    seek.absent = {"Scale"};
    RtspScriptServer::StreamOpts jump;
    jump.first_seq = 500;
    jump.first_packet = 100000;
    play_ok(srv.expect("PLAY", {"Speed: 2.0"}));  // vdp_FastTransmission(2.0)
    play_ok(srv.expect("PAUSE"));                 // the seek's own pause
    play_ok(srv.expect(seek)).stream(2 * kFramesPer7Blocks, jump);
    srv.expect("TEARDOWN").reply(200);
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(7 * kBlock));
    ASSERT_EQ(vdp_Pause(&sc.c), 0);
    ASSERT_EQ(vdp_FastTransmission(&sc.c, 2.0f), 0);
    EXPECT_FLOAT_EQ(sc.c.speed, 2.0f);
    EXPECT_EQ(qmx::aload(sc.c.player->pause_state), 0);
    cap.clear();
    ASSERT_EQ(vdp_Seek(&sc.c, 30.0f), 0);  // pause_state is 0 again: the seek pauses first
    EXPECT_FLOAT_EQ(sc.c.speed, 2.0f);
    EXPECT_FLOAT_EQ(sc.c.scale, 1.0f);
    EXPECT_TRUE(cap.contains(log_text(ll::kQueueResetStart)));
    ASSERT_TRUE(sc.wait_bytes(21 * kBlock));
    auto got = sc.bytes();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 7 * kBlock), stream_payload_bytes(kFramesPer7Blocks));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 7 * kBlock, got.end()),
              stream_payload_bytes(2 * kFramesPer7Blocks, 100000));
    // Nothing was handed out before 99640 new bytes had arrived: 76 frames.
    EXPECT_TRUE(cap.contains(log_text(ll::kQueueBufferingEnd, "_qmxrtsp_queue_push", -376)));
    finish();
}

// Set-up, a first PLAY, then for each seek that goes out its PAUSE and its
// PLAY with that "Range", and the TEARDOWN.
void script_seeks(RtspScriptServer& srv, const std::vector<std::string>& ranges) {
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    for (const auto& r : ranges) {
        play_ok(srv.expect("PAUSE"));
        play_ok(srv.expect("PLAY", {r}));
    }
    srv.expect("TEARDOWN").reply(200);
}

// On the two models a repeated seek to the same place within 2 s is dropped;
// on any other box both go out.
TEST_F(Session, DuplicateSeekOnlyOnTheTwoModels) {
    struct Case {
        const char* product;
        bool dropped;
    } cases[] = {{"QRM-A470", true}, {"QVL-A580xx", true}, {"OTHER-BOX", false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.product);
        ProductProperty model(tc.product);
        PlayingSession run;
        std::vector<std::string> ranges = {"Range: npt=11.500-", "Range: npt=12.500-"};
        if (!tc.dropped) ranges.insert(ranges.begin(), "Range: npt=11.500-");
        const int sent = static_cast<int>(ranges.size());
        script_seeks(run.srv, ranges);
        ASSERT_TRUE(run.start_playing());
        EXPECT_EQ(vdp_Seek(&run.sc.c, 11.5f), 0);
        ASSERT_TRUE(run.srv.wait_requests(kPlaying + 2));
        EXPECT_EQ(vdp_Seek(&run.sc.c, 11.5f), 0);
        // A dropped repeat sends nothing; one that goes out is a PAUSE and a PLAY.
        if (tc.dropped)
            EXPECT_TRUE(no_request_beyond(run.srv, kPlaying + 2, 300));
        else
            EXPECT_TRUE(run.srv.wait_requests(kPlaying + 4));
        EXPECT_EQ(vdp_Seek(&run.sc.c, 12.5f), 0);
        run.finish();
        EXPECT_EQ(requests_of(run.srv, "PAUSE").size(), static_cast<size_t>(sent));
    }
}

// The duplicate-seek window at its edges on both models: the same position
// again about 1 s after a seek is dropped, about 2.2 s after it is sent.
TEST_F(Session, DuplicateSeekWindowEdges) {
    struct Case {
        const char* product;
        float pos;  // one per model: the last seek of one is no repeat for the next
        const char* range;
    } cases[] = {
        {"QRM-A470", 21.5f, "Range: npt=21.500-"},
        {"QVL-A580xx", 22.5f, "Range: npt=22.500-"},
    };
    const KeepAliveSetting no_keepalives(0);  // the stream is silent between the seeks
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.product);
        ProductProperty model(tc.product);
        PlayingSession run;
        script_seeks(run.srv, {tc.range, tc.range});
        ASSERT_TRUE(run.start_playing());
        // The window is measured from the seek's start; these waits are the
        // points in time under test, not waits for something to happen.
        const auto first = Clock::now();
        EXPECT_EQ(vdp_Seek(&run.sc.c, tc.pos), 0);
        ASSERT_TRUE(run.srv.wait_requests(kPlaying + 2));
        std::this_thread::sleep_until(first + std::chrono::milliseconds(1000));
        EXPECT_EQ(vdp_Seek(&run.sc.c, tc.pos), 0);
        EXPECT_TRUE(no_request_beyond(run.srv, kPlaying + 2, 300));  // dropped
        std::this_thread::sleep_until(first + std::chrono::milliseconds(2200));
        EXPECT_EQ(vdp_Seek(&run.sc.c, tc.pos), 0);
        EXPECT_TRUE(run.srv.wait_requests(kPlaying + 4));  // sent: PAUSE, PLAY
        run.finish();
        EXPECT_EQ(requests_of(run.srv, "PAUSE").size(), 2u);
    }
}

// A pause that fails inside vdp_time_FastForward: its result comes back,
// hold stays 1, and the lock is given back, so the next command from
// another thread goes through.
TEST_F(Session, FailingPauseInsideTimedTrickPlay) {
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    play_ok(srv.expect("PLAY", {"Speed: 1.0"}));  // the other thread's vdp_Play
    srv.expect("TEARDOWN").reply(200);
    ASSERT_TRUE(start_playing());
    // Take PAUSE out of what the server offers: the PAUSE is refused (1009)
    // while streaming, and nothing goes out.
    qmxrtsp_player* p = sc.c.player;
    qmx::astore(p->public_mask, static_cast<uint8_t>(qmx::aload(p->public_mask) & ~0x20));
    EXPECT_EQ(vdp_time_FastForward(&sc.c, 4.0f, 30.0f), QMX_ERR_NOT_OFFERED);
    EXPECT_EQ(qmx::aload(sc.c.queue->hold), 1);
    EXPECT_FLOAT_EQ(sc.c.scale, 1.0f);  // nothing of the trick play was applied
    auto other = std::async(std::launch::async, [&] { return vdp_Play(&sc.c, -1.0f); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "api_lock left held";
    EXPECT_EQ(other.get(), 0);
    ASSERT_TRUE(srv.wait_requests(5));
    finish();
    EXPECT_TRUE(requests_of(srv, "PAUSE").empty());
}

// Rates and trick play: what each command puts in its PLAY.
TEST_F(Session, RateAndTrickPlayRequests) {
    auto check = [](std::vector<std::string> lines, std::vector<std::string> absent) {
        RequestCheck rc;
        rc.method = "PLAY";
        rc.lines = std::move(lines);
        rc.absent = std::move(absent);
        return rc;
    };
    srv.handshake();
    play_ok(srv.expect("PLAY"));
    // vdp_Slow(0.05) sends nothing; the refused rate stays and goes out
    // with the next fast forward (both of which are the same request).
    play_ok(srv.expect(check({"Speed: 0.1"}, {"Range", "Scale"})));
    play_ok(srv.expect(check({"Speed: 0.1"}, {"Range", "Scale"})));
    play_ok(srv.expect(check({"Speed: 0.1"}, {"Range", "Scale"})));  // vdp_Slow(0.1): the lowest rate is sent
    play_ok(srv.expect(check({"Speed: 0.5"}, {"Range", "Scale"})));  // vdp_Slow(0.5)
    play_ok(srv.expect(check({"Speed: 1.0"}, {"Range", "Scale"})));  // vdp_Seek(-1): no pause, rate back to 1
    play_ok(srv.expect("PAUSE"));                                     // vdp_time_Rewind(-2, 40)
    play_ok(srv.expect(check({"Range: npt=40.000-", "Speed: 1.0", "Scale: -2.0"}, {})));
    play_ok(srv.expect(check({"Speed: 1.0", "Scale: -2.0"}, {"Range"})));  // vdp_Rewind keeps the scale
    srv.expect("TEARDOWN").reply(200);
    ASSERT_TRUE(start_playing());
    // A PLAY from vdp_Slow(NaN) or vdp_Slow(0.05) would meet the script's
    // first "Speed: 0.1" check and put every later one out of step.
    EXPECT_EQ(vdp_Slow(&sc.c, std::nanf("")), 0);
    EXPECT_TRUE(std::isnan(sc.c.speed));
    EXPECT_EQ(vdp_Slow(&sc.c, 0.05f), 0);
    EXPECT_FLOAT_EQ(sc.c.speed, 0.05f);
    EXPECT_EQ(vdp_FastForward(&sc.c, 4.0f), 0);
    EXPECT_EQ(vdp_FastForward(&sc.c, 8.0f), 0);
    EXPECT_TRUE(srv.wait_requests(kPlaying + 2));  // each fast forward sent its PLAY
    EXPECT_EQ(vdp_Slow(&sc.c, 0.1f), 0);
    EXPECT_FLOAT_EQ(sc.c.speed, 0.1f);
    EXPECT_EQ(vdp_Slow(&sc.c, 0.5f), 0);
    EXPECT_EQ(qmx::aload(sc.c.player->pause_state), 0);
    EXPECT_EQ(vdp_Seek(&sc.c, -1.0f), 0);
    EXPECT_FLOAT_EQ(sc.c.speed, 1.0f);
    EXPECT_EQ(vdp_time_Rewind(&sc.c, -2.0f, 40.0f), 0);
    EXPECT_FLOAT_EQ(sc.c.scale, -2.0f);
    EXPECT_EQ(qmx::aload(sc.c.queue->hold), 0);
    EXPECT_EQ(vdp_Rewind(&sc.c, 2.0f), 0);
    finish();
    EXPECT_FLOAT_EQ(sc.c.scale, 1.0f);
}

// A server error while streaming becomes OnPlayReturn with the caller's
// code; 451 and 457 are followed by a PLAY without a position.
TEST_F(Session, ServerErrorsReachOnPlayReturn) {
    struct Case {
        int status;
        int code;
        bool recovers;
    } cases[] = {{457, 457, true}, {451, 451, true}, {454, 300, false}, {404, 102, false}, {456, 100, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.status);
        PlayingSession run;
        RtspScriptServer& srv = run.srv;
        srv.handshake();
        play_ok(srv.expect("PLAY")).stream(5);
        srv.expect("PLAY").reply(tc.status, {"Session: {session}"});  // vdp_FastForward
        if (tc.recovers) {
            RequestCheck resume;  // the recovery seek: a PLAY without a position
            resume.method = "PLAY";
            resume.absent = {"Range"};
            play_ok(srv.expect(resume));
            srv.expect("TEARDOWN").reply(200);
        } else {
            srv.expect_close();
        }
        ASSERT_TRUE(run.start_playing(0.0f));
        EXPECT_EQ(vdp_FastForward(&run.sc.c, 4.0f), 0);
        ASSERT_TRUE(run.sc.wait_play_return(tc.code));
        if (tc.recovers)
            ASSERT_TRUE(srv.wait_requests(6));
        else
            EXPECT_TRUE(no_request_beyond(srv, 5, 300));  // no recovery PLAY
        EXPECT_EQ(run.sc.play_return_list(), std::vector<int>{tc.code});
        run.finish();
    }
}

TEST_F(Session, ConnectionResetGives105) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(5).reset();
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_play_return(105));
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    expect_released(sc.c);
}

TEST_F(Session, ByeFlushesThePartialBlock) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(10).send_rtcp(build_rtcp_bye(0x11223344));
    srv.expect("TEARDOWN").reply(200);
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_play_return(3));
    EXPECT_EQ(sc.bytes(), stream_payload_bytes(10));
    EXPECT_EQ(sc.sizes(), (std::vector<int>{9964, 13160 - 9964}));  // the last 3196 bytes as one block
    // The stream has ended: continue, slow and fast transmission refuse.
    EXPECT_EQ(vdp_Continue(&sc.c), 1008);
    EXPECT_EQ(vdp_Slow(&sc.c, 0.5f), 1008);
    EXPECT_EQ(vdp_FastTransmission(&sc.c, 2.0f), 1008);
    const size_t seen = srv.requests().size();
    EXPECT_EQ(vdp_Pause(&sc.c), 0);  // does nothing
    EXPECT_EQ(srv.requests().size(), seen);
    finish();
}

TEST_F(Session, FrEndCallsOnFrEnd) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(3).send_rtcp(build_rtcp_205(0x11223344));
    srv.expect("TEARDOWN").reply(200);
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_for([&] { return !sc.frends.empty(); }));
    EXPECT_EQ(sc.frend_list(), std::vector<int>{205});
    EXPECT_EQ(vdp_Continue(&sc.c), 1008);
    finish();
}

TEST_F(Session, NonZeroCallbackStopsDeliveryButNotTheSession) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    srv.expect("TEARDOWN").reply(200);
    sc.data_result = 1;
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(kBlock));
    EXPECT_TRUE(wait_until([&] { return (qmx::aload(sc.c.thr_flags) & VDP_THR_EXITED) != 0; }, 2000));
    EXPECT_FALSE(sc.wait_bytes(kBlock + 1, 100));  // no second block
    EXPECT_EQ(sc.sizes(), std::vector<int>{9964});
    finish();  // the session thread still sends TEARDOWN
}

// The session thread reads the stream in batches and wakes the delivery
// thread once per read, after the read's last frame is queued: a block still
// reaches OnRecvData soon after the server sent its last byte, not at the
// delivery thread's idle wake-up (a quarter of a second).
TEST_F(Session, BlocksReachOnRecvDataSoonAfterTheServerSendsThem) {
    constexpr uint32_t kBursts = 12;
    constexpr uint32_t kFramesPerBurst = 8;  // 8 x 1316 bytes: a little more than a block
    constexpr size_t kBurstBytes = kFramesPerBurst * kTsPacketsPerRtp * kTsPacketBytes;
    constexpr size_t kBlocks = kBursts * kBurstBytes / kBlock;
    struct Times {
        std::mutex mu;
        std::vector<Clock::time_point> sent;  // burst i left the server
        std::vector<Clock::time_point> seen;  // block i reached OnRecvData
    };
    auto t = std::make_shared<Times>();
    srv.handshake();
    play_ok(srv.expect("PLAY"))
        .action(
            [t](RtspScriptServer::Io& io) {
                for (uint32_t b = 0; b < kBursts; ++b) {
                    Bytes burst;
                    for (uint32_t i = b * kFramesPerBurst; i < (b + 1) * kFramesPerBurst; ++i) {
                        RtpFields f;
                        f.seq = static_cast<uint16_t>(1 + i);
                        f.payload = ts_packets(i * static_cast<uint32_t>(kTsPacketsPerRtp),
                                               static_cast<uint32_t>(kTsPacketsPerRtp));
                        const Bytes frame = build_interleaved(0, build_rtp(f));
                        burst.insert(burst.end(), frame.begin(), frame.end());
                    }
                    {
                        std::lock_guard<std::mutex> g(t->mu);
                        t->sent.push_back(Clock::now());
                    }
                    if (!io.send(burst)) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
                }
                return true;
            },
            "bursts of a block each");
    srv.expect("TEARDOWN").reply(200);
    sc.data_hook = [t](int) {
        std::lock_guard<std::mutex> g(t->mu);
        t->seen.push_back(Clock::now());
    };
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(kBlocks * kBlock, 5000));
    // The hook runs after the bytes are counted.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> g(t->mu);
        return t->seen.size() >= kBlocks;
    }, 1000));
    Bytes want = stream_payload_bytes(kBursts * kFramesPerBurst);
    want.resize(kBlocks * kBlock);
    EXPECT_EQ(sc.bytes(), want);
    std::vector<double> ms;
    {
        std::lock_guard<std::mutex> g(t->mu);
        ASSERT_EQ(t->sent.size(), kBursts);
        for (size_t b = 0; b < kBlocks; ++b) {
            const size_t burst = ((b + 1) * kBlock + kBurstBytes - 1) / kBurstBytes - 1;  // the one that completes it
            ms.push_back(std::chrono::duration<double, std::milli>(t->seen[b] - t->sent[burst]).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("block latency ms: median %.1f, max %.1f\n", ms[ms.size() / 2], ms.back());
    // The session thread waits up to 40 ms for a fuller read; a busy machine
    // may hold a thread up now and then, so the bound is for the bulk.
    EXPECT_LE(ms[ms.size() / 2], 100.0);
    finish();
}

// An OnRecvData that blocks (a decoder pushing back) holds up neither the
// session thread nor the commands: vdp_Pause and vdp_Continue get their
// replies at once while the callback still blocks, and once it returns every
// byte arrives in order.
TEST_F(Session, ABlockingOnRecvDataHoldsUpNeitherPauseNorContinue) {
    LogCapture log;
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    play_ok(srv.expect("PAUSE"));
    RequestCheck cont;
    cont.method = "PLAY";
    cont.absent = {"Range"};
    RtspScriptServer::StreamOpts more;
    more.first_seq = static_cast<uint16_t>(kFramesPer7Blocks + 1);
    more.first_packet = kFramesPer7Blocks * kTsPerFrame;
    play_ok(srv.expect(cont)).stream(kFramesPer7Blocks, more);
    srv.expect("TEARDOWN").reply(200);
    std::atomic<bool> inside{false}, release{false};
    sc.data_hook = [&](int) {
        if (!inside.exchange(true)) wait_until([&] { return release.load(); }, 8000);
    };
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(wait_until([&] { return inside.load(); }, 5000));
    auto t0 = Clock::now();
    EXPECT_EQ(vdp_Pause(&sc.c), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(300));
    t0 = Clock::now();
    EXPECT_EQ(vdp_Continue(&sc.c), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(300));
    EXPECT_FALSE(log.contains(log_text(ll::kReplyWaitError, "vdp_Pause")));
    EXPECT_FALSE(log.contains(log_text(ll::kReplyWaitError, "vdp_Continue")));
    EXPECT_TRUE(inside.load() && !release.load());  // all of it while the callback blocked
    release = true;
    ASSERT_TRUE(sc.wait_bytes(14 * kBlock));
    EXPECT_EQ(sc.bytes(), stream_payload_bytes(2 * kFramesPer7Blocks));
    finish();
}

TEST_F(Session, TeardownWaitsForOnRecvData) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    srv.expect("TEARDOWN").reply(200);
    std::atomic<bool> inside{false};
    std::atomic<int64_t> left_us{0};
    sc.data_hook = [&](int) {
        if (inside.exchange(true)) return;
        usleep(300 * 1000);
        left_us = qmx::mono_us();
    };
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(wait_until([&] { return inside.load(); }, 5000));
    EXPECT_EQ(vdp_Teardown(&sc.c), 0);
    const int64_t done_us = qmx::mono_us();
    ASSERT_NE(left_us.load(), 0);
    EXPECT_LE(left_us.load(), done_us);
    expect_released(sc.c);
    EXPECT_NE(qmx::aload(sc.c.thr_flags) & VDP_THR_EXITED, 0);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_EQ(requests_of(srv, "TEARDOWN").size(), 1u);
}

TEST_F(Session, UnreachableServerGives101) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);  // nothing listens there now
    qmxtest::LogCapture cap;
    SessionClient caller("rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/vod");
    EXPECT_EQ(vdp_Setup(&caller.c), 101);
    EXPECT_TRUE(cap.contains(log_text(ll::kConnectError)));
    EXPECT_TRUE(cap.contains(log_text(ll::kSetupFailedCode, ECONNREFUSED)));
    expect_released(caller.c);
    EXPECT_EQ(vdp_Play(&caller.c, -1.0f), 1008);
}

// One PID is enough for a session: video only, or audio only.
TEST_F(Session, AnswerWithOnePidSetsUp) {
    struct Case {
        const char* name;
        int video_pid, audio_pid;
    } cases[] = {{"video only", 0x100, -1}, {"audio only", -1, 0x101}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        PlayingSession run;
        SdpFields sdp;
        sdp.video_pid = tc.video_pid;
        sdp.audio_pid = tc.audio_pid;
        run.srv.handshake(make_sdp(sdp)).expect_close();
        ASSERT_TRUE(run.start_setup());
        EXPECT_EQ(run.sc.c.video_pid, tc.video_pid < 0 ? 0 : tc.video_pid);
        EXPECT_EQ(run.sc.c.audio_pid, tc.audio_pid < 0 ? 0 : tc.audio_pid);
        EXPECT_NE(qmx::aload(run.sc.c.thr_flags) & VDP_THR_RUNNING, 0);  // the delivery thread runs
        run.finish();
    }
}

TEST_F(Session, AnswerWithoutPidsGives103) {
    qmxtest::LogCapture cap;
    SdpFields sdp;
    sdp.video_pid = -1;
    sdp.audio_pid = -1;
    srv.handshake(make_sdp(sdp)).expect_close();
    srv.start();
    EXPECT_EQ(vdp_Setup(&sc.c), 103);
    EXPECT_TRUE(cap.contains(log_text(ll::kSetupFailedNoPid, 0, 0)));
    expect_released(sc.c);
    EXPECT_EQ(qmx::aload(sc.c.thr_flags) & VDP_THR_JOINABLE, 0);
    EXPECT_TRUE(srv.wait_done(3000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
    EXPECT_TRUE(requests_of(srv, "TEARDOWN").empty());  // never streamed
}

TEST_F(Session, SecondSetupTearsTheFirstDown) {
    srv.handshake();
    play_ok(srv.expect("PLAY")).stream(kFramesPer7Blocks);
    srv.expect("TEARDOWN").reply(200);
    srv.accept_next().handshake().expect_close();
    ASSERT_TRUE(start_playing());
    ASSERT_TRUE(sc.wait_bytes(7 * kBlock));
    ASSERT_EQ(vdp_Setup(&sc.c), 0);
    EXPECT_NE(sc.c.player, nullptr);
    EXPECT_EQ(qmx::aload(sc.c.play_state), 0);
    // By the time the second vdp_Setup returns, the first session has had its
    // TEARDOWN and the new one is set up on a connection of its own.
    const auto at_return = srv.requests();
    ASSERT_EQ(at_return.size(), 8u);
    EXPECT_EQ(at_return[4].method, "TEARDOWN");
    EXPECT_EQ(at_return[7].method, "SETUP");
    EXPECT_EQ(at_return[7].conn, 1);
    EXPECT_EQ(srv.connections(), 2);
    finish();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 8u);
    EXPECT_EQ(reqs[4].method, "TEARDOWN");
    EXPECT_EQ(reqs[4].conn, 0);
    EXPECT_EQ(reqs[5].method, "OPTIONS");
    EXPECT_EQ(reqs[5].conn, 1);
}

TEST_F(Session, TestUrlReplacesTheCallersUrl) {
    srv.handshake().expect_close();
    srv.start();
    SessionClient caller("rtsp://127.0.0.1:1/not-this-one");
    const std::string test_url = srv.url("/from-config");
    std::snprintf(TestUrl, sizeof TestUrl, "%s", test_url.c_str());
    caller.c.test_flags = TEST_URL;
    ASSERT_EQ(vdp_Setup(&caller.c), 0);
    EXPECT_STREQ(caller.c.url, test_url.c_str());
    EXPECT_EQ(vdp_Teardown(&caller.c), 0);
    EXPECT_STREQ(caller.c.url, test_url.c_str());  // kept afterwards
    TestUrl[0] = '\0';
    EXPECT_TRUE(srv.wait_done(3000));
    auto reqs = srv.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_NE(reqs[0].uri.find("/from-config"), std::string::npos);
}

}  // namespace
