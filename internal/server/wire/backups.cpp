// The backups area: the account archive's stage builder over the managers it reads, the
// archives the accounts keep in their homes, the restore engine over the managers it writes
// through and the restore pages' road to it, the My Backups page, the saved connections and
// cloud drives (secrets sealed under etc/credentials.key) with their OAuth connect and their
// browsing and downloads for restore, the backup tasks with their scheduler, and the Backups
// page with the destination test.

#include "internal/server/backups/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/antivirus/antivirus.h"
#include "internal/appruntime/runtime.h"
#include "internal/backup/account.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/homearchives.h"
#include "internal/backup/schedule.h"
#include "internal/backup/stamp.h"
#include "internal/backup/system.h"
#include "internal/backup/task.h"
#include "internal/backupdest/cloud.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/oauth.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/cron/cron.h"
#include "internal/db/manager.h"
#include "internal/dns/config.h"
#include "internal/dns/manager.h"
#include "internal/firewall/apply.h"
#include "internal/ftp/ftp.h"
#include "internal/jail/profiles.h"
#include "internal/kernel/kernel.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmail.h"
#include "internal/mail/webmailhosts.h"
#include "internal/memcached/memcached.h"
#include "internal/pg/manager.h"
#include "internal/pg/snapshot.h"
#include "internal/php/build.h"
#include "internal/php/registry.h"
#include "internal/restore/restore.h"
#include "internal/restore/system.h"
#include "internal/server/accounts/account_work.h"
#include "internal/server/backups/batchrestore.h"
#include "internal/server/backups/cloudtab.h"
#include "internal/server/backups/connbrowse.h"
#include "internal/server/backups/mybackups.h"
#include "internal/server/backups/oauthpages.h"
#include "internal/server/backups/restore_tab.h"
#include "internal/server/backups/serverfiles.h"
#include "internal/server/backups/systemtab.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/sites/site_facts.h"
#include "internal/server/wire/wire.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/system/system.h"
#include "internal/tmpl/json.h"
#include "internal/webstack/engine.h"

