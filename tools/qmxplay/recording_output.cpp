#include "recording_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exit_status.h"
#include "ts_packet.h"

namespace qmxplay {

int RecordingOutput::take_stdout() {
    if (!to_stdout()) return 0;
    if (isatty(STDOUT_FILENO)) {
        std::fprintf(stderr, "qmxplay: not writing a transport stream to a terminal; redirect -o - or name a file\n");
        return kExitUsage;
    }
    // The library's resource monitor prints its figures on standard
    // output. The recording gets a private copy of the descriptor and
    // descriptor 1 goes to standard error, so nothing else can land in
    // the transport stream.
    std::fflush(stdout);
    int rec_fd = ::dup(STDOUT_FILENO);
    FILE* rec = rec_fd >= 0 ? ::fdopen(rec_fd, "wb") : nullptr;
    if (rec == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "qmxplay: cannot set up standard output: %s\n", std::strerror(errno));
        if (rec) std::fclose(rec);
        return kExitError;
    }
    out_ = rec;
    return 0;
}

bool RecordingOutput::create_file() {
    if (!to_file()) return true;
    out_.store(std::fopen(path_.c_str(), "wb"));
    if (out_.load()) return true;
    std::fprintf(stderr, "qmxplay: cannot open %s: %s\n", path_.c_str(), std::strerror(errno));
    return false;
}

RecordingOutput::Closed RecordingOutput::close() {
    FILE* out = out_.exchange(nullptr);
    if (!out) return Closed::kNothingOpen;
    return std::fclose(out) == 0 ? Closed::kClosed : Closed::kFailed;
}

// The library delivers whole packets and each is written whole, so the file
// is a valid transport stream up to where the stream stopped.
void RecordingOutput::say_partial_recording(uint64_t delivered) const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
        std::fprintf(stderr, "qmxplay: nothing was recorded; %s is empty\n", path_.c_str());
    } else if (size == delivered && size % qmxtools::kTsPacketBytes == 0) {
        std::fprintf(stderr,
                     "qmxplay: the recording so far is kept: %s, %llu bytes (%llu whole packets), a valid transport "
                     "stream up to the failure\n",
                     path_.c_str(), static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(size / qmxtools::kTsPacketBytes));
    } else {
        std::fprintf(stderr, "qmxplay: the recording so far is kept: %s, %llu bytes\n", path_.c_str(),
                     static_cast<unsigned long long>(size));
    }
}

}  // namespace qmxplay
