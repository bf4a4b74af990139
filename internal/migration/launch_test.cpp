/*
 * Tests launching, listing and restarting against a real store in a temporary directory and a real
 * job manager; only the transfer is a stub, which ends at once or waits for the test. Most checks
 * follow one pattern: launch, wait for the job through finish, then load the run from the store
 * and compare. Waiting matters, because a run whose job is still going turns follow-up actions
 * away.
 */
#include "internal/migration/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "internal/base/temp_dir_testing.h"

namespace panel::migration {
namespace {

// A panel root whose runs' transfer waits for the test to let it end.
struct launchRoot {
  // The order of the members matters: runs refers to the store, the directory and the job manager,
  // so it is built after them and destroyed before them.
  base::TempDir dir{"migration-launch"};
  std::unique_ptr<state::Store> store = *state::Store::Open(dir.path());
  job::Manager jobs{int64_t{0}};
  std::promise<void> release;
  // A shared future can be waited on repeatedly and stays ready once released, so later transfers
  // pass even with holding still true.
  std::shared_future<void> released = release.get_future().share();
  // To be set before the start whose transfer is to wait.
  bool holding = false;
  MigrationRuns runs{
      {.store = *store,
       .root = dir.path(),
       .sessionSecret = std::string(32, 'k'),
       .jobs = jobs,
       .runMigration = [this](model::MigrationRun&, job::Job&) -> base::Result<void> {
         if (holding) released.wait();
         return {};
       }}};

