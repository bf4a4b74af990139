#pragma once
// The sites subsystem as the application holds it: the site records, their log placement, the
// DNS manager the site checks and address records go through, the domain checks and the job
// bodies of the site lifecycle; and, for the shell, the SiteFacts the start-up migrations use.
//
//   auto sites = newSiteServices(cfg, *store, *accounts);
//   sites->applyWeb = [&](base::Writer& log) { return webrender::applyPanelWeb(src, log); };

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/appsvc/lifecycle.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/server/facts.h"
#include "internal/site/dnscheck.h"
#include "internal/site/lifecycle.h"
#include "internal/site/logs.h"
#include "internal/site/manager.h"
#include "internal/site/site_dns.h"
#include "internal/state/state.h"

namespace panel::server {

class SiteServices : public SiteFacts {
 public:
  // socketFixer: the program of the socket permission services; empty: the running program.
  SiteServices(config::Store& cfg, state::Store& store, AccountFacts& accounts,
               std::string socketFixer);

  migrate::Hooks migrationHooks() override;

  // Whether the account counts as jailed for its logs and pools: its record loads, its jailed
  // switch is on, it is not suspended and its plan grants shell access.
  bool jailed(const std::string& user);
  // The owner's default address: the plan's default address when it is one of the addresses
  // the plan offers on this server now (ipplan::planIPs), else the first of those, else
  // panel.main_ip (also for no owner).
  std::string defaultAddress(const std::string& user);

  config::Store& cfg;
  AccountFacts& accounts;
  site::Manager sites;
  site::LogPlacement logs;
  dns::Manager dns;
  site::ManagerDNS dnsView;
  site::DomainChecks checks;
  // The sites' applications and static builds; the site lifecycle provisions through it.
  appsvc::Lifecycle apps;
  site::Lifecycle life;
  // The server's IPv4 addresses as they are now (system::ServerIPs).
  std::function<std::vector<std::string>()> hostIPs;
  // The web apply of every site; set by the application before any job runs.
  std::function<base::Result<void>(base::Writer& log)> applyWeb;

 private:
  site::LogPlacement::Deps logDeps();
  site::LifecycleDeps lifeDeps();
  appsvc::LifecycleDeps appDeps(std::string socketFixer);
};

std::unique_ptr<SiteServices> newSiteServices(config::Store& cfg, state::Store& store,
                                              AccountFacts& accounts, std::string socketFixer);

}  // namespace panel::server