namespace panel::server {

namespace {

// An engine's install refuses while an install record is stored, and the restored one names
// the archive's engine: it goes for the install, which writes this host's own, and comes back
// when the install fails.
base::Result<void> installOverRecord(Server& s, std::string_view kind,
                                     const std::function<base::Result<void>()>& install) {
  // The text is copied before the delete, since nothing else here could bring it back after a
  // failed install. When the load yields nothing, the failure path below has nothing to put back.
  auto saved = s.store->LoadText(kind, "server");
  (void)s.store->Delete(kind, "server");
  auto r = install();
  // The old text returns under three conditions: the install failed, a copy is held, and no record
  // is stored now. An install that wrote its record and then failed keeps the one it wrote,
  // because Exists is true and the archive's copy must not replace it.
  if (!r && saved && !s.store->Exists(kind, "server"))
    (void)s.store->SaveText(kind, "server", *saved);
  return r;
}

// The managers a system restore re-provisions the stack through; the cages and applications of
// the accounts go through the restore engine's own functions (svc).
restore::Reprovisioners systemReprovisioners(Server& s, const restore::Services& svc) {
  // The callbacks capture the server by reference and ask its managers when the restore runs, so
  // the server must outlive the result. From svc only two functions are copied and no closure
  // keeps a reference to it, which lets the caller pass a temporary.
  restore::Reprovisioners re;
  re.webStack = [&s] {
    auto m = s.webEngine->Status("web");
    return m ? m->Variant : std::string();
  };
  re.dbEngine = [&s] {
    auto [rec, ok] = s.mysql->Installed();
    // The trim removes the joining space when one part is empty: a Family of "x" with no Version
    // gives "x", not "x ". An engine that is not installed gives an empty string.
    return ok ? std::string(base::TrimSpace(rec.Family + " " + rec.Version)) : std::string();
  };
  re.installWebStack = [&s](const std::string& variant, base::Writer& log) -> base::Result<void> {
    // The module is looked up before the engine is touched, so a missing definition ends the step
    // with an error and nothing is installed.
    const webstack::Module* web = webstack::FindModule("web");
    if (!web) return base::Err("the web module is not defined");
    TRY(s.webEngine->Install(*web, variant, log));
    return {};
  };
  re.connectPHPRepo = [&s](base::Writer& log) { return s.phpRegistry->Connect(log); };
  re.phpInstalled = [&s] { return s.phpRegistry->InstalledSeries(); };
  re.installPHP = [&s](const std::string& pkg, base::Writer& log) {
    return s.phpRegistry->Install(pkg, log);
  };
  // Each entry sets what this host has (current) beside what the stored record names
  // (restoredKey), with an empty string for nothing. The two need not share a format: the database
  // engine's current is family and version text while its restoredKey is the record's Key, whereas
  // PostgreSQL uses Key for both and DNS uses Family for both. The installs all go through
  // installOverRecord, because the record that restoredKey reads would otherwise make them refuse.
  re.engines = {
      {.name = "database engine",
       .current = re.dbEngine,
       .restoredKey =
           [&s] {
             auto rec = state::Load<db::Record>(*s.store, "db", "server");
             return rec ? rec->Key : std::string();
           },
       .install =
           [&s](const std::string& key, base::Writer& log) {
             return installOverRecord(s, "db", [&] { return s.mysql->Install(key, log); });
           }},
      {.name = "PostgreSQL",
       .current =
           [&s] {
             auto [rec, ok] = s.pgMgr->Installed();
             return ok ? rec.Key : std::string();
           },
       .restoredKey =
           [&s] {
             auto rec = state::Load<pg::Record>(*s.store, "pg", "server");
             return rec ? rec->Key : std::string();
           },
       .install =
           [&s](const std::string& key, base::Writer& log) {
             return installOverRecord(s, "pg", [&]() -> base::Result<void> {
               TRY(s.pgMgr->Install(key, log));
               return {};
             });
           }},
      // A remote PowerDNS is connected again by hand: its API key is not in the archive.
      {.name = "DNS engine",
       .current =
           [&s] {
             auto rec = siteZones(s).Installed();
             return rec ? rec->Family : std::string();
           },
       .restoredKey =
           [&s] {
             auto rec = state::Load<dns::Record>(*s.store, "dns", "server");
             // The whole condition is tested before the choice, so a missing record and a record
             // with any Mode but "local" both give an empty key.
             return rec && rec->Mode == "local" ? rec->Family : std::string();
           },
       .install =
           [&s](const std::string& key, base::Writer& log) {
             return installOverRecord(s, "dns", [&] { return siteZones(s).Install(key, log); });
           }}};
  re.installMail = [&s](base::Writer& log) { return s.mail->Install(log); };
  re.switchMail = [&s](const std::string& stack, base::Writer& log) {
    return s.mail->Switch(stack, log);
  };
  // The restored settings are checked before memcached is installed or its file written.
  re.applyMemcached = [&s](base::Writer& log) -> base::Result<void> {
    TRY(memcached::Validate(memcached::Effective(s.cfg.Get()->Memcached)));
    memcached::Manager mc(s.cfg);
    // A host that already has the program only gets the settings applied; one without it goes
    // through the install. Either result is returned, so a failure reaches the restore.
    return memcached::ProgramInstalled() ? mc.Apply(log) : mc.Install(log);
  };
  // The restored configuration records the values already: the apply only writes and loads
  // the drop-in.
  re.applySysctl = [&s](const std::map<std::string, std::string>& values, base::Writer& log) {
    kernel::ApplyDeps host = kernel::ApplyDeps::Host(s.cfg);
    host.Save = nullptr;
    return kernel::applySysctl(values, log, host);
  };
  re.applyFirewall = [&s](base::Writer&) { s.firewall->fwBootApply(); };
  re.installFTP = [&s](base::Writer& log) { return s.ftp->Install(log); };
  // The results of the FTP, antivirus and web applies are dropped, so a failing apply does not
  // stop the restore through these callbacks. The installs beside them return their results.
  re.applyFTP = [&s](base::Writer& log) { base::Ignore(s.ftp->Apply(log)); };
  re.installAntivirus = [&s](base::Writer& log) { return s.antivirus->Install(log); };
  re.applyAntivirus = [&s](base::Writer& log) { base::Ignore(s.antivirus->Apply(log)); };
  re.runtimeCatalog =
      [&s](const std::string& lang) -> base::Result<std::vector<appruntime::Series>> {
    // A failed fetch still serves the catalogue cached before it.
    appruntime::CatalogResult c = s.runtimeCatalogs->Catalog(lang, false);
    // The fetch error counts only when there is nothing to serve. An error with three cached
    // series returns the three, an error with an empty list returns the error, and a successful
    // fetch with an empty list returns that empty list as a success.
    if (c.err || !c.list.empty()) return c.list;
    return base::Err(c.err.error());
  };
  re.installRuntime = [&s](const std::string& lang, const appruntime::Series& e,
                           base::Writer& log) -> base::Result<void> {
    // The install comes first and leaves the function on failure, so the configuration never gets
    // a series recorded here whose install failed. The same Series and LatestPatch go to both
    // calls, which keeps the record in step with what was installed.
    TRY(appruntime::Install(s.cfg.Get()->Path("runtimes"), lang, log, e.Series, e.LatestPatch,
                            e.URL, e.SumsURL));
    return s.cfg.Update(
        [&](config::Config& c) { appruntime::recordSeries(c, lang, e.Series, e.LatestPatch); });
  };
  re.applyDBSettings = [&s](base::Writer& log) {
    return s.mysql->ApplySettings(s.mysql->LoadSettings(), log);
  };
  re.applyWeb = [&s](base::Writer& log) {
    // The function may be unset, in which case this step does nothing.
    if (s.applyWeb) base::Ignore(s.applyWeb(log));
  };
  re.accounts = [&s] {
    std::vector<std::pair<std::string, bool>> out;
    // The flag in each pair is the account's Jailed value. When the accounts cannot be listed the
    // result is empty, the same as on a host without accounts.
    if (auto all = s.accountMgr->List()) {
      for (const model::Account& a : *all) out.emplace_back(a.Username, a.Jailed);
    }
    return out;
  };
  re.jailProfile = [&s](const std::string& user) -> std::optional<model::JailProfile> {
    // An unknown account gives no profile. For a known one the profile name is read from the
    // account at this moment, so a profile changed earlier in the restore is the one looked up.
    auto acct = s.accountMgr->Get(user);
    if (!acct) return std::nullopt;
    return jail::LookupProfile(*s.store, acct->JailProfile);
  };
  // These are copies of the account restore's own functions, so cages and applications are applied
  // the same way whether one account or the whole system is restored.
  re.applyJail = svc.applyJail;
  re.reapplyOwnerApps = svc.reapplyOwnerApps;
  re.enableWebmail = [&s](base::Writer& log) { return s.webmail->enableWebmail(log); };
  // A transient unit restarts the panel a few seconds after this job has ended and been
  // stored, so that the restored session secret, API-key pepper and keys take effect.
  re.scheduleRestart = [](base::Writer& log) {
    // The restart runs in a unit of its own, outside the panel's service, so stopping the panel
    // does not stop the command that starts it again. With --on-active=5 the call only sets a
    // timer and returns, which leaves the job time to finish. The stamp in the name keeps the unit
    // apart from that of another restore, since systemd refuses a transient unit whose name is
    // still loaded.
    auto started =
        system::RunOutput("systemd-run", {"--unit=panel-restart-" + backup::restoreStamp(),
                                          "--on-active=5", "systemctl", "restart", "panel"});
    // A restart that could not be scheduled is only written to the log, as the callback has no
    // result to return. The restored secrets then wait for the next restart of the panel.
    if (!started) {
      (void)log.Write("!! panel restart: " + started.error().message() + "\n");
      return;
    }
    (void)log.Write("==> the panel restarts in a few seconds\n");
  };
  return re;
}

// What the restore engine writes through: the managers of the records it restores and the
// applies that follow.
restore::Services restoreServices(Server& s) {
  // The closures keep the server and not the single managers, and look a manager up when they are
  // called. That lets wireBackups build the restore engine before some objects used here exist,
  // such as s.backupTasks. None of these functions may be called until the wiring is done.
  restore::Services svc;
  svc.phpSeries = [] { return php::InstalledSeries(); };
  svc.webStack = [&s] {
    auto m = s.webEngine->Status("web");
    return m ? m->Variant : std::string();
  };
  svc.dnsInstalled = [&s] { return siteZones(s).Installed().has_value(); };
  // Sites, mailboxes, forwards and cron jobs are passed as changeable references, so the manager
  // that saves one can alter the record the caller holds. Mail domains and webmail hosts are
  // passed as constants and stay as they were read.
  svc.saveSite = [&s](model::Site& site) { return siteRecords(s).SaveArrived(site); };
  svc.saveMailbox = [&s](model::Mailbox& box) { return s.mail->Save(box); };
  svc.saveForward = [&s](model::Forward& fwd) { return s.mail->SaveForward(fwd); };
  svc.saveMailDomain = [&s](const model::MailDomain& md) { return s.mail->SaveDomain(md); };
  svc.saveCronJob = [&s](model::CronJob& job) {
    return s.crons->saveCronJob(job, cron::Manager::TakenID::renew, cron::Manager::Limit::plan);
  };
  svc.saveWebmailHost = [&s](const model::WebmailHost& h) { return s.webmailHosts->Save(h); };
  // The task is taken by value and moved on, so the caller's record is untouched. The owner is
  // passed beside the task and not read from its Owner field.
  svc.restoreBackupTask = [&s](model::BackupTask t, const std::string& owner) {
    return s.backupTasks->restoreAccountTask(std::move(t), owner);
  };
  svc.applyAccountCron = [&s](const std::string& user, base::Writer&) {
    return s.crons->applyAccountCron(user);
  };
  svc.applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); };
  svc.applyMail = [&s](base::Writer& log) { return s.mail->Apply(log); };
  svc.applyFTP = [&s](base::Writer& log) { return s.ftp->Apply(log); };
  svc.applyJail = [&s](const std::string& user, base::Writer& log) -> base::Result<void> {
    // The account is loaded again for each call, so the cage follows the record as it is stored
    // now. An account that cannot be loaded is returned as an error, and no cage work is started.
    auto acct = s.accountMgr->Get(user);
    if (!acct) return base::Err(acct.error());
    return s.accountWork->applyJail(log, *acct);
  };
  svc.reapplyOwnerApps = [&s](const std::string& user, base::Writer& log) {
    // The cast is not checked at run time: s.sites must really hold a SiteServices object. Wiring
    // another type there would compile and be undefined behaviour here.
    static_cast<SiteServices&>(*s.sites).apps.reapplyOwnerApps(user, log);
  };
  return svc;
}

}  // namespace

