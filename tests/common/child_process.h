// Child processes for tests: start a program, optionally read its stdout, and
// always reap it within a bounded time. Only the PID we started is signalled.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qmxtest {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // stop(): SIGTERM, wait up to 3 s, then SIGKILL and reap
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program path. With capture_stdout its stdout is a pipe read by
    // read_line(); stderr is inherited. The child dies with the test process.
    bool start(const std::vector<std::string>& argv, bool capture_stdout);
    // One line of the child's stdout without its new line; nullopt on EOF or time-out.
    std::optional<std::string> read_line(int timeout_ms);
    // Waits for the child to exit; its exit status (or 128 + signal), -1 on time-out.
    int wait(int timeout_ms);
    void stop();
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_buf_;
};

// Runs a program to completion, killing it after timeout_ms; returns its exit status,
// 128 + signal when killed, -1 when it could not be started.
int run_program(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace qmxtest
