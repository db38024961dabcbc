// qmxplay's parts that need no server: the URL grammar check, the status
// line's clock, the position clock, the continuity-counter count over
// delivered blocks, the terminal's key sequences, the mode machine and what
// the keys ask for in each mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/rtsp_script_server.h"
#include "key_bindings.h"
#include "key_decoder.h"
#include "play_mode.h"
#include "status_text.h"
#include "ts_clock.h"
#include "ts_health.h"
#include "url_check.h"

namespace {

TEST(QmxplayParts, UrlsTheLibraryCannotTakeAreNamedWithAnExample) {
    struct Case {
        const char* url;
        const char* problem;  // "" when the URL is accepted
    };
    for (const Case& c : std::initializer_list<Case>{
             {"rtsp://10.0.0.1:554/vod/movie.ts", ""},
             {"tvsrtsp://box.example:8554/a.ts", ""},
             {"rtsp://host/x.ts", "no port (\"rtsp://host/x.ts\"): the library needs an explicit port, e.g. "
                                  "rtsp://host:554/x.ts"},
             {"rtsp://host:554", "no path: the library needs a '/' and a path after the port, e.g. "
                                 "rtsp://host:554/x.ts"},
             {"rtsp://host", "no port"},
             {"rtsp://host:0/x.ts", "port \"0\" is not a number from 1 to 65535"},
             {"rtsp://host:65536/x.ts", "port \"65536\" is not a number from 1 to 65535"},
             {"rtsp://host:55a/x.ts", "port \"55a\" is not"},
             {"rtsp://[::1]:554/x.ts", "IPv6 literals are not supported"},
             {"rtsp://user:pw@host:554/x.ts", "user information (user@host) is not supported, e.g. "
                                              "rtsp://host:554/x.ts"},
             {"rtsp://:554/x.ts", "no host"},
             {"http://host:80/x.ts", "the URL must start with rtsp:// or tvsrtsp://"},
             {"RTSP://host:554/x.ts", "the URL must start with rtsp://"},
         }) {
        qmxplay::UrlParts parts;
        std::string got = qmxplay::check_url(c.url, parts);
        if (*c.problem == '\0') {
            EXPECT_EQ(got, "") << c.url;
            EXPECT_GT(parts.port, 0) << c.url;
        } else {
            EXPECT_EQ(got.rfind(c.problem, 0), 0u) << c.url << ": " << got;
        }
    }
    qmxplay::UrlParts p;
    ASSERT_EQ(qmxplay::check_url("rtsp://10.0.0.1:8554/vod/a.ts?x=1", p), "");
    EXPECT_EQ(p.host, "10.0.0.1");
    EXPECT_EQ(p.port, 8554);
    EXPECT_EQ(p.path, "/vod/a.ts?x=1");
}

TEST(QmxplayParts, ClockIsCutToTenthsAndShowsHoursForLongProgrammes) {
    struct Case {
        double s;
        bool hours;
        const char* text;
    };
    for (const Case& c : std::initializer_list<Case>{
             {0.0, false, "00:00.0"},
             {0.3, false, "00:00.3"},
             {59.98, false, "00:59.9"},
             {60.0, false, "01:00.0"},
             {3599.99, false, "59:59.9"},
             {3725.46, true, "01:02:05.4"},
             {12.0, true, "00:00:12.0"},
             {-1.0, false, "--:--.-"},
         })
        EXPECT_EQ(qmxplay::clock_text(c.s, c.hours), c.text) << c.s;
}

// Blocks of the delivered stream built from packets n .. n+count-1 of the
// test pattern (continuity counter n & 15).
std::vector<uint8_t> packets(uint32_t first, uint32_t count, uint16_t pid = 0x100) {
    return qmxtest::ts_packets(first, count, pid);
}

TEST(QmxplayParts, ContinuityErrorsAreCountedAcrossBlocksButNotAtJumps) {
    qmxplay::TsHealth h;
    auto a = packets(0, 60);
    // Delivered in blocks that cut packets in two.
    h.feed(a.data(), 1000);
    h.feed(a.data() + 1000, a.size() - 1000);
    EXPECT_EQ(h.packets(), 60u);
    EXPECT_EQ(h.cc_errors(), 0u);

    auto lost = packets(62, 10);  // packets 60 and 61 lost
    h.feed(lost.data(), lost.size());
    EXPECT_EQ(h.cc_errors(), 1u);

    auto again = packets(71, 1);  // packet 71 repeated once: allowed
    h.feed(again.data(), again.size());
    EXPECT_EQ(h.cc_errors(), 1u);
    h.feed(again.data(), again.size());  // a second repeat is not
    EXPECT_EQ(h.cc_errors(), 2u);

    auto other = packets(5, 3, 0x101);  // a new PID starts anywhere
    h.feed(other.data(), other.size());
    EXPECT_EQ(h.cc_errors(), 2u);

    h.jump();  // a seek: the next break on each PID is expected
    auto after = packets(300, 4);
    h.feed(after.data(), after.size());
    EXPECT_EQ(h.cc_errors(), 2u);
    auto later = packets(310, 2);  // but not the one after it
    h.feed(later.data(), later.size());
    EXPECT_EQ(h.cc_errors(), 3u);

    auto flagged = packets(400, 1);
    flagged[3] |= 0x20;  // adaptation field + payload; the payload bytes after it are test filler
    flagged[4] = 1;
    flagged[5] = 0x80;  // discontinuity indicator
    h.feed(flagged.data(), flagged.size());
    EXPECT_EQ(h.cc_errors(), 3u);

    h.trick(true);  // trick play sends pictures, not the stream
    auto ff = packets(900, 1);
    h.feed(ff.data(), ff.size());
    auto ff2 = packets(950, 1);
    h.feed(ff2.data(), ff2.size());
    EXPECT_EQ(h.cc_errors(), 3u);
}

// What the server sends after a jump: its copy of the PAT and PMT (the
// file's first ones, with their counters), then the stream from the new place,
// whose own PAT and PMT carry other counters.
TEST(QmxplayParts, AJumpForgivesTheBreaksInARowOfEachPidUntilItRunsInOrder) {
    constexpr uint16_t kPat = 0, kPmt = 0x1000, kVideo = 0x100;
    constexpr int kJump = -1;
    struct Step {
        uint16_t pid;
        int cc;  // kJump: jump() instead of a packet
    };
    const std::vector<Step> start_at_position = {{kPat, 0},  {kPmt, 0},  {kVideo, 5}, {kVideo, 6}, {kPat, 7},
                                                 {kPmt, 7},  {kVideo, 7}, {kPat, 8},  {kPmt, 8}};
    auto with_jump_first = start_at_position;
    with_jump_first.insert(with_jump_first.begin(), {0, kJump});
    std::vector<Step> seek = {{kPat, 3}, {kVideo, 1}, {kPat, 4}, {kVideo, 2}, {0, kJump},
                              {kVideo, 3},  // sent before the seek, delivered after it
                              {kPat, 0}, {kVideo, 9}, {kVideo, 10}, {kPat, 12}, {kPat, 13}};
    auto seek_then_loss = seek;
    seek_then_loss.push_back({kVideo, 12});  // 11 lost, long after the jump
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint64_t errors;
    };
    for (const Case& c : std::vector<Case>{
             {"start position as a jump", with_jump_first, 0},
             {"start position not told", start_at_position, 2},
             {"seek mid-stream", seek, 0},
             {"loss after the stream settled", seek_then_loss, 1},
         }) {
        qmxplay::TsHealth h;
        for (const Step& st : c.steps) {
            if (st.cc == kJump) {
                h.jump();
                continue;
            }
            auto p = packets(static_cast<uint32_t>(st.cc), 1, st.pid);
            h.feed(p.data(), p.size());
        }
        EXPECT_EQ(h.cc_errors(), c.errors) << c.name;
    }
}

