#pragma once
// The cron engine: an account's scheduled commands kept as records of kind "cronjobs" and
// turned into one file in the cron daemon's directory, /etc/cron.d/panel-<user>. Cron never
// runs an account's command itself: each line starts the root wrapper (wrapper.h) with the
// account, the job ID and the account's job directory under <root>/var/cron/<user>, where the
// engine keeps each job's command and meta file and the wrapper its lock, status and run logs.
// The records are the truth; every file on disk is derived from them by applyAccountCron and
// can be rebuilt at any time.
//
//   cron::Manager crons(store, accounts, {.Root = cfg.Root()});
//   model::CronJob job{.Owner = "alice", .Schedule = "0 3 * * *", .Command = "php x.php"};
//   TRY(crons.saveCronJob(job));
//   TRY(crons.applyAccountCron("alice"));
//
// A job of a jailed account runs only inside the account's cage: the wrapper and a manual run
// refuse it while the cage is missing or incomplete.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/account/account.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/jail/cage.h"
#include "internal/model/account.h"
#include "internal/model/user.h"
#include "internal/state/state.h"

namespace panel::cron {

inline constexpr std::string_view kKind = "cronjobs";
// How many manual runs of one account may be under way at once.
inline constexpr int kMaxManualRuns = 3;

struct Options {
  std::string Root;                               // the panel root
  std::string CronDir = "/etc/cron.d";            // the cron daemon's drop-in directory
  std::string JailsDir = "/var/lib/panel/jails";  // the cage base
  // Whether the account's cage is complete enough to run in.
  std::function<bool(std::string_view user)> CageReady = jail::CageReady;
};

// The last run of a job as its status file tells it.
struct CronStatus {
  bool Known = false;
  base::Time Time;
  int64_t Epoch = 0;
  int64_t ExitCode = -1;
};

// One kept run log of a job.
struct CronRunRow {
  int64_t Epoch = 0;
  std::string When;       // the start as YYYY-MM-DD HH:MM:SS, local time
  int64_t ExitCode = -1;  // -1: still running, or its end was never recorded
  std::string Size;       // the log's size in human form ("812 B", "1.5 KiB")
};

class Manager {
 public:
  Manager(state::Store& store, const account::Manager& accounts, Options opts);

  // The timeout limit of an account in minutes: the plan's CronMaxTimeoutMin, 10 when it is 0
  // or less, at most 1440.
  int64_t cronMaxMin(std::string_view user) const;

  // The owner's jobs, oldest first; unreadable records are skipped.
  std::vector<model::CronJob> listCronJobs(std::string_view owner) const;
  // "no such cron job" when missing or owned by another user.
  base::Result<model::CronJob> getCronJob(std::string_view owner, std::string_view id) const;
  // What saveCronJob does with an ID another account's job holds: refuses it, or (for a job
  // brought from elsewhere, as a restore does) gives the record a new one.
  enum class TakenID { refuse, renew };
  // The run time a save allows a job: the owner's plan (cronMaxMin; a job without one gets
  // that), as for an account's own form and for a job brought from an archive the account may
  // have written; or the server's cap of 1440 minutes, which the administrator may give.
  enum class Limit { plan, server };
  // Gives a new record (empty ID) its ID and creation time, holds its run time to limit, then
  // saves it.
  base::Result<void> saveCronJob(model::CronJob& rec, TakenID taken = TakenID::refuse,
                                 Limit limit = Limit::server);
  base::Result<void> deleteCronJob(std::string_view owner, std::string_view id);
  // Deletes every job record of the owner, then its cron file and job directory: what an
  // account deletion leaves behind would be inherited by a later account of the same name.
  base::Result<void> deleteAccountCron(std::string_view owner);

  // Whether the account's jobs run in its cage: exactly when the account has one
  // (account::Caged). Any other account's jobs run as the account on the host.
  bool jailedAcct(const model::Account& acct) const;
  // Whether the account's cage is there to run in (Options::CageReady).
  bool cageReady(std::string_view user) const;

  // Writes the wrapper, the account's job files and its cron file (removed while the account
  // has no enabled job or is suspended). Stops at the first failure.
  base::Result<void> applyAccountCron(std::string_view user);
  // Deletes the account's cron file and job directory; the records stay.
  void removeAccountCron(std::string_view user);
  // applyAccountCron for every owner of a job record; failures are logged. The records of an
  // owner that has no account (left by an older account deletion) are deleted.
  void reconcileCron();
  // Installs and starts cron when it is missing.
  base::Result<void> ensureCron();

  CronStatus cronJobStatus(std::string_view user, std::string_view id) const;
  // The run logs of a job, newest first.
  std::vector<CronRunRow> cronRuns(std::string_view user, std::string_view id) const;
  // One run log, at most its last 256 KiB (with a truncation line before them).
  std::optional<std::string> cronRunLog(std::string_view user, std::string_view id,
                                        int64_t epoch) const;

  // Runs the job now, as the account and in its slice, in a process group of its own that is
  // killed at the job's time limit or when ctx ends, with a clean environment and at most
  // 1 MiB of its output kept in w and in the run log. Refused while kMaxManualRuns runs of the
  // account are under way.
  base::Result<void> runCronNow(std::string_view user, const model::CronJob& rec, base::Writer& w,
                                const base::Context& ctx = base::Context());

  // Paths.
  std::string cronWrapperPath() const;
  std::string cronDPath(std::string_view user) const;
  std::string cronVarDir(std::string_view user) const;
  std::string cronRunsDir(std::string_view user, std::string_view id) const;
  std::string cageRoot(std::string_view user) const;

  // The texts applyAccountCron writes.
  std::string cronFileText(const model::Account& acct,
                           const std::vector<model::CronJob>& active) const;
  std::string metaText(const model::Account& acct, const model::CronJob& job) const;

 private:
  base::Result<void> installCronWrapper();
  base::Result<void> writeCronJobFiles(std::string_view user,
                                       const std::vector<model::CronJob>& jobs);
  bool takeManualSlot(const std::string& user);
  void releaseManualSlot(const std::string& user);

  state::Store& store;
  const account::Manager& accounts;
  Options opts;

  std::mutex mu;                          // guards manualRuns
  std::map<std::string, int> manualRuns;  // manual runs under way, by account
};

// The cron part of an account change: the account manager calls RemoveCron when a plan no
// longer grants cron jobs. Bound to the engine after both exist, since the engine is built over
// the account manager; unbound, it removes nothing and says so.
class AccountHook : public account::Neighbours {
 public:
  void bind(Manager* m) { crons = m; }
  base::Result<void> RemoveCron(base::Writer& log, const std::string& user) override;
  base::Result<void> ApplyCron(base::Writer& log, const std::string& user) override;

 private:
  std::atomic<Manager*> crons{nullptr};
};

// Deletes all but the keep newest (by modification time) files ending in ".log" in dir.
void pruneCronRuns(const std::string& dir, int keep);

// The job's time limit in seconds: TimeoutSec, 3600 when it is 0 or less.
int64_t timeoutOf(const model::CronJob& job);

// Whether id has the form the engine gives: 12 lower-case hexadecimal characters.
bool validJobID(std::string_view id);

}  // namespace panel::cron
