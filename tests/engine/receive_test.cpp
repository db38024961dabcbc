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

#include "buffer/queue_consumer.h"
#include "common/log_capture.h"
#include "common/test_point_tap.h"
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
// within 50 ms of leaving the server, and the reply to a command within 5 ms,
// whether it comes after the reader's next batch wait or while the reader
// still waits in it (its sender lowered the socket's low-water mark).
TEST(Receive, BatchedStreamKeepsFramesAndRepliesOnTime) {
    struct Row {
        const char* name;
        int reply_after_ms;
    };
    for (const Row& row : {Row{"replies 100 ms late", 100}, Row{"replies at once", 0}}) {
        SCOPED_TRACE(row.name);
        constexpr uint32_t kFrames = 400;   // one every 10 ms: 4 s
        constexpr int kPauses = 10;
        auto tl = std::make_shared<Timeline>();
        RtspScriptServer srv;
        const int reply_after_ms = row.reply_after_ms;
        srv.handshake().expect("PLAY").reply(200).action(
            [tl, reply_after_ms](RtspScriptServer::Io& io) {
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
                        due.push_back(Clock::now() + std::chrono::milliseconds(reply_after_ms));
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
                next_pause = now + std::chrono::milliseconds(300);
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

    // A command is still answered: its reply is read through the stream, up
    // to a few MB past the mark; behind more than that (the socket buffers
    // may hold more), it is read once the queue drains.
    const uint32_t cseq = tp.player->cseq;
    const uint32_t through = kHigh + qmx::engine::kReadThroughBytes;
    ASSERT_EQ(_qmxrtsp_player_pause(tp.player), 0);
    const auto t1 = Clock::now();
    wait_until([&] { return qmx::aload(tp.player->recv_cseq) >= static_cast<int>(cseq) || amount() >= through; },
               3000);
    EXPECT_TRUE(qmx::aload(tp.player->recv_cseq) == static_cast<int>(cseq) || amount() >= through);
    EXPECT_LT(since_s(t1), 1.0);
    EXPECT_LT(amount(), through + 256 * 1024);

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
    LogCapture quiet;  // outlives the session
    TestPointCount held(qmx::test_point::Point::kStreamReadingHeld);
    RtspScriptServer::StreamOpts o;
    o.stop_quietly_on_close = true;
    RtspScriptServer srv;
    srv.handshake().expect("PLAY").reply(200).stream(kFrames, o);
    TestPlayer tp(srv.url(), 2);
    start_playing(srv, tp);
    ASSERT_TRUE(wait_queued(tp, kHigh, 5));
    // The reader has stopped before the reset.
    ASSERT_TRUE(wait_until([&] { return held.value() > 0; }, 3000));
    _qmxrtsp_queue_reset(tp.queue);
    const auto t1 = Clock::now();
    EXPECT_TRUE(wait_queued(tp, 100000, 2));
    EXPECT_LT(since_s(t1), 0.2);
}

namespace {

// True when the TS packets in `ts` follow each other with no gap (the
// pattern of ts_packets: continuity counter n & 15, fifth byte n * 31).
bool consecutive_packets(const Bytes& ts) {
    if (ts.size() % kTsPacketBytes != 0) return false;
    for (size_t at = kTsPacketBytes; at < ts.size(); at += kTsPacketBytes) {
        const uint8_t* prev = &ts[at - kTsPacketBytes];
        const uint8_t* cur = &ts[at];
        if (cur[0] != 0x47 || (cur[3] & 0x0F) != ((prev[3] + 1) & 0x0F) ||
            cur[4] != static_cast<uint8_t>(prev[4] + 31))
            return false;
    }
    return true;
}

}  // namespace

// While the consumer holds the queue's lock across a long callback (as the
// delivery thread does around OnRecvData), the session thread goes on
// reading: a positioned PLAY, whose queue reset must wait for the callback,
// returns at once; the PAUSE after it is answered within milliseconds;
// receiver reports keep their one-second interval; and once the callback
// returns, the stream read meanwhile follows in order up to the last frame.
TEST(Receive, ALongCallbackHoldsUpNeitherRepliesNorReports) {
    constexpr int kStreamMs = 4000;
    constexpr auto kHold = std::chrono::milliseconds(2600);
    auto tl = std::make_shared<Timeline>();
    auto frames_sent = std::make_shared<std::atomic<uint32_t>>(0);
    RtspScriptServer srv;
    srv.handshake().expect("PLAY").reply(200).action(
        [tl, frames_sent, kStreamMs](RtspScriptServer::Io& io) {
            const auto end = Clock::now() + std::chrono::milliseconds(kStreamMs);
            for (uint32_t i = 0; Clock::now() < end; ++i) {
                if (!io.send(stream_frame(i))) return false;
                frames_sent->store(i + 1);
                if (auto r = io.next_request(2)) {
                    {
                        std::lock_guard<std::mutex> g(tl->mu);
                        tl->reply_sent.push_back(Clock::now());
                    }
                    io.send(to_bytes("RTSP/1.0 200 OK\r\nCSeq: " + r->header("CSeq") + "\r\n\r\n"));
                }
            }
            tl->done = true;
            return true;
        },
        "stream answering at once");
    TestPlayer tp(srv.url(), 2, 1);
    start_playing(srv, tp);
    ASSERT_TRUE(wait_queued(tp, 10 * kTsPacketsPerRtp * kTsPacketBytes, 3));  // stream bytes for the reset to drop

    std::atomic<bool> entered{false};
    std::atomic<int64_t> hold_start_ms{0}, hold_end_ms{0};
    std::thread consumer([&] {
        qmx::buffer::CallbackHold hold(tp.queue);
        hold_start_ms = srv.elapsed_ms();
        entered = true;
        std::this_thread::sleep_for(kHold);
        hold_end_ms = srv.elapsed_ms();
    });
    ASSERT_TRUE(wait_until([&] { return entered.load(); }, 3000));
    const auto held_at = Clock::now();

    const int play_cseq = static_cast<int>(tp.player->cseq);
    const auto t_play = Clock::now();
    EXPECT_EQ(_qmxrtsp_player_play(tp.player, 10.0f, 1, 1, 0), 0);
    EXPECT_LT(ms_between(t_play, Clock::now()), 200.0);
    EXPECT_TRUE(wait_until([&] { return qmx::aload(tp.player->recv_cseq) >= play_cseq; }, 1000));

    const int pause_cseq = static_cast<int>(tp.player->cseq);
    ASSERT_EQ(_qmxrtsp_player_pause(tp.player), 0);
    while (qmx::aload(tp.player->recv_cseq) < pause_cseq && Clock::now() - held_at < kHold)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto pause_seen = Clock::now();
    EXPECT_EQ(qmx::aload(tp.player->recv_cseq), pause_cseq);
    EXPECT_LT(pause_seen - held_at, kHold) << "the PAUSE reply waited for the callback";
    consumer.join();
    {
        std::lock_guard<std::mutex> g(tl->mu);
        ASSERT_EQ(tl->reply_sent.size(), 2u);
        EXPECT_LT(ms_between(tl->reply_sent[1], pause_seen), 50.0);
    }

    // Receiver reports went out every second all through the hold.
    std::vector<int64_t> rr_ms;
    ASSERT_TRUE(wait_until([&] { return tl->done.load(); }, 10000));
    for (const ReceivedFrame& f : srv.frames(1)) rr_ms.push_back(f.t_ms);
    int during = 0;
    for (int64_t t : rr_ms) during += t >= hold_start_ms && t <= hold_end_ms;
    EXPECT_GE(during, 2) << "receiver reports during the " << kHold.count() << " ms hold";
    for (size_t i = 1; i < rr_ms.size(); ++i) EXPECT_LT(rr_ms[i] - rr_ms[i - 1], 1600) << "report " << i;

    // The reset dropped what came before the PLAY; what came after is there,
    // in order, up to the last frame.
    Collector col;
    const Bytes last = stream_frame(frames_sent->load() - 1);
    const Bytes last_payload(last.end() - kTsPacketsPerRtp * kTsPacketBytes, last.end());
    const bool all = col.wait(tp.queue, [&](const QueueItems& q) {
        return q.ts.size() >= last_payload.size() &&
               std::equal(last_payload.begin(), last_payload.end(), q.ts.end() - last_payload.size());
    }, 5000);
    EXPECT_TRUE(all);
    EXPECT_TRUE(consecutive_packets(col.all.ts));
    EXPECT_LT(col.all.ts.size(), stream_payload_bytes(frames_sent->load()).size());
    EXPECT_EQ(first_error(col), nullptr);
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

namespace {

// A fast stream of `frames` frames that answers each request as it comes,
// but for the first one when `late_first`, which it answers once every frame
// has gone (then a few frames more). Counts the frames sent.
struct FastStream {
    explicit FastStream(uint32_t frames, bool late_first = false) : frames(frames), late_first(late_first) {}
    uint32_t frames;
    bool late_first;
    std::shared_ptr<std::atomic<uint32_t>> sent = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<std::atomic<bool>> late_answered = std::make_shared<std::atomic<bool>>(false);

    void add_to(RtspScriptServer& srv) const {
        auto sent_ = sent;
        auto late_answered_ = late_answered;
        const uint32_t n = frames;
        const bool late = late_first;
        srv.action(
            [=](RtspScriptServer::Io& io) {
                std::string late_cseq;
                auto answer = [&](const std::string& cseq) {
                    return io.send(to_bytes("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n"));
                };
                for (uint32_t i = 0; i < n; ++i) {
                    if (!io.send(stream_frame(i))) return false;
                    sent_->store(i + 1);
                    // A wait of 0 only takes requests read meanwhile; every
                    // 32 frames the socket is looked at.
                    if (auto r = io.next_request(i % 32 == 0 ? 1 : 0)) {
                        if (late && late_cseq.empty() && !late_answered_->load()) late_cseq = r->header("CSeq");
                        else answer(r->header("CSeq"));
                    }
                }
                if (!late_cseq.empty()) {
                    answer(late_cseq);
                    late_answered_->store(true);
                    for (uint32_t i = n; i < n + 10; ++i) io.send(stream_frame(i));
                }
                // Whatever comes next is noted and answered.
                for (int k = 0; k < 20; ++k) {
                    if (auto r = io.next_request(100)) {
                        answer(r->header("CSeq"));
                    }
                }
                return true;
            },
            "fast stream");
    }
};

// A fast stream held back above the high mark (1 MB, low mark 500 kB):
// playing, with the session thread's "stream reading held back" logged.
struct HeldBackStream {
    static constexpr uint32_t kHigh = 1000000, kLow = 500000;
    Marks marks{kHigh, kLow};
    LogCapture quiet;
    TestPointCount held{qmx::test_point::Point::kStreamReadingHeld};
    RtspScriptServer srv;
    const FastStream fs{12000};
    TestPlayer tp{srv.url(), 2};

    // Plays until reading is held back (wrap in ASSERT_NO_FATAL_FAILURE).
    void hold() {
        srv.handshake().expect("PLAY").reply(200);
        fs.add_to(srv);
        start_playing(srv, tp);
        ASSERT_TRUE(wait_until([&] { return held.value() > 0; }, 5000));
    }
    uint32_t amount() const { return qmx::aload(tp.queue->amount); }
};

}  // namespace

// Reading resumes below the low mark only: a queue drained to between the
// marks stays there, and so does the server; below the low mark reading goes
// on.
TEST(Receive, BackPressureResumesBelowTheLowMarkOnly) {
    constexpr uint32_t kHigh = HeldBackStream::kHigh, kLow = HeldBackStream::kLow;
    HeldBackStream hs;
    ASSERT_NO_FATAL_FAILURE(hs.hold());
    RtspScriptServer& srv = hs.srv;
    const FastStream& fs = hs.fs;
    TestPlayer& tp = hs.tp;
    // The server stands still once the socket buffers are full (the kernel
    // may still open the window in bursts for a while).
    uint32_t sent = fs.sent->load();
    const auto still_by = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < still_by && wait_until([&] { return fs.sent->load() != sent; }, 600))
        sent = fs.sent->load();
    auto pop_below = [&](uint32_t bytes) {
        for (int i = 0; i < 100 && hs.amount() >= bytes; ++i) {
            qmxrtsp_node* n = _qmxrtsp_queue_pop(tp.queue);
            _qmxrtsp_queue_freeNode(&n);
        }
    };
    pop_below(kLow + (kHigh - kLow) / 2);
    const uint32_t between = hs.amount();
    ASSERT_GT(between, kLow);
    ASSERT_LT(between, kHigh);
    sent = fs.sent->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hs.amount(), between);
    EXPECT_EQ(fs.sent->load(), sent);
    pop_below(kLow);
    EXPECT_TRUE(wait_until([&] { return hs.amount() >= kLow; }, 2000));
    EXPECT_TRUE(wait_until([&] { return fs.sent->load() > sent; }, 2000));
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

// Held back above the mark, a pre-buffer (a continue or a seek) still gets
// its stream bytes: reading goes on until it is counted down, a node or so
// past where the queue stood, then stops again.
TEST(Receive, PrebufferIsFedAboveTheHighMark) {
    constexpr int kContinuePrebuffer = 29892;
    HeldBackStream hs;
    ASSERT_NO_FATAL_FAILURE(hs.hold());
    RtspScriptServer& srv = hs.srv;
    TestPlayer& tp = hs.tp;
    const uint32_t held = hs.amount();
    qmx::astore(tp.queue->prebuffer, kContinuePrebuffer);
    EXPECT_TRUE(wait_until([&] { return qmx::aload(tp.queue->prebuffer) <= 0; }, 2000))
        << "pre-buffer stuck at " << qmx::aload(tp.queue->prebuffer);
    EXPECT_LE(hs.amount(), held + tp.queue->node_cap);
    // Then held again (the push that ended the countdown adds its bytes
    // just after it counts).
    uint32_t after = hs.amount();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (hs.amount() == after) break;
        after = hs.amount();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(hs.amount(), after);
    EXPECT_LE(after, held + tp.queue->node_cap);
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

// Reading through the stream for a reply stops a few MB past the high mark;
// a reply further on is read once the queue drains, with every byte in order.
TEST(Receive, ReadingThroughForAReplyIsBounded) {
    constexpr uint32_t kHigh = 1000000, kLow = 500000;
    constexpr uint32_t kFrames = 12000;  // about 16 MB before the late reply
    Marks marks(kHigh, kLow);
    RtspScriptServer srv;
    srv.handshake().expect("PLAY").reply(200);
    const FastStream fs(kFrames, true);
    fs.add_to(srv);
    TestPlayer tp(srv.url(), 2);
    start_playing(srv, tp);
    auto amount = [&] { return qmx::aload(tp.queue->amount); };
    ASSERT_TRUE(wait_queued(tp, kHigh, 5));
    const int cseq = static_cast<int>(tp.player->cseq);
    ASSERT_EQ(_qmxrtsp_player_pause(tp.player), 0);
    // The server sends all it can while the reply waits: the queue stays bounded.
    uint32_t most = 0;
    const auto t0 = Clock::now();
    while (since_s(t0) < 1.5 && !fs.late_answered->load()) {
        most = std::max(most, amount());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    most = std::max(most, amount());
    const uint32_t bound = kHigh + qmx::engine::kReadThroughBytes + 256 * 1024;
    EXPECT_LT(most, bound);
    EXPECT_GT(most, kHigh + qmx::engine::kReadThroughBytes / 2) << "read on for the reply";
    // Draining lets the reader reach the reply.
    Collector col;
    const bool all = col.wait(
        tp.queue, [&](const QueueItems& q) { return q.ts.size() >= size_t{kFrames + 10} * kTsPacketsPerRtp * kTsPacketBytes; },
        20000);
    ASSERT_TRUE(all) << col.all.ts.size();
    EXPECT_TRUE(col.all.ts == stream_payload_bytes(kFrames + 10));
    EXPECT_EQ(qmx::aload(tp.player->recv_cseq), cseq);
    EXPECT_NE(col.find_type(QMX_EVENT_PAUSED), nullptr);
    EXPECT_TRUE(srv.ok()) << srv.error_text();
}

// The throttling PLAY never goes out behind a caller's PAUSE, nor while a
// caller's request waits for its reply; once that reply is in, a queue still
// above the threshold is throttled once.
TEST(Receive, ThrottleNeverFollowsACallersCommand) {
    constexpr uint32_t kFrames = 16000;  // about 21 MB: past the throttle's 20,000,000 bytes
    struct Row {
        const char* name;
        bool pause;            // the caller pauses (answered at once); else a PLAY answered late
        uint32_t later_plays;  // requests the server sees after the caller's
    };
    const Row rows[] = {
        {"paused", true, 0},
        {"a PLAY waiting for its reply", false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RtspScriptServer srv;
        srv.handshake().expect("PLAY").reply(200);
        if (row.pause) srv.expect("PAUSE").reply(200);
        const FastStream fs(kFrames, !row.pause);
        fs.add_to(srv);
        TestPlayer tp(srv.url(), 2);
        start_playing(srv, tp);
        ASSERT_TRUE(wait_until([&] { return qmx::aload(tp.player->recv_cseq) == static_cast<int>(tp.player->cseq) - 1; }, 3000));
        if (row.pause) {
            ASSERT_EQ(_qmxrtsp_player_pause(tp.player), 0);
        } else {
            ASSERT_EQ(_qmxrtsp_player_play(tp.player, -1.0f, 1.0f, 1.0f, QMX_PLAY_CONTINUE), 0);
        }
        ASSERT_TRUE(wait_queued(tp, qmx::engine::kThrottleBytes + 1, 10));
        // The late reply (if any), then the server's last second of listening.
        ASSERT_TRUE(srv.wait_done(10000));
        // OPTIONS, DESCRIBE, SETUP, PLAY, the caller's request, then the
        // throttle, if any (and keep-alive requests, which do not count).
        const auto reqs = srv.requests();
        ASSERT_GE(reqs.size(), 5u);
        EXPECT_EQ(reqs[4].method, row.pause ? "PAUSE" : "PLAY");
        uint32_t plays = 0;
        for (size_t i = 5; i < reqs.size(); ++i) plays += reqs[i].method == "PLAY";
        EXPECT_EQ(plays, row.later_plays);
        EXPECT_TRUE(srv.ok()) << srv.error_text();
    }
}
