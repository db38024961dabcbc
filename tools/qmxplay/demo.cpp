// qmxplay --demo: sample programme, qmxvod on loopback, a scripted session.
#include "demo.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "library_log.h"
#include "mono_clock.h"
#include "player.h"

namespace qmxplay {

using qmxtools::mono_ms;

namespace {

// Covers the script's jump and fast forward: the seek lands at 30 s, 5 s of normal play bring it
// to about 35 s, and 5 s at x4 to about 55 s.
constexpr int kSampleSeconds = 60;
constexpr int kServerStartMs = 5000;
constexpr int kStopWaitMs = 3000;
// In seconds, unlike the two limits above; run() multiplies it by 1000 for its deadline.
constexpr int kGenerateTimeoutS = 180;
// Pause at 6 s, go on at 9 s, jump to 30 s at 12 s, fast forward x4 at 17 s,
// back to normal play at 22 s, stop at 28 s.
constexpr const char* kScript = "pause@6,continue@9,seek=30@12,ff=4@17,normal@22";
constexpr double kPlaySeconds = 28.0;
// Programme positions (seconds) the contact sheet shows, one per step of the
// script: the start, after the pause (it resumes at about 6 s), after the
// seek (30 s), during the fast forward (from about 35 s at x4).
constexpr double kSheetAt[] = {1.0, 6.5, 30.5, 40.0};
constexpr const char* kSheetCaption = "start, after the pause, after the seek, during fast forward";
constexpr int kSheetTileWidth = 320;

// True for a file or a folder alike. stat follows symbolic links, so a dangling link counts as
// missing.
bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool executable(const std::string& p) { return ::access(p.c_str(), X_OK) == 0; }

// readlink does not terminate its result, so one byte of the buffer is held back for the NUL
// written at buf[n]. When the link cannot be read the answer is ".", the current folder.
std::string self_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}

// Walks the colon-separated entries and returns the first executable match, or "" when there is
// none. For "/usr/bin:/bin" the first colon is at 8, so the second entry starts at 9; with no
// further colon pos becomes 14, one past the size of 13, which ends the loop. Empty entries are
// skipped.
std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= p.size()) {
        std::size_t c = p.find(':', pos);
        std::string d = p.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
        pos = c == std::string::npos ? p.size() + 1 : c + 1;
        if (d.empty()) continue;
        if (executable(d + "/" + name)) return d + "/" + name;
    }
    return "";
}

// Runs argv to completion with a time limit; returns its exit status or -1.
int run(const std::vector<std::string>& argv, int timeout_s, const std::string& stdout_file = "") {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Only the child's standard output is redirected; its error output still reaches the
        // terminal. If the file cannot be opened, the child keeps the inherited output.
        if (!stdout_file.empty()) {
            int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
        }
        // execvp wants a null-terminated array of char pointers. These borrow the strings of argv,
        // which stay alive in the child until exec replaces its memory.
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        // Reached only when exec fails. _exit leaves the stdio buffers copied from the parent
        // unflushed, so pending text is not printed twice; 127 is the shell's status for a command
        // that could not be run.
        _exit(127);
    }
    int64_t end = mono_ms() + int64_t{timeout_s} * 1000;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        // A child ended by a signal is reported the shell's way, as 128 plus the signal number:
        // SIGKILL (9) gives 137.
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -1;
        // On a timeout the child is killed and then waited for without WNOHANG, so it is reaped
        // before -1 is returned and leaves no zombie.
        if (mono_ms() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        ::poll(nullptr, 0, 50);
    }
}

