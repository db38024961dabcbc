#include "player.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"
#include "describe_code.h"
#include "key_decoder.h"
#include "mono_clock.h"
#include "exit_status.h"
#include "probe.h"
#include "probe_runner.h"
#include "queued_bytes.h"
#include "stop_signals.h"
#include "ts_packet.h"
#include "ts_clock.h"
#include "session_callbacks.h"
#include "status_text.h"
#include "terminal.h"
#include "ts_health.h"
#include "url_check.h"

namespace qmxplay {

using qmxtools::mono_us;

namespace {

constexpr int kTickMs = 100;                    // control loop period
constexpr int64_t kTtyStatusUs = 250000;        // redraw period on a terminal
constexpr int64_t kLogStatusUs = 1000000;       // one status line per second otherwise
constexpr float kSeekStepS = 10.0f;             // left/right keys
constexpr float kSlowRate = 0.5f;               // 's' key
constexpr float kEndMarginS = 0.5f;             // a forward seek stays this far before the end
constexpr int64_t kSilentShownS = 2;            // the status line says "no data" after this long
constexpr std::size_t kMaxUrlBytes = sizeof(vdp_client{}.url) - 1;

constexpr int kHourS = 3600;

std::atomic<bool> g_interrupted{false};  // set by the signal handler

const char kKeyList[] =
    "keys: space pause/continue, left/right -10/+10 s (a paused player stays paused), f/r fast forward/rewind "
    "(x2 x4 x8), s slow forward, n normal play, h or ? this list, q or Esc quit, Ctrl-C interrupt";

enum class Mode { kPlaying, kPaused, kFastForward, kRewind, kSlow, kFast };

class Player {
public:
    Player(const Options& opt) : opt_(opt) {}
    int run();

private:
    void say(const std::string& line);
    void info(const std::string& line) {
        if (!opt_.quiet) say(line);
    }
    void status(int64_t now, bool force);
    void apply(const Command& cmd);
    // One handler per command; each returns the library's result and may
    // move `pos`, the place the report names.
    int do_pause(const Command& cmd, float& pos);
    int do_continue(const Command& cmd, float& pos);
    int do_seek(const Command& cmd, float& pos);
    int do_trick(const Command& cmd, float& pos);
    int do_slow(const Command& cmd, float& pos);
    int do_fast(const Command& cmd, float& pos);
    int do_normal(const Command& cmd, float& pos);
    void played_at(float pos);
    void report(const Command& cmd, float pos, int rc);
    void key(const Key& k);
    void read_keys();
    float position() const;
    void jumped(float to);
    std::string mode_text() const;
    int finish(int code, const std::string& why);
    void drain_events();
    void say_partial_recording(uint64_t delivered);
    int setup_failed(int rc, const ProbeTarget& target);
    int set_up_output();
    bool open_output();
    void close_output();
    std::optional<int> start_session();
    std::optional<int> tick();

