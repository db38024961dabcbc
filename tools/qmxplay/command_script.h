// qmxplay --commands: the scripted commands of a session.
#pragma once

#include <string>
#include <vector>

namespace qmxplay {

// One scripted command: `name` (pause, continue, seek, ff, rw, slow, fast,
// normal, quit) with an optional value, run `at_s` seconds after play began.
struct Command {
    std::string name;
    double value = 0.0;
    bool has_value = false;
    double at_s = 0.0;
};

// Parses "pause@5,continue@7,seek=20@9". False with `err` on a bad entry.
bool parse_commands(const std::string& text, std::vector<Command>& out, std::string& err);

}  // namespace qmxplay