TEST(QmxplayParts, KeysAreToldFromEscapeSequencesAndALoneEscIsAKeyAfterAShortWait) {
    using qmxplay::Key;
    using qmxplay::KeyKind;
    constexpr int64_t kWait = qmxplay::KeyDecoder::kEscWaitUs;
    const Key esc{KeyKind::kEsc, 0}, other{KeyKind::kOther, 0};
    auto ch = [](char c) { return Key{KeyKind::kChar, c}; };
    struct Read {
        std::string bytes;  // one read of the terminal
        int64_t at_us;
    };
    struct Case {
        const char* name;
        std::vector<Read> reads;
        std::vector<Key> keys;  // after a last expire() well past the wait
    };
    for (const Case& c : std::vector<Case>{
             {"plain key", {{"q", 0}}, {ch('q')}},
             {"lone Esc", {{"\x1b", 0}}, {esc}},
             {"Esc, later q", {{"\x1b", 0}, {"q", kWait + 1}}, {esc, ch('q')}},
             {"Esc, later q q q: none swallowed", {{"\x1b", 0}, {"q", kWait}, {"qq", 3 * kWait}}, {esc, ch('q'), ch('q'), ch('q')}},
             {"Esc and q in one read", {{"\x1bq", 0}}, {esc, ch('q')}},
             {"two Escs", {{"\x1b\x1b", 0}}, {esc, esc}},
             {"right arrow", {{"\x1b[C", 0}}, {{KeyKind::kRight, 0}}},
             {"left arrow, application mode", {{"\x1bOD", 0}}, {{KeyKind::kLeft, 0}}},
             {"arrow split over two reads", {{"\x1b[", 0}, {"D", 1000}}, {{KeyKind::kLeft, 0}}},
             {"ctrl-right", {{"\x1b[1;5C", 0}}, {{KeyKind::kRight, 0}}},
             {"page up", {{"\x1b[5~ ", 0}}, {other, ch(' ')}},
             {"cut sequence", {{"\x1b[", 0}}, {other}},
         }) {
        qmxplay::KeyDecoder d;
        std::vector<Key> got;
        int64_t last = 0;
        for (const Read& r : c.reads) {
            for (unsigned char b : r.bytes) {
                auto k = d.feed(b, r.at_us);
                got.insert(got.end(), k.begin(), k.end());
            }
            last = r.at_us;
        }
        auto k = d.expire(last + kWait);
        got.insert(got.end(), k.begin(), k.end());
        ASSERT_EQ(got.size(), c.keys.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.keys[i].kind) << c.name << " key " << i;
            EXPECT_EQ(got[i].ch, c.keys[i].ch) << c.name << " key " << i;
        }
    }

    // A sequence without an end is given up as one unknown key, and what
    // follows is read as keys again.
    qmxplay::KeyDecoder d;
    std::vector<Key> got;
    for (unsigned char b : "\x1b[" + std::string(40, '1') + "q") {
        auto k = d.feed(b, 0);
        got.insert(got.end(), k.begin(), k.end());
    }
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), other);
    EXPECT_EQ(got.back(), ch('q'));
    EXPECT_EQ(d.wait_us(0), -1);

    // How long the player's read may wait for the rest of a sequence.
    d = qmxplay::KeyDecoder();
    EXPECT_EQ(d.wait_us(0), -1);
    EXPECT_TRUE(d.feed(0x1b, 1000).empty());
    EXPECT_EQ(d.wait_us(1000), kWait);
    EXPECT_EQ(d.wait_us(1000 + kWait / 2), kWait - kWait / 2);
    EXPECT_TRUE(d.expire(1000 + kWait - 1).empty());
    EXPECT_EQ(d.wait_us(1000 + kWait + 5), 0);
}

