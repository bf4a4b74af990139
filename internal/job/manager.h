#pragma once
// The job manager: every long operation of the panel runs as a job on a task of its own, and the
// manager keeps the table of jobs in memory. Jobs that share a lane ("web", "mail", "jail:bob")
// run one after another in start order; other jobs run side by side without limit. A start is
// never dropped: one whose lane, title and owner match the lane's last job while that job still
// waits joins it, its work run after the waiting work, and is answered with that job; any other
// start of a lane, a repeat of the running job included, waits behind the lane's last job. So
// what each request carries reaches the host, in start order, and a second save made while the
// first one's job runs is the one the host keeps. A finished job is written to the job-log
// store (its log, and as the latest log of its lane) and then handed to the finish hook, on its
// own task, before the next job of its lane may begin; the application object sets the hook to
// announce the job. Finished jobs leave memory an hour or so after they end (StartRetention)
// and are read from the store from then on.
//
//   auto j = jobs.StartOwnedRef("Apply mail settings", "mail", sess.User,
//                               [](job::Job& j) -> base::Result<void> {
//                                 j.Step("Writing configuration");
//                                 return RunStream(ctx, j, "postfix", {"check"});
//                               });

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/job/job.h"
#include "internal/job/signal.h"
#include "internal/jobstore/store.h"

namespace panel::job {

// A job's work: it writes its log through the job and returns its outcome. An exception that
// escapes it fails the job as a crash: a "PANIC: " step line with the exception's message and the
// error "job panicked: " and that message.
using Work = std::function<base::Result<void>(Job&)>;

// The error of a job that a previous run of the panel left queued or running.
inline constexpr std::string_view kInterrupted =
    "interrupted: the panel stopped while this job ran";

class Manager {
 public:
  // Called once per job, on the job's task, with the finished job.
  using FinishHook = std::function<void(const Job&)>;

  // Jobs are persisted to store, which must outlive the manager; numbering continues after the
  // highest job number it holds. Without a store nothing is persisted.
  explicit Manager(jobstore::Store* store = nullptr);
  // Without a store, numbering continues after lastSeq.
  explicit Manager(int64_t lastSeq);
  // Waits until every started job has finished.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Start a job: no lane and no owner, a lane, an owner, or both. Each returns the job that will
  // run work: a new one, or the lane's waiting job of the same title and owner, which runs work
  // after its own. Never fails.
  std::shared_ptr<Job> Start(std::string_view title, Work work);
  std::shared_ptr<Job> StartRef(std::string_view title, std::string_view ref, Work work);
  std::shared_ptr<Job> StartOwned(std::string_view title, std::string_view owner, Work work);
  std::shared_ptr<Job> StartOwnedRef(std::string_view title, std::string_view ref,
                                     std::string_view owner, Work work);
  // StartRef for work that its title names completely and that reads what it acts on when it
  // runs (an install of a named package, a rebuild): while a job of the lane with this title
  // is unfinished, that job is returned and work is dropped, as running it again would do the
  // same. A save, whose work carries its form, is started with StartRef.
  std::shared_ptr<Job> StartRefOnce(std::string_view title, std::string_view ref, Work work);

  // The identifier of an unfinished job in lane ref (any one, when there are several); nothing
  // for an empty ref. Starters answer with it instead of starting another job.
  std::optional<std::string> RunningRef(std::string_view ref) const;
  // The job with identifier id while it is in memory; null otherwise.
  std::shared_ptr<Job> Get(std::string_view id) const;
  // The whole log of a job in memory, else its stored body.
  std::optional<std::string> Log(std::string_view id) const;
  // The latest stored log of a lane.
  std::optional<std::string> RefLog(std::string_view ref) const;
  // Whether a store exists and holds a log of the lane.
  bool HasRefLog(std::string_view ref) const;
  // The result word of a job in memory, else of its stored entry; empty when unknown.
  std::string JobResult(std::string_view id) const;
  // The summary of a job in memory, else built from its stored entry.
  std::optional<job::Info> JobInfo(std::string_view id) const;
  // Every stored job and every job in memory (which wins over its stored entry), newest first.
  std::vector<job::Info> AllJobs() const;
  // The stored jobs alone, newest first.
  std::vector<job::Info> History() const;
  // Removes finished jobs from memory and from the store; it does not stop a job.
  void Delete(const std::vector<std::string>& ids);
  // Blocks until the job has finished and is stored: its error on failure, success otherwise
  // and for an identifier that is not in memory.
  base::Result<void> Wait(std::string_view id) const;

  // Sets the finish hook; meant for start-up, before jobs run.
  void SetOnFinish(FinishHook hook);

  // Starts the retention task: every 30 minutes it drops the jobs that finished more than an
  // hour ago, and every 12 hours (from the first pass on) it prunes the store. It ends with the
  // manager. Without a store no task runs: the jobs in memory are then all there is of them.
  // Later calls do nothing. Returns whether a retention task runs.
  bool StartRetention();
  // Drops from memory every finished job that ended more than age ago.
  void reapFinished(std::chrono::nanoseconds age);

 private:
  struct Task {
    std::jthread thread;
    std::atomic<bool> finished{false};  // set by the task as its last step
  };

  // With once, an unfinished job of the lane and title is returned instead (StartRefOnce).
  std::shared_ptr<Job> startRefOwned(std::string_view title, std::string_view ref,
                                     std::string_view owner, Work work, bool once = false);
  // The lane's last job when it still waits and has this title and owner, with work added to
  // its waiting works; null otherwise. Under mu.
  std::shared_ptr<Job> joinWaitingLocked(std::string_view title, std::string_view ref,
                                         std::string_view owner, Work& work);
  // Runs j: a queued one (prev set) takes its works from waiting once prev is closed.
  void worker(const std::shared_ptr<Job>& j, Work work, std::shared_ptr<Signal> prev,
              std::shared_ptr<Signal> release);
  // Marks the stored jobs a previous run of the panel left queued or running as failed with
  // kInterrupted.
  void recordInterrupted();
  // Writes a job to the store; a finished one also as its lane's latest log.
  void persist(const Job& j, bool finished);

  jobstore::Store* const store;  // null: nothing is persisted

  // The manager's mutex may be held while a job's is taken, never the other way round.
  mutable std::mutex mu;  // guards jobs, seq, tails, waiting, tasks, onFinish
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs;
  int64_t seq;
  struct LaneTail {
    std::shared_ptr<Signal> release;  // closed when last has finished
    std::shared_ptr<Job> last;
  };
  // For each lane with an unfinished job, its most recent job.
  std::map<std::string, LaneTail, std::less<>> tails;
  // The works of each queued job, by identifier, until the job begins: a newer start of the
  // same request may join it until then.
  std::map<std::string, std::vector<Work>, std::less<>> waiting;
  // The job tasks not joined yet; finished ones are joined at the next start.
  std::vector<std::unique_ptr<Task>> tasks;
  FinishHook onFinish;

  std::jthread retention;
};

// The summary of a stored job: the state is "failed" for the result "error", "running" for
// "running" and "success" for any other result.
job::Info metaInfo(const jobstore::Meta& m);

}  // namespace panel::job
