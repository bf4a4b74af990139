/*
 * Starts due backup tasks from their stored next run times. The loop first gives scheduled tasks
 * without a time one, then waits a full period before each tick, so a task already due at startup
 * starts one period later.
 */
#include "internal/backup/schedule.h"

#include <condition_variable>
#include <mutex>

namespace panel::backup {

namespace {

bool scheduled(const model::BackupTask& t) {
  return t.Enabled && t.Schedule.Freq != "off" && !t.Schedule.Freq.empty();
}

}  // namespace

void BackupScheduler::setNextRun(const std::string& id, base::Time now) {
  // Loaded afresh, so that the save does not put the caller's older list copy over later edits; a
  // record that no longer loads is left alone.
  auto fresh = state::Load<model::BackupTask>(tasks.store(), kTasksKind, id);
  if (!fresh) return;
  fresh->NextRun = model::nextBackupRun(fresh->Schedule, now);
  // Not reported: the job starts all the same.
  (void)state::Save(tasks.store(), kTasksKind, id, *fresh);
}

void BackupScheduler::catchUp(base::Time now) {
  for (const model::BackupTask& t : tasks.backupTasks()) {
    if (scheduled(t) && t.NextRun.IsZero()) setNextRun(t.ID, now);
  }
}

int BackupScheduler::tick(base::Time now) {
  int started = 0;
  for (const model::BackupTask& t : tasks.backupTasks()) {
    if (!scheduled(t) || t.NextRun.IsZero() || t.NextRun > now) continue;
    setNextRun(t.ID, now);
    start("Scheduled backup: " + t.Name, t.ID);
    ++started;
  }
  return started;
}

void BackupScheduler::backupSchedLoop(std::chrono::seconds period, std::stop_token stop) {
  catchUp(tasks.now());
  std::mutex mu;  // guards nothing: the wait below needs one
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, period, [] { return false; })) break;
    // wait_for returns the predicate's value, false after a timeout and a stop alike, so the token
    // is asked here.
    if (stop.stop_requested()) break;
    lock.unlock();
    tick(tasks.now());
  }
}

}  // namespace panel::backup
