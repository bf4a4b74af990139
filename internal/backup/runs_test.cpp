#include "internal/backup/runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/state/state.h"
#include "internal/testkit/files.h"

namespace panel::backup {
namespace {

// A run history over a temporary root, with a second store over the same root standing for
// another process's writes (its writes move nothing but the files).
struct History {
  base::TempDir root{"backup-runs"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  std::unique_ptr<state::Store> other = *state::Store::Open(root.path());
  // Settled at once: only a change of the directory says the history changed.
  std::unique_ptr<RunHistory> history =
      std::make_unique<RunHistory>(*store, std::chrono::nanoseconds(0));
  model::BackupTask task{.ID = "aaaaaaaaaaaa", .Name = "Nightly", .Kind = "accounts"};

  // Records a run that ended at second s of 1970 (its id "19700101-HHMMSS.000").
  void run(int64_t s, std::string_view status = "ok") {
    history->record(task, base::Time::FromUnix(s - 5), status, "", "job" + std::to_string(s),
                    base::Time::FromUnix(s));
  }
  // The ids of the runs shown from the from-th newest on.
  std::vector<std::string> ids(size_t from = 0, size_t count = SIZE_MAX) const {
    std::vector<std::string> out;
    for (const backupRun& r : history->newest(from, count)) out.push_back(r.ID);
    return out;
  }
  // Sets the kind directory's modification time an hour back, as a history written long ago.
  void backdate() const {
    std::string dir = root.path() + "/state/" + std::string(kRunsKind);
    ASSERT_TRUE(testkit::Backdate(dir)) << dir;
  }
};

backupRun runNamed(std::string id, std::string taskName) {
  return {.ID = std::move(id), .TaskName = std::move(taskName), .Status = "ok"};
}

// The history keeps the newest kKeptRuns records, on disk and in what it shows, and reads the
// same again after a restart; runs that end in the same millisecond keep a record each.
TEST(RunHistory, KeepsTheNewestRunsAcrossARestart) {
  History h;
  for (int64_t i = 0; i < static_cast<int64_t>(kKeptRuns); ++i) h.run(1000 + i);
  ASSERT_EQ(h.store->List(kRunsKind)->size(), kKeptRuns);
  EXPECT_EQ(h.history->size(), kKeptRuns);
  EXPECT_EQ(h.ids().back(), "19700101-001640.000");  // second 1000, the oldest

  h.run(6000, "error");
  h.run(6000);
  EXPECT_EQ(h.store->List(kRunsKind)->size(), kKeptRuns);
  EXPECT_EQ(h.ids(0, 3), (std::vector<std::string>{"19700101-014000.001", "19700101-014000.000",
                                                   "19700101-001959.000"}));
  EXPECT_EQ(h.history->newest(1, 1).at(0).Status, "error");
  EXPECT_EQ(h.ids().back(), "19700101-001642.000");  // seconds 1000 and 1001 trimmed
  EXPECT_FALSE(h.store->Exists(kRunsKind, "19700101-001641.000"));

  std::vector<std::string> before = h.ids();
  // A restart: a new store and history over the same root.
  auto store = *state::Store::Open(h.root.path());
  RunHistory restarted(*store);
  std::vector<std::string> after;
  for (const backupRun& r : restarted.newest(0, SIZE_MAX)) after.push_back(r.ID);
  EXPECT_EQ(after, before);
  EXPECT_EQ(restarted.newest(0, 1).at(0).JobID, "job6000");
}

// Runs written, replaced or removed by anything else over the same root show at the next use,
// whether the history had been read before or not; a record that does not load is counted and
// trimmed with the others but not shown.
TEST(RunHistory, FollowsWhatOtherWritersChange) {
  struct Case {
    const char* name;
    std::function<void(History&)> change;
    std::vector<std::string> want;  // the ids shown, newest first
    size_t size;
    std::string newestTask;
  } cases[] = {
      {"nothing",
       [](History&) {},
       {"19700101-000003.000", "19700101-000002.000", "19700101-000001.000"},
       3,
       "Nightly"},
      {"another process adds the newest run",
       [](History& h) {
         ASSERT_TRUE(state::Save(*h.other, kRunsKind, "19700101-000009.000",
                                 runNamed("19700101-000009.000", "Theirs")));
       },
       {"19700101-000009.000", "19700101-000003.000", "19700101-000002.000", "19700101-000001.000"},
       4,
       "Theirs"},
      {"another process adds an older run",
       [](History& h) {
         ASSERT_TRUE(state::Save(*h.other, kRunsKind, "19700101-000000.500",
                                 runNamed("19700101-000000.500", "Theirs")));
       },
       {"19700101-000003.000", "19700101-000002.000", "19700101-000001.000", "19700101-000000.500"},
       4,
       "Nightly"},
      {"another process removes a run",
       [](History& h) { ASSERT_TRUE(h.other->Delete(kRunsKind, "19700101-000003.000")); },
       {"19700101-000002.000", "19700101-000001.000"},
       2,
       "Nightly"},
      {"another process replaces a run",
       [](History& h) {
         ASSERT_TRUE(state::Save(*h.other, kRunsKind, "19700101-000003.000",
                                 runNamed("19700101-000003.000", "Replaced")));
       },
       {"19700101-000003.000", "19700101-000002.000", "19700101-000001.000"},
       3,
       "Replaced"},
      {"another process damages a run",
       [](History& h) {
         ASSERT_TRUE(h.other->SaveText(kRunsKind, "19700101-000003.000", "task_name = [[["));
       },
       {"19700101-000002.000", "19700101-000001.000"},
       3,
       "Nightly"},
      {"the same store writes a run",
       [](History& h) {
         ASSERT_TRUE(state::Save(*h.store, kRunsKind, "19700101-000009.000",
                                 runNamed("19700101-000009.000", "Ours")));
       },
       {"19700101-000009.000", "19700101-000003.000", "19700101-000002.000", "19700101-000001.000"},
       4,
       "Ours"},
  };
  for (bool readBefore : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (readBefore ? ", read before" : ", first read after"));
      History h;
      for (int64_t s : {1, 2, 3}) h.run(s);
      // Back to a history read once and left alone since.
      h.history = std::make_unique<RunHistory>(*h.store, std::chrono::nanoseconds(0));
      ASSERT_NO_FATAL_FAILURE(h.backdate());
      if (readBefore) ASSERT_EQ(h.history->size(), 3u);
      ASSERT_NO_FATAL_FAILURE(c.change(h));
      EXPECT_EQ(h.ids(), c.want);
      EXPECT_EQ(h.history->size(), c.size);
      std::vector<backupRun> shown = h.history->newest(0, SIZE_MAX);
      ASSERT_FALSE(shown.empty());
      EXPECT_EQ(shown.front().TaskName, c.newestTask);
    }
  }

  // A damaged record is trimmed as the oldest it is.
  History h;
  ASSERT_TRUE(h.other->SaveText(kRunsKind, "19700101-000000.000", "task_name = [[["));
  for (int64_t i = 1; i <= static_cast<int64_t>(kKeptRuns); ++i) h.run(i);
  EXPECT_EQ(h.history->size(), kKeptRuns);
  EXPECT_FALSE(h.store->Exists(kRunsKind, "19700101-000000.000"));
  EXPECT_EQ(h.ids().size(), kKeptRuns);
}

}  // namespace
}  // namespace panel::backup
