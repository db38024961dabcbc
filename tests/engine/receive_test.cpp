// The session thread's receive side: read deadlines that bytes trickling in
// do not hold off, stream data and replies read in time while stream data
// is read in batches, and back-pressure behind a full queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "engine/session_input.h"
#include "common/wait_until.h"
#include "engine_helpers.h"

using namespace qmxtest;
using Clock = std::chrono::steady_clock;

namespace {

double since_s(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

const qmxrtsp_event* first_error(Collector& col) { return col.find_type(QMX_EVENT_ERROR); }

// One RTP frame of the stream() step's pattern: frame i carries TS packets
// 7i .. 7i+6.
Bytes stream_frame(uint32_t i) {
    RtpFields s;
    s.seq = static_cast<uint16_t>(1 + i);
    s.payload = ts_packets(i * static_cast<uint32_t>(kTsPacketsPerRtp), static_cast<uint32_t>(kTsPacketsPerRtp));
    return build_interleaved(0, build_rtp(s));
}

// Starts the session and its first PLAY.
void start_playing(RtspScriptServer& srv, TestPlayer& tp) {
    srv.start();
    ASSERT_EQ(_qmxrtsp_player_start(tp.player), 0);
    ASSERT_TRUE(tp.wait_state(QMX_STATE_READY));
    ASSERT_EQ(_qmxrtsp_player_play(tp.player, -1, 1, 1, 0), 0);
}

// Waits (bounded) until the queue holds at least `bytes`.
bool wait_queued(TestPlayer& tp, uint32_t bytes, double max_s) {
    return wait_until([&] { return qmx::aload(tp.queue->amount) >= bytes; }, static_cast<int>(max_s * 1000));
}

}  // namespace

// A read must be whole within soc_timeout seconds of its start, however the
// bytes trickle in; the deadline is looked at after every receive.
TEST(ReceiveDeadline, TricklingBytesDoNotHoldOffTheDeadline) {
    struct Row {
        const char* name;
        bool reply;           // _qmxrtsp_player_recv_reply, else _qmxrtsp_player_recv of 100 bytes
        std::string wire;
        int gap_ms;
        double max_s;
    };
    const Row rows[] = {
        {"receive, a byte every 1.5 s", false, std::string(100, 'x'), 1500, 2.9},
        {"reply head, a byte every 1.5 s", true, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 1500, 2.9},
        {"reply body, a byte every 50 ms", true,
         "RTSP/1.0 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'b'), 50, 2.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestPlayer tp("rtsp://127.0.0.1:554/x", 2);
        SockPair sp;
        tp.player->sock = sp.give_a();
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            // The body's head goes at once, then the trickle.
            size_t i = 0;
            if (row.gap_ms < 100) {
                const size_t head = row.wire.find("\r\n\r\n") + 4;
                ::send(sp.b, row.wire.data(), head, MSG_NOSIGNAL);
                i = head;
            }
            for (; i < row.wire.size() && !stop; ++i) {
                ::send(sp.b, row.wire.data() + i, 1, MSG_NOSIGNAL);
                for (int w = 0; w < row.gap_ms && !stop; w += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto t0 = Clock::now();
        int r;
        if (row.reply) {
            qmxrtsp_cmd* cmd = nullptr;
            r = _qmxrtsp_player_recv_reply(tp.player, &cmd, 0);
            free(cmd);
        } else {
            tp.player->rx_len = 0;
            tp.player->rx_want = 100;
            r = _qmxrtsp_player_recv(tp.player);
        }
        const double took = since_s(t0);
        stop = true;
        writer.join();
        EXPECT_EQ(r, 105);
        EXPECT_GE(took, 1.0);
        EXPECT_LT(took, row.max_s);
    }
}

// The session thread's reads of set-up replies: one deadline for the head,
// a fresh one for the body. A head or body that takes longer ends the
// session; one whose head and body each stay within it sets the session up.
TEST(ReceiveDeadline, TricklingSetupReplies) {
    struct Row {
        const char* name;
        int soc_timeout;
        std::function<void(RtspScriptServer&)> script;
        std::optional<qmxrtsp_event> want;  // none: SETUP is answered
        double min_s, max_s;
    };
    const std::string sdp = make_sdp() + std::string(400, '\n');  // 20 s at 50 ms a byte
    // Head and body each trickled over 3 s: a first byte, then three pieces
    // a second apart; the body's pieces a second apart after that.
    const std::string body = make_sdp();
    const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const Row rows[] = {
        {"OPTIONS reply head, a byte every 1.5 s", 2,
         [](RtspScriptServer& s) { s.expect("OPTIONS").send_text("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 1, 1500); },
         qmxrtsp_event{0, 1, 105, 103, 8}, 1.0, 3.0},
        {"DESCRIBE body, a byte every 50 ms", 2,
         [sdp](RtspScriptServer& s) {
             s.expect("OPTIONS").reply(200).expect("DESCRIBE").send_text(
                 "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n");
             s.send_text(sdp, 1, 50);
         },
         qmxrtsp_event{1, 2, 105, 103, 8}, 1.0, 2.5},
        {"DESCRIBE head over 3 s, then its body over 3 s", 5,
         [head, body](RtspScriptServer& s) {
             s.expect("OPTIONS").reply(200).expect("DESCRIBE");
             s.send_text(head.substr(0, 1)).sleep_ms(1000).send_text(head.substr(1), (head.size() + 1) / 3, 1000);
             s.sleep_ms(1000).send_text(body, (body.size() + 2) / 3, 1000);
             s.expect("SETUP").reply(200, {"Session: {session}", "Transport: RTP/AVP/TCP;interleaved=0-1"});
         },
         std::nullopt, 5.9, 9.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RtspScriptServer srv;
        row.script(srv);
        TestPlayer tp(srv.url(), row.soc_timeout);
        srv.start();
        const auto t0 = Clock::now();
        ASSERT_EQ(_qmxrtsp_player_start(tp.player), 0);
        if (row.want) {
            ASSERT_TRUE(tp.wait_stopped(8000));
        } else {
            ASSERT_TRUE(tp.wait_state(QMX_STATE_READY, 12000));
        }
        const double took = since_s(t0);
        std::printf("%s: %.2f s\n", row.name, took);
        EXPECT_GE(took, row.min_s);
        EXPECT_LT(took, row.max_s);
        EXPECT_EQ(tp.count_events(1), row.want ? 0 : 1);  // the session description
        Collector col;
        col.poll(tp.queue);
        const qmxrtsp_event* e = first_error(col);
        if (!row.want) {
            EXPECT_EQ(e, nullptr);
            srv.stop();
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->method, row.want->method);
        EXPECT_EQ(e->cseq, row.want->cseq);
        EXPECT_EQ(e->result, row.want->result);
        EXPECT_EQ(e->detail, row.want->detail);
        srv.stop();
    }
}

namespace {

// Arrival times shared between the server's script and the test.
struct Timeline {
    std::mutex mu;
    std::vector<Clock::time_point> frame_sent;   // frame i left the server
    std::vector<Clock::time_point> reply_sent;   // reply j left the server
    std::atomic<bool> done{false};
};

}  // namespace

// While stream data is read in batches, a frame still reaches the queue
// within 50 ms of leaving the server, and the reply to a command within 5 ms.
TEST(Receive, BatchedStreamKeepsFramesAndRepliesOnTime) {
    constexpr uint32_t kFrames = 300;   // one every 10 ms: 3 s
    constexpr int kPauses = 5;
    auto tl = std::make_shared<Timeline>();
    RtspScriptServer srv;
    srv.handshake().expect("PLAY").reply(200).action(
        [tl](RtspScriptServer::Io& io) {
            std::vector<Clock::time_point> due;  // when each pending reply goes
            std::vector<std::string> cseqs;
            for (uint32_t i = 0; i < kFrames; ++i) {
                Bytes f = stream_frame(i);
                {
                    std::lock_guard<std::mutex> g(tl->mu);
                    tl->frame_sent.push_back(Clock::now());
                }
                if (!io.send(f)) return false;
                if (auto r = io.next_request(10)) {
                    // Answer later, while the stream goes on.
                    due.push_back(Clock::now() + std::chrono::milliseconds(100));
                    cseqs.push_back(r->header("CSeq"));
                }
                while (!due.empty() && Clock::now() >= due.front()) {
                    {
                        std::lock_guard<std::mutex> g(tl->mu);
                        tl->reply_sent.push_back(Clock::now());
                    }
                    io.send(to_bytes("RTSP/1.0 200 OK\r\nCSeq: " + cseqs.front() + "\r\n\r\n"));
                    due.erase(due.begin());
                    cseqs.erase(cseqs.begin());
                }
            }
            tl->done = true;
            return true;
        },
        "paced stream answering PAUSE late");
    TestPlayer tp(srv.url(), 2);
    const int play_cseq = static_cast<int>(tp.player->cseq) + 3;  // after OPTIONS, DESCRIBE, SETUP
    start_playing(srv, tp);
    wait_until([&] { return qmx::aload(tp.player->recv_cseq) == play_cseq; }, 3000);
    ASSERT_EQ(qmx::aload(tp.player->recv_cseq), play_cseq);

    const size_t frame_ts = kTsPacketsPerRtp * kTsPacketBytes;
    std::vector<Clock::time_point> frame_seen;
    std::vector<Clock::time_point> reply_seen;
    std::vector<int> pause_cseq;
    Collector col;
    const auto end = Clock::now() + std::chrono::seconds(10);
    auto next_pause = Clock::now() + std::chrono::milliseconds(500);
    int last_cseq = qmx::aload(tp.player->recv_cseq);
    while (Clock::now() < end && frame_seen.size() < kFrames) {
        col.poll(tp.queue);
        const auto now = Clock::now();
        while (frame_seen.size() < col.all.ts.size() / frame_ts) frame_seen.push_back(now);
        const int cseq = qmx::aload(tp.player->recv_cseq);
        if (cseq != last_cseq) {
            reply_seen.push_back(now);
            last_cseq = cseq;
        }
        if (static_cast<int>(pause_cseq.size()) < kPauses && now >= next_pause &&
            pause_cseq.size() == reply_seen.size()) {
            pause_cseq.push_back(static_cast<int>(tp.player->cseq));
            ASSERT_EQ(_qmxrtsp_player_pause(tp.player), 0);
            next_pause = now + std::chrono::milliseconds(400);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_EQ(frame_seen.size(), kFrames);
    EXPECT_EQ(col.all.ts, stream_payload_bytes(kFrames));
    std::vector<double> frame_ms, reply_ms;
    {
        std::lock_guard<std::mutex> g(tl->mu);
        ASSERT_EQ(tl->frame_sent.size(), kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) frame_ms.push_back(ms_between(tl->frame_sent[i], frame_seen[i]));
        ASSERT_EQ(tl->reply_sent.size(), reply_seen.size());
        for (size_t j = 0; j < reply_seen.size(); ++j) reply_ms.push_back(ms_between(tl->reply_sent[j], reply_seen[j]));
    }
    ASSERT_EQ(reply_ms.size(), static_cast<size_t>(kPauses));
    std::sort(frame_ms.begin(), frame_ms.end());
    std::sort(reply_ms.begin(), reply_ms.end());
    const double f_med = frame_ms[frame_ms.size() / 2], f_p95 = frame_ms[frame_ms.size() * 95 / 100];
    const double r_med = reply_ms[reply_ms.size() / 2];
    std::printf("frame latency ms: median %.1f, p95 %.1f, max %.1f; reply latency ms: median %.2f, max %.2f\n",
                f_med, f_p95, frame_ms.back(), r_med, reply_ms.back());
    // A busy machine may hold a thread up now and then: the bounds are for
    // the bulk, not for every single one.
    EXPECT_LE(f_p95, 50.0);
    EXPECT_LE(r_med, 5.0);
    // The PAUSE replies were matched and their events queued.
    int paused = 0;
    for (auto& e : col.all.events) paused += e.type == QMX_EVENT_PAUSED;
    EXPECT_EQ(paused, kPauses);
    EXPECT_EQ(first_error(col), nullptr);
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

namespace {

struct Marks {
    Marks(uint32_t high, uint32_t low) { qmx::engine::set_backpressure_marks(high, low); }
    ~Marks() { qmx::engine::set_backpressure_marks(2 * qmx::engine::kThrottleBytes, qmx::engine::kThrottleBytes); }
};

}  // namespace

// Above the high-water mark the session thread leaves the stream in the
// socket, so the server is held up; a command still gets its reply; once the
// queue drains below the low mark (or a reset empties it) reading goes on,
// and every byte arrives once, in order.
TEST(Receive, BackPressureHoldsTheServerAndLosesNothing) {
    constexpr uint32_t kHigh = 1000000, kLow = 500000;
    constexpr uint32_t kFrames = 12000;  // about 16 MB on the wire, more than loopback buffers hold
    Marks marks(kHigh, kLow);
    auto sent = std::make_shared<std::atomic<uint32_t>>(0);
    RtspScriptServer srv;
    srv.handshake().expect("PLAY").reply(200).action(
        [sent](RtspScriptServer::Io& io) {
            for (uint32_t i = 0; i < kFrames; ++i) {
                if (!io.send(stream_frame(i))) return false;
                sent->store(i + 1);
                if (auto r = io.next_request(0))
                    io.send(to_bytes("RTSP/1.0 200 OK\r\nCSeq: " + r->header("CSeq") + "\r\n\r\n"));
            }
            return true;
        },
        "fast stream");
    TestPlayer tp(srv.url(), 2);
    start_playing(srv, tp);
    auto amount = [&] { return qmx::aload(tp.queue->amount); };
    ASSERT_TRUE(wait_queued(tp, kHigh, 5));
    // Held back: the queue stops growing, and once the socket buffers are
    // full the server stops getting on, short of the end of the stream.
    const uint32_t held = amount();
    uint32_t sent_held = sent->load();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const uint32_t now = sent->load();
        if (now == sent_held) break;
        sent_held = now;
    }
    EXPECT_EQ(amount(), held);
    EXPECT_LT(held, kHigh + 256 * 1024);  // at most what one read of the buffer brings
    EXPECT_FALSE(qmxtest::wait_until([&] { return sent->load() != sent_held; }, 300));  // still held
    EXPECT_LT(sent_held, kFrames);

    // A command is still answered: its reply is read through the stream.
    const uint32_t cseq = tp.player->cseq;
    ASSERT_EQ(_qmxrtsp_player_pause(tp.player), 0);
    const auto t1 = Clock::now();
    wait_until([&] { return qmx::aload(tp.player->recv_cseq) >= static_cast<int>(cseq); }, 3000);
    EXPECT_EQ(qmx::aload(tp.player->recv_cseq), static_cast<int>(cseq));
    EXPECT_LT(since_s(t1), 1.0);

    // Draining below the low mark lets it go on; nothing lost or reordered.
    Collector col;
    const bool all = col.wait(
        tp.queue, [&](const QueueItems& q) { return q.ts.size() >= size_t{kFrames} * kTsPacketsPerRtp * kTsPacketBytes; },
        20000);
    ASSERT_TRUE(all) << col.all.ts.size();
    EXPECT_TRUE(col.all.ts == stream_payload_bytes(kFrames));
    EXPECT_EQ(col.find_type(QMX_EVENT_ERROR), nullptr);
    EXPECT_NE(col.find_type(QMX_EVENT_PAUSED), nullptr);
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

// A queue reset (a seek) below the low mark lets reading go on at once.
TEST(Receive, QueueResetEndsBackPressureAtOnce) {
    constexpr uint32_t kHigh = 1000000, kLow = 500000;
    constexpr uint32_t kFrames = 12000;
    Marks marks(kHigh, kLow);
    LogCapture log;  // outlives the session
    RtspScriptServer::StreamOpts o;
    o.stop_quietly_on_close = true;
    RtspScriptServer srv;
    srv.handshake().expect("PLAY").reply(200).stream(kFrames, o);
    TestPlayer tp(srv.url(), 2);
    start_playing(srv, tp);
    ASSERT_TRUE(wait_queued(tp, kHigh, 5));
    // The reader has stopped (its log line is the one sign of it) before the reset.
    ASSERT_TRUE(wait_until([&] { return log.contains("stream reading held back"); }, 3000));
    _qmxrtsp_queue_reset(tp.queue);
    const auto t1 = Clock::now();
    EXPECT_TRUE(wait_queued(tp, 100000, 2));
    EXPECT_LT(since_s(t1), 0.2);
}
