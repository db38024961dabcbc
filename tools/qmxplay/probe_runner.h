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

}  // namespace qmxplay
