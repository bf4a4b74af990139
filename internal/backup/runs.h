#pragma once
// The run history of backup tasks (state kind "backupruns"): one record per finished run,
// named by its finishing time in UTC ("20260301-020304.567"), so name order is time order. At
// most 200 records are kept; the oldest go after each new one.
//
// The history is kept in memory, decoded, in name order: read from the store at its first use
// (after a restart too), then kept as runs are written and trimmed here, so that a view of a
// page of it reads no directory and no record. Only the panel's backup jobs write runs, through
// this object; a record added, replaced or removed by anything else (by hand, or by another
// object over the same store) moves the kind directory's stamp or the store's count of writes,
// and the history is read again then, each record whose file is unchanged kept as it was.
//
//   RunHistory history(store);
//   history.record(task, started, "ok", "", job.ID, base::Time::Now());
//   size_t total = history.size();
//   std::vector<backupRun> shown = history.newest(0, 50);
//   RunHistory::Page first = history.page([](size_t) { return std::pair<size_t, size_t>(0, 50); });

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

class RunHistory {
 public:
  // settle: how long after a change of the kind directory its times may still stand while it
  // changes again.
  explicit RunHistory(state::Store& store,
                      std::chrono::nanoseconds settle = std::chrono::seconds(1))
      : store(store), settle(settle) {}

  // Writes the record of a run of t that started at started and ends now, then trims the
  // history to the newest kKeptRuns. A failed save is not reported.
  void record(const model::BackupTask& t, base::Time started, std::string_view status,
              std::string_view error, std::string_view jobID, base::Time now);
  // The number of records.
  size_t size() const;
  // The runs of the records from the from-th newest to the (from + count)-th, newest first;
  // records that fail to load are left out.
  std::vector<backupRun> newest(size_t from, size_t count) const;
  // A page of the history: the number of records, and the runs newest would give for the from
  // and count that pick gives for that number, read at one look at the store and not copied.
  struct Page {
    size_t total = 0;
    std::vector<std::shared_ptr<const backupRun>> runs;
  };
  Page page(const std::function<std::pair<size_t, size_t>(size_t total)>& pick) const;

 private:
  struct Entry {
    std::string name;
    base::FileStamp stamp;
    std::shared_ptr<const backupRun> run;  // null: the record does not load
  };
  // What says whether something else may have changed the kind.
  struct Check {
    uint64_t writes = 0;
    base::FileStamp dir;
  };

  Check current() const;
  // Reads the history again unless it is current. A directory changed within settle of its
  // check may change again without its times moving, so until it has settled it is read again
  // at every use.
  void upToDate() const;
  void trim();

  state::Store& store;
  std::chrono::nanoseconds settle;
  mutable std::mutex mu;            // guards everything below; held across a record's save and trim
  mutable std::vector<Entry> runs;  // in name order, the newest last
  mutable uint64_t checkedWrites = 0;  // the store's count of writes when runs was read
  mutable base::StampCheck checked;    // the kind directory as runs was read
};

}  // namespace panel::backup
