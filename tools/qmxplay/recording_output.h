// qmxplay: where the delivered stream is written: nowhere (no -o), a file
// (-o FILE, created once set-up has succeeded) or standard output (-o -).
// The delivery thread's OnRecvData writes each block through `out`.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qmxplay {

// Main thread only; `out` is shared with the delivery thread.
class RecordingOutput {
public:
    RecordingOutput(const std::string& path, std::atomic<FILE*>& out) : path_(path), out_(out) {}

    bool to_stdout() const { return path_ == "-"; }
    bool to_file() const { return !path_.empty() && !to_stdout(); }
    // For error lines: "standard output" or the file's name.
    std::string name() const { return to_stdout() ? std::string("standard output") : path_; }

    // -o -: the recording gets standard output to itself. Returns 0, or the
    // exit status when it cannot be set up (a terminal, a failed dup).
    int take_stdout();
    // -o FILE: creates the file. False, after a line saying why, when it
    // cannot be.
    bool create_file();

    enum class Closed { kNothingOpen, kClosed, kFailed };
    // Closes what is open; kFailed leaves fclose's errno.
    Closed close();

    // After a failure: the file made so far stays; says how much of it there is.
    void say_partial_recording(uint64_t delivered) const;

private:
    const std::string path_;
    std::atomic<FILE*>& out_;
};

}  // namespace qmxplay
