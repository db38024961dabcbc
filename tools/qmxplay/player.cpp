// qmxplay's player: the session's start, the control tick and the end with
// its summary.
#include "player.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "describe_code.h"
#include "exit_status.h"
#include "key_bindings.h"
#include "mono_clock.h"
#include "probe_runner.h"
#include "qmxrtsp/vdp_client.h"
#include "queued_bytes.h"
#include "status_text.h"
#include "stop_signals.h"
#include "url_check.h"

namespace qmxplay {

using qmxtools::mono_us;

namespace {

// One byte less than the record's array, leaving room for the terminator. run() refuses longer
// URLs, which the copy in start_session relies on.
constexpr std::size_t kMaxUrlBytes = sizeof(vdp_client{}.url) - 1;

// Has static lifetime, as install_stop_signals requires of its flag.
std::atomic<bool> g_interrupted{false};  // set by the signal handler

}  // namespace

Player::Player(const Options& opt)
    : opt_(opt),
      delivery_(std::make_unique<DeliveryState>()),
      c_(&delivery_->client),
      output_(opt.output, delivery_->out),
      status_(opt.quiet) {}

int Player::run() {
    if (opt_.url.size() > kMaxUrlBytes) {
        std::fprintf(stderr, "qmxplay: URL longer than %zu bytes\n", kMaxUrlBytes);
        return kExitUsage;
    }
    if (int rc = output_.take_stdout()) return rc;
    install_callbacks();
    if (std::optional<int> rc = set_up()) return *rc;
    if (std::optional<int> rc = start_play()) return *rc;
    for (;;) {
        if (std::optional<int> rc = tick()) return *rc;
    }
}

void Player::install_callbacks() {
    c_->user = delivery_.get();
    c_->OnRecvData = on_recv_data;
    c_->OnEvent = on_event;
    c_->OnPlayReturn = on_play_return;
    c_->OnFrEnd = on_fr_end;
    qmxtools::install_stop_signals(g_interrupted);
}

// vdp_InitClient, the URL, vdp_Setup, the start position and the output
// file. Empty when the session is set up, else the exit status.
std::optional<int> Player::set_up() {
    vdp_InitClient(c_);
    std::string url = effective_url(c_, opt_.url);
    UrlParts parts;
    if (std::string bad = check_url(url, parts); !bad.empty()) {
        std::fprintf(stderr, "qmxplay: %s\n", bad.c_str());
        output_.close();
        return kExitUsage;
    }
    std::memcpy(c_->url, opt_.url.data(), opt_.url.size());
    if (int rc = vdp_Setup(c_); rc != 0) {
        output_.close();
        return setup_failed(rc, target_of(c_, url, parts));
    }
    if (opt_.seek_s > 0 && c_->duration > 0 && opt_.seek_s >= c_->duration) {
        vdp_Teardown(c_);
        output_.close();
        std::fprintf(stderr, "qmxplay: --seek %g is past the end: the programme lasts %.2f s (%s)\n", opt_.seek_s,
                     static_cast<double>(c_->duration), clock_text(c_->duration, clock_needs_hours(c_->duration)).c_str());
        return kExitUsage;
    }
    if (!output_.create_file()) {
        vdp_Teardown(c_);
        return kExitError;
    }
    return std::nullopt;
}

// Repeats the opening exchange with the player's own probe to find a clearer reason than the
// library's code. If the probe succeeds, the fault must lie in a later step, and the code's text
// is used.
int Player::setup_failed(int rc, const ProbeTarget& target) {
    ProbeResult pr = probe(target);
    std::string why = pr.usable ? describe_code(rc) +
                                      "; qmxplay's own OPTIONS and DESCRIBE worked, so it failed at SETUP or later "
                                      "(--log - shows the library's log, --probe URL the exchange)"
                                : pr.verdict;
    std::fprintf(stderr, "qmxplay: setup failed (%d): %s\n", rc, why.c_str());
    return kExitError;
}

// The position clock, the keys, the stream's line and vdp_Play. Empty when
// the session plays, else the exit status.
std::optional<int> Player::start_play() {
    delivery_->clock.reset(c_->video_pid ? c_->video_pid : c_->audio_pid, c_->first_pts);
    keys_ = opt_.keys && term_.enable();
    {
        char b[256];
        std::snprintf(b, sizeof b, "%s: duration %.1f s, video pid %d type %d, audio pid %d type %d", opt_.url.c_str(),
                      static_cast<double>(c_->duration), c_->video_pid, c_->video_type, c_->audio_pid,
                      c_->audio_type);
        status_.info(b);
        if (keys_) status_.info(kKeyList);
    }
    t_play_ = mono_us();
    status_.start(isatty(STDERR_FILENO) != 0, t_play_);
    jump_pos_ = opt_.seek_s > 0 ? opt_.seek_s : 0.0;
    // A start position is a jump like a seek: the server's PAT and PMT come
    // first, then the stream's own from there, with other counters.
    if (opt_.seek_s > 0) delivery_->health.jump();
    const int rc = vdp_Play(c_, opt_.seek_s >= 0 ? static_cast<float>(opt_.seek_s) : 0.0f);
    if (rc != 0) return finish(kExitError, "play failed (" + std::to_string(rc) + "): " + describe_code(rc));
    return std::nullopt;
}

// One pass of the control loop: what the delivery thread reported, the
// script, the status line, then the keys (or a sleep) for one tick. Empty
// while playing goes on, else the exit status.
std::optional<int> Player::tick() {
    const int64_t now = mono_us();
    const double elapsed = static_cast<double>(now - t_play_) / 1e6;
    drain_events();
    if (std::optional<int> rc = ended()) return rc;
    if (delivery_->frend.exchange(false)) {
        status_.info("start of the programme reached; playing from the start");
        apply({"seek", 0.0, true, 0});
    }
    if (opt_.for_s >= 0 && elapsed >= opt_.for_s) return finish(0, "time limit reached");
    if (std::optional<int> rc = run_script(elapsed)) return rc;
    show_status(now, false);
    if (keys_) {
        read_keys();
    } else {
        ::poll(nullptr, 0, kTickMs);
    }
    return std::nullopt;
}

// An interrupt, q, the stream's failure or end, or an output that cannot be
// written ends the play: the exit status, else empty.
std::optional<int> Player::ended() {
    if (g_interrupted.load()) return finish(kExitInterrupted, "interrupted");
    if (quit_) return finish(0, "quit");
    if (int e = delivery_->error.load())
        return finish(kExitError, "stream failed (" + std::to_string(e) + "): " + describe_code(e));
    if (delivery_->write_failed.load()) {
        const int err = delivery_->write_errno.load();
        // The viewer of `-o - | ffplay -` was closed: the user is done.
        if (output_.to_stdout() && err == EPIPE) return finish(0, "standard output closed by its reader");
        return finish(kExitError, "cannot write " + output_.name() + ": " + std::strerror(err));
    }
    if (delivery_->eos.load()) return finish(0, "end of stream");
    return std::nullopt;
}

// The script's commands due `elapsed_s` after play began; the exit status
// when one is quit, else empty.
std::optional<int> Player::run_script(double elapsed_s) {
    while (next_cmd_ < opt_.commands.size() && elapsed_s >= opt_.commands[next_cmd_].at_s) {
        const Command& c = opt_.commands[next_cmd_++];
        if (c.name == "quit") return finish(0, "quit by script");
        apply(c);
    }
    return std::nullopt;
}

void Player::drain_events() {
    std::vector<int> ev;
    {
        std::lock_guard<std::mutex> g(delivery_->ev_mu);
        ev.swap(delivery_->events);
    }
    if (opt_.verbose)
        for (int e : ev) status_.say(std::string("event ") + event_name(e) + " (" + std::to_string(e) + ")");
    if (int w = delivery_->warning.exchange(0))
        status_.say("server answered " + std::to_string(w) + " (" + describe_code(w) + "); playback resumed");
}

void Player::show_status(int64_t now_us, bool force) {
    if (!status_.due(now_us, force)) return;
    StatusFigures f;
    f.state = mode_.text();
    f.paused = mode_.paused();
    f.bytes = delivery_->bytes.load();
    f.data_at_us = delivery_->data_at_us.load();
    f.queued = queued_stream_bytes(c_);
    f.position_s = position();
    f.duration_s = c_->duration;
    status_.draw(now_us, f);
}

int Player::finish(int code, const std::string& why) {
    drain_events();
    show_status(mono_us(), true);
    status_.end();
    vdp_Teardown(c_);
    // Whether the file holds all that was delivered: then it ends on a whole
    // packet whatever stopped the stream.
    bool recorded = false;
    switch (output_.close()) {
        case RecordingOutput::Closed::kFailed:
            if (code == 0) {
                std::fprintf(stderr, "qmxplay: cannot write %s: %s\n", opt_.output.c_str(), std::strerror(errno));
                code = kExitError;
            }
            break;
        case RecordingOutput::Closed::kClosed: recorded = output_.to_file() && !delivery_->write_failed.load(); break;
        case RecordingOutput::Closed::kNothingOpen: break;
    }
    const uint64_t bytes = delivery_->bytes.load();
    if (code == 0 || code == kExitInterrupted) {
        say_summary(why, bytes);
    } else {
        std::fprintf(stderr, "qmxplay: %s\n", why.c_str());
        if (recorded) output_.say_partial_recording(bytes);
    }
    say_health();
    return code;
}

void Player::say_summary(const std::string& why, uint64_t bytes) const {
    const double secs = static_cast<double>(mono_us() - t_play_) / 1e6;
    const double mbps = secs > 0 ? static_cast<double>(bytes) * 8 / secs / 1e6 : 0.0;
    std::fprintf(stderr, "qmxplay: %s: %llu bytes in %.1f s, mean %.2f Mbit/s%s%s\n", why.c_str(),
                 static_cast<unsigned long long>(bytes), secs, mbps, output_.to_file() ? ", written to " : "",
                 output_.to_file() ? opt_.output.c_str() : "");
}

void Player::say_health() const {
    std::fprintf(stderr,
                 "qmxplay: stream health: %llu continuity-counter errors in %llu packets (breaks at a seek or "
                 "during trick play not counted); RTP sequence gaps are not reported by the library\n",
                 static_cast<unsigned long long>(delivery_->health.cc_errors()),
                 static_cast<unsigned long long>(delivery_->health.packets()));
}

int run_player(const Options& opt) {
    Player p(opt);
    return p.run();
}

}  // namespace qmxplay
