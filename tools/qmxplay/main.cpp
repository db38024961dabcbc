// qmxplay: command-line player and recorder on libqmxrtsp's client API.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo.h"
#include "command_line.h"
#include "player.h"

namespace {

// The caller chooses the stream: usage errors go to standard error along with status 2. The
// function is also handed to help_or_version as a callback.
void usage(FILE* f) {
    std::fprintf(f,
                 "usage: qmxplay URL [options]\n"
                 "       qmxplay --probe URL\n"
                 "       qmxplay --demo [--demo-dir DIR] [--vod PATH]\n"
                 "Plays an rtsp://HOST:PORT/PATH (or tvsrtsp://) stream through libqmxrtsp and\n"
                 "records the transport stream. The port is required, e.g. rtsp://host:554/x.ts.\n"
                 "  -o, --output FILE   write the stream to FILE ('-' = standard output, e.g.\n"
                 "                      qmxplay URL -o - | ffplay -); created once set-up succeeds\n"
                 "  --seek S            start at S seconds (must lie before the end)\n"
                 "  --for S             stop after S seconds\n"
                 "  --commands LIST     scripted commands, NAME[=VALUE]@SECONDS, comma separated:\n"
                 "                      pause, continue, seek=S, ff=SCALE, rw=SCALE, slow=RATE,\n"
                 "                      fast=RATE, normal, quit; e.g. \"pause@5,continue@7,seek=20@9\"\n"
                 "  --log FILE          library log to FILE ('-' = standard error; default: off)\n"
                 "  --no-keys           do not read keys from the terminal\n"
                 "  --quiet             print only errors and the summary\n"
                 "  --verbose           also print the server's acknowledgements (event lines)\n"
                 "  --probe URL         show qmxplay's own OPTIONS/DESCRIBE exchange with the server and\n"
                 "                      what the library will read from the description; no playing\n"
                 "  --demo              sample programme, qmxvod on loopback, a scripted session,\n"
                 "                      a recording and a contact sheet of it\n"
                 "  --demo-dir DIR      folder of the demo's files (default /tmp/qmxplay-demo)\n"
                 "  --vod PATH          qmxvod to run for the demo (default: next to qmxplay, or PATH)\n"
                 "  --version           print the version and exit\n"
                 "  -h, --help          this text\n"
                 "Keys on a terminal: space pause/continue, left/right seek -10/+10 s (a paused\n"
                 "player stays paused), f/r fast forward/rewind (x2, x4, x8 on repeated presses),\n"
                 "s slow forward, n normal play, h or ? the key list, q quit, Ctrl-C interrupt.\n"
                 "When set-up fails, qmxplay asks the server itself (OPTIONS, DESCRIBE) and says why.\n"
                 "Exit status: 0 done (end of stream, --for, quit), 1 error, 2 usage (also a URL\n"
                 "the library cannot take, a --seek past the end), 130 interrupted.\n");
}

// Accepts a whole string that is a number of at least 0. The empty string fails on *s, "10s" fails
// on the leftover 's', and NaN fails the comparison. out is written even when the result is false,
// so callers must stop on failure.
bool number(const char* s, double& out) {
    char* end = nullptr;
    out = std::strtod(s, &end);
    return *s && !*end && out >= 0;
}

}  // namespace

// Reads all arguments before acting, so options may follow the URL. The first bad argument ends
// the program with status 2. Afterwards the demo takes precedence over a probe, and a probe over
// normal play.
int main(int argc, char** argv) {
    qmxplay::Options opt;
    qmxplay::DemoOptions demo;
    bool want_demo = false;
    std::string probe_url;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&] { return qmxtools::option_value(argc, argv, i, "qmxplay"); };
        // Tested before the options at each position, so help works anywhere on the line unless an
        // earlier argument has already failed.
        if (qmxtools::help_or_version(a, "qmxplay", usage)) return 0;
        if (a == "--probe") {
            probe_url = need();
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "-o" || a == "--output") {
            opt.output = need();
        } else if (a == "--seek") {
            if (!number(need(), opt.seek_s)) {
                std::fprintf(stderr, "qmxplay: --seek needs seconds >= 0\n");
                return 2;
            }
        } else if (a == "--for") {
            if (!number(need(), opt.for_s)) {
                std::fprintf(stderr, "qmxplay: --for needs seconds >= 0\n");
                return 2;
            }
        } else if (a == "--commands") {
            std::string err;
            // Entries are appended to the list and the whole list is sorted again, so a repeated
            // --commands adds to the earlier script instead of replacing it.
            if (!qmxplay::parse_commands(need(), opt.commands, err)) {
                std::fprintf(stderr, "qmxplay: --commands: %s\n", err.c_str());
                return 2;
            }
        } else if (a == "--log") {
            opt.log_file = need();
        } else if (a == "--no-keys") {
            opt.keys = false;
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else if (a == "--demo") {
            want_demo = true;
        } else if (a == "--demo-dir") {
            demo.dir = need();
        } else if (a == "--vod") {
            demo.vod_path = need();
        } else if (!a.empty() && a[0] != '-' && opt.url.empty()) {
            // Just the first argument without a dash becomes the URL. A second one, an empty
            // string or a lone "-" drops to the error branch below.
            opt.url = a;
        } else {
            std::fprintf(stderr, "qmxplay: unexpected argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // run_demo receives only the demo options and builds its own player options, so --output,
    // --seek or --log given beside --demo have no effect.
    if (want_demo) return qmxplay::run_demo(demo);
    if (!probe_url.empty()) {
        // The log choice is passed through environment variables, so it is made before run_probe
        // makes its first library call.
        qmxplay::configure_library_log(opt.log_file);
        return qmxplay::run_probe(probe_url);
    }
    // Checked after the loop because --demo and --probe need no separate URL argument.
    if (opt.url.empty()) {
        usage(stderr);
        return 2;
    }
    // As with the probe, the environment has to be set before the player initialises the library
    // client.
    qmxplay::configure_library_log(opt.log_file);
    return qmxplay::run_player(opt);
}
