#pragma once
// The whole HAProxy configuration of the arrangement with HAProxy in front of Apache: port 80
// in HTTP mode with X-Forwarded-For, port 443 passed through in TCP mode to Apache's TLS
// listener with the PROXY protocol version 2, optional per-source rate limits and a statistics
// listener on the loopback address. HAProxy has no per-site part.

#include <cstdint>
#include <string>

#include "internal/config/web.h"

namespace panel::webrender {

// The text of "/etc/haproxy/haproxy.cfg". The statistics listener needs a user and a password:
// without both it is left out (StatsRefused tells why), because every process on the host can
// reach a loopback port.
std::string HAProxyConfig(int64_t backendPort, int64_t backendTLSPort,
                          const config::HAProxySettings& h);

// Whether the settings ask for statistics that HAProxyConfig leaves out for want of a user and
// password.
bool StatsRefused(const config::HAProxySettings& h);

}  // namespace panel::webrender
