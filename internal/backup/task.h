#pragma once
// Backup tasks (state kind "backuptasks"): a stored order of what to back up (some or all
// hosting accounts, or one server-wide archive), where to (a destination), when (a schedule),
// how many archives of each series to keep, and whether to encrypt. Tasks run as jobs: the
// scheduler and "Run now" hand runBackupTask to the job manager in the lane "backup-task", so
// runs of all tasks go one after another. Each run ends with a run record (runs.h) and the
// task's last_run, last_status, last_error, last_job_id and next_run.
//
// The task's passphrase and its destination's password and secret key are sealed at rest
// (backupdest::Credentials); they are opened only for a run.
//
//   backup::BackupTasks tasks(deps);
//   TRY(tasks.saveBackupTask(task));
//   jobs.StartRef("Backup task: " + task.Name, "backup-task",
//                 [&, id = task.ID](job::Job& j) { return tasks.runBackupTask(id, j, j.ID); });

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/runs.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/transport.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/model/backup.h"
#include "internal/state/decoded.h"
#include "internal/state/state.h"

namespace panel::backup {

inline constexpr std::string_view kTasksKind = "backuptasks";
inline constexpr std::string_view kTaskLane = "backup-task";

// Writes the account archive of user into the (empty, open) scratch file at path.
using AccountArchiver = std::function<base::Result<void>(
    const std::string& user, const std::string& path, base::Writer& log)>;
// Writes, uploads and prunes one server-wide archive of a task: kind ("system", "full",
// "full-server" or "pg-snapshot"), the destination, the retention, the passphrase and the
// variant.
using ServerArchiver = std::function<base::Result<void>(
    const model::BackupTask& task, backupdest::backupTransport& dest, base::Writer& log)>;

struct BackupTasksDeps {
  state::Store* store = nullptr;
  // The panel root: the credentials key, host keys.
  std::string root{};
  // The saved connections that "saved" destinations name.
  const backupdest::RemoteConns* conns = nullptr;
  // Every hosting account's user name.
  std::function<std::vector<std::string>()> accounts{};
  AccountArchiver backupAccount{};
  // Absent until server-wide archives are built: their tasks then fail.
  ServerArchiver backupServer{};
  // The NFS mounter (tests); nullptr: the host's mount.
  backupdest::Mounter* mounter = nullptr;
  // The clock; empty: the system clock.
  std::function<base::Time()> now{};
};

// A task's destination read from a form, by the form's field names ("dest_type", "dest_host",
// ...); nothing is checked here (the transports check).
model::BackupDest parseBackupDest(const std::function<std::string(std::string_view)>& field);

// Whether id names a task: 12 lower-case hex digits, or "pgsnap-" and 32 of them.
bool validTaskID(std::string_view id);

class BackupTasks {
 public:
  explicit BackupTasks(BackupTasksDeps deps);

  // Every task, newest created first, secrets sealed; records that fail to load are left out.
  std::vector<model::BackupTask> backupTasks() const;
  // The task with its secrets opened; "no such backup task" when there is none.
  base::Result<model::BackupTask> loadTask(std::string_view id) const;
  // Saves t (plain secrets): the first save (empty id) gives it an id ("pgsnap-" and 32 hex
  // digits for a "pg-snapshot" task) and its creation time;
  // next_run follows the schedule. A task with an id keeps a blank passphrase, password and
  // secret key of the stored record when its destination type is unchanged. An id that is
  // given must name a stored task ("no such backup task"): ids are made here. A stored task
  // keeps its owner. The destination must be one the task's scope may use (scopeOf): a
  // connection ("saved", "cloud") of the task's owner, or for an administrators' task one of an
  // administrator; any other type as newBackupTransport admits it in that scope.
  base::Result<void> saveBackupTask(model::BackupTask t);
  // Re-creates a task that an account's archive holds, as the account's: it backs up owner alone,
  // runs with owner's rules (local directories and anything but the account's own connections
  // and public hosts are refused, as saveBackupTask checks), and comes without its passphrase and
  // destination secrets. Its id must have the form of one; a task stored under that id is left
  // as it is ("a backup task of that id exists here").
  base::Result<void> restoreAccountTask(model::BackupTask t, const std::string& owner);
  // Deletes the task; a missing one is not an error.
  base::Result<void> deleteTask(std::string_view id);

  // The user names an account task covers at run time.
  std::vector<std::string> resolveTaskAccounts(const model::BackupTask& t) const;

  // The work of a task's job. jobID goes into the run record and last_job_id.
  base::Result<void> runBackupTask(std::string_view id, base::Writer& log,
                                   std::string_view jobID = "");
  // Runs a task whose whole work is body (one archive).
  base::Result<void> runSingleTask(const model::BackupTask& t, base::Writer& log,
                                   const std::function<base::Result<void>(base::Writer&)>& body,
                                   std::string_view jobID = "");
  // Writes user's archive to a scratch file, encrypts it with a non-blank passphrase, uploads
  // it as "<user>-<UTC stamp>.tar.gz[.enc]" and prunes the series to retention. The scratch
  // file is gone on every way out.
  base::Result<void> backupAccountToDest(const std::string& user, backupdest::backupTransport& dest,
                                         int64_t retention, std::string_view passphrase,
                                         base::Writer& log);
  // Records the outcome of a run: a run record, and on the task (when it still exists) the
  // last run, status, error, job (when given) and the next run.
  void finishTask(const model::BackupTask& t, std::string_view status, std::string_view error,
                  std::string_view jobID);

  // Start marks of running tasks.
  void markTaskStart(std::string_view id);
  base::Time takeTaskStart(std::string_view id);

  // The scope in which the administrators' tasks use their destinations.
  backupdest::DestScope taskScope() const;
  // The scope of task t: taskScope for the administrators' tasks; for a task of an account
  // (its owner set), the account's, restricted even when the account is gone.
  backupdest::DestScope scopeOf(const model::BackupTask& t) const;

  base::Time now() const;
  state::Store& store() const { return *deps.store; }
  // The tasks' run history, which finishTask writes.
  const RunHistory& runs() const { return history; }

 private:
  base::Result<backupdest::Transport> resolve(const model::BackupTask& t) const;
  base::Result<void> checkDest(const model::BackupTask& t) const;
  // Checks the destination, sets the next run, seals the secrets and stores t.
  base::Result<void> commit(model::BackupTask t);

  BackupTasksDeps deps;
  backupdest::Credentials creds;
  // The decoded tasks, which the scheduler reads every minute.
  state::DecodedRecords<model::BackupTask> records;
  RunHistory history;
  mutable std::mutex marksMu;  // guards marks
  std::map<std::string, base::Time, std::less<>> marks;
};

// Deletes the oldest members of series at dest beyond the newest retention (nothing below 1),
// reporting each deletion in log. Only exact members of the series count ("bob" never takes
// "bob-x" archives).
void pruneRetention(backupdest::backupTransport& dest, std::string_view series, int64_t retention,
                    base::Writer& log);

}  // namespace panel::backup
