#include "internal/backup/runs.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/codec/codec.h"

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

RunHistory::Check RunHistory::current() const {
  // The count is read before the directory, so that a write that ends between the two leaves a
  // count that the next use finds changed.
  return {.writes = store.Writes(kRunsKind), .dir = store.KindStamp(kRunsKind)};
}

void RunHistory::upToDate() const {
  Check c = current();
  if (checked.Holds(c.dir) && c.writes == checkedWrites) return;
  std::map<std::string, Entry, std::less<>> known;
  for (Entry& e : runs) known.emplace(e.name, std::move(e));
  runs.clear();
  auto names = store.List(kRunsKind);
  for (const std::string& n : names ? *names : std::vector<std::string>{}) {
    base::FileStamp st = store.RecordStamp(kRunsKind, n);
    if (auto it = known.find(n); it != known.end() && it->second.stamp == st) {
      runs.push_back(std::move(it->second));
      continue;
    }
    // A record that fails to load keeps its place, unread until its file changes: it counts
    // and is trimmed as any other.
    auto run = state::Load<backupRun>(store, kRunsKind, n);
    runs.push_back({.name = n,
                    .stamp = st,
                    .run = run ? std::make_shared<const backupRun>(std::move(*run)) : nullptr});
  }
  checkedWrites = c.writes;
  checked.Mark(c.dir, std::chrono::system_clock::now(), settle);
}

void RunHistory::record(const model::BackupTask& t, base::Time started, std::string_view status,
                        std::string_view error, std::string_view jobID, base::Time now) {
  std::scoped_lock lock(mu);
  upToDate();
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
  // Whatever else changed the kind since it was read, or changes it in the same tick of the
  // file clock, is seen when the history is next used: it is read again then, and until the
  // directory has settled.
  checked.Forget();
  if (!state::Save(store, kRunsKind, r.ID, r)) return;
  auto at = std::lower_bound(runs.begin(), runs.end(), r.ID,
                             [](const Entry& e, const std::string& n) { return e.name < n; });
  Entry e{.name = r.ID,
          .stamp = store.RecordStamp(kRunsKind, r.ID),
          .run = std::make_shared<const backupRun>(std::move(r))};
  runs.insert(at, std::move(e));
  trim();
}

void RunHistory::trim() {
  if (runs.size() <= kKeptRuns) return;
  size_t drop = runs.size() - kKeptRuns;
  for (size_t i = 0; i < drop; ++i) (void)store.Delete(kRunsKind, runs[i].name);
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(drop));
}

size_t RunHistory::size() const {
  std::scoped_lock lock(mu);
  upToDate();
  return runs.size();
}

std::vector<backupRun> RunHistory::newest(size_t from, size_t count) const {
  Page shown = page([&](size_t) { return std::pair{from, count}; });
  std::vector<backupRun> out;
  out.reserve(shown.runs.size());
  for (const auto& run : shown.runs) out.push_back(*run);
  return out;
}

RunHistory::Page RunHistory::page(
    const std::function<std::pair<size_t, size_t>(size_t total)>& pick) const {
  std::scoped_lock lock(mu);
  upToDate();
  Page shown;
  shown.total = runs.size();
  auto [from, count] = pick(shown.total);
  shown.runs.reserve(std::min(count, runs.size() - std::min(from, runs.size())));
  for (size_t i = from; i < runs.size() && i - from < count; ++i) {
    if (const auto& run = runs[runs.size() - 1 - i].run) shown.runs.push_back(run);
  }
  return shown;
}

}  // namespace panel::backup
