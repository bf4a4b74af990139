#include "internal/backup/runs.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <functional>

namespace panel::backup {

namespace {

std::string runID(base::Time t) {
  time_t s = t.Unix();
  struct tm tm {};
  ::gmtime_r(&s, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, t.Nanosecond() / 1'000'000);
}

}  // namespace

std::vector<std::string> backupRunNames(const state::Store& store) {
  auto names = store.List(kRunsKind);
  if (!names) return {};
  std::sort(names->begin(), names->end(), std::greater<>());
  return std::move(*names);
}

void recordBackupRun(state::Store& store, const model::BackupTask& t, base::Time started,
                     std::string_view status, std::string_view error, std::string_view jobID,
                     base::Time now) {
  backupRun r{.ID = runID(now),
              .TaskID = t.ID,
              .TaskName = t.Name,
              .Kind = t.Kind,
              .Started = started.UTC(),
              .Finished = now.UTC(),
              .Status = std::string(status),
              .Error = std::string(error),
              .JobID = std::string(jobID)};
  // Two runs that end in the same millisecond keep both records.
  while (store.Exists(kRunsKind, r.ID)) {
    now = now.Add(std::chrono::milliseconds(1));
    r.ID = runID(now);
  }
  if (state::Save(store, kRunsKind, r.ID, r)) trimBackupRuns(store);
}

void trimBackupRuns(state::Store& store) {
  std::vector<std::string> names = backupRunNames(store);
  for (size_t i = kKeptRuns; i < names.size(); ++i) (void)store.Delete(kRunsKind, names[i]);
}

std::vector<backupRun> backupRuns(const state::Store& store) {
  std::vector<backupRun> runs;
  for (const std::string& n : backupRunNames(store)) {
    if (auto r = state::Load<backupRun>(store, kRunsKind, n)) runs.push_back(std::move(*r));
  }
  return runs;
}

}  // namespace panel::backup