  // Connection and source account are fixed, so the local account alone decides whether two
  // requests mean the same run. ownerFilter stays empty, which matches runs of any owner.
  LaunchRequest req(std::string local = "alice") {
    return {.owner = "root",
            .connID = "c1",
            .connLabel = "old box",
            .sourceAccount = "alice",
            .localAccount = std::move(local),
            .method = "files",
            .resolutions = {{"dbengine", "convert"}}};
  }
  // A failed ASSERT leaves only this method; the calling test goes on.
  void finish(const std::string& job) { ASSERT_TRUE(jobs.Wait(job)) << job; }
};

// A local account the restore would refuse is refused at launch: no run is saved, no job runs.
TEST(MigrationLaunch, RefusesALocalAccountTheRestoreWouldRefuse) {
  launchRoot f;
  // The error text shows which check refused: "MySQL" already fails as a user name, "mysql" only
  // as a reserved one, and root passes both and is stopped by its uid.
  struct Case {
    const char* name;
    std::string local;
    const char* error;  // part of the refusal
  } cases[] = {
      {"path climbing out of /home", "../../etc", "invalid username"},
      {"absolute path", "/root", "invalid username"},
      {"empty", "", "invalid username"},
      {"upper case", "Alice", "invalid username"},
      {"the superuser", "root", "(uid 0) is a system account"},
      {"the web server's user", "www-data", "reserved for a system service"},
      {"a service's name in another case", "MySQL", "invalid username"},
      {"a database server's user", "mysql", "reserved for a system service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = launchMigration(f.runs, f.req(c.local));
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().message().find(c.error), std::string::npos)
        << launched.error().message();
  }
  // None of the refusals above left a run behind, since the account is checked before anything is
  // saved.
  EXPECT_TRUE(f.runs.listMigrationRuns("").empty());
  // An ordinary name still goes through, so the refusals do not come from a check that turns
  // everything down.
  auto fine = launchMigration(f.runs, f.req("alice-2"));
  ASSERT_TRUE(fine) << fine.error().message();
  f.finish(fine->job);
  EXPECT_EQ(f.runs.listMigrationRuns("").size(), 1u);
}

TEST(MigrationLaunch, ReusesTheRunOfThePairAndKeepsItsAnswers) {
  launchRoot f;
  auto first = launchMigration(f.runs, f.req());
  ASSERT_TRUE(first) << first.error().message();
  f.finish(first->job);
  // Loaded afresh after the job has ended, so that saving it below does not write back the state
  // from the launch.
  model::MigrationRun done = *f.runs.getMigrationRun("", first->run.ID);
  // A mark to recognise the run's progress by; the stub transfer counts no files.
  done.FilesDone = 7;
  ASSERT_TRUE(f.runs.saveMigrationRun(done));

  // The cases build on each other: the first three reuse one run, whose method follows the latest
  // request from archive back to files, and the last adds a second run.
  struct Case {
    const char* name;
    std::string local, method;
    bool sameRun;
    const char* wantMethod;
  } cases[] = {
      {"same pair, empty method, no answers", "alice", "", true, "archive"},
      {"same pair, another method", "alice", "rsync", true, "archive"},
      {"same pair, files", "alice", "files", true, "files"},
      {"another local account", "alice2", "files", false, "files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRequest req = f.req(c.local);
    req.method = c.method;
    // With no answers in the request, "convert" can only come from the first launch, and the run
    // for alice2 has to end up with none.
    req.resolutions.clear();
    auto again = launchMigration(f.runs, req);
    ASSERT_TRUE(again);
    f.finish(again->job);
    EXPECT_EQ(again->run.ID == first->run.ID, c.sameRun);
    model::MigrationRun stored = *f.runs.getMigrationRun("", again->run.ID);
    EXPECT_EQ(stored.Method, c.wantMethod);
    // No request sets a clean mode, so this is the default launchMigration fills in.
    EXPECT_EQ(stored.CleanMode, "replace");
    if (c.sameRun) {
      // The answers and the progress of the first launch stay.
      EXPECT_EQ(stored.Resolutions.at("dbengine"), "convert");
      EXPECT_EQ(stored.FilesDone, 7);
      EXPECT_EQ(stored.Created, done.Created);
    } else {
      EXPECT_TRUE(stored.Resolutions.empty());
    }
  }
  // Four further launches leave two runs, one for alice and one for alice2. The order is left
  // open; only the local accounts have to differ.
  std::vector<MigrateRunRow> rows = migRunRows(f.runs, "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].LocalAccount, rows[1].LocalAccount);
  // The runs belong to root, so another owner's filter finds nothing.
  EXPECT_TRUE(migRunRows(f.runs, "bob").empty());
}

TEST(MigrationLaunch, RowsShowWhatTheRunIs) {
  launchRoot f;
  // 14:07 as the host shows it.
  base::Time synced = base::Time::FromCivil({2024, 5, 1, 14, 7, 0, 0}, base::Time::Now().Offset());
  // The percentages are 1 * 100 / 4 = 25, then 225 capped at 100, then 0 for a total of 0. The
  // failed run has a sync time too, yet shows none, as only a done run does.
  struct Case {
    const char* name;
    std::string status;
    int64_t done, total;
    bool synced;
    std::string wantStatus;
    int wantPct;
    bool wantLastSync, resumable;
  } cases[] = {
      {"running without a job", "running", 1, 4, false, "interrupted", 25, false, true},
      {"more done than counted", "done", 9, 4, true, "done", 100, true, true},
      {"count not known yet", "failed", 3, 0, true, "failed", 0, false, true},
      {"never started", "", 0, 0, false, "", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::MigrationRun r;
    // The run is never saved and no job is started for it, which is why "running" has to come out
    // as "interrupted".
    r.ID = "r1";
    r.Status = c.status;
    r.FilesDone = c.done;
    r.FilesTotal = c.total;
    if (c.synced) r.LastSync = synced;
    MigrateRunRow row = migRunRow(f.runs, r);
    EXPECT_EQ(row.Status, c.wantStatus);
    EXPECT_EQ(row.Pct, c.wantPct);
    EXPECT_EQ(row.LastSync, c.wantLastSync ? "2024-05-01 14:07" : "");
    EXPECT_EQ(row.Resumable, c.resumable);
    EXPECT_FALSE(row.Live);
  }
}

TEST(MigrationLaunch, RunActionsChangeWhatTheyNameAndLeaveALiveRunAlone) {
  launchRoot f;
  auto launched = launchMigration(f.runs, f.req());
  ASSERT_TRUE(launched);
  f.finish(launched->job);
  std::string id = launched->run.ID;
  // One progress record, to tell the actions apart: resume has to keep it and restart has to drop
  // it.
  f.runs.migProgressAppend(id, "www/a.txt", 1, std::string(32, 'a'));
  model::MigrationRun r = *f.runs.getMigrationRun("", id);
  // Values other than zero, so that the reset by restart can be seen.
  r.FilesTotal = r.FilesDone = r.BytesDone = 5;
  ASSERT_TRUE(f.runs.saveMigrationRun(r));

  // The run exists but is root's; for bob it gives the same error as an unknown id.
  auto foreign = migRunAgain(f.runs, "bob", id, RunAction::resume);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "No such migration.");
  EXPECT_FALSE(migRunAgain(f.runs, "", "nope", RunAction::resume));

  auto resumed = migRunAgain(f.runs, "root", id, RunAction::resume);
  ASSERT_TRUE(resumed);
  ASSERT_FALSE(resumed->empty());
  f.finish(*resumed);
  EXPECT_EQ(f.runs.getMigrationRun("", id)->FilesDone, 5);
  EXPECT_EQ(f.runs.migProgressLoad(id).size(), 1u);

  auto restarted = migRunAgain(f.runs, "", id, RunAction::restart);
  ASSERT_TRUE(restarted);
  f.finish(*restarted);
  model::MigrationRun after = *f.runs.getMigrationRun("", id);
  // All three counters were 5 before, and resume left them alone.
  EXPECT_EQ(after.FilesDone + after.FilesTotal + after.BytesDone, 0);
  EXPECT_TRUE(f.runs.migProgressLoad(id).empty());
  EXPECT_FALSE(after.Suspend || after.DNSCutover);

  // While a start goes, an action changes nothing and starts nothing.
  f.holding = true;
  auto live = migRunAgain(f.runs, "", id, RunAction::resume);
  ASSERT_TRUE(live);
  // The empty id means that nothing was started. The return comes before the action is applied, so
  // Suspend is still false below.
  auto busy = migRunAgain(f.runs, "", id, RunAction::cutover);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, "");
  EXPECT_TRUE(migRunRow(f.runs, *f.runs.getMigrationRun("", id)).Live);
  EXPECT_FALSE(f.runs.getMigrationRun("", id)->Suspend);
  // A promise can be fulfilled only once; the cutover below still passes because the shared future
  // stays ready.
  f.release.set_value();
  f.finish(*live);

  // The action turned away above takes effect now that the job has ended.
  auto cut = migRunAgain(f.runs, "", id, RunAction::cutover);
  ASSERT_TRUE(cut);
  f.finish(*cut);
  after = *f.runs.getMigrationRun("", id);
  EXPECT_TRUE(after.Suspend && after.DNSCutover);
  EXPECT_EQ(after.Status, "done");
}

}  // namespace
}  // namespace panel::migration
