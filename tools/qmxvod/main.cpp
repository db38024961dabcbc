// qmxvod: demo video-on-demand server. Serves the .ts files of a folder over
// RTSP/1.0 with RTP/MP2T interleaved on the RTSP connection.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "server.h"
#include "stop_signals.h"

namespace {

// The defaults in this text are plain words: when the initial values in ctx.opt change, they have
// to be changed here too.
void usage(FILE* f) {
    std::fprintf(f,
                 "usage: qmxvod [options] [DIR]\n"
                 "Serves the transport-stream files of DIR (default: current folder) as\n"
                 "rtsp://ADDR:PORT/<file>.ts, RTP/MP2T interleaved over TCP.\n"
                 "  --dir DIR            folder of the media files\n"
                 "  --addr A             IPv4 address to listen on (default 127.0.0.1)\n"
                 "  --port P             TCP port (default 8554; 0 picks a free one)\n"
                 "  --fast               send as fast as TCP allows instead of in real time\n"
                 "  --log-requests FILE  append one line per request and stream event\n"
                 "  --max-clients N      connections served at once (default 32)\n"
                 "  --quiet              no connection lines on stderr\n"
                 "  --version            print the version and exit\n"
                 "  -h, --help           this text\n"
                 "The first line on stdout names the URL base, e.g.\n"
                 "  qmxvod: serving DIR on rtsp://127.0.0.1:8554/\n"
                 "With --addr 0.0.0.0 a second line gives the loopback URL of a file.\n"
                 "Exit status: 0 stopped by a signal, 1 cannot serve (folder, port), 2 usage.\n");
}

// Accepts a number only if strtol used the whole string, so "80x" fails. The empty string needs
// its own test, because there the end pointer also rests on the terminating null. A value too
// large for long comes back as the largest long and fails the range test. `out` keeps its value on
// failure.
bool parse_int(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// The .ts files of `dir`, sorted; false with `err` when it cannot be read.
bool ts_files(const std::string& dir, std::vector<std::string>& out, std::string& err) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        err = dir + ": " + std::strerror(errno);
        return false;
    }
    // Tested before opendir so that the path of a plain file gets this clear message.
    if (!S_ISDIR(st.st_mode)) {
        err = dir + " is not a folder";
        return false;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        err = dir + ": " + std::strerror(errno);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // The size test and the test for a leading dot leave out ".ts" itself and hidden files.
        // The comparison is case-sensitive: a.ts is listed, a.TS is not.
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ts") == 0 && n[0] != '.') out.push_back(n);
    }
    ::closedir(d);
    // readdir returns names in no set order; sorted, the same folder gives the same example file
    // at each start.
    std::sort(out.begin(), out.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Static, so that the stop flag handed to install_stop_signals exists until the process ends.
    static qmxvod::ServerContext ctx;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&] { return qmxtools::option_value(argc, argv, i, "qmxvod"); };
        // A whole number in [lo, hi] for `out`; false after the error line.
        auto need_int = [&](int lo, int hi, int& out, const char* bad) {
            // The bounds are inclusive, and on failure the caller returns 2, the status for wrong
            // usage.
            if (parse_int(need(), lo, hi, out)) return true;
            std::fprintf(stderr, "qmxvod: %s\n", bad);
            return false;
        };
        if (qmxtools::help_or_version(a, "qmxvod", usage)) return 0;
        if (a == "--dir") {
            ctx.opt.dir = need();
        } else if (a == "--addr") {
            // Not checked here: run_server refuses text that is not an IPv4 address and returns 2
            // as well.
            ctx.opt.address = need();
        } else if (a == "--port") {
            // 0 is let through on purpose: bind then picks a free port, and run_server prints the
            // one it got.
            if (!need_int(0, 65535, ctx.opt.port, "bad port")) return 2;
        } else if (a == "--fast") {
            ctx.opt.fast = true;
        } else if (a == "--log-requests") {
            ctx.opt.log_requests = need();
        } else if (a == "--max-clients") {
            if (!need_int(1, 1024, ctx.opt.max_clients, "bad --max-clients")) return 2;
        } else if (a == "--quiet") {
            ctx.opt.quiet = true;
        } else if (!a.empty() && a[0] != '-') {
            // A bare argument sets the same field as --dir, so the last one on the command line
            // wins.
            ctx.opt.dir = a;
        } else {
            std::fprintf(stderr, "qmxvod: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    while (ctx.opt.dir.size() > 1 && ctx.opt.dir.back() == '/') ctx.opt.dir.pop_back();
    // The list goes no further than this function: it shows that the folder can be read and holds
    // something to serve, and its first name becomes the example in the loopback URL.
    std::vector<std::string> files;
    std::string err;
    if (!ts_files(ctx.opt.dir, files, err)) {
        std::fprintf(stderr, "qmxvod: cannot serve %s\n", err.c_str());
        return 1;
    }
    if (files.empty()) {
        std::fprintf(stderr, "qmxvod: %s holds no .ts file to serve\n", ctx.opt.dir.c_str());
        return 1;
    }
    ctx.opt.example_file = files.front();
    // Opened before the server starts, because the accept loop and the connection threads write to
    // it.
    if (!ctx.opt.log_requests.empty() && !ctx.log.open(ctx.opt.log_requests)) {
        std::fprintf(stderr, "qmxvod: cannot open %s: %s\n", ctx.opt.log_requests.c_str(), std::strerror(errno));
        return 1;
    }
    // Comes after the start-up checks and just before the loop that watches ctx.stop, so a stop by
    // signal lets run_server join its connections and return 0.
    qmxtools::install_stop_signals(ctx.stop);
    return qmxvod::run_server(ctx);
}
