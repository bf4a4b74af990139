#pragma once
// Starting migration runs and showing them: one launcher for every page that starts runs (it
// takes up the earlier run of the same source and local account over the same connection, so
// a second launch continues rather than duplicates), the row a run is listed and shown as, and
// the three follow-up actions on a stopped run (continue, start over, cut over).
//
//   auto launched = TRY(migration::launchMigration(runs, {.owner = "root", ...}));
//   for (const migration::MigrateRunRow& row : migration::migRunRows(runs, "")) ...

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/migration/runs.h"
#include "internal/model/backup.h"

namespace panel::migration {

// One run as the pages list and show it.
struct MigrateRunRow {
  std::string ID, ConnLabel, SourceAccount, LocalAccount, Method;
  // The stored status, "interrupted" for a "running" one whose lane has no live job.
  std::string Status;
  std::string Phase;
  // "2024-05-01 14:07" for a done run that has synced; else empty.
  std::string LastSync;
  std::string ErrorMsg;
  int Pct = 0;
  int64_t FilesDone = 0, FilesTotal = 0;
  bool Live = false;
  bool Resumable = false;
  bool SourceStopped = false;
  std::vector<std::string> Warnings;
};

// What a launch asks for.
struct LaunchRequest {
  // The owner of a new run, and whose runs an earlier one is looked for among (empty: any).
  std::string owner{}, ownerFilter{};
  std::string connID{}, connLabel{};
  std::string sourceAccount{}, localAccount{};
  std::string method{};
  bool verify = false, suspend = false, dns = false, override = false;
  std::map<std::string, std::string> resolutions{};
  std::vector<std::string> siteRemap{};
};

struct Launched {
  model::MigrationRun run;
  std::string job;
};

// Saves the run (the earlier one of the pair, else a new one) with the request's choices and
// starts its job; a failed save starts nothing, nor does a local account the restore would
// refuse (not a user name, a service's name, a system user such as root).
base::Result<Launched> launchMigration(MigrationRuns& runs, const LaunchRequest& req);

// The newest run of ownerFilter (empty: any owner) over connID between the two accounts.
std::optional<model::MigrationRun> migRunFind(const MigrationRuns& runs,
                                              std::string_view ownerFilter, std::string_view connID,
                                              std::string_view sourceAccount,
                                              std::string_view localAccount);

MigrateRunRow migRunRow(const MigrationRuns& runs, const model::MigrationRun& run);
// The rows of ownerFilter's runs (empty: all), newest first.
std::vector<MigrateRunRow> migRunRows(const MigrationRuns& runs, std::string_view ownerFilter);

// The follow-up actions on a run.
enum class RunAction { resume, restart, cutover };

inline constexpr std::string_view kNoSuchMigration = "No such migration.";

// Starts the run id of ownerFilter again after the action's change: its job id, empty when a
// job of the run is still going (nothing changes then); "No such migration." when there is no
// such run for ownerFilter.
base::Result<std::string> migRunAgain(MigrationRuns& runs, std::string_view ownerFilter,
                                      std::string_view id, RunAction action);

}  // namespace panel::migration
