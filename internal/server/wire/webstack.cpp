// The web stack area: the module engine, the stack and Apache pages, and memcached.

#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/webstack/apache.h"
#include "internal/server/webstack/memcached.h"
#include "internal/server/webstack/stack.h"
#include "internal/server/wire/wire.h"
#include "internal/site/manager.h"
#include "internal/site/site_dns.h"
#include "internal/system/system.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/engine.h"
#include "internal/webstack/handlers.h"
#include "internal/webstack/tuning.h"

namespace panel::server {
namespace {

// Dereferences s.jobs, s.kit and s.webEngine, so all three must exist before the call;
// wireWebstack creates the engine just before it.
StackDeps stackDepsOf(Server& s) {
  StackDeps d{.cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .engine = *s.webEngine};
  d.applyWeb = s.applyWeb;
  // Holds s by reference and lists the sites at each call, so a site added later is seen without
  // wiring again. The server object must outlive the page that keeps this.
  d.siteDomains = [&s] {
    std::vector<std::string> out;
    // A failed listing gives an empty result, which the caller can't tell from a server with no
    // sites.
    if (auto sites = siteRecords(s).List())
      for (const model::Site& site : *sites) out.push_back(site.Domain);
    return out;
  };
  d.nsHosts = [&s] { return siteDNSView(s).SystemNSHosts(); };
  d.checkPassword = passwordRecheck(s);
  d.serverIPs = [] { return system::ServerIPs(); };
  d.apacheInstalled = webstack::ApacheInstalled;
  d.nginxInstalled = webstack::NginxInstalled;
  d.haproxyInstalled = webstack::HAProxyInstalled;
  d.traefikInstalled = webstack::TraefikInstalled;
  d.currentMPM = webstack::CurrentMPM;
  d.setMPM = webstack::SetMPM;
  d.applyNginxTuning = webstack::ApplyNginxTuning;
  d.nginxSetModule = webstack::NginxSetModule;
  return d;
}

// The Traefik release from the live configuration, read at each download so that a digest
// saved in the configuration counts from the next switch on.
webstack::TraefikRelease traefikReleaseOf(const config::Store& cfg) {
  // Starts from the default release: an empty BaseURL setting keeps the default address, while
  // SHA256 is copied even when empty.
  webstack::TraefikRelease rel;
  const config::TraefikReleaseSettings& set = cfg.Get()->Web.TraefikRelease;
  if (!set.BaseURL.empty()) rel.BaseURL = set.BaseURL;
  rel.SHA256 = set.SHA256;
  return rel;
}

}  // namespace

// The order matters: both the stack page and the Apache page are built over *s.webEngine, so the
// engine comes before them.
void wireWebstack(Server& s) {
  // Replaces the hook behind the reference TraefikDownload() returns. The lambda keeps a reference
  // to s.cfg, not a snapshot, so the store must live as long as downloads can run.
  webstack::TraefikDownload() = [&cfg = s.cfg] { return traefikReleaseOf(cfg); };
  s.webEngine = std::make_unique<webstack::Engine>(*s.store, webstack::SystemRunner());
  s.stackPage = std::make_unique<StackPage>(stackDepsOf(s));
  s.apachePage = std::make_unique<ApachePage>(ApachePageDeps{.cfg = s.cfg,
                                                             .jobs = *s.jobs,
                                                             .kit = *s.kit,
                                                             .engine = *s.webEngine,
                                                             .tk = realApacheToolkit(),
                                                             .applyWeb = s.applyWeb});
  s.memcachedPage = std::make_unique<MemcachedPage>(MemcachedPageDeps{
      .cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .ops = MemcachedOps::Host(s.cfg)});
}

}  // namespace panel::server