// Owns one qmxvod process. pid_ is positive from a successful fork until stop() has dealt with the
// child, and the destructor calls stop(), so an early return in run_demo() also ends the server.
// start() overwrites pid_, so an object that has started a child needs stop() before another
// start().
class Server {
public:
    ~Server() { stop(); }
    // Starts qmxvod and reads the port from its first line.
    bool start(const std::string& vod, const std::string& dir, const std::string& log, int& port) {
        int fds[2];
        // With O_CLOEXEC both original pipe ends close at exec, while the copy that dup2 puts on
        // the child's standard output stays open. The parent closes its own write end after the
        // fork; otherwise the death of the child would never show as end of file.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execl(vod.c_str(), vod.c_str(), "--port", "0", "--quiet", "--dir", dir.c_str(), "--log-requests",
                    log.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        std::string line;
        int64_t end = mono_ms() + kServerStartMs;
        char ch;
        // The 100 ms poll slices let the deadline be checked while the child is silent. A child
        // that exits early, such as one whose exec failed, gives end of file and ends the wait at
        // once.
        while (mono_ms() < end) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (::read(fds[0], &ch, 1) != 1) break;
            if (ch == '\n') break;
            if (line.size() < 512) line.push_back(ch);
        }
        ::close(fds[0]);
        // The port is the number after the last colon, and atoi stops at the first non-digit: a
        // line ending in ":41234/" gives 41234. No colon or no number gives 0, which counts as a
        // failed start; the child is then left to stop().
        std::size_t c = line.rfind(':');
        port = c == std::string::npos ? 0 : std::atoi(line.c_str() + c + 1);
        return port > 0;
    }
    // Asks with SIGTERM first and uses SIGKILL only after kStopWaitMs. A second call returns at
    // once, which matters because run_demo() calls this before the destructor does.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int64_t end = mono_ms() + kStopWaitMs;
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (mono_ms() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            ::poll(nullptr, 0, 20);
        }
        // Forgets the reaped process, so a later call cannot signal an unrelated one that got the
        // same number.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string absolute(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The first line of a file, "" when there is none.
std::string first_line_of(const std::string& path) {
    std::string line;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char b[256];
        if (std::fgets(b, sizeof b, f)) line = b;
        std::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// One frame at each of kSheetAt, side by side, in a PNG: ffmpeg's select
// filter takes the first frame at or after each position, tile puts them in
// a row. The recording keeps the programme's time stamps (-copyts; the jumps
// of the seek and the fast forward stay jumps), so the positions are offset
// by the sample's start time.
bool contact_sheet(const std::string& ffmpeg, const std::string& ffprobe, const std::string& sample,
                   const std::string& recording, const std::string& sheet, const std::string& dir) {
    // Stays 0 without ffprobe, and also when its output is not a number, since atof then returns
    // 0. The positions are then taken as raw time stamps.
    double start = 0.0;
    if (!ffprobe.empty()) {
        std::string tmp = dir + "/start_time.txt";
        run({ffprobe, "-v", "error", "-show_entries", "format=start_time", "-of", "default=nw=1:nk=1", sample}, 30,
            tmp);
        start = std::atof(first_line_of(tmp).c_str());
        std::remove(tmp.c_str());
    }
    // Builds one term per position, each able to fire once. With a start of 1.4 the first is
    // gte(t,2.400)*isnan(prev_selected_t), true only while no frame has been selected; the second
    // is gte(t,7.900)*lt(prev_selected_t,7.900), which turns false once a frame at or past 7.9 is
    // taken.
    std::string select;
    double prev = -1;
    for (double at : kSheetAt) {
        char term[96];
        double t = start + at;
        if (prev < 0)
            std::snprintf(term, sizeof term, "gte(t,%.3f)*isnan(prev_selected_t)", t);
        else
            std::snprintf(term, sizeof term, "+gte(t,%.3f)*lt(prev_selected_t,%.3f)", t, t);
        select += term;
        prev = t;
    }
    // The quotes keep the commas inside the expression from splitting the filter chain. A height
    // of -2 keeps the aspect ratio with an even number of lines: 640x360 becomes 320x180.
    std::string filter = "select='" + select + "',scale=" + std::to_string(kSheetTileWidth) + ":-2,tile=" +
                         std::to_string(std::size(kSheetAt)) + "x1";
    // Removes the sheet of an earlier run, so the exists() check at the end can only be met by a
    // new one.
    std::remove(sheet.c_str());
    int rc = run({ffmpeg, "-nostdin", "-hide_banner", "-v", "fatal", "-y", "-copyts", "-i", recording, "-an", "-vf",
                  filter, "-frames:v", "1", sheet},
                 60);
    return rc == 0 && exists(sheet);
}

}  // namespace

