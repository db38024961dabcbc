// qmxvod: demo video-on-demand server. Serves the .ts files of a folder over
// RTSP/1.0 with RTP/MP2T interleaved on the RTSP connection.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qmx_tools_version.h"
#include "server.h"

namespace {

std::atomic<bool>* g_stop = nullptr;

void on_signal(int) {
    if (g_stop) g_stop->store(true);
}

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
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".ts") == 0 && n[0] != '.') out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    static qmxvod::ServerContext ctx;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto need = [&](const char* what) -> const char* {
            if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) {
                std::fprintf(stderr, "qmxvod: %s needs a value\n", what);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("qmxvod %s\n", QMX_TOOLS_VERSION);
            return 0;
        } else if (a == "--dir") {
            ctx.opt.dir = need("--dir");
        } else if (a == "--addr") {
            ctx.opt.address = need("--addr");
        } else if (a == "--port") {
            if (!parse_int(need("--port"), 0, 65535, ctx.opt.port)) {
                std::fprintf(stderr, "qmxvod: bad port\n");
                return 2;
            }
        } else if (a == "--fast") {
            ctx.opt.fast = true;
        } else if (a == "--log-requests") {
            ctx.opt.log_requests = need("--log-requests");
        } else if (a == "--max-clients") {
            if (!parse_int(need("--max-clients"), 1, 1024, ctx.opt.max_clients)) {
                std::fprintf(stderr, "qmxvod: bad --max-clients\n");
                return 2;
            }
        } else if (a == "--quiet") {
            ctx.opt.quiet = true;
        } else if (!a.empty() && a[0] != '-') {
            ctx.opt.dir = a;
        } else {
            std::fprintf(stderr, "qmxvod: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    while (ctx.opt.dir.size() > 1 && ctx.opt.dir.back() == '/') ctx.opt.dir.pop_back();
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
    if (!ctx.opt.log_requests.empty() && !ctx.log.open(ctx.opt.log_requests)) {
        std::fprintf(stderr, "qmxvod: cannot open %s: %s\n", ctx.opt.log_requests.c_str(), std::strerror(errno));
        return 1;
    }
    g_stop = &ctx.stop;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return qmxvod::run_server(ctx);
}
