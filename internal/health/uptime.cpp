#include "internal/health/uptime.h"

#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/health/host.h"

namespace panel::health {
namespace {

// Refuses the body: the probe has its answer as soon as the status line and headers are in.
class RefuseBody : public base::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return base::Err("body not read"); }
};

}  // namespace

bool siteReachable(const httpc::Client& client, std::string_view domain,
                   const base::Context& ctx) {
  for (const char* scheme : {"https://", "http://"}) {
    if (ctx.Done()) break;
    bool answered = false;
    RefuseBody refuse;
    httpc::Request req;
    req.url = std::string(scheme) + std::string(domain) + "/";
    req.headers.Set("User-Agent", "BrelvanePanel-uptime/1");
    req.ctx = ctx;
    req.sink = [&](const httpc::Response&) -> base::Writer* {
      answered = true;
      return &refuse;
    };
    auto resp = client.Do(req);
    if (resp || answered) return true;
  }
  return false;
}

Uptime::Uptime(NotifyUser notifyUser, ListSites sites, std::chrono::milliseconds timeout)
    : notifyUser(std::move(notifyUser)), sites(std::move(sites)), timeout(timeout) {}

void Uptime::uptimeLoop(std::stop_token stop, std::chrono::steady_clock::duration period,
                        std::chrono::steady_clock::duration firstDelay) {
  base::Context ctx = base::Context().WithStopToken(stop);
  if (ctx.WaitFor(firstDelay)) return;
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    runGuarded("uptime", [&] { checkSiteUptime(ctx); });
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period;
    if (ctx.WaitFor(next - now)) return;
  }
}

void Uptime::checkSiteUptime(const base::Context& ctx) {
  if (!sites) return;
  auto list = sites();
  if (!list) return;
  // One client per pass, so no connection outlives it.
  httpc::Client client({.tls = {.verify = httpc::Verify::kNone},
                        .timeouts = {.connect = timeout, .total = timeout},
                        .followRedirects = false});
  for (const SiteProbe& s : *list) {
    // A stop ends the pass between probes and during one: a panel stopping does not wait for
    // a probe of each of a thousand sites, each up to its time-out.
    if (ctx.Done()) return;
    if (s.Domain.empty()) continue;
    bool up = siteReachable(client, s.Domain, ctx);
    if (ctx.Done()) return;  // cut short: says nothing of the site
    std::optional<bool> last = siteUp.Flag(s.ID);
    siteUp.SetFlag(s.ID, up);
    if (!last || *last == up) continue;
    if (up) {
      notifyUser(s.Owner, "site_down", "info", "Site recovered: " + s.Domain,
                 s.Domain + " is reachable again.");
    } else {
      notifyUser(s.Owner, "site_down", "error", "Site unavailable: " + s.Domain,
                 s.Domain + " is not responding.");
    }
  }
}

}  // namespace panel::health
