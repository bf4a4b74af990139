/*
 * Connects the health loops and the live event samplers to the running server. hostDeps and
 * subsystemDeps wrap server calls in callbacks, which the Watchers constructor hands to the health
 * objects. startWatchers then wraps each sampler in a gate check, registers the samplers with the
 * event bus and starts three loops. The callbacks keep a reference to the server, so it has to
 * outlive them, and its mail page, firewall and sites must exist before startWatchers runs.
 */
#include "internal/server/watchers.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "internal/acme/acme.h"
#include "internal/certs/pool.h"
#include "internal/certs/renewal.h"
#include "internal/codec/codec.h"
#include "internal/firewall/apply.h"
#include "internal/server/jobs/dashboard.h"
#include "internal/server/mail/observability.h"
#include "internal/server/sites/site_facts.h"
#include "internal/server/sysbar.h"
#include "internal/server/system/healthcheck.h"
#include "internal/server/system/svccontrol.h"

namespace panel::server {

// The administrator's certificates: the panel listener's, and the pool entries active on the
// host name, FTP and mail.
std::vector<health::certTarget> certTargetsOf(Server& s) {
  // One configuration snapshot serves the whole function, so the index found below fits the
  // certificate list it is used on.
  auto c = s.cfg.Get();
  std::vector<health::certTarget> out{{"Panel", c->Path(c->TLS.Cert), c->Panel.Hostname}};
  if (!c->ServicesTLS) return out;
  const std::pair<const char*, const char*> labels[] = {
      {"hostname", "Hostname"}, {"ftp", "FTP"}, {"mail", "Mail"}};
  for (const auto& [target, label] : labels) {
    auto it = c->ServicesTLS->Active.find(target);
    if (it == c->ServicesTLS->Active.end() || it->second.empty()) continue;
    int i = certs::Pool::poolCertIndex(*c->ServicesTLS, it->second);
    // An active entry that names no certificate in the pool is left out rather than reported.
    if (i < 0) continue;
    out.push_back({label, c->ServicesTLS->Certs[i].CertFile, c->Panel.Hostname});
  }
  return out;
}

namespace {

health::HostDeps hostDeps(Server& s) {
  health::HostDeps d;
  d.notifyAdmins = [&s](std::string_view category, std::string_view level, std::string_view title,
                        std::string_view body) { s.notifyAdmins(category, level, title, body); };
  d.notifyUser = [&s](std::string_view user, std::string_view category, std::string_view level,
                      std::string_view title,
                      std::string_view body) { s.notifyUser(user, category, level, title, body); };
  // Reads the configuration on each call, so changed thresholds count without a restart.
  d.thresholds = [&s] { return s.cfg.Get()->Notify; };
  d.jobs = [&s] { return s.jobs->AllJobs(); };
  d.store = s.store.get();
  d.root = s.cfg.Root();
  d.certTargets = [&s] { return certTargetsOf(s); };
  d.healthSchedule = [&s](base::Time now) {
    if (s.healthCheckPage) s.healthCheckPage->checkHealthSchedule(now);
  };
  d.acmeError = [&s] { return s.renewal ? s.renewal->snapshot().Err : std::string(); };
  // Three answers: no value when there is no ACME client or it is not installed, otherwise whether
  // an account is registered for the configured staging or live choice.
  d.acmeRegistered = [&s]() -> std::optional<bool> {
    if (!s.acme || !s.acme->Installed()) return std::nullopt;
    return s.acme->Registered(s.cfg.Get()->ACME.Staging);
  };
  return d;
}

health::SubsystemDeps subsystemDeps(Server& s) {
  health::SubsystemDeps d;
  d.notifyAdmins = [&s](std::string_view category, std::string_view level, std::string_view title,
                        std::string_view body) { s.notifyAdmins(category, level, title, body); };
  d.thresholds = [&s] { return s.cfg.Get()->Notify; };
  // An empty string stands for no installed mail stack. An installed one without a recorded name
  // counts as "exim-rspamd".
  d.mailStack = [&s] {
    auto c = s.cfg.Get();
    if (!c->Mail.Installed) return std::string();
    return c->Mail.Stack.empty() ? std::string("exim-rspamd") : c->Mail.Stack;
  };
  d.store = s.store.get();
  return d;
}

}  // namespace

std::string FirewallFeed::fwStatusSnapshot() { return fw.fwStatusSnapshot(); }

std::string MailFeed::mailMonData() { return codec::EncodeJSON(page.mailMonData()); }

// tables is declared before host and subsystem, which both take it, so it is built first and
// destroyed after them.
Server::Watchers::Watchers(Server& s)
    : mail(*s.mailObsPage),
      firewall(*s.firewall),
      host(tables, hostDeps(s)),
      subsystem(tables, subsystemDeps(s)),
      uptime([&s](std::string_view user, std::string_view category, std::string_view level,
                  std::string_view title,
                  std::string_view body) { s.notifyUser(user, category, level, title, body); },
             [&s] { return uptimeSites(static_cast<SiteServices&>(*s.sites).sites); }) {}

Server::Watchers::~Watchers() {
  // The exclusive lock waits for samples in progress to finish. It is released at the end of this
  // body, before the members go; the jthreads go first, each asking its loop to stop and joining
  // it.
  std::unique_lock lock(gateMu);
  open = false;
}

base::Result<std::vector<health::SiteProbe>> uptimeSites(const site::Manager& sites) {
  // A failed listing is returned as the error, so it cannot pass for a host without sites.
  std::vector<model::Site> list = TRY(sites.List());
  std::vector<health::SiteProbe> out;
  out.reserve(list.size());
  for (model::Site& site : list)
    out.push_back({.ID = std::move(site.ID),
                   .Owner = std::move(site.Owner),
                   .Domain = std::move(site.Domain)});
  return out;
}

std::unique_ptr<Server::Watchers> startWatchers(Server& s) {
  auto w = std::make_unique<Server::Watchers>(s);
  // The raw pointer stays good when the unique_ptr is returned, since moving that does not move
  // the object.
  Server::Watchers* gate = w.get();
  // A sampler that finds the gate closed publishes nothing.
  auto gated = [gate](std::function<std::string()> build) {
    // The shared lock is held for the whole build, not just the check, so the gate cannot close
    // halfway through a sample.
    return [gate, build = std::move(build)]() -> std::string {
      std::shared_lock lock(gate->gateMu);
      return gate->open ? build() : std::string();
    };
  };
  livefeed::Builders b = livefeed::hostBuilders(
      [&s] { return s.serviceControlPage->livePayload(); },
      [&s] { return codec::EncodeJSON(s.statusBar->sysStatsSnapshot()); },
      [&s] { return codec::EncodeJSON(s.dashboardPage->livePayload()); }, w->mail, w->firewall);
  // The builders are wrapped before they are registered, so the bus gets only gated ones.
  for (auto* f : {&b.svc, &b.vitals, &b.top, &b.conns, &b.mailq, &b.dash, &b.fw})
    *f = gated(std::move(*f));
  livefeed::registerEventProducers(*s.events, b);

  using std::chrono::minutes;
  // The loops start last, on an object that is fully built. Each gets its jthread's stop token,
  // through which destruction ends it.
  w->hostLoop = std::jthread([gate](std::stop_token st) { gate->host.healthLoop(st, minutes(1)); });
  w->subsystemLoop = std::jthread(
      [gate](std::stop_token st) { gate->subsystem.subsystemHealthLoop(st, minutes(5)); });
  w->uptimeLoop =
      std::jthread([gate](std::stop_token st) { gate->uptime.uptimeLoop(st, kUptimePeriod); });
  return w;
}

}  // namespace panel::server
