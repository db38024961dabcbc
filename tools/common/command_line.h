// Command-line reading shared by the desk tools' main().
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qmx_tools_version.h"

namespace qmxtools {

// Ends the process with status 2 after "TOOL: WHAT" and a one-line pointer to
// --help (the full text is not repeated for every mistake).
[[noreturn]] inline void usage_error(const char* tool, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n%s: try '%s --help' for the options\n", tool, what.c_str(), tool, tool);
    std::exit(2);
}

// Walks argv as GNU tools read it: "--name=value" is the option "--name"
// with its value attached; otherwise an option's value is the next word.
class ArgReader {
public:
    ArgReader(int argc, char** argv, const char* tool) : argc_(argc), argv_(argv), tool_(tool) {}

    // Moves to the next word; false after the last. A value attached to an
    // option that took none ("--quiet=1") is a usage error.
    bool next() {
        check_attached_used();
        if (++i_ >= argc_) return false;
        word_ = argv_[i_];
        attached_ = false;
        used_ = false;
        if (word_.size() > 2 && word_.compare(0, 2, "--") == 0) {
            std::size_t eq = word_.find('=');
            if (eq != std::string::npos) {
                value_ = word_.substr(eq + 1);
                word_.resize(eq);
                attached_ = true;
            }
        }
        return true;
    }

    // The option's name ("--for" of "--for=1") or the plain word.
    const std::string& word() const { return word_; }

    // The current option's value: the attached one, or the next word. A
    // missing value, or a next word that is another option ("-" alone is a
    // value: standard output), is a usage error "OPTION needs a value".
    const char* value() {
        used_ = true;
        if (attached_) return value_.c_str();
        if (i_ + 1 >= argc_ || (argv_[i_ + 1][0] == '-' && argv_[i_ + 1][1] != '\0'))
            usage_error(tool_, word_ + " needs a value");
        return argv_[++i_];
    }

private:
    void check_attached_used() const {
        if (i_ > 0 && attached_ && !used_) usage_error(tool_, word_ + " takes no value");
    }

    int argc_;
    char** argv_;
    const char* tool_;
    int i_ = 0;
    std::string word_;
    std::string value_;
    bool attached_ = false;  // the current word carried "=value"
    bool used_ = false;      // value() was asked for it
};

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
