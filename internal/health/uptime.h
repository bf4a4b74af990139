#pragma once
// Site uptime probes: every few minutes each site's home page is requested, and the site's owner
// is told when a site stops answering and when it answers again. A probe only asks whether a web
// server answers at all: any HTTP status counts, certificates are not checked (their problems
// are reported by the certificate checks) and the body is never read.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/health/tables.h"
#include "internal/httpc/client.h"

namespace panel::health {

// What a probe needs of a site.
struct SiteProbe {
  std::string ID;
  std::string Owner;
  std::string Domain;
};

// Whether "https://<domain>/" or else "http://<domain>/" answers with any HTTP response.
bool siteReachable(const httpc::Client& client, std::string_view domain,
                   const base::Context& ctx = {});

class Uptime {
 public:
  using ListSites = std::function<base::Result<std::vector<SiteProbe>>()>;
  // timeout bounds each request (connection, TLS, headers and all).
  Uptime(NotifyUser notifyUser, ListSites sites,
         std::chrono::milliseconds timeout = std::chrono::seconds(12));

  void uptimeLoop(std::stop_token stop, std::chrono::steady_clock::duration period,
                  std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(30));
  // One pass over every site with a domain, one after another, until ctx is done; a probe cut
  // short records nothing.
  void checkSiteUptime(const base::Context& ctx = {});

 private:
  NotifyUser notifyUser;
  ListSites sites;
  std::chrono::milliseconds timeout;
  Tables siteUp;  // the last result per site ID, as flags
};

}  // namespace panel::health
