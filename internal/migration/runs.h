#pragma once
// Migration runs (kind "migrations"): the record of moving one source account into one local
// account, its job in the lane "migrun:<id>", and its progress journal
// ("var/migrations/<id>.log": one "<md5> <size> <path>" line per home file fetched, so that a
// later start of the same run skips what is already in place; "<size>:<mtime>" in place of the
// size where the file's size and time alone may vouch for it later, which a reader that knows
// only the size takes for another size, and so fetches the file again).
//
// The run's "passval" resolution (a new login password for the local account) is a secret: the
// record holds it only sealed ("enc1:", AES-256-GCM under a key derived from the session
// secret, bound to the run's id), and only openPassval gives the plain text, for the restore.
//
//   migration::MigrationRuns runs({.store = store, .root = root, ...});
//   std::string job = runs.startMigration(run);

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/job/manager.h"
#include "internal/migration/records.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"

namespace panel::migration {

// The job lane of the runs' jobs: this prefix and the run's id.
inline constexpr std::string_view kRunLane = "migrun:";

// The error of a run stopped on request.
inline constexpr std::string_view kStopped = "stopped on request";

// The resolution key of the new login password.
inline constexpr std::string_view kPassval = "passval";

struct MigrationRunsDeps {
  state::Store& store;
  // The panel root: the journals live in its "var/migrations".
  std::string root;
  // The session secret, of which the passval key is derived.
  std::string sessionSecret;
  job::Manager& jobs;
  // The transfer itself, on the run's own copy, with the job's log.
  std::function<base::Result<void>(model::MigrationRun& run, job::Job& log)> runMigration = {};
};

class MigrationRuns {
 public:
  explicit MigrationRuns(MigrationRunsDeps deps);

  // The runs (the owner's, or all for an empty owner), newest first; unreadable ones skipped.
  std::vector<model::MigrationRun> listMigrationRuns(std::string_view owner) const;
  // The run id, when it loads and owner is empty or its owner.
  std::optional<model::MigrationRun> getMigrationRun(std::string_view owner,
                                                     std::string_view id) const;
  // Saves the run: a new id and creation time first when it has none, the update time always;
  // a plain passval is sealed (in run too).
  base::Result<void> saveMigrationRun(model::MigrationRun& run);
  // Deletes the run and its journal when getMigrationRun finds it for owner; else nothing.
  // False, deleting nothing, while the run's job runs: its end would save the record again.
  bool deleteMigrationRun(std::string_view owner, std::string_view id);
  // The plain passval of the run; empty when it has none.
  base::Result<std::string> openPassval(const model::MigrationRun& run) const;

  // The journal of run id: only the id's last path element names the file.
  std::string migProgressPath(std::string_view id) const;
  // The journal as path to {Path, Size, MD5, MTime}; MTime 0 where the line gives none; empty
  // when it cannot be read.
  std::map<std::string, syncFile> migProgressLoad(std::string_view id) const;
  // Appends one line (var/migrations 0700, the journal 0600); failures are not reported.
  // quickMTime: the file's listed mtime where size and time may vouch for it later, else 0.
  void migProgressAppend(std::string_view id, std::string_view path, int64_t size,
                         std::string_view md5, int64_t quickMTime = 0) const;
  // Removes the journal; failures are not reported.
  void migProgressReset(std::string_view id) const;

  // Marks the run running, saves it and starts its job ("Migrate <source> → <local>
  // (<method>)" in lane "migrun:<id>", owned by the run's owner); the job runs the transfer and
  // finishMigration. Returns the job's id (an unfinished job of the same lane and title is
  // returned instead of a second one).
  std::string startMigration(model::MigrationRun run);
  // The id of the job that carries the run id out now, if one does.
  std::optional<std::string> runningJob(std::string_view id) const;
  // Records the end of a start: finished, the status and error, the log's last line.
  void finishMigration(model::MigrationRun& run, const base::Result<void>& err, job::Job& log);

  // Asks the job of run id (owner's, or any for an empty owner) to stop before its next file,
  // batch of files or restore; false when there is no such run or no job of it runs. The run then
  // ends "failed" with kStopped, and a continue takes it up where it stopped.
  bool requestStop(std::string_view owner, std::string_view id);
  // Whether a stop of run id was asked since its job started.
  bool stopRequested(std::string_view id) const;

 private:
  MigrationRunsDeps deps;
  std::string atRestKey;
  mutable std::mutex stopMu;  // guards stopping
  std::set<std::string, std::less<>> stopping;
};

}  // namespace panel::migration