// A pause remembers the mode it interrupted, for continue, however often it
// is repeated; a seek while paused plays, then pauses at the new place, so
// continue plays normally from there.
TEST(QmxplayParts, ContinueReturnsToTheModeThePauseInterrupted) {
    qmxplay::PlayMode m;
    EXPECT_EQ(m.text(), "playing");
    m.trick(true, 4.0f);
    m.pause();
    m.pause();
    EXPECT_EQ(m.text(), "paused");
    m.resume();
    EXPECT_EQ(m.text(), "ff x4");
    EXPECT_TRUE(m.trick_play());
    m.resume();  // not paused: nothing changes
    EXPECT_EQ(m.text(), "ff x4");

    m.pause();
    m.play();  // the seek
    m.pause();
    m.resume();
    EXPECT_EQ(m.text(), "playing");
    EXPECT_EQ(m.rate(), 1.0f);
    m.slow(0.5f);
    m.pause();
    m.resume();
    EXPECT_EQ(m.text(), "slow x0.5");
}

// Space follows the mode; f and r double the scale while the same trick play
// goes on (x2 x4 x8, then x2 again) and start at x2 from any other mode; the
// arrows seek 10 s from the position, never before the start.
TEST(QmxplayParts, KeysAskForTheCommandTheirModeCallsFor) {
    using qmxplay::Key;
    using qmxplay::KeyKind;
    using qmxplay::PlayMode;
    auto in_trick = [](bool forward, float scale) {
        PlayMode m;
        m.trick(forward, scale);
        return m;
    };
    PlayMode paused;
    paused.pause();
    PlayMode paused_ff = in_trick(true, 4.0f);
    paused_ff.pause();
    const Key space{KeyKind::kChar, ' '}, f{KeyKind::kChar, 'f'}, r{KeyKind::kChar, 'r'};
    struct Case {
        const char* name;
        PlayMode mode;
        Key key;
        float position_s;
        const char* command;
        double value;
    };
    for (const Case& c : std::vector<Case>{
             {"space while playing", PlayMode(), space, 0, "pause", 0},
             {"space while paused", paused, space, 0, "continue", 0},
             {"f while playing", PlayMode(), f, 0, "ff", 2},
             {"f in ff x2", in_trick(true, 2), f, 0, "ff", 4},
             {"f in ff x4", in_trick(true, 4), f, 0, "ff", 8},
             {"f in ff x8", in_trick(true, 8), f, 0, "ff", 2},
             {"f in rw x4", in_trick(false, 4), f, 0, "ff", 2},
             {"r in rw x4", in_trick(false, 4), r, 0, "rw", 8},
             {"f while a ff is paused", paused_ff, f, 0, "ff", 2},
             {"right arrow", PlayMode(), {KeyKind::kRight, 0}, 12.5f, "seek", 22.5},
             {"left arrow", PlayMode(), {KeyKind::kLeft, 0}, 12.5f, "seek", 2.5},
             {"left arrow near the start", PlayMode(), {KeyKind::kLeft, 0}, 3, "seek", 0},
         }) {
        const qmxplay::KeyAction a = qmxplay::key_action(c.key, c.mode, c.position_s);
        ASSERT_EQ(a.kind, qmxplay::KeyAction::Kind::kCommand) << c.name;
        EXPECT_EQ(a.command.name, c.command) << c.name;
        EXPECT_DOUBLE_EQ(a.command.value, c.value) << c.name;
    }
}

