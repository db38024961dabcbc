// qmxplay: what the command line asks of a play.
#pragma once

#include <string>
#include <vector>

#include "command_script.h"

namespace qmxplay {

struct Options {
    std::string url;
    std::string output;         // "" discard, "-" standard output
    double seek_s = -1.0;       // start position; negative: from the start
    double for_s = -1.0;        // stop after this long; negative: until the end
    std::vector<Command> commands;
    std::string log_file;       // library log; "" default (off), "-" standard error
    bool keys = true;           // read keys when standard input is a terminal
    bool quiet = false;         // only errors and the summary
    bool verbose = false;       // also the server's acknowledgements as event lines
};

}  // namespace qmxplay
