// qmxplay: command-line player and recorder on libqmxrtsp's client API.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "demo.h"
#include "player.h"

namespace {

void usage(FILE* f) {
    std::fprintf(f,
                 "usage: qmxplay URL [-o FILE] [options]\n"
                 "       qmxplay --demo [--demo-dir DIR] [--vod PATH]\n"
                 "Plays an rtsp://HOST:PORT/PATH stream and records the transport stream.\n"
                 "  -o FILE             write the stream to FILE ('-' = standard output)\n"
                 "  --seek S            start at S seconds\n"
                 "  --for S             stop after S seconds\n"
                 "  --commands LIST     scripted commands, NAME[=VALUE]@SECONDS, comma separated:\n"
                 "                      pause, continue, seek=S, ff=SCALE, rw=SCALE, slow=RATE,\n"
                 "                      fast=RATE, normal, quit; e.g. \"pause@5,continue@7,seek=20@9\"\n"
                 "  --log FILE          library log to FILE ('-' = standard error; default: off)\n"
                 "  --no-keys           do not read keys from the terminal\n"
                 "  --quiet             no status line\n"
                 "Keys on a terminal: space pause/continue, left/right seek -10/+10 s,\n"
                 "f/r fast forward/rewind (x2, x4, x8 on repeated presses), s slow,\n"
                 "n normal play, q quit.\n"
                 "Exit status: 0 done (end of stream, --for, quit), 1 error, 2 usage, 130 interrupted.\n");
}

bool number(const char* s, double& out) {
    char* end = nullptr;
    out = std::strtod(s, &end);
    return *s && !*end && out >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    qmxplay::Options opt;
    qmxplay::DemoOptions demo;
    bool want_demo = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qmxplay: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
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
            opt.url = a;
        } else {
            std::fprintf(stderr, "qmxplay: unexpected argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (want_demo) return qmxplay::run_demo(demo);
    if (opt.url.empty()) {
        usage(stderr);
        return 2;
    }
    qmxplay::configure_library_log(opt.log_file);
    return qmxplay::run_player(opt);
}
