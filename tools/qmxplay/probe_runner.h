// qmxplay --probe, and the probe target a failed set-up asks.
#pragma once

#include <string>

#include "probe.h"
#include "qmxrtsp/vdp_client.h"
#include "url_check.h"

namespace qmxplay {

// What vdp_Setup will use once the configuration is read: TestURL replaces
// the URL, TestServerIP and TestServerPort the address.
std::string effective_url(const vdp_client* c, const std::string& url);
ProbeTarget target_of(const vdp_client* c, const std::string& url, const UrlParts& u);

// Prints qmxplay's own OPTIONS/DESCRIBE exchange with the server of `url` and
// what the library will read from the description. Returns the exit status:
// 0 the server can be played, 1 not, 2 a URL the library cannot take.
int run_probe(const std::string& url);

}  // namespace qmxplay
