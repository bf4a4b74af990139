/*
 * Joins site records, log placement, DNS checks, application handling and the site lifecycle into
 * one object by giving each part callbacks that capture this. A lifecycle job calls back into the
 * accounts, the checks, the application part and applyWeb; the application part reads and saves
 * records through sites. Plans and most settings are looked up when a callback runs, so later
 * changes count. The start-up migrations get hooks over the same members. applyWeb starts empty
 * and has to be set before a lifecycle job can apply the web configuration.
 */
#include "internal/server/sites/site_facts.h"

#include <algorithm>

#include "internal/account/account.h"
#include "internal/appruntime/runtime.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/ipplan/ipplan.h"
#include "internal/jail/cage.h"
#include "internal/migrate/migrate.h"
#include "internal/site/dirs.h"
#include "internal/system/admin.h"
#include "internal/system/proc.h"
#include "internal/system/system.h"

namespace panel::server {

// Members are built in the order the class declares them, so each part may use just those declared
// before it. The callbacks hold this, so the object must stay at its address; the parameter hides
// the accounts member, hence this->accounts.
SiteServices::SiteServices(config::Store& cfg, state::Store& store, AccountFacts& accounts,
                           std::string socketFixer)
    : cfg(cfg),
      accounts(accounts),
      sites(store),
      logs(logDeps()),
      dns(store),
      dnsView(dns),
      checks(
          dnsView, [this](const std::string& u) { return this->accounts.userPlan(u); },
          [this](const model::Site& s) {
            // With several bound addresses the first one counts. The fallback uses hostIPs, which
            // is built after checks, so this callback must not run during construction.
            return s.BindIPs.empty() ? defaultAddress(s.Owner) : s.BindIPs.front();
          },
          site::Resolver::System()),
      apps(appDeps(std::move(socketFixer))),
      life(lifeDeps()),
      hostIPs([] { return system::ServerIPs(); }) {
  sites.SetHomeFunc([this](const std::string& user) -> base::Result<std::string> {
    auto acct = this->accounts.loadAccount(user);
    if (acct && !acct->Home.empty()) return acct->Home;
    // An account that does not load or has no home gives an empty string as a success, not an
    // error.
    return std::string();
  });
  // Set in the body because sites is built before checks.
  sites.SetZoneOwnerFunc([this](std::string_view name) { return checks.ZoneOwner(name); });
  sites.SetReservedFunc([this] { return site::ServerHostNames(*this->cfg.Get()); });
}

site::LogPlacement::Deps SiteServices::logDeps() {
  site::LogPlacement::Deps d;
  d.Sites = &sites;
  d.Jailed = [this](const std::string& u) { return jailed(u); };
  return d;
}

site::LifecycleDeps SiteServices::lifeDeps() {
  site::LifecycleDeps d;
  d.Sites = &sites;
  d.DNS = &checks;
  d.Plan = [this](const std::string& u) { return accounts.userPlan(u); };
  d.PHPDefaults = [this] { return cfg.Get()->Web.PHP.Defaults; };
  d.ApplyWeb = [this](base::Writer& log) -> base::Result<void> {
    // Tested at call time, since calling an empty std::function throws.
    if (!applyWeb) return base::Err("the web configuration cannot be applied yet");
    return applyWeb(log);
  };
  d.ProvisionApp = [this](const model::Site& s, bool isNew, base::Writer& log) {
    // The application part works on a copy, so its changes do not reach the caller's record. A new
    // site is applied with force.
    model::Site copy = s;
    return apps.appApply(copy, /*force=*/isNew, log);
  };
  d.RemoveApp = [this](const model::Site& s, base::Writer& log) { apps.appRemove(s, log); };
  d.BuildStatic = [this](const model::Site& s, base::Writer& log) {
    return apps.staticBuild(s, log);
  };
  return d;
}

appsvc::LifecycleDeps SiteServices::appDeps(std::string socketFixer) {
  appsvc::LifecycleDeps d;
  // Read once at construction; a later change of this path is not picked up.
  d.RuntimesDir = cfg.Get()->Path("runtimes");
  d.FixerProgram = socketFixer.empty() ? system::OwnProgram() : std::move(socketFixer);
  d.OwnerOf = [this](std::string_view user) -> base::Result<appsvc::Owner> {
    auto ids = TRY(system::Lookup(user));
    appsvc::Owner o{.Home = ids.Home, .UID = ids.UID, .GID = ids.GID};
    auto acct = accounts.loadAccount(std::string(user));
    // The account's home wins over the system user's. Without a loadable record the system home
    // stays, and jailed() is false too.
    if (acct && !acct->Home.empty()) o.Home = acct->Home;
    // An account lives in its cage only when the cage rule holds (jailed, not suspended, a
    // plan with shell access); any other account's applications run on the host. A caged
    // account whose cage is not complete runs nothing: outside the cage it would not be
    // confined, inside it would fail.
    o.Jailed = jailed(std::string(user));
    if (o.Jailed) {
      if (auto problem = jail::CageProblem(user))
        return base::Err("{} lives in a cage that is not ready ({}): rebuild its jail first", user,
                         *problem);
    }
    return o;
  };
  d.MaxAppWorkers = [this](std::string_view user) {
    return accounts.userPlan(std::string(user)).MaxAppWorkers;
  };
  d.ListSites = [this] {
    auto list = sites.List();
    return list ? std::move(*list) : std::vector<model::Site>{};
  };
  d.PersistEnvSig = [this](std::string_view id, std::string_view sig) {
    // The record is read afresh, so the save keeps its other stored fields, and a site that is
    // gone is not created again.
    auto s = sites.Get(std::string(id));
    if (!s) return;
    s->App.EnvSig = std::string(sig);
    base::Ignore(sites.Save(*s));
  };
  d.NodeOn = [this] {
    const auto& a = cfg.Get()->Applications;
    return a.Enabled && a.Node.Enabled;
  };
  d.NodeAllowed = [this](std::string_view owner) {
    return appruntime::appAllowedFor(cfg.Get()->Applications, accounts.userPlan(std::string(owner)),
                                     "node");
  };
  d.FirstNodeSeries = [this] {
    const auto& list = cfg.Get()->Applications.Node.Series;
    return list.empty() ? std::string() : list.front().Series;
  };
  d.StampBuilt = [this](std::string_view id) {
    auto s = sites.Get(std::string(id));
    if (!s) return;
    s->Build.BuiltAt = base::Time::Now();
    base::Ignore(sites.Save(*s));
  };
  // The line is passed as an argument, so braces in it are not taken as format fields.
  d.Logf = [](const std::string& line) { base::Logf("{}", line); };
  return d;
}

bool SiteServices::jailed(const std::string& user) {
  auto acct = accounts.loadAccount(user);
  return acct && account::Caged(*acct, accounts.accountPlan(*acct));
}

std::string SiteServices::defaultAddress(const std::string& user) {
  std::string mainIP = cfg.Get()->Panel.MainIP;
  if (user.empty()) return mainIP;
  model::Plan p = accounts.userPlan(user);
  // With addresses A and B allowed, a plan default of B gives B, a default of C gives A, and an
  // empty list gives the main address.
  std::vector<std::string> allowed = ipplan::planIPs(p.AllowedIPs, hostIPs(), mainIP);
  if (!p.DefaultIP.empty() && accounts.loadAccount(user) &&
      std::find(allowed.begin(), allowed.end(), p.DefaultIP) != allowed.end()) {
    return p.DefaultIP;
  }
  if (!allowed.empty()) return allowed.front();
  return mainIP;
}

migrate::Hooks SiteServices::migrationHooks() {
  migrate::Hooks h;
  h.listSites = [this] { return sites.List(); };
  h.siteLogDir = [this](const std::string& owner) { return logs.SiteLogDir(owner); };
  h.ensureLogDir = [this](const std::string& owner, const std::string& dir) {
    logs.EnsureLogDir(owner, dir);
  };
  h.groupOf = [](const std::string& owner) -> base::Result<gid_t> {
    auto ids = TRY(system::Lookup(owner));
    return static_cast<gid_t>(ids.GID);
  };
  h.syncSiteLogPaths = [this] { logs.SyncSiteLogPaths(); };
  // With no site there is no log path to re-point, and a host without sites has no vhost
  // of the panel's to rewrite.
  h.applyWeb = [this](base::Writer& log) -> base::Result<void> {
    // A failed listing does not count as an empty host, so the apply still runs. Unlike the
    // lifecycle's callback, an unset applyWeb is a success here.
    auto list = sites.List();
    if (!applyWeb || (list && list->empty())) return {};
    return applyWeb(log);
  };
  h.provisionSiteDir = [this](const model::Site& s, base::Writer& log) {
    return site::ProvisionSiteDir(s, log, cfg.Get()->Web.PHP.Defaults);
  };
  return h;
}

std::unique_ptr<SiteServices> newSiteServices(config::Store& cfg, state::Store& store,
                                              AccountFacts& accounts, std::string socketFixer) {
  // The heap keeps the object's address fixed while the pointer changes hands, as the callbacks
  // need.
  return std::make_unique<SiteServices>(cfg, store, accounts, std::move(socketFixer));
}

}  // namespace panel::server
