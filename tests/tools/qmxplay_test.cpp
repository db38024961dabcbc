// qmxplay (the library through its public API, as a program) against qmxvod:
// recordings, scripted commands and the requests and events they make,
// trick play back to the start, and the error lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/gst_peer.h"
#include "common/sample_media.h"
#include "common/wait_until.h"
#include "vod_harness.h"

using namespace qmxtest;

namespace {

std::string qmxplay() { return QMX_QMXPLAY_PATH; }

// The process id keeps test programs that run at the same time apart, and the tag keeps the tests
// of one run apart. The caller removes the file.
std::string temp_path(const std::string& tag) {
    return "/tmp/qmxplay-" + tag + "-" + std::to_string(getpid()) + ".ts";
}

// The format options make ffprobe print the bare number of seconds, without section header or key.
// atof gives 0 for output that holds no number, so a failed probe shows up as a wrong duration.
double ffprobe_duration(const std::string& path) {
    return std::atof(
        run_capture("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + path, 30).c_str());
}

// `command -v` is built into the shell and exits with 0 when the name is found, so ffprobe itself
// is not run.
bool have_ffprobe() {
    int st = 0;
    run_capture("command -v ffprobe", 5, &st);
    return st == 0;
}

std::vector<std::string> requests(const VodServer& vod) { return vod.request_lines(); }

// A request-log line: starts with `prefix`, holds `parts` in order, and none of `absent`.
struct Match {
    std::string prefix;
    std::vector<std::string> parts;
    // Defaulted so that a prefix and its parts are enough to build a Match.
    std::vector<std::string> absent = {};
};

// The search for a part starts where the previous one ended, so parts must come in order and
// cannot overlap. The text between them is free: {" range=npt=2", "- speed=1.0"} accepts "
// range=npt=22.013- speed=1.0".
bool matches(const std::string& line, const Match& m) {
    if (line.rfind(m.prefix, 0) != 0) return false;
    std::size_t at = m.prefix.size();
    for (const auto& p : m.parts) {
        at = line.find(p, at);
        if (at == std::string::npos) return false;
        at += p.size();
    }
    // Unlike the parts, these are looked for in the whole line, whatever the position.
    for (const auto& a : m.absent)
        if (line.find(a) != std::string::npos) return false;
    return true;
}

// Callers pass the last hit plus one to demand a strictly later line. With npos that sum wraps to
// 0 and the search would start again at the top, so a hit must be asserted before it is used this
// way.
std::size_t index_of(const std::vector<std::string>& lines, const Match& m, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (matches(lines[i], m)) return i;
    return std::string::npos;
}

// A loopback port with no listener: bound once by us, then released.
int unused_port() {
    // The zeroed sin_port asks the kernel to choose a free port, which getsockname then reads
    // back. listen() is not called, so a connection to the port is refused at once.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    // Still 0 when bind or getsockname failed.
    return port;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
}

// Plays the file three times against one server: into a file, to standard output with the monitor
// on, and into a pipe whose reader leaves early. The request checks at the end read the log of all
// three runs together.
TEST(QmxplayVod, PlainPlayRecordsExactlyTheServedBytes) {
    QMX_REQUIRE_SAMPLE(media, 10);
    VodServer vod(media.path, {"--fast"});
    ASSERT_TRUE(vod) << vod.error();
    std::string out = temp_path("plain");
    // Starts at a value no check accepts, so a status that was not stored cannot pass for success.
    int st = -1;
    std::string log = run_capture(qmxplay() + " " + vod.url() + " -o " + out, 60, &st);
    EXPECT_EQ(st, 0) << log;
    std::string a = read_file(out), b = read_file(media.path);
    EXPECT_EQ(a.size(), b.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both recordings on a mismatch. The
    // size check before it gives the readable hint.
    EXPECT_TRUE(a == b) << "recording differs from the served file";
    EXPECT_NE(log.find("end of stream: " + std::to_string(b.size()) + " bytes"), std::string::npos) << log;
    // The pids and stream types are those of the sample programme: 27 is H.264 and 15 is AAC in
    // ADTS.
    EXPECT_NE(log.find("duration 10.0 s, video pid 256 type 27, audio pid 257 type 15"), std::string::npos) << log;
    // A transport stream packet has 188 bytes, so the packet count follows from the file size.
    EXPECT_NE(log.find("stream health: 0 continuity-counter errors in " + std::to_string(b.size() / 188) + " packets"),
              std::string::npos)
        << log;
    if (have_ffprobe()) {
        EXPECT_NEAR(ffprobe_duration(out), ffprobe_duration(media.path), 0.5);
    }
    std::remove(out.c_str());

    // The same through standard output, with the resource monitor switched
    // on: it prints its figures on standard output, which must never end up
    // in the recording.
    const std::string conf = std::string(QMX_CONFIG_DIR) + "/qmxrtsp.conf";
    run_capture("mkdir -p " + std::string(QMX_CONFIG_DIR), 5);
    // If the file cannot be opened the run goes ahead without the switch, and the check for
    // "Monitoring 1" below reports it.
    if (FILE* f = std::fopen(conf.c_str(), "w")) {
        std::fputs("[Gloval]\nMonitoring=1\n", f);
        std::fclose(f);
    }
    // Redirections apply from left to right: standard error first joins the captured output, then
    // standard output alone is turned to the file. In the other order the messages would land in
    // the recording.
    log = run_capture(qmxplay() + " " + vod.url() + " -o - --quiet 2>&1 > " + out, 60, &st);
    // Removed before the checks, so that later runs of the player do not start with the monitor
    // on.
    std::remove(conf.c_str());
    EXPECT_EQ(st, 0) << log;
    EXPECT_NE(log.find("Monitoring 1"), std::string::npos) << "the switch was not read: " << log;
    // The monitor thread's first raw line ("pid N"; its tick counts follow a
    // second later, after this fast run has ended) went to standard error too.
    // ("Monitoring 1" comes first, so the line starts after a line feed.)
    const size_t pid_at = log.find("\npid ");
    // The searched text is five characters long, so pid_at + 5 is the first character after it.
    // The bound is tested before the access, and the cast is needed because isdigit is undefined
    // for negative values.
    EXPECT_TRUE(pid_at != std::string::npos && pid_at + 5 < log.size() &&
                std::isdigit(static_cast<unsigned char>(log[pid_at + 5])))
        << "the monitor did not run: " << log;
    const std::string c = read_file(out);
    EXPECT_EQ(c.size(), b.size());
    EXPECT_TRUE(c == b);
    std::remove(out.c_str());

    // A viewer that closes the pipe (`-o - | ffplay -`, then quitting it)
    // ends the player as done.
    log = run_capture("{ " + qmxplay() + " " + vod.url() + " -o - --quiet; echo status $? >&2; } | head -c 1000 >/dev/null",
                      60, &st);
    // The status is echoed inside the braces because the pipeline's own status is that of head,
    // which is why st is not checked here. head leaves after 1000 bytes, so the player's later
    // writes find no reader.
    EXPECT_NE(log.find("standard output closed by its reader"), std::string::npos) << log;
    EXPECT_NE(log.find("status 0\n"), std::string::npos) << log;

    auto req = requests(vod);
    EXPECT_NE(index_of(req, Match{"SETUP ", {" transport=RTP/AVP/TCP;interleaved=0-1 -> 200"}}), std::string::npos)
        << joined(req);
    EXPECT_NE(index_of(req, Match{"TEARDOWN ", {" -> 200"}}), std::string::npos) << joined(req);
}

TEST(QmxplayVod, ScriptedCommandsMakeTheRequestsAndEventsExpected) {
    QMX_REQUIRE_SAMPLE(media, 30);
    VodServer vod(media.path);  // real-time pacing, so the script meets a live stream
    ASSERT_TRUE(vod) << vod.error();
    std::string out = temp_path("script");
    int st = -1;
    std::string log = run_capture(qmxplay() + " " + vod.url() + " -o " + out +
                                      " --verbose --commands pause@1.5,continue@3,seek=20@4,ff=4@6,normal@7.5,quit@9",
                                  60, &st);
    EXPECT_EQ(st, 0) << log;
    auto req = requests(vod);
    std::string all = joined(req);
    // play from 0, pause, continue (PLAY without Range), seek (PAUSE + PLAY at 20),
    // fast forward (PAUSE + PLAY with Scale 4 from the position), normal (PAUSE +
    // PLAY with a Range and no Scale), TEARDOWN.
    std::size_t i = index_of(req, Match{"PLAY ", {" range=npt=0.000- speed=1.0 -> 200"}});
    ASSERT_NE(i, std::string::npos) << all;
    i = index_of(req, Match{"PAUSE ", {" -> 200"}}, i + 1);
    ASSERT_NE(i, std::string::npos) << all;
    i = index_of(req, Match{"PLAY ", {" speed=1.0 -> 200"}, {"range=", "scale="}}, i + 1);
    ASSERT_NE(i, std::string::npos) << all;
    i = index_of(req, Match{"PAUSE ", {" -> 200"}}, i + 1);
    ASSERT_NE(i, std::string::npos) << all;
    i = index_of(req, Match{"PLAY ", {" range=npt=20.000- speed=1.0 -> 200"}}, i + 1);
    ASSERT_NE(i, std::string::npos) << all;
    i = index_of(req, Match{"PAUSE ", {" -> 200"}}, i + 1);
    ASSERT_NE(i, std::string::npos) << all;
    i = index_of(req, Match{"PLAY ", {" range=npt=2", "- speed=1.0 scale=4.0 -> 200"}}, i + 1);
    ASSERT_NE(i, std::string::npos) << all;
    i = index_of(req, Match{"PLAY ", {" range=npt=2", "- speed=1.0 -> 200"}, {"scale="}}, i + 1);
    ASSERT_NE(i, std::string::npos) << all;
    EXPECT_NE(index_of(req, Match{"TEARDOWN ", {" -> 200"}}, i + 1), std::string::npos) << all;
    for (const auto& l : req) EXPECT_EQ(l.find("-> 4"), std::string::npos) << l;

    // What the player reported: each command's result and the server's
    // acknowledgements as events.
    for (const char* want : {"pause at", "continue at", "seek 20.0 at 00:20.0 -> 0", "ff 4 at", "normal at",
                             "event paused (1)", "event resumed (2)", "quit by script"})
        EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
    EXPECT_EQ(log.find("-> 1"), std::string::npos) << "a command failed\n" << log;
    // The seek and the returns from trick play break the counters; none of
    // it is a stream error.
    EXPECT_NE(log.find("stream health: 0 continuity-counter errors"), std::string::npos) << log;
    if (have_ffprobe()) {
        std::string streams =
            run_capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out, 30);
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
        EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    }
    std::remove(out.c_str());
}

// GNU forms of the options; a start position is a break of the counters
// like a seek, not a stream error.
TEST(QmxplayVod, AttachedOptionValuesShortFlagsAndAStartPositionWithoutErrors) {
    QMX_REQUIRE_SAMPLE(media, 10);
    VodServer vod(media.path);
    ASSERT_TRUE(vod) << vod.error();
    std::string out = temp_path("gnu");
    int st = -1;
    std::string log = run_capture(qmxplay() + " " + vod.url() + " --seek=3 --output=" + out +
                                      " -v --commands=pause@0.5,continue@1 --for=2",
                                  30, &st);
    EXPECT_EQ(st, 0) << log;
    EXPECT_NE(log.find("time limit reached: "), std::string::npos) << log;
    EXPECT_NE(log.find(", written to " + out), std::string::npos) << log;
    EXPECT_NE(log.find("event paused (1)"), std::string::npos) << "-v shows events\n" << log;
    EXPECT_NE(log.find("stream health: 0 continuity-counter errors"), std::string::npos) << log;
    EXPECT_GT(read_file(out).size(), 0u);
    auto req = requests(vod);
    EXPECT_NE(index_of(req, Match{"PLAY ", {" range=npt=3.000- "}}), std::string::npos) << joined(req);
    std::remove(out.c_str());

    log = run_capture(qmxplay() + " " + vod.url() + " --for=1 -q", 30, &st);
    EXPECT_EQ(st, 0) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "-q: the summary and the health only\n" << log;
}

TEST(QmxplayVod, RewindToTheStartPlaysOnFromTheBeginning) {
    QMX_REQUIRE_SAMPLE(media, 10);
    VodServer vod(media.path);
    ASSERT_TRUE(vod) << vod.error();
    int st = -1;
    // Play starts at 6 s and is near 7 when the rewind begins after one second. At eight times the
    // rate the start is reached about 0.9 s later, which leaves some two seconds of the four for
    // the restart.
    std::string log = run_capture(qmxplay() + " " + vod.url() + " --seek 6 --commands rw=8@1 --for 4", 30, &st);
    EXPECT_EQ(st, 0) << log;
    EXPECT_NE(log.find("start of the programme reached"), std::string::npos) << log;
    auto req = requests(vod);
    std::size_t i = index_of(req, Match{"PLAY ", {" scale=-8.0 -> 200"}});
    ASSERT_NE(i, std::string::npos) << joined(req);
    // Searching on from each hit proves the order: rewind, then the server's event, then a new
    // PLAY from 0.
    i = index_of(req, Match{"event FREND", {}}, i + 1);
    ASSERT_NE(i, std::string::npos) << joined(req);
    EXPECT_NE(index_of(req, Match{"PLAY ", {" range=npt=0.000- speed=1.0 -> 200"}}, i + 1), std::string::npos)
        << joined(req);
}

TEST(QmxplayVod, FailuresGiveOneClearLineAndAnErrorStatus) {
    QMX_REQUIRE_SAMPLE(media, 10);
    VodServer vod(media.path);
    ASSERT_TRUE(vod) << vod.error();
    struct Case {
        std::string args;
        // In the table below, 1 stands for a session that could not be set up and 2 for arguments
        // the player refuses, including a start position beyond the programme's length.
        int status;
        std::string line;
    };
    const std::string port = std::to_string(vod.port());
    const std::string refused_port = std::to_string(unused_port());
    const std::string out = temp_path("failed");
    // The last two cases put another option where a value belongs: it must be reported as a
    // missing value, not taken as a file name or a number.
    std::vector<Case> cases = {
        {"rtsp://127.0.0.1:" + refused_port + "/x.ts", 1,
         "setup failed (101): connection refused by 127.0.0.1:" + refused_port + "\n"},
        {vod.url_of("missing.ts"), 1, "setup failed (101): server answered 404 Not Found to DESCRIBE\n"},
        {"rtsp://127.0.0.1/x.ts", 2, "no port (\"rtsp://127.0.0.1/x.ts\"): the library needs an explicit port"},
        {"rtsp://127.0.0.1:" + port, 2, "no path: the library needs a '/'"},
        {"http://127.0.0.1:" + port + "/x.ts", 2, "the URL must start with rtsp:// or tvsrtsp://"},
        {vod.url() + " --seek 10", 2, "--seek 10 is past the end: the programme lasts "},
        {vod.url() + " --commands bogus@1", 2, "unknown command 'bogus'"},
        {vod.url() + " -o --no-keys", 2, "-o needs a value"},
        {"--seek --for 3 " + vod.url(), 2, "--seek needs a value"},
    };
    for (const auto& c : cases) {
        int st = -1;
        std::string log = run_capture(qmxplay() + " " + c.args + " -o " + out + " --for 5", 30, &st);
        EXPECT_EQ(st, c.status) << c.args << "\n" << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.args << "\n" << log;
        // Nothing is created before the session is set up.
        EXPECT_NE(access(out.c_str(), F_OK), 0) << c.args << " created " << out;
        // A file left by one failing case would otherwise make the following cases fail too.
        std::remove(out.c_str());
    }
}

// A killed server sends nothing more: the status line says how long
// nothing came until the library gives up, and the recording made so far
// stays, whole packets that ffprobe reads.
TEST(QmxplayVod, AServerKilledMidStreamEndsThePlayerWithAnErrorAndKeepsTheRecording) {
    QMX_REQUIRE_SAMPLE(media, 30);
    auto vod = std::make_unique<VodServer>(media.path);
    ASSERT_TRUE(*vod) << vod->error();
    const std::string out = temp_path("dies");
    int st = -1;
    std::string log;
    std::thread t([&] { log = run_capture(qmxplay() + " " + vod->url() + " -o " + out + " --for 20", 40, &st); });
    // Mid-stream: once the recording holds stream bytes.
    const bool mid_stream = wait_until(
        [&] {
            struct stat sb {};
            return ::stat(out.c_str(), &sb) == 0 && sb.st_size > 0;
        },
        20000);
    ::kill(vod->pid(), SIGKILL);
    t.join();
    vod->stop();
    ASSERT_TRUE(mid_stream) << vod->request_log() << log;
    EXPECT_EQ(st, 1) << log;
    EXPECT_NE(log.find("stream failed (105)"), std::string::npos) << log;
    // Once nothing comes, the status lines say so, not "playing".
    const std::size_t silent = log.find("\nno data for ");
    ASSERT_NE(silent, std::string::npos) << log;
    EXPECT_GE(std::atoi(log.c_str() + silent + 13), 2) << log;
    EXPECT_EQ(log.find("\nplaying ", silent), std::string::npos) << log;
    const std::string rec = read_file(out);
    EXPECT_GT(rec.size(), 0u);
    EXPECT_EQ(rec.size() % 188, 0u);
    EXPECT_NE(log.find("the recording so far is kept: " + out + ", " + std::to_string(rec.size()) + " bytes (" +
                       std::to_string(rec.size() / 188) + " whole packets), a valid transport stream"),
              std::string::npos)
        << log;
    if (have_ffprobe()) {
        std::string streams = run_capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out, 30, &st);
        EXPECT_EQ(st, 0) << streams;
        EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    }
    std::remove(out.c_str());
}

}  // namespace

namespace {

TEST(QmxplayGstPeer, RecordingFromGStreamersServerIsAcceptedByFfprobe) {
    if (!have_ffprobe()) GTEST_SKIP() << "ffprobe not installed";
    QMX_REQUIRE_SAMPLE(media, 10);
    qmxtest::GstPeer::Options o;
    o.sdp_attrs = true;
    o.fast = true;
    QMX_REQUIRE_GST_PEER(peer, media.path, o);
    std::string out = temp_path("gst");
    int st = -1;
    std::string log = run_capture(qmxplay() + " " + peer.url() + " -o " + out + " --for 30", 60, &st);
    EXPECT_EQ(st, 0) << log;
    // Shows that the player ended with the stream and not through its 30 s limit.
    EXPECT_NE(log.find("end of stream"), std::string::npos) << log;
    // st now takes ffprobe's own status, which shows whether it could read the recording at all.
    std::string streams = run_capture("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + out, 30, &st);
    EXPECT_EQ(st, 0) << streams;
    EXPECT_NE(streams.find("h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac"), std::string::npos) << streams;
    EXPECT_NEAR(ffprobe_duration(out), ffprobe_duration(media.path), 0.5);
    std::remove(out.c_str());
}

}  // namespace