// A packet on `pid` that starts a PES with the 33-bit `pts`.
std::vector<uint8_t> pes_packet(uint16_t pid, int64_t pts) {
    std::vector<uint8_t> p(188, 0xff);
    const uint8_t head[] = {0x47, static_cast<uint8_t>(0x40 | (pid >> 8)), static_cast<uint8_t>(pid), 0x10,
                            0, 0, 1, 0xe0, 0, 0, 0x80, 0x80, 5};
    std::copy(std::begin(head), std::end(head), p.begin());
    p[13] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0e));
    p[14] = static_cast<uint8_t>(pts >> 22);
    p[15] = static_cast<uint8_t>(0x01 | ((pts >> 14) & 0xfe));
    p[16] = static_cast<uint8_t>(pts >> 7);
    p[17] = static_cast<uint8_t>(0x01 | ((pts << 1) & 0xfe));
    return p;
}

TEST(QmxplayParts, PositionClockFollowsThePtsOfItsPidAcrossBlocksAndTheWrap) {
    qmxplay::TsClock clock;
    const int64_t first = (int64_t{1} << 33) - 90000;  // one second before the 33-bit wrap
    clock.reset(0x100, first);
    EXPECT_LT(clock.position_s(), 0);  // nothing seen yet

    // Five seconds in, past the wrap, in a packet cut between two blocks
    // that do not start on a packet boundary.
    std::vector<uint8_t> stream = {0x00, 0x12};  // tail of an earlier packet
    auto a = pes_packet(0x100, 4 * 90000);
    stream.insert(stream.end(), a.begin(), a.end());
    clock.feed(stream.data(), 100);
    EXPECT_LT(clock.position_s(), 0);
    clock.feed(stream.data() + 100, stream.size() - 100);
    EXPECT_DOUBLE_EQ(clock.position_s(), 5.0);

    auto other = pes_packet(0x101, 9 * 90000);  // another PID does not move it
    clock.feed(other.data(), other.size());
    EXPECT_DOUBLE_EQ(clock.position_s(), 5.0);

    auto early = pes_packet(0x100, first - 3000);  // a little before the first PTS: the start
    clock.feed(early.data(), early.size());
    EXPECT_DOUBLE_EQ(clock.position_s(), 0.0);

    clock.forget();  // after a jump the old position is wrong
    EXPECT_LT(clock.position_s(), 0);
}

}  // namespace
