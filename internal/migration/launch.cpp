/*
 * Starts migration runs, starts them again and turns them into rows for display. launchMigration
 * checks the local account, takes up the earlier run that migRunFind returns or fills in a new
 * one, applies the request, saves, and only then starts the job. migRunAgain loads a stored run,
 * changes it as the action asks and hands it to the same start. The row functions only read: they
 * combine the stored run with whether its job is alive.
 */
#include "internal/migration/launch.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/account/account.h"
#include "internal/base/go_format.h"
#include "internal/system/admin.h"

namespace panel::migration {
namespace {

// The local account a run restores into, checked at launch as the restore checks it when it
// creates or takes over the account: a user name by the panel's rule, no service's name, and
// no system user outside the accounts' ids (root among them).
base::Result<void> checkLocalAccount(std::string_view name) {
  // The form of the name comes first, so "MySQL" fails here for its capitals, while "mysql" passes
  // and is refused as reserved.
  TRY(system::ValidUsername(name));
  if (system::ReservedUsername(name, {})) {
    return base::Err(
        "username {} is reserved for a system service and can't be managed as an account",
        base::Quote(name));
  }
  // A name the system does not know passes, as its account is still to be created. A known one
  // needs an id from kFirstUID up to, but not including, kEndUID; root with uid 0 falls below.
  if (auto ids = system::Lookup(name);
      ids && (ids->UID < account::kFirstUID || ids->UID >= account::kEndUID)) {
    return base::Err(
        "system user {} (uid {}) is a system account and can't be managed as an account",
        base::Quote(name), ids->UID);
  }
  return {};
}

}  // namespace

std::optional<model::MigrationRun> migRunFind(const MigrationRuns& runs,
                                              std::string_view ownerFilter, std::string_view connID,
                                              std::string_view sourceAccount,
                                              std::string_view localAccount) {
  // The first match wins, so with several runs of the pair the order of the listing decides.
  for (model::MigrationRun& r : runs.listMigrationRuns(ownerFilter)) {
    if (r.ConnID == connID && r.SourceAccount == sourceAccount && r.LocalAccount == localAccount)
      return std::move(r);
  }
  return std::nullopt;
}

base::Result<Launched> launchMigration(MigrationRuns& runs, const LaunchRequest& req) {
  TRY(checkLocalAccount(req.localAccount));
  model::MigrationRun run;
  if (auto earlier =
          migRunFind(runs, req.ownerFilter, req.connID, req.sourceAccount, req.localAccount)) {
    // The earlier run keeps its ID, owner, connection label and progress; the request's owner and
    // label count only for a new run.
    run = std::move(*earlier);
  } else {
    run.Owner = req.owner;
    run.ConnID = req.connID;
    run.ConnLabel = req.connLabel;
    run.SourceAccount = req.sourceAccount;
    run.LocalAccount = req.localAccount;
  }
  // Anything but exactly "files" becomes "archive", the empty string and "rsync" included.
  run.Method = req.method == "files" ? "files" : "archive";
  // These choices replace the earlier ones even when false or empty, unlike the resolutions below.
  run.VerifyTopup = req.verify;
  run.Suspend = req.suspend;
  run.DNSCutover = req.dns;
  run.Override = req.override;
  run.SiteRemap = req.siteRemap;
  // An empty map keeps the answers an earlier launch of the run gave.
  if (!req.resolutions.empty()) run.Resolutions = req.resolutions;
  if (run.CleanMode.empty()) run.CleanMode = "replace";
  // A failed save returns here, before any job exists.
  TRY(runs.saveMigrationRun(run));
  std::string job = runs.startMigration(run);
  return Launched{.run = std::move(run), .job = std::move(job)};
}

MigrateRunRow migRunRow(const MigrationRuns& runs, const model::MigrationRun& run) {
  MigrateRunRow row;
  row.ID = run.ID;
  row.ConnLabel = run.ConnLabel;
  row.SourceAccount = run.SourceAccount;
  row.LocalAccount = run.LocalAccount;
  row.Method = run.Method;
  row.Status = run.Status;
  // Changes the row alone; the stored status stays "running".
  if (row.Status == "running" && !runs.runningJob(run.ID)) row.Status = "interrupted";
  row.Phase = run.Phase;
  if (run.Status == "done" && !run.LastSync.IsZero()) row.LastSync = run.LastSync.Local().Wall();
  row.ErrorMsg = run.Error;
  // No total yet leaves 0 and avoids dividing by zero. 1 of 4 files gives 25; 9 of 4 would give
  // 225 and is capped at 100.
  if (run.FilesTotal > 0)
    row.Pct = static_cast<int>(std::min<int64_t>(100, run.FilesDone * 100 / run.FilesTotal));
  row.FilesDone = run.FilesDone;
  row.FilesTotal = run.FilesTotal;
  // Goes by the row's status, after the correction above, so a run without a job is not live but
  // resumable.
  row.Live = row.Status == "running";
  row.Resumable = row.Status == "interrupted" || row.Status == "failed" || row.Status == "done";
  row.SourceStopped = run.SourceStopped;
  row.Warnings = run.Warnings;
  return row;
}

std::vector<MigrateRunRow> migRunRows(const MigrationRuns& runs, std::string_view ownerFilter) {
  std::vector<MigrateRunRow> rows;
  for (const model::MigrationRun& r : runs.listMigrationRuns(ownerFilter))
    rows.push_back(migRunRow(runs, r));
  return rows;
}

base::Result<std::string> migRunAgain(MigrationRuns& runs, std::string_view ownerFilter,
                                      std::string_view id, RunAction action) {
  auto run = runs.getMigrationRun(ownerFilter, id);
  if (!run) return base::Err("{}", kNoSuchMigration);
  // A second click while the job goes leads back to the run; the job manager would hand the
  // same job back anyway.
  if (runs.runningJob(run->ID)) return std::string();
  // The actions change the loaded copy, which reaches the store only through the start below.
  switch (action) {
    case RunAction::cutover:
      run->Suspend = true;
      run->DNSCutover = true;
      break;
    case RunAction::restart:
      // The per-file progress goes together with the counters; with the records left in place, the
      // run would not start from nothing.
      runs.migProgressReset(run->ID);
      run->FilesTotal = 0;
      run->FilesDone = 0;
      run->BytesDone = 0;
      break;
    // The run goes out as loaded, with its progress and choices.
    case RunAction::resume:
      break;
  }
  return runs.startMigration(std::move(*run));
}

}  // namespace panel::migration
