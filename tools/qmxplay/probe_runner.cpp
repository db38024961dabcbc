/*
 * Applies the configuration's test overrides to a URL, checks the result against the library's
 * grammar, then runs the probe exchange and prints it. The URL is replaced first and split
 * afterwards, so a host or port override lands on top of the parts of the replacement.
 */
#include "probe_runner.h"

#include <cstdio>
#include <memory>

#include "exit_status.h"

namespace qmxplay {

std::string effective_url(const vdp_client* c, const std::string& url) {
    // The flag alone is not enough: with an empty TestUrl the given URL stays.
    return (c->test_flags & TEST_URL) && TestUrl[0] ? std::string(TestUrl) : url;
}

ProbeTarget target_of(const vdp_client* c, const std::string& url, const UrlParts& u) {
    // The request URL is left as it is; the overrides change only where to connect, each
    // independently, so TEST_PORT alone keeps the URL's host.
    ProbeTarget t{url, u.host, u.port};
    if (c->test_flags & TEST_IP) t.host = c->test_ip;
    if (c->test_flags & TEST_PORT) t.port = c->test_port;
    return t;
}

int run_probe(const std::string& url_arg) {
    auto c = std::make_unique<vdp_client>();
    vdp_InitClient(c.get());  // the configuration's test overrides apply here too
    std::string url = effective_url(c.get(), url_arg);
    UrlParts parts;
    if (std::string bad = check_url(url, parts); !bad.empty()) {
        std::fprintf(stderr, "qmxplay: %s\n", bad.c_str());
        return kExitUsage;
    }
    if (url != url_arg) std::printf("TestURL of the configuration replaces the URL: %s\n", url.c_str());
    ProbeResult r = probe(target_of(c.get(), url, parts));
    for (const auto& l : r.transcript) std::printf("%s\n", l.c_str());
    if (r.described) {
        const DescribedStream& d = r.stream;
        std::printf("the library will read: duration %.3f s, video pid %d type %d, audio pid %d type %d, first pts "
                    "%lld, ifr %d, drm %d bytes\n",
                    d.duration_s, d.video_pid, d.video_type, d.audio_pid, d.audio_type, d.first_pts, d.ifr,
                    d.drm_len);
    }
    std::printf("%s: %s\n", r.usable ? "ok" : "problem", r.verdict.c_str());
    return r.usable ? 0 : kExitError;
}

}  // namespace qmxplay
