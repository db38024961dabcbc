// qmxplay: command-line player and recorder on libqmxrtsp's client API.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo.h"
#include "command_line.h"
#include "library_log.h"
#include "player.h"
#include "probe_runner.h"

namespace {

// Kept apart from the full help so that the missing-URL error can print these lines alone.
const char kSynopsis[] =
    "usage: qmxplay URL [options]\n"
    "       qmxplay --probe URL\n"
    "       qmxplay --demo [--demo-dir DIR] [--vod PATH]\n";

// The text after the synopsis is itself the format string, so a literal percent sign added to it
// must be doubled. The key steps (10 s; x2, x4, x8) are typed in by hand and have to follow
// kKeySeekStepS and the trick scales in play_mode.h.
void usage(FILE* f) {
    std::fputs(kSynopsis, f);
    std::fprintf(f,
                 "Plays an rtsp://HOST:PORT/PATH (or tvsrtsp://) stream through libqmxrtsp and\n"
                 "records the transport stream. The port is required, e.g. rtsp://host:554/x.ts.\n"
                 "An option's value follows it as the next word or after '=' (--for=10).\n"
                 "  -o, --output FILE   write the stream to FILE ('-' = standard output, e.g.\n"
                 "                      qmxplay URL -o - | ffplay -); created once set-up succeeds\n"
                 "  --seek S            start at S seconds (must lie before the end)\n"
                 "  --for S             stop after S seconds\n"
                 "  --commands LIST     scripted commands, NAME[=VALUE]@SECONDS, comma separated:\n"
                 "                      pause, continue, seek=S, ff=SCALE, rw=SCALE, slow=RATE,\n"
                 "                      fast=RATE, normal, quit; e.g. \"pause@5,continue@7,seek=20@9\"\n"
                 "  --log FILE          library log to FILE ('-' = standard error; default: off)\n"
                 "  --no-keys           do not read keys from the terminal\n"
                 "  -q, --quiet         print only errors and the summary\n"
                 "  -v, --verbose       also print the server's acknowledgements (event lines)\n"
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
                 "s slow forward, n normal play, h or ? the key list, q or Esc quit, Ctrl-C interrupt.\n"
                 "While no data arrives the status line says \"no data for N s\"; when the stream\n"
                 "fails, the recording made so far is kept (whole packets: a valid transport stream).\n"
                 "When set-up fails, qmxplay asks the server itself (OPTIONS, DESCRIBE) and says why.\n"
                 "Exit status: 0 done (end of stream, --for, quit), 1 error, 2 usage (also a URL\n"
                 "the library cannot take, a --seek past the end), 130 interrupted.\n");
}

// Takes a whole word as a number >= 0. "10" passes; "10s" fails because strtod stops at the s, ""
// fails on the first test, and "-1" fails on the last. Refusing negatives keeps -1 free as the
// "not given" mark in Options. `out` is written even when the result is false.
bool number(const char* s, double& out) {
    char* end = nullptr;
    out = std::strtod(s, &end);
    return *s && !*end && out >= 0;
}

}  // namespace

// Reads the whole command line first and only then picks one job: the demo, the probe or a play.
// The order of the options therefore does not matter to that choice, and the job's return value
// becomes the exit status.
int main(int argc, char** argv) {
    qmxplay::Options opt;
    qmxplay::DemoOptions demo;
    bool want_demo = false;
    std::string probe_url;
    auto bad = [](const std::string& what) { qmxtools::usage_error("qmxplay", what); };
    qmxtools::ArgReader args(argc, argv, "qmxplay");
    while (args.next()) {
        const std::string a = args.word();
        // Tested as each word comes up, so the options before it have already been parsed, while
        // those after it are not looked at.
        if (qmxtools::help_or_version(a, "qmxplay", usage)) return 0;
        if (a == "--probe") {
            probe_url = args.value();
        } else if (a == "-v" || a == "--verbose") {
            opt.verbose = true;
        } else if (a == "-o" || a == "--output") {
            opt.output = args.value();
        } else if (a == "--seek") {
            // An explicit 0 means the same as no --seek: the player treats only a position above 0
            // as a jump.
            if (!number(args.value(), opt.seek_s)) bad("--seek needs seconds >= 0");
        } else if (a == "--for") {
            // Here 0 counts as a limit, since the player tests for_s >= 0: --for 0 stops at the
            // first pass of the control loop.
            if (!number(args.value(), opt.for_s)) bad("--for needs seconds >= 0");
        } else if (a == "--commands") {
            std::string err;
            if (!qmxplay::parse_commands(args.value(), opt.commands, err)) bad("--commands: " + err);
        } else if (a == "--log") {
            // Only stored here; it is applied after the loop, so --log works on either side of
            // --probe or the URL.
            opt.log_file = args.value();
        } else if (a == "--no-keys") {
            opt.keys = false;
        } else if (a == "-q" || a == "--quiet") {
            opt.quiet = true;
        } else if (a == "--demo") {
            want_demo = true;
        } else if (a == "--demo-dir") {
            demo.dir = args.value();
        } else if (a == "--vod") {
            demo.vod_path = args.value();
        } else if (!a.empty() && a[0] != '-' && opt.url.empty()) {
            // An empty opt.url is what marks the URL as not yet seen; the next plain word falls to
            // the branch below.
            opt.url = a;
        } else if (!a.empty() && a[0] != '-') {
            bad("a second URL " + a + " (the first was " + opt.url + ")");
        } else {
            // An empty word lands here too, because the two tests above skip it before looking at
            // a[0].
            bad("unknown option " + a);
        }
    }
    // The demo wins over --probe and a URL. It gets only its own options, so --output, --seek or
    // --log have no effect on it.
    if (want_demo) return qmxplay::run_demo(demo);
    if (!probe_url.empty()) {
        qmxplay::configure_library_log(opt.log_file);
        return qmxplay::run_probe(probe_url);
    }
    // Checked after the demo and the probe, as neither needs a play URL. The result is 2, the
    // usage status that the help text documents.
    if (opt.url.empty()) {
        std::fputs("qmxplay: no URL given\n", stderr);
        std::fputs(kSynopsis, stderr);
        std::fputs("qmxplay: try 'qmxplay --help' for the options\n", stderr);
        return 2;
    }
    // This changes the process environment, so it has to stay ahead of run_player, whose set-up
    // makes the first library calls.
    qmxplay::configure_library_log(opt.log_file);
    return qmxplay::run_player(opt);
}
