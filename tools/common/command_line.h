// Command-line reading shared by the desk tools' main().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qmx_tools_version.h"

namespace qmxtools {

// The value after option argv[i], advancing `i` past it. A missing value, or
// a next word that is another option ("-" alone is a value: standard output),
// ends the process with status 2 and "TOOL: OPTION needs a value".
inline const char* option_value(int argc, char** argv, int& i, const char* tool) {
    if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) {
        std::fprintf(stderr, "%s: %s needs a value\n", tool, argv[i]);
        std::exit(2);
    }
    return argv[++i];
}

// -h and --help print `usage` on standard output, --version "TOOL VERSION";
// true when `arg` was one of them (main then returns 0).
inline bool help_or_version(const std::string& arg, const char* tool, void (*usage)(FILE*)) {
    if (arg == "-h" || arg == "--help") {
        usage(stdout);
        return true;
    }
    if (arg == "--version") {
        std::printf("%s %s\n", tool, QMX_TOOLS_VERSION);
        return true;
    }
    return false;
}

}  // namespace qmxtools
