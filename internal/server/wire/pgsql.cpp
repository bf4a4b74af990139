// The PostgreSQL area: the account PostgreSQL page and the PostgreSQL server page, whose
// install and removal bring the jailed accounts' cages and PHP along, with its snapshot and
// restore tabs.

#include <algorithm>

#include "internal/account/account.h"
#include "internal/backup/pgsnap_ops.h"
#include "internal/firewall/apply.h"
#include "internal/pg/manager.h"
#include "internal/server/page_kit.h"
#include "internal/server/pgsql/pgdatabases.h"
#include "internal/server/pgsql/pgserver.h"
#include "internal/server/pgsql/pgsnap.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/sysinfo/sysinfo.h"

namespace panel::server {

std::pair<bool, int64_t> pgQuotaExceeded(Server& s, std::string_view account, bool isAdmin) {
  // Reads the page that wirePgSQL creates, so it can't be called before that.
  return s.pgDatabasesPage->pgQuotaExceeded(account, isAdmin);
}

base::Result<void> pgSnapshotToDestOf(Server& s, const model::BackupTask& t,
                                      backupdest::backupTransport& dest, base::Writer& log) {
  // The first snapshots() gives the tabs the server page owns, the second the snapshot operations
  // beneath them. Retention, passphrase and variant are taken from the task, so a scheduled run
  // and the tabs work through one and the same object.
  return s.pgServerPage->snapshots()->snapshots().pgSnapshotToDest(dest, t.Retention, t.Passphrase,
                                                                   t.Variant, log);
}

std::string pgPreviewURLOf(std::string_view ref, std::string_view name) {
  return pgPreviewURL(ref, name);
}

namespace {

// The snapshot tabs over the backup subsystem: its helpers directly, its tasks and saved
// connections through the backups area's adapters (wired after this area, so each call looks
// them up then).
std::unique_ptr<PGSnapshots> pgSnapshotTabs(Server& s) {
  // Only the paths, the host name and the account list are given here; withSnapshotOps takes them
  // and returns the dependencies the tabs use. The upload directory is the one the migration
  // engine uses too, so files of both kinds meet there.
  pg::SnapshotDeps files =
      backup::withSnapshotOps({.keyPath = s.cfg.Path("etc/pg-snapshot.key"),
                               .uploadDir = s.cfg.Path("var/restore-uploads"),
                               .hostname = [&s] { return s.cfg.Get()->Panel.Hostname; },
                               .accounts =
                                   [&s] {
                                     std::vector<std::string> names;
                                     if (auto all = s.accountMgr->List()) {
                                       for (const model::Account& a : *all)
                                         names.push_back(a.Username);
                                     }
                                     // Sorted by name, so the order doesn't depend on how the
                                     // account manager lists them. If the listing failed, this
                                     // sorts an empty list.
                                     std::sort(names.begin(), names.end());
                                     return names;
                                   }});
  // The hooks capture the server and nothing of the backups area, which isn't wired yet. None of
  // them may be called while the areas are still being set up. A new form and an edit form go
  // through the same function and differ in the id they pass.
  PGSnapTaskHooks hooks{
      .rows = [&s](const i18n::Catalog& cat) { return pgSnapTaskRows(s, cat); },
      .newForm = [&s](const std::string& user) { return pgSnapTaskForm(s, "", user); },
      .editForm = [&s](const std::string& id,
                       const std::string& user) { return pgSnapTaskForm(s, id, user); },
      .save = [&s](httpd::Request& r,
                   const i18n::Catalog& cat) { return pgSnapTaskSave(s, r, cat); },
      .remove = [&s](const std::string& id) { pgSnapTaskDelete(s, id); },
      .run = [&s](const std::string& id, job::Job& j) { return pgSnapTaskRun(s, id, j, j.ID); },
      .resolve = [&s](const model::BackupDest& d) { return adminDestTransport(s, d); },
      .savedConns = [&s](const std::string& user) { return savedConnOptsOf(s, user); },
      .download = [&s](const std::string& conn, const std::string& name, const std::string& local,
                       base::Writer& log) { return connDownload(s, conn, name, local, log); },
      .snapshotDirs = [&s] { return pgSnapshotDirs(s); }};
  // The job list, page kit and PostgreSQL manager are dereferenced here, so those three must exist
  // already, unlike what the hooks reach.
  return std::make_unique<PGSnapshots>(PGSnapshotsDeps{
      .jobs = *s.jobs, .kit = *s.kit, .pg = *s.pgMgr, .snapshot = files, .tasks = hooks});
}

}  // namespace

void wirePgSQL(Server& s) {
  s.pgDatabasesPage = std::make_unique<PGDatabasesPage>(
      PGDatabasesPageDeps{.pg = *s.pgMgr, .kit = *s.kit, .accounts = *s.accounts});
  // The page takes ownership of the snapshot tabs, and pgSnapshotToDestOf gets to them through it.
  // The jail and firewall callbacks find their parts through the server when an install or removal
  // runs, so the firewall may be wired after this.
  s.pgServerPage = std::make_unique<PGServerPage>(PGServerPageDeps{
      .pg = *s.pgMgr,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .work = {.refreshJails = [&s](base::Writer& log) { refreshJailsPostgres(s, log); },
               .unmountJails = [&s](base::Writer& log) { unmountJailsPostgres(s, log); },
               .enablePHP = enablePHPForPostgres,
               .firewallApply = [&s] { s.firewall->fwBootApply(); },
               .ramKB = [] { return static_cast<int64_t>(sysinfo::Collect("/").MemTotalKB); }},
      .snapshots = pgSnapshotTabs(s)});
}

base::Result<void> removeOrphanPGMajorsOf(Server& s, std::string_view majors,
                                          base::Writer& log) {
  // Needs just the PostgreSQL manager and neither of the pages, so it doesn't depend on wirePgSQL.
  return removeOrphanPGMajors(*s.pgMgr, majors, log);
}

}  // namespace panel::server
