// The desk tools as a user meets them: qmxplay's set-up diagnoses against the
// scripted server and qmxvod, --probe, keys through a pseudo-terminal, the
// arguments of both tools; and the library on the desk: its log lines and
// where it finds its configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/log_capture.h"
#include "common/rtsp_script_server.h"
#include "common/sample_media.h"
#include "support/log_lines.h"
#include "vod_harness.h"

using namespace qmxtest;
namespace ll = qmx::log_lines;

namespace {

// These tests run the built qmxplay and qmxvod programs and judge them by exit status and printed
// text. Short runs go through run_capture, which hands back the output and fills in the status.
// Runs that need a dialogue hold a ChildProcess, read line by line, or a PtyPlayer, which types
// keys and searches the output gathered so far. The far end is a RtspScriptServer, whose script is
// laid down before start(), or a VodServer or qmxvod serving sample media, where the logged
// requests can be checked as well as the player's words.
std::string qmxplay() { return QMX_QMXPLAY_PATH; }
std::string qmxvod() { return QMX_QMXVOD_PATH; }

// mkdtemp replaces the XXXXXX inside t itself, so the name has to sit in a writable local string.
// A failure gives an empty string, which callers assert against before building paths from it.
std::string temp_dir(const std::string& tag) {
    std::string t = "/tmp/qmxdesk-" + tag + "-XXXXXX";
    return mkdtemp(t.data()) ? t : std::string();
}

// Read from the steady clock, so a change of the system time cannot stretch or cut short the
// deadlines built on it.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- set-up failures, diagnosed by qmxplay's own exchange -----------------

TEST(QmxplayDiagnosis, ScriptedServersGetOneLineSayingWhy) {
    // A description with a range and a control line but neither a=videopid: nor a=audiopid:, which
    // is exactly what the second case must be told about.
    const std::string standard_sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=plain\r\nt=0 0\r\na=range:npt=0-30\r\nm=video 0 RTP/AVP 33\r\n"
        "a=control:*\r\n";
    struct Case {
        const char* name;
        std::function<void(RtspScriptServer&)> script;  // the library's connection, then the probe's
        std::string line;
        bool exact_script = true;  // false: the library may connect once more before the probe
    };
    std::vector<Case> cases = {
        {"404 to DESCRIBE",
         [](RtspScriptServer& s) {
             // Round 0 plays on the first connection, which needs no accept_next(); round 1 moves
             // to the second connection and gives the same answers, so the library and the probe
             // both meet the 404.
             for (int i = 0; i < 2; ++i) {
                 if (i) s.accept_next();
                 s.expect("OPTIONS").reply(200, {"Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN"});
                 s.expect("DESCRIBE").reply(404);
             }
         },
         "server answered 404 Not Found to DESCRIBE\n"},
        {"standard server without the VOD attributes",
         [&](RtspScriptServer& s) {
             s.expect("OPTIONS").reply(200, {"Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN"});
             s.expect("DESCRIBE").reply(200, {"Content-Type: application/sdp"}, standard_sdp);
             // The library's connection gets as far as SETUP, while the probe's script below ends
             // at DESCRIBE: the description alone shows what is lacking.
             s.expect("SETUP").reply(200, {"Session: {session}", "Transport: RTP/AVP/TCP;interleaved=0-1"});
             s.accept_next();
             s.expect("OPTIONS").reply(200);
             s.expect("DESCRIBE").reply(200, {"Content-Type: application/sdp"}, standard_sdp);
         },
         "the description has no a=videopid:/a=audiopid: lines (this library needs the VOD attributes; a "
         "standard RTSP server does not send them)\n"},
        {"closed without an answer",
         [](RtspScriptServer& s) {
             s.expect("OPTIONS").close();
             s.accept_next();
             s.expect("OPTIONS").close();
         },
         "the server closed the connection without answering OPTIONS\n"},
        {"not RTSP",
         [](RtspScriptServer& s) {
             // The library tries a few times on an answer it cannot read; the
             // probe's connection comes after them.
             for (int i = 0; i < 6; ++i) {
                 // Six rounds are an upper bound, not an expected count. That is why this case
                 // sets exact_script to false: rounds left unplayed must not fail it.
                 if (i) s.accept_next(2000);
                 s.expect("OPTIONS").send_text("HTTP/1.1 400 Bad Request\r\n\r\n");
             }
         },
         "the answer to OPTIONS is not RTSP: \"HTTP/1.1 400 Bad Request\"\n", false},
    };
    for (const auto& c : cases) {
        RtspScriptServer srv;
        c.script(srv);
        srv.start();
        int st = -1;
        std::string log = run_capture(qmxplay() + " " + srv.url("/vod/a.ts") + " --for 3", 30, &st);
        EXPECT_EQ(st, 1) << c.name << "\n" << log;
        EXPECT_NE(log.find("qmxplay: setup failed ("), std::string::npos) << c.name << "\n" << log;
        // The "): " ties the reason to the closing bracket of "setup failed (...", so the line
        // must follow as the diagnosis itself; what stands inside the brackets is left open.
        EXPECT_NE(log.find("): " + c.line), std::string::npos) << c.name << "\n" << log;
        // Without an exact script the number of connections varies and steps may remain unplayed,
        // so such a case is judged by the player's output alone.
        if (!c.exact_script) continue;
        EXPECT_TRUE(srv.wait_done(5000)) << c.name;
        EXPECT_TRUE(srv.ok()) << c.name << ": " << srv.error_text();
        EXPECT_EQ(srv.connections(), 2) << c.name << ": the library's connection and the probe's";
    }
}

TEST(QmxplayDiagnosis, ProbeShowsTheExchangeAndWhatTheLibraryReads) {
    QMX_REQUIRE_SAMPLE(media, 10);
    VodServer vod(media.path);
    ASSERT_TRUE(vod) << vod.error();
    int st = -1;
    std::string out = run_capture(qmxplay() + " --probe " + vod.url(), 30, &st);
    EXPECT_EQ(st, 0) << out;
    // These are fragments, not whole lines: "duration 9.9" also accepts further digits, and the
    // "\n" before "ok: " makes the verdict start a line of its own.
    for (const char* want : {"> OPTIONS rtsp://", "< RTSP/1.0 200 OK", "> DESCRIBE rtsp://", "> Accept: application/sdp",
                             "< a=videopid:256", "the library will read: duration 9.9", "video pid 256 type 27, audio pid 257 type 15",
                             "\nok: "})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    out = run_capture(qmxplay() + " --probe " + vod.url_of("missing.ts"), 30, &st);
    EXPECT_EQ(st, 1) << out;
    EXPECT_NE(out.find("problem: server answered 404 Not Found to DESCRIBE"), std::string::npos) << out;
    // With no description received there is nothing to interpret, so the summary of what the
    // library would read must be absent, not filled with defaults.
    EXPECT_EQ(out.find("will read"), std::string::npos) << out;
    // Nothing but the two requests reached the server: no SETUP, no PLAY.
    std::string log = vod.request_log();
    // The same server took both probes, so this log covers the successful one and the 404.
    EXPECT_EQ(log.find("SETUP"), std::string::npos) << log;
}

// ---- arguments of both tools ----------------------------------------------

TEST(DeskToolsArguments, VersionHelpAndWhatQmxvodCannotServe) {
    int st = -1;
    // Compared whole, so a stray extra line beside the version fails the test. The version macro
    // is a string literal that joins its neighbours at compile time.
    EXPECT_EQ(run_capture(qmxplay() + " --version", 5, &st), "qmxplay " QMX_PROJECT_VERSION "\n");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(run_capture(qmxvod() + " --version", 5, &st), "qmxvod " QMX_PROJECT_VERSION "\n");
    EXPECT_EQ(st, 0);
    std::string help = run_capture(qmxplay() + " --help", 5, &st);
    // "--demo " carries a trailing space because "--demo-dir" would otherwise satisfy the search
    // even if --demo itself were missing from the help.
    for (const char* opt : {"-o, --output", "--seek", "--for", "--commands", "--log", "--no-keys", "--quiet",
                            "--verbose", "--probe", "--demo ", "--demo-dir", "--vod", "--version", "--help"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    help = run_capture(qmxvod() + " --help", 5, &st);
    for (const char* opt : {"--dir", "--addr", "--port", "--fast", "--log-requests", "--max-clients", "--quiet",
                            "--version", "--help"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;

    std::string empty = temp_dir("empty");
    ASSERT_FALSE(empty.empty());
    struct Case {
        std::string args;
        int status;
        std::string line;
    };
    // Status 1 means the arguments were understood but the folder cannot be served; status 2 means
    // the arguments themselves are wrong. In the last case --port follows --dir directly and must
    // be seen as the next option, not swallowed as a folder name.
    for (const Case& c : std::vector<Case>{
             {"--dir " + empty + "/absent --port 0", 1, "qmxvod: cannot serve " + empty + "/absent: No such file"},
             {"--dir " + empty + " --port 0", 1, "qmxvod: " + empty + " holds no .ts file to serve"},
             {"--dir --port 0", 2, "--dir needs a value"},
         }) {
        std::string out = run_capture(qmxvod() + " " + c.args, 5, &st);
        EXPECT_EQ(st, c.status) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.args << "\n" << out;
    }
    // rmdir removes an empty folder and nothing else, which suffices because the test put no file
    // in it.
    rmdir(empty.c_str());
}

TEST(DeskToolsArguments, AMistakeIsNamedWithAPointerToHelpNotTheWholeText) {
    const std::string play_hint = "qmxplay: try 'qmxplay --help' for the options\n";
    const std::string vod_hint = "qmxvod: try 'qmxvod --help' for the options\n";
    // The leading space serves twice: it separates the URL from the program name in the commands,
    // and it supplies the space after "the first was" in the expected message about a second URL.
    const std::string url = " rtsp://127.0.0.1:9/x.ts";  // never reached: the arguments fail first
    struct Case {
        std::string cmd;
        std::string out;  // all the tool prints
    };
    // A missing URL is the one mistake that also brings the short usage, with or without other
    // valid options; the remaining cases expect one line naming the mistake and then the hint.
    // "--for=" has an empty value and is refused like "abc", whereas "--output" at the end has no
    // value at all and gets a different message.
    for (const Case& c : std::vector<Case>{
             {qmxplay(),
              "qmxplay: no URL given\nusage: qmxplay URL [options]\n       qmxplay --probe URL\n"
              "       qmxplay --demo [--demo-dir DIR] [--vod PATH]\n" + play_hint},
             {qmxplay() + " --for=3 -q", "qmxplay: no URL given\nusage: qmxplay URL [options]\n"
                                         "       qmxplay --probe URL\n"
                                         "       qmxplay --demo [--demo-dir DIR] [--vod PATH]\n" + play_hint},
             {qmxplay() + url + " --bogus", "qmxplay: unknown option --bogus\n" + play_hint},
             {qmxplay() + url + " -x", "qmxplay: unknown option -x\n" + play_hint},
             {qmxplay() + url + " --quiet=1", "qmxplay: --quiet takes no value\n" + play_hint},
             {qmxplay() + url + " --for=abc", "qmxplay: --for needs seconds >= 0\n" + play_hint},
             {qmxplay() + url + " --for=", "qmxplay: --for needs seconds >= 0\n" + play_hint},
             {qmxplay() + url + " --output", "qmxplay: --output needs a value\n" + play_hint},
             {qmxplay() + url + " other", "qmxplay: a second URL other (the first was" + url + ")\n" + play_hint},
             {qmxvod() + " --bogus", "qmxvod: unknown option --bogus\n" + vod_hint},
             {qmxvod() + " --port=x", "qmxvod: bad port\n" + vod_hint},
             {qmxvod() + " --fast=1", "qmxvod: --fast takes no value\n" + vod_hint},
         }) {
        int st = -1;
        EXPECT_EQ(run_capture(c.cmd, 10, &st), c.out) << c.cmd;
        EXPECT_EQ(st, 2) << c.cmd;
    }
}

// The folder as an absolute path, one URL per programme that works as it is
// pasted (and as tvsrtsp://), and a line when it stops.
TEST(DeskToolsArguments, QmxvodNamesItsFolderEachProgrammeAndItsStop) {
    QMX_REQUIRE_SAMPLE(media, 10);
    std::string dir = temp_dir("vodlines");
    ASSERT_FALSE(dir.empty());
    // b.ts is made before a.ts, yet a.ts is expected first below, so the programmes must be listed
    // by name. Links spare copying the sample.
    for (const char* name : {"b.ts", "a.ts"}) ASSERT_EQ(symlink(media.path.c_str(), (dir + "/" + name).c_str()), 0);
    // The folder as a path relative to this test's working folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string relative;
    // One "../" per slash climbs from the working folder to the root: "/home/u" has two slashes
    // and gives "../../". The absolute path without its first slash then leads down again.
    for (const char* c = cwd; *c; ++c)
        if (*c == '/') relative += "../";
    // The trailing slash is deliberate input: the folder is expected back as dir, absolute and
    // without it.
    relative += dir.substr(1) + "/";
    ChildProcess vod;
    // Port 0 lets the system choose a free port, so the number has to be read from the first line
    // the server prints.
    ASSERT_TRUE(vod.start({qmxvod(), "--port=0", "-q", relative}, true));
    auto first = vod.read_line(5000);
    ASSERT_TRUE(first);
    const std::string head = "qmxvod: serving " + dir + " on rtsp://127.0.0.1:";
    ASSERT_EQ(first->rfind(head, 0), 0u) << *first;
    // What remains after the head is the port and a closing slash; the extra 1 drops the slash, so
    // "40123/" gives "40123". The next check rebuilds the line and so catches a missing slash.
    const std::string port = first->substr(head.size(), first->size() - head.size() - 1);
    EXPECT_EQ(*first, head + port + "/");
    std::vector<std::string> urls;
    for (int i = 0; i < 2; ++i) {
        auto l = vod.read_line(5000);
        ASSERT_TRUE(l);
        urls.push_back(*l);
    }
    EXPECT_EQ(urls[0], "qmxvod: play rtsp://127.0.0.1:" + port + "/a.ts");
    EXPECT_EQ(urls[1], "qmxvod: play rtsp://127.0.0.1:" + port + "/b.ts");

    int st = -1;
    // Cutting off the fixed words leaves the URL just as a user would copy it from the terminal.
    std::string pasted = urls[1].substr(std::string("qmxvod: play ").size());
    std::string out = run_capture(qmxplay() + " " + pasted + " --for=1 -q", 30, &st);
    EXPECT_EQ(st, 0) << out;
    out = run_capture(qmxplay() + " tvs" + pasted + " --for=1 -q", 30, &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("time limit reached: "), std::string::npos) << out;

    ASSERT_EQ(kill(vod.pid(), SIGTERM), 0);
    auto last = vod.read_line(5000);
    ASSERT_TRUE(last);
    // The two connections are the two qmxplay runs above, one each: a set-up that succeeds needs
    // no second connection for diagnosis.
    EXPECT_EQ(*last, "qmxvod: stopped after 2 connections");
    EXPECT_EQ(vod.wait(5000), 0);
    // rm -rf deletes the links themselves and does not follow them, so the shared sample survives.
    run_capture("rm -rf " + dir, 10);
}

TEST(DeskToolsArguments, QmxvodOnAllAddressesNamesTheLoopbackUrl) {
    QMX_REQUIRE_SAMPLE(media, 10);
    int st = -1;
    // In a network namespace of its own, where 0.0.0.0 reaches nothing else.
    run_capture("unshare -rn true", 5, &st);
    // Some kernels and containers refuse unprivileged namespaces; the trial run with "true" tells
    // that apart from a failure of qmxvod.
    if (st != 0) GTEST_SKIP() << "no user network namespaces here";
    std::string dir = media.path.substr(0, media.path.rfind('/'));
    std::string name = media.path.substr(media.path.rfind('/') + 1);
    // qmxvod serves until it is stopped, so timeout sends it SIGINT after 2 seconds. The status is
    // not collected, since timeout reports its own 124 when the time runs out.
    std::string out =
        run_capture("timeout -s INT 2 unshare -rn " + qmxvod() + " --addr 0.0.0.0 --port 0 --quiet --dir " + dir, 10);
    const std::string on = " on rtsp://0.0.0.0:";
    std::size_t at = out.find(on);
    ASSERT_NE(at, std::string::npos) << out;
    std::string port = out.substr(at + on.size(), out.find('/', at + on.size()) - at - on.size());
    ASSERT_FALSE(port.empty()) << out;
    EXPECT_NE(out.find("qmxvod: from this machine: rtsp://127.0.0.1:" + port + "/"), std::string::npos) << out;
    EXPECT_NE(out.find(".ts\n"), std::string::npos) << out;
}

// ---- keys through a pseudo-terminal ---------------------------------------

// qmxplay with a pseudo-terminal as its standard input, output and error.
class PtyPlayer {
public:
    bool start(const std::vector<std::string>& args, int columns) {
        // The size is handed to forkpty so that the terminal already has it when the player first
        // asks for its width.
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = static_cast<unsigned short>(columns);
        pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // The child works on its own copy of args after the fork, so these pointers stay valid
            // until execv replaces the process. execv does not search PATH, so a[0] must be a
            // path, and the list must end in a null pointer.
            std::vector<char*> a;
            for (const auto& s : args) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            // Reached when execv fails. _exit skips the exit handlers and stdio buffers inherited
            // from the test process, which would otherwise run or be written twice.
            _exit(127);
        }
        return true;
    }
    // A failed ASSERT leaves a test while the player still runs, so it is killed and reaped here.
    // After wait_exit() pid_ is -1 and no signal goes out, as the number may by then belong to
    // another process.
    ~PtyPlayer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    // Reads until `needle` appears after offset `from`; its offset, or npos.
    std::size_t wait_for(const std::string& needle, std::size_t from, int timeout_ms = 8000) {
        // The deadline is fixed once, so a player that keeps redrawing cannot prolong the wait
        // with each small read.
        int64_t end = now_ms() + timeout_ms;
        for (;;) {
            // The search restarts at `from` after every read, because the needle may arrive split
            // over two of them.
            std::size_t at = out_.find(needle, from);
            if (at != std::string::npos) return at;
            int64_t left = end - now_ms();
            if (left <= 0 || !read_some(static_cast<int>(left))) return std::string::npos;
        }
    }
    // A failed assertion here returns from send() alone; the calling test carries on and notices
    // at its next wait.
    void send(const std::string& keys) { ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    int wait_exit(int timeout_ms) {
        int64_t end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            // Reading goes on while waiting: a player blocked on a full terminal buffer could not
            // finish and exit.
            read_some(50);
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                // The last lines may still sit in the terminal after the process is gone; they are
                // gathered before the status is returned, so output() is complete for the checks
                // that follow.
                while (read_some(50)) {
                }
                // A death by signal is reported the way a shell does, 128 plus the signal number.
                // SIGINT is 2, so an exit with status 130 and a death by SIGINT look alike to the
                // caller.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
        }
        return -1;
    }
    const std::string& output() const { return out_; }

private:
    // Does at most one read of up to 4096 bytes. A timeout, an error and the closed far end all
    // give false, so callers that must tell them apart need their own deadline or waitpid.
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Positive while there is a child to reap; -1 before start() and after wait_exit() has
    // collected it.
    pid_t pid_ = -1;
    int fd_ = -1;
    // Output is appended and never trimmed, so an offset returned by wait_for() stays valid for
    // later searches.
    std::string out_;
};

TEST(QmxplayKeys, KeysOnATerminalBehaveAsInOtherPlayers) {
    QMX_REQUIRE_SAMPLE(media, 30);
    VodServer vod(media.path);  // real time, so the keys meet a live stream
    ASSERT_TRUE(vod) << vod.error();
    constexpr int kColumns = 60;
    PtyPlayer p;
    ASSERT_TRUE(p.start({qmxplay(), vod.url()}, kColumns));
    // `at` moves forward through the output with each match, so the waits check order as well as
    // presence: text from before an earlier match cannot satisfy a later one.
    std::size_t at = p.wait_for("keys: space pause/continue", 0);
    ASSERT_NE(at, std::string::npos) << p.output();
    ASSERT_NE(at = p.wait_for("playing", at), std::string::npos) << p.output();

    p.send("h");
    ASSERT_NE(at = p.wait_for("keys: space pause/continue", at + 1), std::string::npos) << p.output();
    p.send("x");
    ASSERT_NE(at = p.wait_for("key 'x' does nothing; h lists the keys", at), std::string::npos) << p.output();
    p.send(" ");
    ASSERT_NE(at = p.wait_for("pause at ", at), std::string::npos) << p.output();
    p.send("\x1b[C");  // right arrow while paused
    ASSERT_NE(at = p.wait_for("seek ", at), std::string::npos) << p.output();
    std::size_t seek_line = at;
    // The status line after the jump still says paused.
    ASSERT_NE(at = p.wait_for("\r\x1b[Kpaused ", at), std::string::npos) << p.output();
    // The rewind starts from the paused state, at scale 2, and no separate continue is sent first.
    p.send("r");
    ASSERT_NE(at = p.wait_for("rw 2 at ", at), std::string::npos) << p.output();
    p.send("s");  // slow forward from a rewind
    ASSERT_NE(at = p.wait_for("slow 0.5 at ", at), std::string::npos) << p.output();
    ASSERT_NE(at = p.wait_for("\r\x1b[Kslow x0.5", at), std::string::npos) << p.output();
    p.send("\x03");  // Ctrl-C
    EXPECT_EQ(p.wait_exit(10000), 130) << p.output();
    EXPECT_NE(p.output().find("qmxplay: interrupted: "), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("qmxplay: event "), std::string::npos) << "event lines need --verbose\n" << p.output();

    // Every redraw of the status line fits the terminal's 60 columns.
    const std::string& o = p.output();
    // A redraw begins with a carriage return and the erase-line sequence, 4 bytes in all, hence i
    // + 4 below. The drawn text then runs to the next \r or \n, or to the end of the output.
    for (std::size_t i = o.find("\r\x1b[K"); i != std::string::npos; i = o.find("\r\x1b[K", i + 1)) {
        std::size_t s = i + 4, e = o.find_first_of("\r\n", s);
        std::string drawn = o.substr(s, e == std::string::npos ? std::string::npos : e - s);
        if (drawn.rfind("qmxplay: ", 0) == 0) continue;  // a message line, not the status line
        // Strictly less: with 60 columns a status line may hold 59 characters at most.
        EXPECT_LT(drawn.size(), static_cast<std::size_t>(kColumns)) << drawn;
    }
    EXPECT_LT(seek_line, o.size());

    // The requests: the seek while paused is PLAY at the new place, then PAUSE
    // again; slow from the rewind is forward play at the place, then a slow
    // PLAY without a negative scale.
    auto req = vod.request_lines();
    std::string all;
    for (const auto& l : req) all += l + "\n";
    std::size_t i = 0;
    // Searches on from i and leaves i at the match, so the caller steps past it with ++i before
    // looking for a later request. The first PLAY search needs no step, because the PAUSE line it
    // starts on cannot match its prefix. An empty `lacks` excludes nothing.
    auto next = [&](const std::string& prefix, const std::string& has, const std::string& lacks) {
        for (; i < req.size(); ++i)
            if (req[i].rfind(prefix, 0) == 0 && req[i].find(has) != std::string::npos &&
                (lacks.empty() || req[i].find(lacks) == std::string::npos))
                return true;
        return false;
    };
    ASSERT_TRUE(next("PAUSE ", "-> 200", "")) << all;
    // The pause comes within the first seconds of play, so 10 s more lands between 10 and 20 and
    // the range starts with a 1: a pause at 2.5 asks for 12.5.
    ASSERT_TRUE(next("PLAY ", " range=npt=1", "scale=")) << all;  // the +10 s seek
    ++i;
    ASSERT_TRUE(next("PAUSE ", "-> 200", "")) << all;
    ++i;
    ASSERT_TRUE(next("PLAY ", "scale=-2.0 -> 200", "")) << all;
    ++i;
    ASSERT_TRUE(next("PLAY ", " range=npt=", "scale=")) << all;
    ++i;
    ASSERT_TRUE(next("PLAY ", " speed=0.5", "scale=-")) << all;
}

// Esc quits as in other players, once a short wait shows that no arrow key
// sequence follows it.
TEST(QmxplayKeys, ALoneEscQuits) {
    QMX_REQUIRE_SAMPLE(media, 30);
    VodServer vod(media.path);
    ASSERT_TRUE(vod) << vod.error();
    PtyPlayer p;
    ASSERT_TRUE(p.start({qmxplay(), vod.url()}, 80));
    std::size_t at = p.wait_for("q or Esc quit", 0);
    ASSERT_NE(at, std::string::npos) << p.output();
    ASSERT_NE(at = p.wait_for("playing", at), std::string::npos) << p.output();
    p.send("\x1b");
    // Quitting by key is a normal end with status 0, unlike the 130 after Ctrl-C.
    EXPECT_EQ(p.wait_exit(10000), 0) << p.output();
    EXPECT_NE(p.output().find("qmxplay: quit: ", at), std::string::npos) << p.output();
}

// ---- the library on the desk ----------------------------------------------

// Splits "MM-DD hh:mm:ss.mmm  PID   TID V QMXRTSP: text"; false when the line
// has another form.
bool parse_threadtime(const std::string& line, std::string& pid, std::string& tid, std::string& text) {
    // A template, not a time: a '0' stands for any digit, and the other characters must match as
    // they are.
    const std::string stamp = "00-00 00:00:00.000";
    if (line.size() < stamp.size()) return false;
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (stamp[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != stamp[i]) return false;
    std::size_t pos = stamp.size();
    // Reads one column from pos: at least one space, then digits, then something after them. From
    // "  812   815 V" the first call takes 812 and leaves pos at the spaces before 815, ready for
    // the second. A number that ends the line is refused, as the tag must still follow.
    auto number = [&](std::string& out) {
        std::size_t b = line.find_first_not_of(' ', pos);
        if (b == pos || b == std::string::npos) return false;
        std::size_t e = line.find_first_not_of("0123456789", b);
        if (e == b || e == std::string::npos) return false;
        out = line.substr(b, e - b);
        pos = e;
        return true;
    };
    if (!number(pid) || !number(tid)) return false;
    // The leading space belongs to the tag, so exactly one space may stand between the thread id
    // and the V.
    const std::string tag = " V QMXRTSP: ";
    if (line.compare(pos, tag.size(), tag) != 0) return false;
    text = line.substr(pos + tag.size());
    return true;
}

TEST(DeskLibrary, LogLinesAreLogcatThreadtimeOnePerLine) {
    QMX_REQUIRE_SAMPLE(media, 10);
    VodServer vod(media.path, {"--fast"});
    ASSERT_TRUE(vod) << vod.error();
    std::string dir = temp_dir("log");
    ASSERT_FALSE(dir.empty());
    std::string file = dir + "/lib.log";
    int st = -1;
    std::string out = run_capture(qmxplay() + " " + vod.url() + " --for 2 --quiet --log " + file, 30, &st);
    EXPECT_EQ(st, 0) << out;
    // --quiet: the summary and the stream health, nothing else.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(out.find("qmxplay: "), 0u) << out;
    // The "\n" in front requires the health line to come after the summary, which must open the
    // output.
    EXPECT_NE(out.find("\nqmxplay: stream health: "), std::string::npos) << out;
    std::ifstream in(file);
    std::set<std::string> pids, tids;
    std::vector<std::string> texts;
    std::string line;
    while (std::getline(in, line)) {
        std::string pid, tid, text;
        ASSERT_TRUE(parse_threadtime(line, pid, tid, text)) << line;
        pids.insert(pid);
        tids.insert(tid);
        texts.push_back(text);
        EXPECT_NE(text.find_first_not_of(" \r"), std::string::npos) << "empty line: " << line;
    }
    // Without this an absent or empty log would pass, since the loop above would then have checked
    // nothing.
    ASSERT_GT(texts.size(), 10u);
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_GE(tids.size(), 2u) << "the session thread's lines carry their own thread id";
    // The logged DESCRIBE answer is one message of several lines: each of its
    // lines is a line of the log.
    for (const char* want : {"a=videopid:256", "a=audiopid:257", "m=video 0 RTP/AVP 33"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;
    // The file goes first, because rmdir refuses a folder that still holds something.
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

TEST(DeskLibrary, ConfigurationFromTheEnvironmentOrTheInstalledSysconfdir) {
    std::string dir = temp_dir("conf");
    ASSERT_FALSE(dir.empty());
    auto write_conf = [](const std::string& folder, int pause) {
        run_capture("mkdir -p " + folder, 5);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a player is started on it.
        std::ofstream(folder + "/qmxrtsp.conf") << "[Gloval]\nPauseTime=" << pause << "\n";
    };
    const std::string url = "rtsp://127.0.0.1:9/x.ts";  // set-up fails at once; load_conf ran before
    write_conf(dir + "/env", 77);
    int st = -1;
    // The variable stands before the command and applies to this run alone. "--log -" puts the
    // library's log into the captured output; the status is not checked, as set-up is bound to
    // fail here.
    std::string out = run_capture("QMXRTSP_CONFIG_DIR=" + dir + "/env " + qmxplay() + " " + url + " --log -", 30, &st);
    EXPECT_NE(out.find(log_text(ll::kConfRead, (dir + "/env/qmxrtsp.conf").c_str())), std::string::npos) << out;
    EXPECT_NE(out.find(log_text(ll::kConfPauseTime, 77)), std::string::npos) << out;
    // This folder is never created, so the log must name the missing file at the given place.
    out = run_capture("QMXRTSP_CONFIG_DIR=" + dir + "/none " + qmxplay() + " " + url + " --log -", 30, &st);
    EXPECT_NE(out.find(log_text(ll::kConfMissing, (dir + "/none/qmxrtsp.conf").c_str())), std::string::npos) << out;

    // An installed copy reads <prefix>/etc/qmxrtsp, not the build tree.
    const std::string prefix = dir + "/prefix";
    out = run_capture(std::string(QMX_CMAKE_COMMAND) + " --install " QMX_BUILD_DIR " --prefix " + prefix, 120, &st);
    // The installed program and its folders are needed by what follows, so a failed install ends
    // the test here.
    ASSERT_EQ(st, 0) << out;
    // 55 differs from the 77 written earlier, so the logged value shows which file was read.
    write_conf(prefix + "/" QMX_INSTALL_SYSCONFDIR "/qmxrtsp", 55);
    // LD_LIBRARY_PATH points the installed player at the installed library. The command sets no
    // configuration folder of its own, so the place must come from where the copy was installed.
    out = run_capture("LD_LIBRARY_PATH=" + prefix + "/" QMX_INSTALL_LIBDIR " " + prefix + "/" QMX_INSTALL_BINDIR +
                          "/qmxplay " + url + " --log -",
                      30, &st);
    const std::string installed = prefix + "/" QMX_INSTALL_SYSCONFDIR "/qmxrtsp/qmxrtsp.conf";
    EXPECT_NE(out.find(log_text(ll::kConfRead, installed.c_str())), std::string::npos) << out;
    EXPECT_NE(out.find(log_text(ll::kConfPauseTime, 55)), std::string::npos) << out;
    run_capture("rm -rf " + dir, 30);
}

}  // namespace
