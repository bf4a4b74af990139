/*
 * Connects the web apply to the panel's stores and managers. PanelDeps builds the callbacks that a
 * WebApplier works with; those that ask about accounts share one AccountTable, which BeginApply
 * fills and the others then read, so BeginApply has to run before them. neededFPM turns the site
 * list into PHP-FPM pools, using the suspension and jail maps given to it, and ReconcileFPM hands
 * the result to the phpfpm manager. applyPanelWeb builds all of this anew for a single run.
 */
#include "internal/webrender/panel.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "internal/account/account.h"
#include "internal/appruntime/runtime.h"
#include "internal/site/logs.h"
#include "internal/site/manager.h"
#include "internal/system/admin.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/webstack/engine.h"

namespace panel::webrender {
namespace {

// The account facts of one apply, read once when it begins: an apply of 1,000 sites asks
// for the same 100 owners again and again.
class AccountTable {
 public:
  explicit AccountTable(account::Manager* accounts) : accounts(accounts) {}

  void load(base::Writer& log) {
    std::scoped_lock lock(mu);
    // Both maps are emptied first, because one table serves all applies of a WebApplier: an
    // account suspended or moved between two applies is then seen by the second.
    byUser.clear();
    homes.clear();
    if (accounts == nullptr) return;
    auto list = accounts->List();
    if (!list) {
      base::Ignore(log.Write(fmt::format("!! accounts: {}\n", list.error().message())));
      return;
    }
    for (const auto& a : *list) byUser[a.Username] = {a, accounts->EffectivePlan(a)};
  }

  bool suspended(const std::string& user) const {
    std::scoped_lock lock(mu);
    auto it = byUser.find(user);
    return it != byUser.end() && (it->second.acct.Suspended || it->second.acct.TrafficSuspended);
  }
  // Jailed switch on, not suspended, and the plan grants a shell.
  bool jailed(const std::string& user) const {
    std::scoped_lock lock(mu);
    auto it = byUser.find(user);
    if (it == byUser.end()) return false;
    const auto& e = it->second;
    return e.acct.Jailed && !e.acct.Suspended && !e.acct.TrafficSuspended && e.plan.ShellAccess;
  }
  model::Plan plan(const std::string& user) const {
    std::scoped_lock lock(mu);
    auto it = byUser.find(user);
    return it == byUser.end() ? account::BuiltinPlan() : it->second.plan;
  }
  // Copies the names under the lock and releases it before asking suspended(), which locks the
  // same mutex: std::mutex is not recursive, so holding it across the second loop would deadlock.
  // Owners who are not suspended get no entry, so a caller can test for the key alone.
  std::map<std::string, bool> suspendedOwners() const {
    std::map<std::string, bool> out;
    std::vector<std::string> users;
    {
      std::scoped_lock lock(mu);
      for (const auto& [u, e] : byUser) users.push_back(u);
    }
    for (const auto& u : users) {
      if (suspended(u)) out[u] = true;
    }
    return out;
  }
  // Not const, because home() fills its cache. The names are copied first for the same reason as
  // in suspendedOwners: jailed() and home() both take the lock.
  std::map<std::string, std::string> jailedOwners() {
    std::map<std::string, std::string> out;
    std::vector<std::string> users;
    {
      std::scoped_lock lock(mu);
      for (const auto& [u, e] : byUser) users.push_back(u);
    }
    for (const auto& u : users) {
      if (!jailed(u)) continue;
      if (auto h = home(u)) out[u] = h->Dir;
    }
    return out;
  }
  // The account's home as its record holds it (the system user's when empty) with its ids.
  base::Result<Home> home(const std::string& user) {
    std::scoped_lock lock(mu);
    // A successful lookup is kept until the next load; a failed one is not stored, so a later call
    // tries again.
    if (auto it = homes.find(user); it != homes.end()) return it->second;
    auto ids = system::Lookup(user);
    if (!ids) return base::Err(ids.error());
    Home h{ids->Home, ids->UID, ids->GID};
    // The record replaces the directory alone; the ids stay those of the system user.
    if (auto it = byUser.find(user); it != byUser.end() && !it->second.acct.Home.empty()) {
      h.Dir = it->second.acct.Home;
    }
    homes[user] = h;
    return h;
  }

