// Command-line value reading shared by the desk tools' main().
#pragma once

#include <cstdio>
#include <cstdlib>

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

}  // namespace qmxtools