// Goes through all backup tasks and keeps those of Kind "pg-snapshot", in the order the task store
// gives them. Each row passes through taskRow and JSON to become a template value; with no such
// task the list is empty.
tmpl::Value pgSnapTaskRows(Server& s, const i18n::Catalog& cat) {
  tmpl::List rows;
  for (const model::BackupTask& t : s.backupTasks->backupTasks()) {
    if (t.Kind == "pg-snapshot")
      rows.push_back(tmpl::FromJSON(codec::TemplateData(taskRow(cat, t))));
  }
  return rows;
}

// Answers three cases by id: an empty one gives the form of a new task with its defaults, the id
// of a snapshot task gives that task's form, and an id that is unknown or belongs to another kind
// gives an empty value, which the caller must be ready for.
tmpl::Value pgSnapTaskForm(Server& s, const std::string& id, const std::string& user) {
  std::vector<backupdest::SavedConnOpt> saved = s.remoteConns->savedConnOpts(user);
  if (id.empty()) {
    // A null task gives the blank form, which is then filled with the defaults: a full snapshot
    // daily at 03:00, a retention of 14, enabled. They are only proposals, since nothing is stored
    // until the form is sent and pgSnapTaskSave runs.
    BackupTaskForm f = buildTaskForm(nullptr, {}, std::move(saved));
    f.Kind = "pg-snapshot";
    f.Variant = "full";
    f.Freq = "daily";
    f.Hour = 3;
    f.Minute = 0;
    f.Retention = 14;
    f.Enabled = true;
    return tmpl::FromJSON(codec::TemplateData(f));
  }
  auto t = s.backupTasks->loadTask(id);
  if (!t || t->Kind != "pg-snapshot") return tmpl::Value();
  return tmpl::FromJSON(codec::TemplateData(buildTaskForm(&*t, {}, std::move(saved))));
}