int run_demo(const DemoOptions& d) {
    std::string vod = d.vod_path;
    if (vod.empty()) {
        std::string here = self_dir() + "/qmxvod";
        vod = executable(here) ? here : find_in_path("qmxvod");
    }
    if (vod.empty() || !executable(vod)) {
        std::fprintf(stderr, "qmxplay --demo: qmxvod not found next to qmxplay or in PATH (use --vod PATH)\n");
        return 1;
    }
    std::string ffmpeg = find_in_path("ffmpeg");
    if (ffmpeg.empty()) {
        std::fprintf(stderr, "qmxplay --demo: ffmpeg not found; install it with: sudo apt-get install -y ffmpeg\n");
        return 1;
    }
    std::string dir = d.dir.empty() ? "/tmp/qmxplay-demo" : d.dir;
    ::mkdir(dir.c_str(), 0755);
    // The result of mkdir is not used, because the folder may be there already; what counts is
    // that the path exists now.
    if (!exists(dir)) {
        std::fprintf(stderr, "qmxplay --demo: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
        return 1;
    }
    dir = absolute(dir);  // the paths printed work from any folder
    std::string sample = dir + "/sample.ts";
    std::string recording = dir + "/recording.ts";
    std::string sheet = dir + "/contact-sheet.png";
    std::string requests = dir + "/requests.log";
    std::string liblog = dir + "/qmxrtsp.log";
    // Old logs go first, so the requests listed at the end belong to this run.
    std::remove(requests.c_str());
    std::remove(liblog.c_str());

    std::printf("== qmxplay demo\n");
    // An existing sample is reused unchecked by name, so it must be complete. ffmpeg therefore
    // writes to a ".part" file, renamed only on success; an interrupted run leaves no sample.ts
    // behind.
    if (!exists(sample)) {
        std::printf("-- generating a %d s H.264 + AAC sample with ffmpeg: %s\n", kSampleSeconds, sample.c_str());
        std::fflush(stdout);
        std::string tmp = sample + ".part";
        int rc = run({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc=size=640x360:rate=25:duration=" + std::to_string(kSampleSeconds), "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(kSampleSeconds), "-map",
                      "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-pix_fmt",
                      "yuv420p", "-b:v", "800k", "-c:a", "aac", "-b:a", "96k", "-f", "mpegts", tmp},
                     kGenerateTimeoutS);
        if (rc != 0 || std::rename(tmp.c_str(), sample.c_str()) != 0) {
            std::fprintf(stderr, "qmxplay --demo: ffmpeg failed to make the sample (status %d)\n", rc);
            std::remove(tmp.c_str());
            return 1;
        }
    } else {
        std::printf("-- reusing the sample %s\n", sample.c_str());
    }
    Server server;
    int port = 0;
    if (!server.start(vod, dir, requests, port)) {
        std::fprintf(stderr, "qmxplay --demo: qmxvod did not start (%s)\n", vod.c_str());
        return 1;
    }
    std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/sample.ts";
    std::printf("-- qmxvod serves %s on %s\n", dir.c_str(), url.c_str());
    std::printf("-- playing for %.0f s with the script %s\n", kPlaySeconds, kScript);
    std::printf("   (pause at 6 s, continue at 9 s, seek to 30 s at 12 s, fast forward x4 at 17 s, normal at 22 s)\n");
    std::printf("-- library log: %s\n\n", liblog.c_str());
    std::fflush(stdout);

    Options opt;
    opt.url = url;
    opt.output = recording;
    opt.for_s = kPlaySeconds;
    opt.keys = false;
    std::string err;
    parse_commands(kScript, opt.commands, err);
    configure_library_log(liblog);
    int rc = run_player(opt);
    // Stopped before the request log is read below, so the server has finished writing to it.
    server.stop();

    // Zeroed, so a recording that is absent is reported as 0 bytes.
    struct stat st {};
    ::stat(recording.c_str(), &st);
    std::printf("\n-- recording: %s (%lld bytes)\n", recording.c_str(), static_cast<long long>(st.st_size));
    std::string ffprobe = find_in_path("ffprobe");
    if (rc == 0 && contact_sheet(ffmpeg, ffprobe, sample, recording, sheet, dir))
        std::printf("-- contact sheet (%s): %s\n", kSheetCaption, sheet.c_str());
    else
        std::printf("-- no contact sheet: ffmpeg could not take the frames from the recording\n");
    std::printf("-- watch the recording: ffplay %s   (or mpv %s)\n", recording.c_str(), recording.c_str());
    if (!ffprobe.empty()) {
        std::printf("-- ffprobe says (a cut PES packet where the stream jumps is expected):\n");
        std::fflush(stdout);
        run({ffprobe, "-hide_banner", recording}, 60);
    }
    std::printf("-- requests qmxvod received (%s):\n", requests.c_str());
    std::fflush(stdout);
    FILE* f = std::fopen(requests.c_str(), "r");
    if (f) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) std::printf("   %s", line);
        std::fclose(f);
    }
    std::printf("== demo %s\n", rc == 0 ? "done" : "failed");
    // The player's status alone decides the result; a missing contact sheet or ffprobe does not
    // change it.
    return rc;
}

}  // namespace qmxplay