 private:
  struct Entry {
    model::Account acct;
    model::Plan plan;
  };
  account::Manager* accounts;
  mutable std::mutex mu;
  std::map<std::string, Entry> byUser;
  std::map<std::string, Home> homes;
};

}  // namespace

std::map<phpfpm::Master, std::vector<phpfpm::Pool>> neededFPM(
    const std::vector<model::Site>& sites, const std::map<std::string, bool>& suspended,
    const std::map<std::string, std::string>& jailed, const model::PHPSettings& defaults) {
  std::map<phpfpm::Master, std::vector<phpfpm::Pool>> out;
  for (const auto& s : sites) {
    if (!s.Enabled || s.Backend.Type != "php-fpm" || s.Backend.PHPVersion.empty()) continue;
    // The key decides and its value is not read: an entry {"sam", false} would leave out sam's
    // sites as well.
    if (suspended.count(s.Owner)) continue;
    // An empty handler counts as "fpm".
    if (!s.Backend.PHPHandler.empty() && s.Backend.PHPHandler != "fpm") continue;
    auto j = jailed.find(s.Owner);
    out[{s.Owner, s.Backend.PHPVersion}].push_back(
        phpfpm::PoolFor(s, defaults, j == jailed.end() ? std::string() : j->second));
  }
  return out;
}

WebApplyDeps PanelDeps(const PanelSources& src) {
  // The callbacks hold the table by shared pointer, so it lives as long as any copy of them. The
  // configuration, the store and the site manager are captured as plain pointers and must outlive
  // the returned dependencies.
  auto table = std::make_shared<AccountTable>(src.Accounts);
  config::Store* cfg = src.Config;
  state::Store* store = src.Store;
  site::Manager* sites = src.Sites;

  WebApplyDeps d;
  d.BeginApply = [table](base::Writer& log) { table->load(log); };
  d.Config = [cfg] { return cfg->Get(); };
  d.Variant = [store]() -> std::string {
    // A module record that cannot be read gives an empty variant.
    auto m = webstack::NewEngine(*store).Status("web");
    return m ? m->Variant : std::string();
  };
  d.Sites = [sites] {
    auto list = sites->List();
    return list ? std::move(*list) : std::vector<model::Site>{};
  };
  d.SyncSiteLogPaths = [sites, table] {
    site::LogPlacement::Deps ld;
    ld.Sites = sites;
    ld.Jailed = [table](const std::string& u) { return table->jailed(u); };
    ld.HomeOf = [table](const std::string& u) -> base::Result<system::UserIDs> {
      Home h = TRY(table->home(u));
      // The two records order their fields differently: Home begins with the directory, UserIDs
      // ends with it.
      return system::UserIDs{h.UID, h.GID, h.Dir};
    };
    site::LogPlacement logs(std::move(ld));
    logs.SyncSiteLogPaths();
  };
  d.HomeOf = [table](const std::string& owner) { return table->home(owner); };
  d.SuspendedOwners = [table] { return table->suspendedOwners(); };
  d.JailedOwners = [table] { return table->jailedOwners(); };
  d.AppAllowed = [cfg, table](const model::Site& s) {
    // The application settings are read from the configuration at the time of the call, the plan
    // from the table as last loaded.
    return appruntime::appAllowedFor(cfg->Get()->Applications, table->plan(s.Owner), s.App.Runtime);
  };
  d.OwnerPlanAllowsCustom = [table](const std::string& owner) {
    return table->plan(owner).AllowVhostCustom;
  };
  d.NSHosts = src.NSHosts;
  d.EnsureDefaultCert = [](const std::string& cert, const std::string& key,
                           const std::vector<std::string>& ips) {
    return tlsutil::EnsureDefaultCert(cert, key, ips);
  };
  d.HostnameCert = src.HostnameCert;
  d.WebmailMainHost = src.WebmailMainHost;
  d.Webmail = src.Webmail;
  d.ReconcileFPM = [cfg](base::Writer& log, const std::vector<model::Site>& list,
                         const std::map<std::string, bool>& suspended,
                         const std::map<std::string, std::string>& jailed) {
    // The PHP defaults are read when the callback runs, not when PanelDeps is called, so a
    // configuration changed in between counts.
    phpfpm::Manager().Reconcile(neededFPM(list, suspended, jailed, cfg->Get()->Web.PHP.Defaults),
                                log);
  };
  return d;
}

base::Result<void> applyPanelWeb(const PanelSources& src, base::Writer& log) {
  return WebApplier(PanelDeps(src)).applyWeb(log);
}

}  // namespace panel::webrender