// Returns the message to show: the form parser's own when the input is bad, the refusal below, or
// what commitTask returns. Nothing is stored before the last step, so an early return leaves the
// task as it was.
std::string pgSnapTaskSave(Server& s, httpd::Request& r, const i18n::Catalog& cat) {
  auto [t, err] = parseTaskForm(r, cat, *s.backupTasks, *s.remoteConns);
  if (!err.empty()) return err;
  // The tab edits snapshot tasks only.
  if (!t.ID.empty()) {
    // The kind is taken from the stored task, not from the request. Without this lookup a form
    // carrying the ID of an account backup task would pass, and the lines below would turn that
    // task into a snapshot task and clear its accounts.
    auto stored = s.backupTasks->loadTask(t.ID);
    if (!stored || stored->Kind != "pg-snapshot") return "no such backup task";
  }
  // These fields are set after parsing, so whatever the form sent for kind and accounts has no
  // effect. This must stay ahead of the commit, which takes the task away.
  t.Kind = "pg-snapshot";
  t.AllAccounts = false;
  t.Accounts.clear();
  return commitTask(std::move(t), *s.backupTasks);
}

// Gives the local directories that snapshot tasks write to, each once and in task order. Enabled
// is not looked at, so the directory of a switched-off task is listed too.
std::vector<std::string> pgSnapshotDirs(Server& s) {
  std::vector<std::string> dirs;
  for (const model::BackupTask& t : s.backupTasks->backupTasks()) {
    // An empty destination type counts as local, the same as the word "local"; other types have no
    // directory on this host and are skipped.
    if (t.Kind != "pg-snapshot" || !(t.Dest.Type.empty() || t.Dest.Type == "local")) continue;
    // Trimming and cleaning come before the duplicate test, so two spellings that clean to the
    // same path are listed once. A path that is empty or relative after that fails the leading
    // slash test and is left out.
    std::string dir = base::CleanPath(base::TrimSpace(t.Dest.Path));
    if (dir.starts_with("/") && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
      dirs.push_back(std::move(dir));
    }
  }
  return dirs;
}