    const Options& opt_;
    std::unique_ptr<DeliveryState> s_;
    vdp_client* c_ = nullptr;
    Terminal term_;
    bool keys_ = false;        // keys are read from the terminal
    std::size_t next_cmd_ = 0;  // next entry of opt_.commands
    bool tty_status_ = false;
    bool quit_ = false;  // q key
    Mode mode_ = Mode::kPlaying;
    Mode before_pause_ = Mode::kPlaying;
    float rate_ = 1.0f;
    int64_t t_play_ = 0;
    double jump_pos_ = 0.0;  // position of the last jump, until data from there arrives
    int64_t last_status_ = 0;
    uint64_t last_bytes_ = 0;
    int64_t last_rate_t_ = 0;
    double mbps_ = 0.0;
    int64_t queued_ = 0;  // last value read from the queue
    bool status_drawn_ = false;
    KeyDecoder keys_in_;
    int64_t quiet_since_ = 0;  // since when no data was expected (play began, a pause ended)
};

void Player::say(const std::string& line) {
    if (status_drawn_) std::fputs("\r\x1b[K", stderr);
    std::fprintf(stderr, "qmxplay: %s\n", line.c_str());
    status_drawn_ = false;
}

float Player::position() const {
    double p = s_->clock.position_s();
    if (p < 0) p = jump_pos_;  // nothing received since the last jump yet
    return static_cast<float>(p);
}

void Player::jumped(float to) {
    s_->clock.forget();
    jump_pos_ = to;
}

std::string Player::mode_text() const {
    char b[32];
    switch (mode_) {
        case Mode::kPlaying: return "playing";
        case Mode::kPaused: return "paused";
        case Mode::kFastForward: std::snprintf(b, sizeof b, "ff x%g", static_cast<double>(rate_)); return b;
        case Mode::kRewind: std::snprintf(b, sizeof b, "rw x%g", static_cast<double>(rate_)); return b;
        case Mode::kSlow: std::snprintf(b, sizeof b, "slow x%g", static_cast<double>(rate_)); return b;
        case Mode::kFast: std::snprintf(b, sizeof b, "fast x%g", static_cast<double>(rate_)); return b;
    }
    return "?";
}

void Player::status(int64_t now, bool force) {
    if (opt_.quiet) return;
    int64_t period = tty_status_ ? kTtyStatusUs : kLogStatusUs;
    if (!force && now - last_status_ < period) return;
    last_status_ = now;
    uint64_t b = s_->bytes.load();
    if (mode_ == Mode::kPaused) quiet_since_ = now;
    if (now - last_rate_t_ >= 1000000 || last_rate_t_ == 0) {
        if (last_rate_t_ != 0)
            mbps_ = static_cast<double>(b - last_bytes_) * 8.0 / static_cast<double>(now - last_rate_t_);
        last_bytes_ = b;
        last_rate_t_ = now;
    }
    if (int64_t q = queued_stream_bytes(c_); q >= 0) queued_ = q;
    double dur = c_->duration;
    bool hours = dur >= kHourS;
    double pos = position();
    char pct[16] = "";
    if (dur > 0) std::snprintf(pct, sizeof pct, "  %3d%%", static_cast<int>(std::clamp(pos / dur, 0.0, 1.0) * 100));
    char line[256];
    const std::string bytes = bytes_text(static_cast<double>(b));
    const std::string where = clock_text(pos, hours) + " / " + clock_text(dur > 0 ? dur : -1, hours) + pct;
    const std::string queued = bytes_text(static_cast<double>(queued_));
    // A stream that stopped coming (a server gone, a cable pulled) says so,
    // instead of a rate of 0 and "playing", until the library gives up.
    if (int64_t silent_s = (now - std::max(quiet_since_, s_->data_at_us.load())) / 1000000;
        silent_s >= kSilentShownS)
        std::snprintf(line, sizeof line, "no data for %lld s %10s  %s  queued %s", static_cast<long long>(silent_s),
                      bytes.c_str(), where.c_str(), queued.c_str());
    else
        std::snprintf(line, sizeof line, "%-10s %10s  %6.2f Mbit/s  %s  queued %s", mode_text().c_str(),
                      bytes.c_str(), mbps_, where.c_str(), queued.c_str());
    if (tty_status_) {
        // One column short of the width, so the terminal never wraps it.
        std::string shown = line;
        std::size_t cols = static_cast<std::size_t>(std::max(1, terminal_columns() - 1));
        if (shown.size() > cols) shown.resize(cols);
        std::fprintf(stderr, "\r\x1b[K%s", shown.c_str());
        status_drawn_ = true;
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
    std::fflush(stderr);
}

void Player::played_at(float pos) {
    mode_ = Mode::kPlaying;
    rate_ = 1.0f;
    jumped(pos);
}

int Player::do_pause(const Command&, float&) {
    if (mode_ != Mode::kPaused) before_pause_ = mode_;
    const int rc = vdp_Pause(c_);
    if (rc == 0) mode_ = Mode::kPaused;
    return rc;
}

int Player::do_continue(const Command&, float&) {
    const int rc = vdp_Continue(c_);
    if (rc == 0 && mode_ == Mode::kPaused) mode_ = before_pause_;
    return rc;
}

int Player::do_seek(const Command& cmd, float& pos) {
    const float to = std::clamp(static_cast<float>(cmd.value), 0.0f, std::max(0.0f, c_->duration - kEndMarginS));
    const bool paused = mode_ == Mode::kPaused;
    pos = to;
    int rc = vdp_Seek(c_, to);
    if (rc != 0) return rc;
    played_at(to);
    // A paused player stays paused at the new place.
    if (paused) {
        rc = vdp_Pause(c_);
        if (rc == 0) mode_ = Mode::kPaused, before_pause_ = Mode::kPlaying;
    }
    return rc;
}

int Player::do_trick(const Command& cmd, float& pos) {
    const bool forward = cmd.name == "ff";
    float scale = cmd.has_value ? static_cast<float>(cmd.value) : 2.0f;
    if (scale <= 0) scale = 2.0f;
    const int rc = forward ? vdp_time_FastForward(c_, scale, pos) : vdp_time_Rewind(c_, -scale, pos);
    if (rc == 0) {
        mode_ = forward ? Mode::kFastForward : Mode::kRewind;
        rate_ = scale;
        jumped(pos);
    }
    return rc;
}

int Player::do_slow(const Command& cmd, float& pos) {
    const float r = cmd.has_value ? static_cast<float>(cmd.value) : kSlowRate;
    // Slow forward from trick play: back to forward play at the place
    // first, so the slow PLAY carries no trick-play scale.
    if (mode_ == Mode::kFastForward || mode_ == Mode::kRewind) {
        if (const int rc = do_normal(cmd, pos); rc != 0) return rc;
    }
    const int rc = vdp_Slow(c_, r);
    if (rc == 0) mode_ = Mode::kSlow, rate_ = r;
    return rc;
}

int Player::do_fast(const Command& cmd, float&) {
    const float r = cmd.has_value ? static_cast<float>(cmd.value) : 2.0f;
    const int rc = vdp_FastTransmission(c_, r);
    if (rc == 0) mode_ = Mode::kFast, rate_ = r;
    return rc;
}

int Player::do_normal(const Command&, float& pos) {
    const int rc = vdp_Seek(c_, pos);
    if (rc == 0) played_at(pos);
    return rc;
}

void Player::report(const Command& cmd, float pos, int rc) {
    const bool hours = c_->duration >= kHourS;
    const char* n = cmd.name.c_str();
    char b[160];
    if (cmd.has_value)
        std::snprintf(b, sizeof b, cmd.name == "seek" ? "%s %.1f at %s -> %d" : "%s %g at %s -> %d", n, cmd.value,
                      clock_text(pos, hours).c_str(), rc);
    else
        std::snprintf(b, sizeof b, "%s at %s -> %d", n, clock_text(pos, hours).c_str(), rc);
    const std::string line = b;
    if (rc != 0) {
        say(line + " (" + describe_code(rc) + ")");
    } else {
        info(line);
    }
}

void Player::apply(const Command& cmd) {
    using Handler = int (Player::*)(const Command&, float&);
    struct Entry {
        const char* name;
        Handler run;
    };
    static constexpr Entry kHandlers[] = {
        {"pause", &Player::do_pause}, {"continue", &Player::do_continue}, {"seek", &Player::do_seek},
        {"ff", &Player::do_trick},    {"rw", &Player::do_trick},          {"slow", &Player::do_slow},
        {"fast", &Player::do_fast},   {"normal", &Player::do_normal},
    };
    float pos = position();
    s_->health.jump();
    int rc = 0;
    for (const Entry& e : kHandlers) {
        if (cmd.name == e.name) {
            rc = (this->*e.run)(cmd, pos);
            break;
        }
    }
    s_->health.trick(mode_ == Mode::kFastForward || mode_ == Mode::kRewind);
    report(cmd, pos, rc);
}

void Player::key(const Key& k) {
    switch (k.kind) {
        case KeyKind::kRight: apply({"seek", position() + kSeekStepS, true, 0}); return;
        case KeyKind::kLeft: apply({"seek", std::max(0.0f, position() - kSeekStepS), true, 0}); return;
        case KeyKind::kEsc: quit_ = true; return;
        case KeyKind::kUp:
        case KeyKind::kDown:
        case KeyKind::kOther: say("that key does nothing; h lists the keys"); return;
        case KeyKind::kChar: break;
    }
    auto next_scale = [&](Mode m) { return mode_ == m ? (rate_ >= 8.0f ? 2.0f : rate_ * 2.0f) : 2.0f; };
    switch (k.ch) {
        case ' ': apply({mode_ == Mode::kPaused ? "continue" : "pause", 0, false, 0}); break;
        case 'f': apply({"ff", next_scale(Mode::kFastForward), true, 0}); break;
        case 'r': apply({"rw", next_scale(Mode::kRewind), true, 0}); break;
        case 's': apply({"slow", kSlowRate, true, 0}); break;
        case 'n': apply({"normal", 0, false, 0}); break;
        case 'q': quit_ = true; break;
        case 'h':
        case '?': say(kKeyList); break;
        case '\r':
        case '\n': break;
        default: {
            char b[80];
            if (k.ch > 0x20 && k.ch < 0x7f)
                std::snprintf(b, sizeof b, "key '%c' does nothing; h lists the keys", k.ch);
            else
                std::snprintf(b, sizeof b, "key 0x%02x does nothing; h lists the keys", k.ch);
            say(b);
        }
    }
}

void Player::drain_events() {
    std::vector<int> ev;
    {
        std::lock_guard<std::mutex> g(s_->ev_mu);
        ev.swap(s_->events);
    }
    if (opt_.verbose)
        for (int e : ev) say(std::string("event ") + event_name(e) + " (" + std::to_string(e) + ")");
    if (int w = s_->warning.exchange(0))
        say("server answered " + std::to_string(w) + " (" + describe_code(w) + "); playback resumed");
}

int Player::finish(int code, const std::string& why) {
    drain_events();
    status(mono_us(), true);
    if (status_drawn_) std::fputs("\n", stderr);
    status_drawn_ = false;
    vdp_Teardown(c_);
    // Whether the file holds all that was delivered: then it ends on a whole
    // packet whatever stopped the stream.
    bool recorded = false;
    if (FILE* out = s_->out.exchange(nullptr)) {
        bool closed = std::fclose(out) == 0;
        if (!closed && code == 0) {
            std::fprintf(stderr, "qmxplay: cannot write %s: %s\n", opt_.output.c_str(), std::strerror(errno));
            code = kExitError;
        }
        recorded = closed && opt_.output != "-" && !s_->write_failed.load();
    }
    double secs = static_cast<double>(mono_us() - t_play_) / 1e6;
    uint64_t b = s_->bytes.load();
    if (code == 0 || code == kExitInterrupted) {
        std::fprintf(stderr, "qmxplay: %s: %llu bytes in %.1f s, mean %.2f Mbit/s%s%s\n", why.c_str(),
                     static_cast<unsigned long long>(b), secs, secs > 0 ? static_cast<double>(b) * 8 / secs / 1e6 : 0.0,
                     opt_.output.empty() || opt_.output == "-" ? "" : ", written to ",
                     opt_.output.empty() || opt_.output == "-" ? "" : opt_.output.c_str());
    } else {
        std::fprintf(stderr, "qmxplay: %s\n", why.c_str());
        if (recorded) say_partial_recording(b);
    }
    std::fprintf(stderr,
                 "qmxplay: stream health: %llu continuity-counter errors in %llu packets (breaks at a seek or "
                 "during trick play not counted); RTP sequence gaps are not reported by the library\n",
                 static_cast<unsigned long long>(s_->health.cc_errors()),
                 static_cast<unsigned long long>(s_->health.packets()));
    return code;
}

// After a failure: the file made so far stays, and says how much of it there
// is. The library delivers whole packets and each is written whole, so the
// file is a valid transport stream up to where the stream stopped.
void Player::say_partial_recording(uint64_t delivered) {
    struct stat st {};
    if (::stat(opt_.output.c_str(), &st) != 0) return;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size == 0) {
        std::fprintf(stderr, "qmxplay: nothing was recorded; %s is empty\n", opt_.output.c_str());
    } else if (size == delivered && size % qmxtools::kTsPacketBytes == 0) {
        std::fprintf(stderr,
                     "qmxplay: the recording so far is kept: %s, %llu bytes (%llu whole packets), a valid transport "
                     "stream up to the failure\n",
                     opt_.output.c_str(), static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(size / qmxtools::kTsPacketBytes));
    } else {
        std::fprintf(stderr, "qmxplay: the recording so far is kept: %s, %llu bytes\n", opt_.output.c_str(),
                     static_cast<unsigned long long>(size));
    }
}

int Player::setup_failed(int rc, const ProbeTarget& target) {
    ProbeResult pr = probe(target);
    std::string why = pr.usable ? describe_code(rc) +
                                      "; qmxplay's own OPTIONS and DESCRIBE worked, so it failed at SETUP or later "
                                      "(--log - shows the library's log, --probe URL the exchange)"
                                : pr.verdict;
    std::fprintf(stderr, "qmxplay: setup failed (%d): %s\n", rc, why.c_str());
    return kExitError;
}

bool Player::open_output() {
    if (opt_.output.empty() || opt_.output == "-") return true;
    s_->out.store(std::fopen(opt_.output.c_str(), "wb"));
    if (s_->out.load()) return true;
    std::fprintf(stderr, "qmxplay: cannot open %s: %s\n", opt_.output.c_str(), std::strerror(errno));
    return false;
}

// -o -: the recording goes to standard output. Returns 0, or the exit
// status when it cannot be set up.
int Player::set_up_output() {
    if (opt_.output != "-") return 0;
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
    s_->out = rec;
    return 0;
}

void Player::close_output() {
    if (FILE* out = s_->out.exchange(nullptr)) std::fclose(out);
}

// Callbacks, signals, vdp_InitClient, vdp_Setup, the output file and
// vdp_Play. Empty when the session plays, else the exit status.
std::optional<int> Player::start_session() {
    c_->user = s_.get();
    c_->OnRecvData = on_recv_data;
    c_->OnEvent = on_event;
    c_->OnPlayReturn = on_play_return;
    c_->OnFrEnd = on_fr_end;
    qmxtools::install_stop_signals(g_interrupted);

    vdp_InitClient(c_);
    std::string url = effective_url(c_, opt_.url);
    UrlParts parts;
    if (std::string bad = check_url(url, parts); !bad.empty()) {
        std::fprintf(stderr, "qmxplay: %s\n", bad.c_str());
        close_output();
        return kExitUsage;
    }
    std::memcpy(c_->url, opt_.url.data(), opt_.url.size());
    int rc = vdp_Setup(c_);
    if (rc != 0) {
        close_output();
        return setup_failed(rc, target_of(c_, url, parts));
    }
    bool hours = c_->duration >= kHourS;
    if (opt_.seek_s > 0 && c_->duration > 0 && opt_.seek_s >= c_->duration) {
        vdp_Teardown(c_);
        close_output();
        std::fprintf(stderr, "qmxplay: --seek %g is past the end: the programme lasts %.2f s (%s)\n", opt_.seek_s,
                     static_cast<double>(c_->duration), clock_text(c_->duration, hours).c_str());
        return kExitUsage;
    }
    if (!open_output()) {
        vdp_Teardown(c_);
        return kExitError;
    }
    s_->clock.reset(c_->video_pid ? c_->video_pid : c_->audio_pid, c_->first_pts);
    keys_ = opt_.keys && term_.enable();
    tty_status_ = isatty(STDERR_FILENO) != 0;
    {
        char b[256];
        std::snprintf(b, sizeof b, "%s: duration %.1f s, video pid %d type %d, audio pid %d type %d", opt_.url.c_str(),
                      static_cast<double>(c_->duration), c_->video_pid, c_->video_type, c_->audio_pid,
                      c_->audio_type);
        info(b);
        if (keys_) info(kKeyList);
    }
    t_play_ = quiet_since_ = mono_us();
    jump_pos_ = opt_.seek_s > 0 ? opt_.seek_s : 0.0;
    // A start position is a jump like a seek: the server's PAT and PMT come
    // first, then the stream's own from there, with other counters.
    if (opt_.seek_s > 0) s_->health.jump();
    rc = vdp_Play(c_, opt_.seek_s >= 0 ? static_cast<float>(opt_.seek_s) : 0.0f);
    if (rc != 0) return finish(kExitError, "play failed (" + std::to_string(rc) + "): " + describe_code(rc));
    return std::nullopt;
}

// One pass of the control loop: what the delivery thread reported, the
// script, the status line, then the keys (or a sleep) for one tick. Empty
// while playing goes on, else the exit status.
std::optional<int> Player::tick() {
    int64_t now = mono_us();
    double elapsed = static_cast<double>(now - t_play_) / 1e6;
    drain_events();
    if (g_interrupted.load()) return finish(kExitInterrupted, "interrupted");
    if (quit_) return finish(0, "quit");
    if (int e = s_->error.load())
        return finish(kExitError, "stream failed (" + std::to_string(e) + "): " + describe_code(e));
    if (s_->write_failed.load()) {
        // The viewer of `-o - | ffplay -` was closed: the user is done.
        if (opt_.output == "-" && s_->write_errno.load() == EPIPE)
            return finish(0, "standard output closed by its reader");
        std::string where = opt_.output == "-" ? std::string("standard output") : opt_.output;
        return finish(kExitError, "cannot write " + where + ": " + std::strerror(s_->write_errno.load()));
    }
    if (s_->eos.load()) return finish(0, "end of stream");
    if (s_->frend.exchange(false)) {
        info("start of the programme reached; playing from the start");
        apply({"seek", 0.0, true, 0});
    }
    if (opt_.for_s >= 0 && elapsed >= opt_.for_s) return finish(0, "time limit reached");
    while (next_cmd_ < opt_.commands.size() && elapsed >= opt_.commands[next_cmd_].at_s) {
        const Command& c = opt_.commands[next_cmd_++];
        if (c.name == "quit") return finish(0, "quit by script");
        apply(c);
    }
    status(now, false);
    if (keys_) {
        read_keys();
    } else {
        ::poll(nullptr, 0, kTickMs);
    }
    return std::nullopt;
}

// Waits up to one tick for keys, or less while an Esc waits for the rest of
// a sequence, and acts on the keys complete by then.
void Player::read_keys() {
    int64_t wait = keys_in_.wait_us(mono_us());
    int ms = wait < 0 ? kTickMs : static_cast<int>(std::min<int64_t>(kTickMs, (wait + 999) / 1000));
    pollfd p{STDIN_FILENO, POLLIN, 0};
    std::vector<Key> keys;
    if (::poll(&p, 1, ms) > 0) {
        unsigned char ch[16];
        ssize_t n = ::read(STDIN_FILENO, ch, sizeof ch);
        int64_t now = mono_us();
        for (ssize_t i = 0; i < n; ++i) {
            std::vector<Key> more = keys_in_.feed(ch[i], now);
            keys.insert(keys.end(), more.begin(), more.end());
        }
    }
    std::vector<Key> late = keys_in_.expire(mono_us());
    keys.insert(keys.end(), late.begin(), late.end());
    for (const Key& k : keys) {
        if (quit_) break;
        key(k);
    }
}

int Player::run() {
    if (opt_.url.size() > kMaxUrlBytes) {
        std::fprintf(stderr, "qmxplay: URL longer than %zu bytes\n", kMaxUrlBytes);
        return kExitUsage;
    }
    s_ = std::make_unique<DeliveryState>();
    c_ = &s_->client;
    if (int rc = set_up_output()) return rc;
    if (std::optional<int> rc = start_session()) return *rc;
    for (;;) {
        if (std::optional<int> rc = tick()) return *rc;
    }
}

}  // namespace

int run_player(const Options& opt) {
    Player p(opt);
    return p.run();
}

}  // namespace qmxplay
