#pragma once
// The run history of backup tasks (state kind "backupruns"): one record per finished run,
// named by its finishing time in UTC ("20260301-020304.567"), so name order is time order. At
// most 200 records are kept; the oldest go after each new one.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"

namespace panel::backup {

inline constexpr std::string_view kRunsKind = "backupruns";
inline constexpr size_t kKeptRuns = 200;

struct backupRun {
  std::string ID;
  std::string TaskID;
  std::string TaskName;
  std::string Kind;
  base::Time Started;
  base::Time Finished;
  std::string Status;  // "ok" or "error"
  std::string Error;
  std::string JobID;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("TaskID", TaskID, "task_id");
    v("TaskName", TaskName, "task_name");
    v("Kind", Kind, "kind");
    v("Started", Started, "started");
    v("Finished", Finished, "finished");
    v("Status", Status, "status");
    v("Error", Error, "error");
    v("JobID", JobID, "job_id");
  }
};

// Writes the record of a run of t that started at started and ends now, then trims the
// history. A failed save is not reported.
void recordBackupRun(state::Store& store, const model::BackupTask& t, base::Time started,
                     std::string_view status, std::string_view error, std::string_view jobID,
                     base::Time now);
// Keeps the newest kKeptRuns records.
void trimBackupRuns(state::Store& store);
// The history, newest first; records that fail to load are left out.
std::vector<backupRun> backupRuns(const state::Store& store);
// The names of the history's records, newest first: what a page of the history lists before it
// loads only the records it shows.
std::vector<std::string> backupRunNames(const state::Store& store);

}  // namespace panel::backup