void pgSnapTaskDelete(Server& s, const std::string& id) {
  base::Ignore(s.backupTasks->deleteTask(id));
}

base::Result<void> pgSnapTaskRun(Server& s, const std::string& id, base::Writer& log,
                                 const std::string& jobID) {
  return s.backupTasks->runBackupTask(id, log, jobID);
}

// Resolves the destination with the tasks' own scope, the same call that the server archives get
// as resolveDest. A change to the scope in one place belongs in the other, or the same destination
// could resolve differently.
base::Result<backupdest::Transport> adminDestTransport(Server& s, const model::BackupDest& d) {
  return s.remoteConns->resolveTaskTransport(d, s.backupTasks->taskScope());
}

std::vector<backupdest::SavedConnOpt> savedConnOptsOf(Server& s, const std::string& user) {
  return s.remoteConns->savedConnOpts(user);
}

// Needs s.connBrowse, which wireCloudDrives creates, so it can be called only after the area is
// wired.
base::Result<void> connDownload(Server& s, const std::string& conn, const std::string& name,
                                const std::string& local, base::Writer& log) {
  return s.connBrowse->downloadForAdmin(conn, name, local, log);
}

// Builds the area in dependency order. What is passed by reference or as a raw pointer must
// already exist at that line, while what is reached through a closure over the server may be built
// later. Before moving a block, check both kinds: a pointer taken too early is null and stays null
// in the object that received it. The account, mail, database, cron and DNS managers used here
// must be wired before the call.
void wireBackups(Server& s) {
  s.backupStager =
      std::make_unique<backup::Stager>(backup::StagerDeps{.store = *s.store,
                                                          .cfg = s.cfg,
                                                          .accounts = *s.accountMgr,
                                                          .sites = siteRecords(s),
                                                          .mail = *s.mail,
                                                          .ftp = *s.ftp,
                                                          .crons = *s.crons,
                                                          .dns = siteZones(s),
                                                          .mysql = *s.mysql,
                                                          .pg = *s.pgMgr,
                                                          .webVariant = [&s] {
                                                            auto m = s.webEngine->Status("web");
                                                            return m ? m->Variant : std::string();
                                                          }});
  // The upload directory given here is also given to the restore tab, the batch restore and the
  // connection browser, so that all four work on one place. Change the path in all of them
  // together.
  s.homeArchives = std::make_unique<backup::HomeArchives>(
      backup::HomeArchivesDeps{.accounts = *s.accountMgr,
                               .jobs = *s.jobs,
                               .stager = *s.backupStager,
                               .uploadDir = s.cfg.Path("var/restore-uploads")});
  s.restoreEngine = std::make_unique<restore::Engine>(restore::Deps{.live = *s.store,
                                                                    .cfg = s.cfg,
                                                                    .plans = *s.plans,
                                                                    .accounts = *s.accountMgr,
                                                                    .mysql = s.mysql.get(),
                                                                    .pg = s.pgMgr.get(),
                                                                    .dns = &siteZones(s),
                                                                    .svc = restoreServices(s)});
  // The closure keeps a raw pointer to the engine made just above, which the server owns.
  // Replacing s.restoreEngine later would leave this pointer, and the ones in the batch restore,
  // dangling. The second restoreServices call makes a separate set of closures over the same
  // managers and holds no state of its own.
  s.systemRestorer = std::make_unique<restore::SystemRestorer>(restore::SystemRestorerDeps{
      .live = *s.store,
      .cfg = s.cfg,
      .jobs = s.jobs.get(),
      .restoreAccount =
          [engine = s.restoreEngine.get()](const std::string& archive, base::Writer& log,
                                           restore::RestoreOptions opts) {
            return engine->restoreAccount(archive, log, std::move(opts));
          },
      .re = systemReprovisioners(s, restoreServices(s))});
  // System and full-server archives get the system-restore step.
  RestoreTabDeps::KindHandler systemStep = [restorer = s.systemRestorer.get()](
                                               const std::string& path, const std::string& ref) {
    // The view and the error are passed on independently: without a view SystemRestore stays unset
    // and Err says why. Tab is set in either case, so a failure is shown on the restore tab as
    // well.
    KindAnalysis a;
    auto [view, err] = restorer->buildSystemRestore(path, ref);
    if (view) a.SystemRestore = tmpl::FromJSON(codec::TemplateData(*view));
    a.Err = std::move(err);
    a.Tab = "restore";
    return a;
  };
  s.restoreTab = std::make_unique<RestoreTab>(RestoreTabDeps{
      .engine = *s.restoreEngine,
      .homes = *s.homeArchives,
      .jobs = *s.jobs,
      .uploadDir = s.cfg.Path("var/restore-uploads"),
      .kindHandlers = {{"system", systemStep}, {"full", systemStep}},
      .pgSnapshotLink = [](const std::string& path, const std::string& ref,
                           const std::string& label) {
        // An empty string means there is no preview link. The path is used only to classify the
        // file; the link is built from the reference and the label, so the path on disk is not
        // handed to the link builder.
        return pg::pgClassifySnapshot(path) ? pgPreviewURLOf(ref, label) : std::string();
      }});
  std::string root = s.cfg.Root();
  // Shared by the server archives and the backup tasks, which each get a copy and call it when
  // they need the names, so accounts added after the wiring are included. When the list cannot be
  // read the result is empty, the same as with no accounts.
  auto accountNames = [&s] {
    std::vector<std::string> names;
    if (auto all = s.accountMgr->List()) {
      for (const model::Account& a : *all) names.push_back(a.Username);
    }
    return names;
  };
  // resolveDest uses s.remoteConns and s.backupTasks, which are created further down. This works
  // because the closure reads them from the server when an archive is sent; handing over their
  // pointers here would store nulls.
  s.serverArchives = std::make_unique<backup::ServerArchives>(backup::ServerArchivesDeps{
      .store = *s.store,
      .cfg = s.cfg,
      .jobs = s.jobs.get(),
      .webVariant =
          [&s] {
            auto m = s.webEngine->Status("web");
            return m ? m->Variant : std::string();
          },
      // The installed builds, read from their directories: the System tab asks on every view.
      .phpSeries = [] { return php::InstalledSeries(); },
      .dbEngine =
          [&s] {
            // Forms the text like the dbEngine callback of the system restore: trimmed family and
            // version, or empty when nothing is installed. Keep the two in step.
            auto [rec, ok] = s.mysql->Installed();
            return ok ? std::string(base::TrimSpace(rec.Family + " " + rec.Version))
                      : std::string();
          },
      .accounts = accountNames,
      .backupAccount = [stager = s.backupStager.get()](
                           const std::string& user, base::Writer& out,
                           base::Writer& log) { return stager->backupAccount(user, out, log); },
      .resolveDest =
          [&s](const model::BackupDest& d) {
            return s.remoteConns->resolveTaskTransport(d, s.backupTasks->taskScope());
          }});
  s.remoteConns = std::make_unique<backupdest::RemoteConns>(*s.store, root);
  // An account's connections keep the account's rules whoever uses them (an administrator's
  // task included); the Backups page knows those rules.
  s.remoteConns->setAccountRules(
      [&s](std::string_view owner) -> std::optional<backupdest::AccountRules> {
        // The page is built near the end of the wiring, so until then this gives no rules instead
        // of using a null pointer. An owner whose scope is not restricted gives none either. For a
        // restricted owner the scope's user ID and own addresses become the rules.
        if (!s.backupsPage) return std::nullopt;
        backupdest::DestScope scope = s.backupsPage->scopeFor(owner, true);
        if (!scope.restricted) return std::nullopt;
        return backupdest::AccountRules{.uid = scope.ownerUID,
                                        .ownAddrs = std::move(scope.ownAddrs)};
      });
  s.backupTasks = std::make_unique<backup::BackupTasks>(backup::BackupTasksDeps{
      .store = s.store.get(),
      .root = root,
      .conns = s.remoteConns.get(),
      .accounts = accountNames,
      // Each account's archive goes into the task's scratch file, through the stage builder.
      .backupAccount = [stager = s.backupStager.get()](const std::string& user,
                                                       const std::string& path,
                                                       base::Writer& log) -> base::Result<void> {
        // There is no O_CREAT, so the caller must have made the scratch file already; a missing
        // one is an error. O_TRUNC drops earlier content, so one file can serve several accounts
        // in turn. O_NOFOLLOW refuses a path whose last part is a symbolic link, and O_CLOEXEC
        // keeps the descriptor out of programs started meanwhile.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return base::Err(base::ErrnoError("open " + path));
        backup::FdWriter sink(fd);
        // The result is held until the descriptor is closed, so a failed backup does not leak it.
        // After a failure the file may hold part of an archive; the returned error is what marks
        // it unusable.
        auto written = stager->backupAccount(user, sink, log);
        ::close(fd);
        return written;
      },
      // A server archive leaves this server only encrypted, also for a task stored before
      // that rule.
      .backupServer = [&s, archives = s.serverArchives.get()](
                          const model::BackupTask& t, backupdest::backupTransport& dest,
                          base::Writer& log) -> base::Result<void> {
        // Snapshot tasks branch off before the passphrase test, which covers the system and full
        // archives handled below.
        if (t.Kind == "pg-snapshot") return pgSnapshotToDestOf(s, t, dest, log);
        // A passphrase of spaces alone counts as none: "  " trims to empty and is refused when the
        // destination leaves this server. The trim serves the test only, so " x " passes and goes
        // to the archive with its spaces. Without a passphrase, a destination that stays on this
        // server is still accepted.
        if (base::TrimSpace(t.Passphrase).empty() &&
            backup::serverDestLeavesServer(t.Dest, archives->backupDir())) {
          // The message goes in as an argument of "{}", so braces in its text would not be read as
          // format fields.
          return base::Err("{}", backup::kServerPassRequired);
        }
        return archives->backupServerToDest(t.Kind, dest, t.Retention, t.Passphrase, log);
      }});
  // The providers' published addresses; tokens and client secrets sealed like the other
  // credentials.
  s.systemTab =
      std::make_unique<SystemBackupTab>(SystemBackupTabDeps{.archives = *s.serverArchives,
                                                            .restorer = s.systemRestorer.get(),
                                                            .homes = s.homeArchives.get()});
  // The analysis is handed to the restore tab, which holds the handlers for system and full
  // archives, so this page needs none of its own. The tab must exist by now, because its pointer
  // is taken here.
  s.serverFiles = std::make_unique<ServerFilesPage>(ServerFilesDeps{
      .analyzeByKind =
          [tab = s.restoreTab.get()](const std::string& path, const std::string& ref,
                                     const std::string& target, const std::string& passphrase,
                                     const std::string& name) {
            return tab->analyzeByKind(path, ref, target, passphrase, name);
          },
      .isPGSnapshotFile = [](std::string_view n) { return pg::isPGSnapshotFile(n); }});
  // Analysis, plan and restore all go to the one restore engine, and the plan takes the same
  // options type as the restore. An option added to that type therefore reaches both without a
  // change here.
  s.batchRestore = std::make_unique<BatchRestore>(BatchRestoreDeps{
      .homes = *s.homeArchives,
      .jobs = *s.jobs,
      .uploadDir = s.cfg.Path("var/restore-uploads"),
      .token = randToken,
      .analyze = [engine = s.restoreEngine.get()](
                     const std::string& archive) { return engine->analyzeRestore(archive, ""); },
      .plan =
          [engine = s.restoreEngine.get()](const std::string& archive,
                                           const restore::RestoreOptions& opts) {
            return engine->buildRestorePlan(archive, opts);
          },
      .restoreAccount =
          [engine = s.restoreEngine.get()](const std::string& archive, base::Writer& log,
                                           restore::RestoreOptions opts) {
            return engine->restoreAccount(archive, log, std::move(opts));
          }});
  // These calls have a fixed order. The cloud part dereferences s.remoteConns, made above, and the
  // pages take the pointers that the cloud part creates, together with those of the restore tab,
  // server files, batch restore and system tab. Swapping the two calls would give the pages null
  // cloud pointers.
  wireCloudDrives(s, {});
  wireBackupPages(s);
  // Comes last because its callback starts a due task through s.backupsPage, which exists only
  // after wireBackupPages. The page is read at each start, so a page built anew is picked up.
  s.backupSched = std::make_unique<backup::BackupScheduler>(
      *s.backupTasks, [&s](const std::string& title, const std::string& id) {
        s.backupsPage->startTaskJob(title, id);
      });
}

