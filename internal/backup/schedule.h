#pragma once
// The backup scheduler: once a minute it starts every enabled task whose next_run has come, as
// a job "Scheduled backup: <name>" in the lane "backup-task" without an owner. The next start
// moves on before the job starts, so a run longer than the period is not started again; the job
// manager hands back a still unfinished job of the same title instead of queueing it twice. A
// start missed while the panel was down is made up once, at the first tick.
//
//   backup::BackupScheduler sched(tasks, [&](std::string title, std::string id) {
//     jobs.StartRef(title, backup::kTaskLane, [&tasks, id](job::Job& j) {
//       return tasks.runBackupTask(id, j, j.ID);
//     });
//   });
//   std::jthread loop([&](std::stop_token st) { sched.backupSchedLoop(std::chrono::minutes(1), st);
//   });

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/backup/task.h"
#include "internal/base/time.h"

namespace panel::backup {

class BackupScheduler {
 public:
  // Starts the job of one due task, given its title and the task's id.
  using JobStarter = std::function<void(const std::string& title, const std::string& taskID)>;

  BackupScheduler(BackupTasks& tasks, JobStarter start) : tasks(tasks), start(std::move(start)) {}

  // Gives every enabled, scheduled task without a next run one.
  void catchUp(base::Time now);
  // Starts the due tasks; returns how many.
  int tick(base::Time now);
  // catchUp, then tick every period until stop.
  void backupSchedLoop(std::chrono::seconds period, std::stop_token stop);

 private:
  // Changes only next_run, on the record as stored now.
  void setNextRun(const std::string& id, base::Time now);

  BackupTasks& tasks;
  JobStarter start;
};

}  // namespace panel::backup
