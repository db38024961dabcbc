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
                 "  -q, --quiet          no connection lines on stderr\n"
                 "  --version            print the version and exit\n"
                 "  -h, --help           this text\n"
                 "An option's value follows it as the next word or after '=' (--port=0).\n"
                 "The first line on stdout names the absolute folder and the URL base, e.g.\n"
                 "  qmxvod: serving /srv/media on rtsp://127.0.0.1:8554/\n"
                 "then one line per programme with its URL (tvsrtsp:// works alike), e.g.\n"
                 "  qmxvod: play rtsp://127.0.0.1:8554/movie.ts\n"
                 "(with --addr 0.0.0.0 the URLs name 127.0.0.1, which works from this machine),\n"
                 "and a line when it stops.\n"
                 "Exit status: 0 stopped by a signal, 1 cannot serve (folder, port), 2 usage.\n");
}

// Accepts `s` only when strtol consumes all of it: "80x" leaves `end` on the 'x' and an empty
// string fails on `!*s`. A number too large for long is clamped to its limit, which the range
// check then rejects for the bounds used here. `out` keeps its old value on failure.
bool parse_int(const char* s, int lo, int hi, int& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// The .ts files of `dir`, sorted; false with `err` when it cannot be read.
bool ts_files(const std::string& dir, std::vector<std::string>& out, std::string& err) {
    // stat() follows symbolic links, so a link to a folder is accepted as a folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        err = dir + ": " + std::strerror(errno);
        return false;
    }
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
        // The size test comes first so that `n.size() - 3` cannot wrap around, and it also drops a
        // file named just ".ts". The match is case-sensitive: "a.ts" is listed, "a.TS" and the
        // hidden ".a.ts" are not.
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ts") == 0 && n[0] != '.') out.push_back(n);
    }
    ::closedir(d);
    // readdir() promises no order; sorting keeps the URL lines the same from one start to the next
    // and decides which files are listed when there are more than the listener prints.
    std::sort(out.begin(), out.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Static, so that `stop` exists for as long as a signal can arrive.
    static qmxvod::ServerContext ctx;
    qmxtools::ArgReader args(argc, argv, "qmxvod");
    // A whole number in [lo, hi] for `out`, else a usage error.
    auto need_int = [&](int lo, int hi, int& out, const char* bad) {
        if (!parse_int(args.value(), lo, hi, out)) qmxtools::usage_error("qmxvod", bad);
    };
    while (args.next()) {
        const std::string a = args.word();
        // Help and version end the run here, before the folder is read or a port is bound.
        if (qmxtools::help_or_version(a, "qmxvod", usage)) return 0;
        if (a == "--dir") {
            ctx.opt.dir = args.value();
        } else if (a == "--addr") {
            ctx.opt.address = args.value();
        } else if (a == "--port") {
            // 0 is in range on purpose: the kernel then picks a free port, which run_server reads
            // back and prints.
            need_int(0, 65535, ctx.opt.port, "bad port");
        } else if (a == "--fast") {
            ctx.opt.fast = true;
        } else if (a == "--log-requests") {
            ctx.opt.log_requests = args.value();
        } else if (a == "--max-clients") {
            // The lower bound is 1 because with 0 the listener would refuse each client.
            need_int(1, 1024, ctx.opt.max_clients, "bad --max-clients");
        } else if (a == "-q" || a == "--quiet") {
            ctx.opt.quiet = true;
        } else if (!a.empty() && a[0] != '-') {
            // A bare word and --dir set the same field, so the last one given wins: "a --dir b"
            // serves b. A lone "-" or an empty word falls through to the error below.
            ctx.opt.dir = a;
        } else {
            qmxtools::usage_error("qmxvod", "unknown option " + a);
        }
    }
    while (ctx.opt.dir.size() > 1 && ctx.opt.dir.back() == '/') ctx.opt.dir.pop_back();
    std::vector<std::string> files;
    std::string err;
    // The folder is checked before it is made absolute, so an error names it the way the user
    // typed it.
    if (!ts_files(ctx.opt.dir, files, err)) {
        std::fprintf(stderr, "qmxvod: cannot serve %s\n", err.c_str());
        return 1;
    }
    // An empty folder is refused before any socket is opened, with exit status 1 like an
    // unreadable one.
    if (files.empty()) {
        std::fprintf(stderr, "qmxvod: %s holds no .ts file to serve\n", ctx.opt.dir.c_str());
        return 1;
    }
    // The folder as an absolute path, so the lines that name it hold from
    // any other folder.
    if (char* abs = ::realpath(ctx.opt.dir.c_str(), nullptr)) {
        // realpath() allocated the buffer because it was given a null one, so it is copied and
        // then freed. Should realpath() fail, the folder stays as typed.
        ctx.opt.dir = abs;
        std::free(abs);
    }
    // The last change to ctx.opt. Connection threads read it without a lock, so nothing may write
    // to it once run_server has started.
    ctx.opt.files = std::move(files);
    // Opened before the listener starts, so a bad log path ends the program with status 1 while no
    // client is connected. Without --log-requests the open is skipped.
    if (!ctx.opt.log_requests.empty() && !ctx.log.open(ctx.opt.log_requests)) {
        std::fprintf(stderr, "qmxvod: cannot open %s: %s\n", ctx.opt.log_requests.c_str(), std::strerror(errno));
        return 1;
    }
    // Comes last before serving: from here on a stop signal sets ctx.stop, and only the loop in
    // run_server acts on it, within about 200 ms when idle.
    qmxtools::install_stop_signals(ctx.stop);
    // The result becomes the exit status: 0 after a stop, 1 when the socket or port fails, 2 for
    // an address that is not IPv4.
    return qmxvod::run_server(ctx);
}