// Creates the cloud drive store and what depends on it, with settings and a clock chosen by the
// caller. A second call destroys the former objects while pages already built still point to them,
// so wireBackupPages has to run again after it.
void wireCloudDrives(Server& s, backupdest::CloudSettings settings,
                     backupdest::OAuthStates::Clock clock) {
  std::string root = s.cfg.Root();
  s.cloudConns = std::make_unique<backupdest::CloudConns>(*s.store, root, std::move(settings));
  // The saved connections hold a plain pointer to the cloud store, which is set again on each call
  // because the former store has just been destroyed by the assignment above.
  s.remoteConns->setClouds(s.cloudConns.get());
  // Both stores get their owner lookup from the same function, so a saved connection and a cloud
  // drive are matched to accounts alike. Set it on both or on neither.
  s.remoteConns->setOwnerAccounts(ownerAccountsOf(s));
  s.cloudConns->setOwnerAccounts(ownerAccountsOf(s));
  // The sign-in states are made before the OAuth object, which keeps references to them and to the
  // cloud store; both have to live as long as it does.
  s.oauthStates = std::make_unique<backupdest::OAuthStates>(std::move(clock));
  s.cloudOAuth = std::make_unique<CloudOAuth>(
      CloudOAuthDeps{.clouds = *s.cloudConns, .states = *s.oauthStates});
  // The page's scope rules are read when a browse or download runs, after the page exists.
  s.connBrowse = std::make_unique<ConnBrowse>(
      ConnBrowseDeps{.conns = *s.remoteConns,
                     .clouds = *s.cloudConns,
                     .jobs = *s.jobs,
                     .accounts = *s.accountMgr,
                     .uploadDir = s.cfg.Path("var/restore-uploads"),
                     .root = root,
                     .scopeFor = [&s](std::string_view user, bool admin) {
                       return s.backupsPage->scopeFor(user, admin);
                     }});
}

