// The sites area: the sites pages with the SSL, Files and Statistics tabs, the PHP package
// registry with the PHP page, and the Apache modules page of an account's sites.

#include "internal/server/sites/sites.h"

#include "internal/php/registry.h"
#include "internal/phpfpm/manager.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/sites/mods.h"
#include "internal/server/sites/php.h"
#include "internal/server/sites/site_facts.h"
#include "internal/server/wire/wire.h"
#include "internal/system/system.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/engine.h"
#include "internal/webstack/handlers.h"

namespace panel::server {

// Builds the sites pages, the PHP registry with its page, and the Apache modules page, and gives
// them services and callbacks taken from the Server. The registry is made before the PHP page,
// whose operations refer to it. Callbacks that capture the Server read its members when called,
// while plain pointers are fixed at wiring time. Two small adapters wrap PHP helpers for use by
// other areas.
void enablePHPForPostgres(base::Writer& log) { enablePHPPostgres(log); }

void wireSites(Server& s) {
  // The cast is unchecked: s.sites must really hold a SiteServices. The reference is also kept by
  // the jailedHome callback below, so that object has to live as long as the modules page.
  auto& siteSvc = static_cast<SiteServices&>(*s.sites);
  // The raw pointers siteCerts, analytics, mysql and pg are read now, so a value set later would
  // not reach the page. dbSizes is a callback instead and sees the current pointer on each call.
  s.sitePages = std::make_unique<SitePages>(SitePagesDeps{
      .cfg = s.cfg,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .accounts = *s.accounts,
      .webServers = *s.webServers,
      .sites = siteSvc.sites,
      .life = siteSvc.life,
      .checks = siteSvc.checks,
      .dns = siteSvc.dnsView,
      .fpmSeries = [] { return phpfpm::InstalledSeries(); },
      .variant = [&s]() -> std::string {
        // A new engine is built over the store for the query, so the answer follows the current
        // record. No status for "web" gives an empty string.
        auto m = webstack::NewEngine(*s.store).Status("web");
        return m ? m->Variant : std::string();
      },
      .hostIPs = [] { return system::ServerIPs(); },
      .hostIP6s = [] { return system::ServerIP6s(); },
      .siteCerts = s.siteCerts.get(),
      .certManager = [&s](httpd::ResponseWriter& w, httpd::Request& r,
                          const web::Page& page) { return handleCertManager(s, w, r, page); },
      .startScan = avScanHook(s),
      .appSeries = [&s](const std::string& id, int64_t from, int64_t to,
                        int points) { return appSeriesOf(s, id, from, to, points); },
      .analytics = s.analytics.get(),
      .mysql = s.mysql.get(),
      .pg = s.pgMgr.get(),
      .dbSizes = [&s] { return s.dbSizes.get(); }});
  s.phpRegistry = std::make_unique<php::Manager>(s.cfg);
  // PHPOps::Host dereferences the registry here, so the line above must come first.
  s.phpPage = std::make_unique<PHPPage>(
      PHPPageDeps{.cfg = s.cfg,
                  .store = *s.store,
                  .jobs = *s.jobs,
                  .kit = *s.kit,
                  .webServers = *s.webServers,
                  .ops = PHPOps::Host(s.cfg, *s.phpRegistry, s.applyWeb,
                                      [&s](base::Writer& log) { refreshJailsPHP(s, log); }),
                  .currentMPM = webstack::CurrentMPM,
                  .modPHPVersions = webstack::AvailableModPHP});
  s.modsPage = std::make_unique<ModsPage>(
      ModsPageDeps{.cfg = s.cfg,
                   .store = *s.store,
                   .jobs = *s.jobs,
                   .kit = *s.kit,
                   .accounts = *s.accounts,
                   .sites = siteSvc.sites,
                   .jailedHome = [&s, &siteSvc](const std::string& user) -> std::string {
                     // An empty string covers two cases, a user who is not jailed and a jailed
                     // user whose home cannot be found; the caller cannot tell them apart.
                     if (!siteSvc.jailed(user)) return "";
                     auto h = s.kit->homeOf(user);
                     return h ? h->home : "";
                   },
                   .suspended =
                       [&s](const std::string& user) {
                         // Either flag is enough: an account stopped just for its traffic counts
                         // as suspended. One that cannot be loaded counts as not suspended.
                         auto a = s.accounts->loadAccount(user);
                         return a && (a->Suspended || a->TrafficSuspended);
                       },
                   .applyMaster = [](const std::string& user, const std::string& series,
                                     const std::vector<phpfpm::Pool>& pools,
                                     base::Writer& log) -> base::Result<void> {
                     // Passes on a failure of Apply but drops its value, because the page's
                     // callback returns no value.
                     TRY(phpfpm::Manager().Apply(user, series, pools, log));
                     return {};
                   }});
}

// Gives the cleanup the Result signature that the health check's repair list expects. The result
// is a success on each call, so details can come from the log alone.
base::Result<void> pruneOrphanPHPOf(base::Writer& log) {
  pruneOrphanPHP(log);
  return {};
}

}  // namespace panel::server
