#pragma once
// The health checks a migrated or updated stack must pass before the engine keeps it, and the
// small network probes behind them. Every probe talks to 127.0.0.1 only; connection failures,
// time-outs and short replies all answer no.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/stackmig/engine.h"

namespace panel::stackmig {

// Whether an HTTP server at "host:port" answers "GET /" with anything starting "HTTP" (any
// status): 4 s to connect, 4 s more for the reply.
bool migHTTPAlive(const std::string& address);
// Whether the first line the server at address sends contains expect (4 s + 4 s).
bool migBanner(const std::string& address, const std::string& expect);
// migBanner up to tries times, wait apart, for services that are still coming up.
bool migBannerRetry(const std::string& address, const std::string& expect, int tries = 45,
                    std::chrono::milliseconds wait = std::chrono::seconds(1));
// The ports "apache2ctl -S" names after the word "port", each once, in first-seen order.
std::vector<std::string> migApachePorts(oper& op);

// The ports of the checks, which tests move.
struct ProbePorts {
  std::string host = "127.0.0.1";
  int http = 80, https = 443, smtp = 25, imap = 143, dns = 53;
};

// The Verify hooks of the stack catalogue.
base::Result<void> migWebVerify(const ProbePorts& p = {});
base::Result<void> migApacheVerify(oper& op, const ProbePorts& p = {});
base::Result<void> migMailVerify(const ProbePorts& p = {}, int tries = 45);
// The DNS check: the NS records of the first managed zone (zones() sorted by name) through a
// resolver that asks 127.0.0.1:53 only; with no zone, an open TCP port 53. 5 s in all.
base::Result<void> migDNSVerify(const std::function<std::vector<std::string>()>& zones,
                                const ProbePorts& p = {});

}  // namespace panel::stackmig