// Builds both pages from objects that wireBackups and wireCloudDrives have already made. The
// user's page comes first although its scope rules live on the Backups page: its closure reads
// s.backupsPage only when called. s.migrateTab is reached in the same way and must be set before a
// request gets to those callbacks.
void wireBackupPages(Server& s) {
  s.myBackupsPage = std::make_unique<MyBackupsPage>(MyBackupsPageDeps{
      .kit = *s.kit,
      .homes = *s.homeArchives,
      .restore = s.restoreTab.get(),
      .clouds = s.cloudConns.get(),
      .oauth = s.cloudOAuth.get(),
      .browse = s.connBrowse.get(),
      .conns = s.remoteConns.get(),
      .tasks = s.backupTasks.get(),
      .jobs = s.jobs.get(),
      .scopeFor = [&s](std::string_view user,
                       bool admin) { return s.backupsPage->scopeFor(user, admin); },
      .handleMigrateTabPost =
          [&s](httpd::ResponseWriter& w, httpd::Request& r, const std::string& account,
               std::string_view lang) {
            return s.migrateTab->handleMigrateTabPost(w, r, account, lang);
          },
      .buildMigrateTab =
          [&s](httpd::Request& r, const std::string& account, std::string_view lang) {
            return s.migrateTab->buildMigrateTab(r, account, lang);
          }});
  s.backupsPage = std::make_unique<BackupsPage>(
      BackupsPageDeps{.tasks = *s.backupTasks,
                      .conns = *s.remoteConns,
                      .accounts = *s.accountMgr,
                      .jobs = *s.jobs,
                      .kit = *s.kit,
                      .ownAddrs =
                          [] {
                            // The addresses are read anew on each call, so an address added to the
                            // host later is seen without new wiring. The strings are moved out of
                            // a temporary list that lives until the loop ends.
                            std::vector<std::string> own = system::ServerIPs();
                            for (std::string& a : system::ServerIP6s()) own.push_back(std::move(a));
                            return own;
                          },
                      .restore = s.restoreTab.get(),
                      .files = s.serverFiles.get(),
                      .batch = s.batchRestore.get(),
                      .clouds = s.cloudConns.get(),
                      .oauth = s.cloudOAuth.get(),
                      .browse = s.connBrowse.get(),
                      .system = s.systemTab.get(),
                      .homes = s.homeArchives.get()});
}

