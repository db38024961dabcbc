// qmxplay: plays a URL through the library's client API until the end of the
// stream, --for, q or an error. Player's jobs are files of their own:
// player.cpp (the session's start, the control tick, the end and its
// summary), player_commands.cpp (the playback commands: the library call,
// then the mode and the position) and player_keys.cpp (the keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "command_script.h"
#include "key_input.h"
#include "options.h"
#include "play_mode.h"
#include "probe.h"
#include "recording_output.h"
#include "session_callbacks.h"
#include "status_line.h"
#include "terminal.h"

namespace qmxplay {

// Main thread only; the delivery thread sees `delivery_`.
class Player {
public:
    explicit Player(const Options& opt);
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // The process exit status: 0 done, 1 error, 2 usage, 130 interrupted.
    int run();

private:
    static constexpr int kTickMs = 100;  // control loop period

    // player.cpp
    void install_callbacks();
    std::optional<int> set_up();
    std::optional<int> start_play();
    std::optional<int> tick();
    std::optional<int> ended();
    std::optional<int> run_script(double elapsed_s);
    void drain_events();
    void show_status(int64_t now_us, bool force);
    int setup_failed(int rc, const ProbeTarget& target);
    int finish(int code, const std::string& why);
    void say_summary(const std::string& why, uint64_t bytes) const;
    void say_health() const;

    // player_commands.cpp: one handler per command; each returns the
    // library's result and may move `pos`, the place the report names.
    void apply(const Command& cmd);
    int do_pause(const Command& cmd, float& pos);
    int do_continue(const Command& cmd, float& pos);
    int do_seek(const Command& cmd, float& pos);
    int do_trick(const Command& cmd, float& pos);
    int do_slow(const Command& cmd, float& pos);
    int do_fast(const Command& cmd, float& pos);
    int do_normal(const Command& cmd, float& pos);
    void played_at(float pos);
    void report(const Command& cmd, float pos, int rc);
    float position() const;
    void jumped(float to);

    // player_keys.cpp
    void read_keys();
    void on_key(const Key& k);

    const Options& opt_;
    std::unique_ptr<DeliveryState> delivery_;
    vdp_client* c_;  // delivery_'s client record
    RecordingOutput output_;
    StatusLine status_;
    Terminal term_;
    KeyInput key_input_;
    PlayMode mode_;
    bool keys_ = false;         // keys are read from the terminal
    std::size_t next_cmd_ = 0;  // next entry of opt_.commands
    bool quit_ = false;         // q key
    int64_t t_play_ = 0;        // when play began
    double jump_pos_ = 0.0;     // position of the last jump, until data from there arrives
};

// Player(opt).run().
int run_player(const Options& opt);

}  // namespace qmxplay
