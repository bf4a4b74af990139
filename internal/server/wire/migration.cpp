// The migration area: the API through which another panel reads this server's accounts, over
// the stage builder, the managers it reads and the host side of a suspension; and the
// destination side: the saved connections to source panels, the runs with their jobs, the
// engine over the restore engine, the one queue of prerequisite installs, the test imports of
// source databases, and the administrator's migration page.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/appruntime/runtime.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/ipplan/ipplan.h"
#include "internal/migration/conns.h"
#include "internal/migration/engine.h"
#include "internal/migration/installs.h"
#include "internal/migration/runs.h"
#include "internal/migration/verify.h"
#include "internal/migration/wizard.h"
#include "internal/pg/manager.h"
#include "internal/php/build.h"
#include "internal/restore/restore.h"
#include "internal/server/accounts/account.h"
#include "internal/server/backups/migrate_tab.h"
#include "internal/server/facts.h"
#include "internal/server/migration/migrate.h"
#include "internal/server/migration/migration_api.h"
#include "internal/server/server.h"
#include "internal/server/version.h"
#include "internal/server/wire/wire.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"
#include "internal/webstack/engine.h"

namespace panel::server {
namespace {

// The installers of the subsystems that own each prerequisite a migration may need.
migration::Installers migrationInstallers(Server& s) {
  // Each callback holds the server by reference and looks its manager up when it runs, so building
  // the table needs no manager yet. The Server has to outlive the table and the queue that later
  // takes it.
  migration::Installers in;
  in.dbCatalog = [] { return db::Catalog(); };
  in.dbInstalled = [&s] { return s.mysql->Installed().second; };
  in.installDB = [&s](const std::string& key, base::Writer& log) {
    return s.mysql->Install(key, log);
  };
  in.pgVersions = [] {
    std::vector<std::string> keys;
    // The caller gets the catalog keys, the same kind of key that installPG takes back.
    for (const pg::Version& v : pg::Catalog()) keys.push_back(v.Key);
    return keys;
  };
  in.pgInstalled = [&s] { return s.databases->pgInstalled(); };
  in.installPG = [&s](const std::string& key, base::Writer& log) -> base::Result<void> {
    // TRY hands an error back to the caller; on success the value of Install is dropped, because
    // this callback's signature has a Result with nothing in it.
    TRY(s.pgMgr->Install(key, log));
    return {};
  };
  in.dnsInstalled = [&s] { return siteZones(s).Installed().has_value(); };
  in.installDNS = [&s](base::Writer& log) { return siteZones(s).Install("bind", log); };
  in.runtimeInstalled = [&s](const std::string& runtime, const std::string& series) {
    // A copy of the config, so runtimePtrOf gets a Config local to this call and not the shared
    // one.
    config::Config c = *s.cfg.Get();
    // This test stands before runtimePtrOf so that the lookup is reached with one of the two known
    // names. Another name counts as not installed here, while installRuntime below answers it with
    // an error.
    if (runtime != "node" && runtime != "python") return false;
    for (const config::InstalledSeries& have : appruntime::runtimePtrOf(c, runtime).Series)
      if (have.Series == series) return true;
    return false;
  };
  in.installRuntime = [&s](const std::string& runtime, const std::string& series,
                           base::Writer& log) -> base::Result<void> {
    if (runtime != "node" && runtime != "python") return base::Err("unknown runtime {}", runtime);
    std::optional<appruntime::Series> found;
    // The first pass asks the catalog without a refresh and the second with one, so a refresh is
    // requested only when the series is missing from the first answer. If "3.12" is in the first
    // list, the loop ends there; if not, the refreshed list is searched too. The inner loop
    // doesn't stop at a match, so the last of two entries with the same series would win.
    for (bool refresh : {false, true}) {
      for (const appruntime::Series& have : s.runtimeCatalogs->Catalog(runtime, refresh).list)
        if (have.Series == series) found = have;
      if (found) break;
    }
    if (!found) return base::Err("{} {} isn't in the runtime catalog", runtime, series);
    // Installing comes before recording: when Install fails, TRY leaves the function and the
    // config never lists a series that isn't there. The patch, URL and sums URL come from the
    // catalog entry found above, not from the caller.
    TRY(appruntime::Install(s.cfg.Get()->Path("runtimes"), runtime, log, found->Series,
                            found->LatestPatch, found->URL, found->SumsURL));
    // The series is recorded with the patch just installed. runtimeInstalled reads that same list,
    // so from here on it answers true for this series.
    return s.cfg.Update([&](config::Config& c) {
      appruntime::recordSeries(c, runtime, found->Series, found->LatestPatch);
    });
  };
  return in;
}

// The addresses an account may bind sites to: every server address on a plan that allows all,
// else the plan's own that the server has.
std::vector<std::string> accountAllowedIPs(Server& s, const std::string& user) {
  // An account that can't be loaded yields an empty list, that is, no address to bind to, and not
  // the server's full list.
  auto acct = s.accountMgr->Get(user);
  if (!acct) return {};
  // The address rules come from the effective plan, worked out from the account, and not from the
  // plan record as stored.
  model::Plan eff = s.accountMgr->EffectivePlan(*acct);
  auto cfg = s.cfg.Get();
  if (eff.AllIPs) return cfg->Panel.IPs;
  return ipplan::planIPs(eff.AllowedIPs, cfg->Panel.IPs, cfg->Panel.MainIP);
}

// What the plan view reads of this server: its plans, their addresses and the accounts'.
migration::PlanViewEnv planViewEnv(Server& s) {
  // This snapshot serves serverAddrs and mainIP, which are fixed when the env is built, while
  // planAddrs and accountAddrs read the config again at each call. wizardDeps therefore hands out
  // a function that builds a new env, not one env kept for good.
  auto cfg = s.cfg.Get();
  return {.listPlans = [&s] { return s.plans->List(); },
          .getPlan = [&s](std::string_view name) { return s.plans->Get(name); },
          .planAddrs =
              [&s](const model::Plan& p) {
                // The same choice as in accountAllowedIPs, but for a plan taken by itself, with no
                // account involved.
                auto c = s.cfg.Get();
                return p.AllIPs ? c->Panel.IPs
                                : ipplan::planIPs(p.AllowedIPs, c->Panel.IPs, c->Panel.MainIP);
              },
          .accountAddrs =
              [&s](std::string_view account) { return accountAllowedIPs(s, std::string(account)); },
          .serverAddrs = cfg->Panel.IPs,
          .mainIP = cfg->Panel.MainIP};
}

// This server's own addresses: its interfaces' and the configured ones.
std::vector<std::string> ownAddresses(Server& s) {
  // The three sources are joined without removing duplicates, so an address that is both on an
  // interface and in the config is listed twice. That does no harm to a membership test, but the
  // length of the list isn't a count of addresses. The configured ones are added because one of
  // them may be absent from the interfaces.
  std::vector<std::string> own = system::ServerIPs();
  for (const std::string& a : system::ServerIP6s()) own.push_back(a);
  for (const std::string& a : s.cfg.Get()->Panel.IPs) own.push_back(a);
  return own;
}

std::vector<std::string> configuredSeries(const std::vector<config::InstalledSeries>& list) {
  // Keeps the order of the config and drops the rest of each entry; the result is empty when no
  // series is installed.
  std::vector<std::string> out;
  for (const config::InstalledSeries& have : list) out.push_back(have.Series);
  return out;
}

// The facts of this server that the decision rows compare a source account with; the database
// engine is the one of its description here, already read.
migration::LocalFacts migrationLocalFacts(Server& s, const migration::MigrateServerInfo& here) {
  auto cfg = s.cfg.Get();
  migration::LocalFacts f;
  // Taken from the description the caller passes in, which spares a second reading. The caller has
  // to pass this server's own description, not that of the source.
  f.DBEngine = here.DBEngine;
  f.DBInstalled = s.mysql->Installed().second;
  f.PGInstalled = s.databases->pgInstalled();
  f.DNSInstalled = siteZones(s).Installed().has_value();
  f.NodeSeries = configuredSeries(cfg->Applications.Node.Series);
  f.PythonSeries = configuredSeries(cfg->Applications.Python.Series);
  f.PHPSeries = php::InstalledSeries();
  return f;
}

std::function<base::Result<restore::RestoreReport>(const backup::Manifest&, std::string_view)>
manifestAnalysis(Server& s) {
  // The wizard and the verifier are both given this function, so a manifest is analysed by the
  // same engine call in either place.
  return [&s](const backup::Manifest& m, std::string_view target) {
    return s.restoreEngine->analyzeManifest(m, target);
  };
}

// What the wizard reads of this server: the restore analysis, the server's own description
// (as a source serves it), the facts its decision rows and checks compare with, and the local
// accounts.
migration::WizardDeps wizardDeps(Server& s, migration::MigrationBatches& batches) {
  // Built anew on each call, so an install finished between two checks shows up in the second. A
  // web or DNS service whose status can't be read leaves its field at the default of CompatEnv.
  auto compatEnv = [&s] {
    auto cfg = s.cfg.Get();
    migration::CompatEnv e;
    if (auto m = s.webEngine->Status("web")) e.WebVariant = m->Variant;
    e.MailStack = cfg->Mail.Stack;
    if (auto rec = siteZones(s).Installed()) e.DNSFamily = rec->Family;
    e.PHPSeries = php::InstalledSeries();
    e.NodeSeries = configuredSeries(cfg->Applications.Node.Series);
    e.PythonSeries = configuredSeries(cfg->Applications.Python.Series);
    e.Plan = [&s](std::string_view name) { return s.plans->Get(name); };
    return e;
  };
  // panelConns and migrationRuns are dereferenced right here, so both must exist before this
  // function is called. The managers inside the callbacks are looked up later, when a callback
  // runs.
  return {
      .conns = *s.panelConns,
      .batches = batches,
      .runs = *s.migrationRuns,
      .analyze = manifestAnalysis(s),
      .localInfo = [&s] { return s.migrationAPI->collectServerInfo(); },
      .localFacts =
          [&s](const migration::MigrateServerInfo& here) { return migrationLocalFacts(s, here); },
      .compatEnv = compatEnv,
      .localAccounts =
          [&s] {
            std::vector<std::string> names;
            // When the listing fails, the names stay empty, the same answer as for a server
            // without accounts.
            if (auto list = s.accountMgr->List())
              for (const model::Account& a : *list) names.push_back(a.Username);
            return names;
          },
      .planEnv = [&s] { return planViewEnv(s); },
      .times = {}};
}

// The wizard's batches and the wizard over them, owned together by the page.
struct wizardParts {
  // The order of these two members matters: batches is initialised first, because the wizard's
  // dependencies are built with a reference to it, and it is destroyed last. Swapping them would
  // hand the wizard an object not yet constructed.
  migration::MigrationBatches batches;
  migration::Wizard wizard;
  explicit wizardParts(Server& s)
      : batches({.store = *s.store, .sessionSecret = s.sessionSecret}),
        wizard(wizardDeps(s, batches)) {}
};

}  // namespace

// The order below follows the direct dereferences: connections, installs and runs come before the
// engine, and the engine's neighbours before the wizard, the verifier and the two pages. What is
// used inside a lambda may be wired later, as long as it exists by the first call.
void wireMigration(Server& s, const Options& opts) {
  // The managers dereferenced in this list must already be wired. The databases page, the web
  // engine and the account page are reached through the server inside callbacks instead.
  s.migrationAPI = std::make_unique<MigrationAPI>(MigrationAPIDeps{
      .cfg = s.cfg,
      .accounts = *s.accountMgr,
      .facts = *s.accounts,
      .stager = *s.backupStager,
      .sites = siteRecords(s),
      .mail = *s.mail,
      .ftp = *s.ftp,
      .crons = *s.crons,
      .dns = siteZones(s),
      .mysql = *s.mysql,
      .pg = *s.pgMgr,
      .webmailHosts = s.webmailHosts.get(),
      .pgInstalled = [&s] { return s.databases->pgInstalled(); },
      .webVariant =
          [&s] {
            auto m = s.webEngine->Status("web");
            // A status that can't be read gives an empty variant and no error.
            return m ? m->Variant : std::string();
          },
      .applySuspend =
          [&s](const std::string& user) { s.accountPage->applySuspendChange(user, true); },
      .clientIP = [&s](const httpd::Request& r) { return requestClientIP(s, r); },
      .version = [] { return BuildVersion(); }});

  // An account owner's connections (saved on their migrate tab) must name another server.
  s.panelConns = std::make_unique<migration::PanelConns>(
      *s.store, s.sessionSecret,
      migration::PeerGuard{
          .confined = [&s](std::string_view owner) { return !s.cfg.Get()->Auth.IsAdmin(owner); },
          .ownAddresses = [&s] { return ownAddresses(s); }});
  s.panelConns->setOwnerAccounts(ownerAccountsOf(s));
  migration::Installers installers = migrationInstallers(s);
  // The hook gets the finished table and may replace single callbacks in it. It has to run before
  // the next statement, which moves the table into the queue and leaves the local one spent.
  if (opts.MigrationInstallers) opts.MigrationInstallers(installers);
  s.migInstalls = std::make_unique<migration::InstallQueue>(std::move(installers));
  // Runs and engine need each other. The runs are created first and reach the engine through the
  // server pointer at call time, while the engine below takes a direct reference to the runs.
  s.migrationRuns = std::make_unique<migration::MigrationRuns>(
      migration::MigrationRunsDeps{.store = *s.store,
                                   .root = s.cfg.Root(),
                                   .sessionSecret = s.sessionSecret,
                                   .jobs = *s.jobs,
                                   .runMigration = [&s](model::MigrationRun& run, job::Job& log) {
                                     // The engine is set by the next statement of wireMigration,
                                     // so no run may start before that one is done.
                                     return s.migrationEngine->runMigration(run, log);
                                   }});
  // Besides the connections, runs and installs made above, the restore engine and the store are
  // dereferenced here for the bundle steps, so they must be wired earlier.
  s.migrationEngine = std::make_unique<migration::MigrationEngine>(migration::MigrationEngineDeps{
      .conns = *s.panelConns,
      .runs = *s.migrationRuns,
      .installs = *s.migInstalls,
      .dns = siteZones(s),
      .panelIPs = [&s] { return s.cfg.Get()->Panel.IPs; },
      .uploadDir = s.cfg.Path("var/restore-uploads"),
      .isAdmin = [&s](const std::string& user) { return s.cfg.Get()->Auth.IsAdmin(user); },
      .allowedIPs = [&s](const std::string& user) { return accountAllowedIPs(s, user); },
      .loadAccount = [&s](const std::string& user) -> std::optional<model::Account> {
        auto acct = s.accountMgr->Get(user);
        // The engine is told only whether there is an account; the error of a failed lookup isn't
        // passed on.
        if (!acct) return std::nullopt;
        return *acct;
      },
      .localExists =
          [&s](const std::string& user) {
            // A name counts as present if either test finds it. The second one catches a name in
            // use on the system for which the store has no account record.
            return s.store->Exists(account::kKind, user) || system::Exists(user);
          },
      .restoreAccount =
          [&s](const std::string& archive, base::Writer& log, restore::RestoreOptions opts) {
            // opts belongs to this call, so it can be moved on instead of copied.
            return s.restoreEngine->restoreAccount(archive, log, std::move(opts));
          },
      .bundle = migration::restoreEngineSteps(*s.restoreEngine, *s.store)});
  // Both pages get a shared pointer that points at the inner wizard but owns the whole
  // wizardParts. The batches the wizard works with thus live until the last page lets go, although
  // this local pointer ends with the function.
  auto wizard = std::make_shared<wizardParts>(s);
  // Each call of its localFacts collects the server's description anew, since the verifier has
  // none at hand to pass in as the wizard does.
  s.migVerifier = std::make_unique<migration::Verifier>(migration::VerifyDeps{
      .conns = *s.panelConns,
      .mysql = *s.mysql,
      .analyze = manifestAnalysis(s),
      .localFacts = [&s] { return migrationLocalFacts(s, s.migrationAPI->collectServerInfo()); },
      .convertDump = [&s](const std::string& dump) { return s.restoreEngine->convertDump(dump); },
      .varDir = s.cfg.Path("var")});
  // A second set of dependencies, built just to take localInfo and planEnv from it, so that the
  // tab describes this server with the same functions as the wizard.
  migration::WizardDeps facts = wizardDeps(s, wizard->batches);
  // The account tab gets the wizard as const, while the administrator's page below gets one it may
  // change. The verifier goes to both as a plain pointer, so the server has to keep it as long as
  // the pages.
  s.migrateTab = std::make_unique<MigrateTab>(MigrateTabDeps{
      .conns = *s.panelConns,
      .runs = *s.migrationRuns,
      .wizard = std::shared_ptr<const migration::Wizard>(wizard, &wizard->wizard),
      .reportView =
          [&s](const restore::RestoreReport& r) {
            return s.restoreEngine->buildRestoreView(r, "");
          },
      .localInfo = facts.localInfo,
      .planEnv = facts.planEnv,
      .planOf = [&s](std::string_view account) { return s.kit->userPlan(account).Name; },
      .verifier = s.migVerifier.get(),
      .times = {}});
  s.migratePage = std::make_unique<MigratePage>(
      MigratePageDeps{.kit = *s.kit,
                      .conns = *s.panelConns,
                      .runs = *s.migrationRuns,
                      .wizard = std::shared_ptr<migration::Wizard>(wizard, &wizard->wizard),
                      .verifier = s.migVerifier.get()});
}

std::vector<account::OwnedKind> migrationOwnedKinds(Server& s) {
  // Listing and removal use the same notion of a connection that names the owner. panelConns is
  // looked up at call time, so this list can be built before wireMigration runs, but its functions
  // can't be called before that.
  return {{.Kind = "panel connections",
           .List = [&s](std::string_view owner) { return s.panelConns->connsNaming(owner); },
           .Remove = [&s](std::string_view owner,
                          base::Writer&) { return s.panelConns->deleteConnsNaming(owner); }}};
}
}  // namespace panel::server
