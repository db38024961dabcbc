/*
 * Forks and execs a child program for a test and keeps track of it until it is reaped. start() can
 * put a pipe on stdout, read_line() cuts lines out of a buffer filled from that pipe, wait() polls
 * for the exit, and stop() escalates from SIGTERM to SIGKILL. A positive pid_ means a child still
 * to be reaped; it is reset once the child is gone, so no stale PID gets signalled.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace qmxtest {

namespace {
constexpr int kStopGraceMs = 3000;
constexpr int kReapPollMs = 10;

int64_t mono_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A normal exit keeps its code; death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}
}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, bool capture_stdout) {
    if (pid_ > 0 || argv.empty()) return false;
    int fds[2] = {-1, -1};
    if (capture_stdout && ::pipe2(fds, O_CLOEXEC) != 0) return false;
    // Built before fork() so the child need not allocate; the pointers borrow the strings in argv.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        if (capture_stdout) {
            ::close(fds[0]);
            ::close(fds[1]);
        }
        return false;
    }
    if (pid == 0) {
        // A crashed or killed test must not leave its peers running.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no death signal would come, so a changed
        // parent PID ends the child here.
        if (::getppid() != parent) _exit(127);
        if (capture_stdout) ::dup2(fds[1], STDOUT_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::execv(args[0], args.data());
        // Reached when execv() fails: start() still returns true in the parent, and the failure
        // shows as status 127 from wait().
        _exit(127);
    }
    pid_ = pid;
    // The parent drops its write end, or read_line() would not see EOF after the child exits.
    if (capture_stdout) {
        ::close(fds[1]);
        out_fd_ = fds[0];
    }
    return true;
}

std::optional<std::string> ChildProcess::read_line(int timeout_ms) {
    int64_t deadline = mono_ms() + timeout_ms;
    for (;;) {
        auto nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return line;
        }
        // Text after the last new line is not returned at EOF, and more than 65536 bytes without
        // one end the call.
        if (out_fd_ < 0 || out_buf_.size() > 65536) return std::nullopt;
        int left = static_cast<int>(deadline - mono_ms());
        if (left <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        int n = ::poll(&p, 1, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char buf[4096];
        ssize_t r = ::read(out_fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ::close(out_fd_);
            out_fd_ = -1;
            continue;
        }
        out_buf_.append(buf, static_cast<size_t>(r));
    }
}

int ChildProcess::wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    int64_t deadline = mono_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return decode_status(st);
        }
        // waitpid() has no child to report. Clearing pid_ lets stop() tell this -1 from a
        // time-out, which keeps pid_.
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (mono_ms() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kReapPollMs));
    }
}

void ChildProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (wait(kStopGraceMs) == -1 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
}

int run_program(const std::vector<std::string>& argv, int timeout_ms) {
    ChildProcess c;
    if (!c.start(argv, false)) return -1;
    int rc = c.wait(timeout_ms);
    // A time-out reports 137 even when SIGTERM was enough to end the program.
    if (rc == -1) {
        c.stop();
        return 128 + SIGKILL;
    }
    return rc;
}

}  // namespace qmxtest