// Gives three kinds of things an account can own here, each with a List and a Remove. Within a
// kind the two must select by the same rule, or a removal would delete more or less than was
// listed. The closures keep the server by reference and read the stores when called.
std::vector<account::OwnedKind> backupsOwnedKinds(Server& s) {
  return {
      // The account's own tasks (an administrators' task that names the account is theirs).
      {.Kind = "backup tasks",
       .List = [&s](std::string_view owner) -> base::Result<std::vector<std::string>> {
         // Ownership is an exact match on the Owner field, not on the accounts a task covers. A
         // task without a name is listed by its ID, so that no entry is blank.
         std::vector<std::string> out;
         for (const model::BackupTask& t : s.backupTasks->backupTasks())
           if (t.Owner == owner) out.push_back(t.Name.empty() ? t.ID : t.Name);
         return out;
       },
       .Remove = [&s](std::string_view owner, base::Writer&) -> base::Result<void> {
         // The first deletion that fails ends the loop and is returned; tasks deleted before it
         // stay deleted. Another run reads the tasks again and goes on with those still there. An
         // owner without tasks is a success.
         for (const model::BackupTask& t : s.backupTasks->backupTasks())
           if (t.Owner == owner) TRY(s.backupTasks->deleteTask(t.ID));
         return {};
       }},
      {.Kind = "saved connections",
       .List = [&s](std::string_view owner) { return s.remoteConns->connsNaming(owner); },
       .Remove = [&s](std::string_view owner,
                      base::Writer&) { return s.remoteConns->deleteConnsNaming(owner); }},
      {.Kind = "cloud drives",
       .List = [&s](std::string_view owner) { return s.cloudConns->connsNaming(owner); },
       .Remove = [&s](std::string_view owner,
                      base::Writer&) { return s.cloudConns->deleteConnsNaming(owner); }},
  };
}
}  // namespace panel::server
