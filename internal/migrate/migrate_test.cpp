/*
 * Checks the runner that applies a list of steps in order, and the application's own two steps.
 * The runner keeps the number of applied steps as a level in the state store, begins at that
 * position on the next run, and stops at a failure. RunnerTest feeds it made-up steps that note
 * when they ran, with the log lines caught by LogCapture. RelocateTest calls the real steps
 * through Hooks backed by a site list in memory and a temporary tree, so a test can choose which
 * hook fails.
 */
#include "internal/migrate/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/migrate/migrate_test_util.h"

namespace panel::migrate {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteFile;

// Collects the log lines written while it lives, without their date prefix.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      // "2006/01/02 15:04:05 " is 20 characters.
      lines.emplace_back(line.size() > 20 ? line.substr(20) : line);
    });
  }
  // Takes the sink away before lines is destroyed; the sink points at this object, and a line
  // logged later would be written through a dangling pointer.
  ~LogCapture() { base::SetLogSink({}); }
  std::vector<std::string> lines;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state::Store::Open(root.path());
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::move(*opened);
  }
  // Builds a step that notes its name in ran, writes reportText and only then returns outcome, so
  // a failing step has a report too. The arguments are captured by value and can be gone by the
  // time the step runs; the fixture is captured by pointer.
  Step step(std::string name, base::Result<void> outcome, std::string reportText = "") {
    return {name, [this, name, outcome, reportText](base::Writer& w) -> base::Result<void> {
              ran.push_back(name);
              base::Ignore(w.Write(reportText));
              return outcome;
            }};
  }

  TempDir root{"migrate-test"};
  std::unique_ptr<state::Store> store;
  std::vector<std::string> ran;
  LogCapture log;
};

TEST_F(RunnerTest, RunsPendingStepsOnceAndRecordsTheLevel) {
  // The report has leading spaces and a blank line at its end; the log entry expected below shows
  // it trimmed, with a single newline closing it.
  std::vector<Step> steps = {step("first", {}, "  moved a -> b\n\n"), step("second", {})};
  EXPECT_EQ(migrationLevel(*store), 0);
  runMigrations(*store, steps);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"migrate: applied \"first\"\nmoved a -> b\n",
                                                 "migrate: applied \"second\"\n"}));
  // The level is a count of applied steps, not a name: two steps done give 2, and the next run
  // starts at index 2, past the end of this list.
  EXPECT_EQ(*store->LoadText("meta", "migrations"), "level = 2\n");
  EXPECT_EQ(migrationLevel(*store), 2);

  ran.clear();
  log.lines.clear();
  runMigrations(*store, steps);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(RunnerTest, StopsAtAFailedStepAndRetriesItNextTime) {
  std::vector<Step> steps = {step("first", {}), step("second", base::Err("disk on fire"), "half\n"),
                             step("third", {})};
  runMigrations(*store, steps);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1],
            "migrate: \"second\" failed (will retry next start): disk on fire\nhalf\n");
  // The failed step is not counted and "third" is not tried: a single count can only describe an
  // unbroken run of steps from the start.
  EXPECT_EQ(migrationLevel(*store), 1);

  ran.clear();
  // Replaced at the same index, because the runner resumes by position: with level 1 it goes on at
  // steps[1].
  steps[1] = step("second", {});
  runMigrations(*store, steps);
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(migrationLevel(*store), 3);
}

TEST_F(RunnerTest, LevelFromANewerVersionRunsNothing) {
  // A level of 5 lies beyond the end of a list of one step, so nothing is pending and nothing is
  // logged.
  ASSERT_TRUE(state::Save(*store, "meta", "migrations", migrationState{5}));
  runMigrations(*store, {step("first", {})});
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(RunnerTest, UnreadableLevelCountsAsZero) {
  // The array is left open, so this is not valid TOML. Counting it as 0 makes the whole list
  // pending again.
  WriteFile(root / "state/meta/migrations.toml", "level = [", 0600);
  EXPECT_EQ(migrationLevel(*store), 0);
}

TEST_F(RunnerTest, ProgressFollowsThePendingStepsAndIsFinishedHoweverTheRunEnds) {
  struct Case {
    const char* name;
    int64_t level;
    bool secondFails;
    std::vector<std::pair<size_t, size_t>> seen;  // step of steps, as each running step saw it
  };
  // With level 2 of three steps one is pending, so the running step sees 1 of 1: the numbers count
  // what this run has to do, not places in the list.
  const Case cases[] = {
      {"all three pending", 0, false, {{1, 3}, {2, 3}, {3, 3}}},
      {"after the stored level", 2, false, {{1, 1}}},
      {"a failed step ends the run", 0, true, {{1, 3}, {2, 3}}},
      {"nothing left", 3, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(state::Save(*store, "meta", "migrations", migrationState{c.level}));
    Progress progress;
    std::vector<std::pair<size_t, size_t>> seen;
    auto watching = [&](bool fails) {
      return Step{"step", [&, fails](base::Writer&) -> base::Result<void> {
                    EXPECT_FALSE(progress.Finished());
                    progress.Items(1, 4);
                    Progress::Snapshot now = progress.Now();
                    seen.emplace_back(now.step, now.steps);
                    if (fails) return base::Err("disk on fire");
                    return {};
                  }};
    };
    std::vector<Step> steps = {watching(false), watching(c.secondFails), watching(false)};
    // Comes after the level is saved, since the pending steps depend on it, and before the run,
    // whose steps read the total.
    progress.Expect(pendingSteps(*store, steps));
    runMigrations(*store, steps, &progress);
    EXPECT_EQ(seen, c.seen);
    EXPECT_TRUE(progress.Finished());
  }
}

// A step marked to run with the pages open ends the upgrade page before it starts, and so
// for every step after it; the level still follows each step that ends.
TEST_F(RunnerTest, StepsWithThePagesOpenRunAfterTheUpgradePageHasEnded) {
  Progress progress;
  std::vector<bool> openWhenRun;
  auto noting = [&](bool withPagesOpen) {
    return Step{"step",
                [&](base::Writer&) -> base::Result<void> {
                  openWhenRun.push_back(progress.Finished());
                  return {};
                },
                withPagesOpen};
  };
  std::vector<Step> steps = {noting(false), noting(true), noting(false)};
  progress.Expect(pendingSteps(*store, steps));
  runMigrations(*store, steps, &progress);
  EXPECT_EQ(openWhenRun, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(migrationLevel(*store), 3);
  // The application's own steps over every site are such steps.
  for (const Step& s : Steps({})) EXPECT_TRUE(s.withPagesOpen) << s.name;
}

// Hooks over a temporary tree: every owner's log directory is <tmp>/accounts/<owner>.
class RelocateTest : public ::testing::Test {
 protected:
  // The lambdas read the fixture through this when they are called, so a test may set sites or the
  // fail flags after building the hooks. provisionSiteDir and progress are left unset; tests that
  // need them fill them in.
  Hooks hooks() {
    Hooks h;
    h.listSites = [this]() -> base::Result<std::vector<model::Site>> {
      if (listFails) return base::Err("sites: damaged");
      return sites;
    };
    h.siteLogDir = [this](const std::string& owner) { return tmp / ("accounts/" + owner); };
    h.ensureLogDir = [](const std::string&, const std::string& dir) {
      fs::create_directories(dir);
    };
    h.groupOf = [](const std::string& owner) -> base::Result<gid_t> {
      if (owner == "ghost") return base::Err("user: unknown user ghost");
      return 5000;
    };
    h.syncSiteLogPaths = [this] { synced = true; };
    h.applyWeb = [this](base::Writer& w) -> base::Result<void> {
      base::Ignore(w.Write("web applied\n"));
      if (applyFails) return base::Err("nginx -t failed");
      return {};
    };
    return h;
  }
  // Only names the paths and creates no file, so a site can have a log that is not on disk.
  // Without withAccess the access path stays unset, which is the case in which no PHP-FPM sweep is
  // expected.
  void addSite(const std::string& owner, const std::string& domain, const std::string& dir,
               bool withAccess = true) {
    model::Site s;
    s.Owner = owner;
    s.Domain = domain;
    if (withAccess) s.Logs.Access = dir + "/" + domain + "-access.log";
    s.Logs.Error = dir + "/" + domain + "-error.log";
    sites.push_back(s);
  }
  std::string run() {
    base::StringWriter report;
    EXPECT_TRUE(migrateRelocateLogs(hooks(), report));
    return report.str();
  }

  TempDir tmp{"migrate-test"};
  std::vector<model::Site> sites;
  bool listFails = false;
  bool applyFails = false;
  bool synced = false;
};

TEST_F(RelocateTest, MovesSiteLogsAndSweepsPHPFPMLogsOncePerOwnerInItsFirstOldDir) {
  std::string old = tmp / "srv/old";
  for (const char* f : {"a.test-access.log", "a.test-access.log.1", "a.test-access.log.2.gz",
                        "a.test-error.log", "b.test-access.log", "php-fpm-alice.log"}) {
    WriteFile(old + "/" + f, f);
  }
  std::string other = tmp / "srv/other";
  WriteFile(other + "/php-fpm-alice-8.2.log", "left");
  addSite("alice", "a.test", old);
  // b.test has no error log on disk; the report must not mention that with a skip line.
  addSite("alice", "b.test", old);
  addSite("alice", "e.test", other);  // swept already: its PHP-FPM log stays
  std::string target = tmp / "accounts/alice";

  std::string report = run();
  for (const char* f : {"a.test-access.log", "a.test-access.log.1", "a.test-access.log.2.gz",
                        "a.test-error.log", "b.test-access.log", "php-fpm-alice.log"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ReadText(target + "/" + f), f);
    EXPECT_FALSE(fs::exists(old + "/" + f));
    EXPECT_NE(report.find("  moved " + old + "/" + f + " -> " + target + "/" + f + "\n"),
              std::string::npos);
  }
  EXPECT_EQ(ReadText(other + "/php-fpm-alice-8.2.log"), "left");
  EXPECT_EQ(report.find("skip"), std::string::npos) << report;
  EXPECT_TRUE(synced);
  EXPECT_TRUE(report.ends_with("web applied\n"));
}

TEST_F(RelocateTest, LeavesLogsInPlaceAndSkipsSweepWithoutAccessLog) {
  std::string target = tmp / "accounts/bob";
  WriteFile(target + "/c.test-access.log", "c");
  // The access log already lies in its target directory, so it gives no line in the exact report
  // below.
  addSite("bob", "c.test", target);
  std::string old = tmp / "srv/carol";
  WriteFile(old + "/d.test-error.log", "d");
  WriteFile(old + "/php-fpm-carol.log", "fpm");
  addSite("carol", "d.test", old, false);

  std::string report = run();
  // The / binds tighter than the +, so the tail "\nweb applied\n" is joined to tmp as part of the
  // path text; the result is still the plain report.
  EXPECT_EQ(report, "  moved " + old + "/d.test-error.log -> " +
                        tmp / "accounts/carol/d.test-error.log\nweb applied\n");
  EXPECT_TRUE(fs::exists(old + "/php-fpm-carol.log"));
  EXPECT_EQ(ReadText(target + "/c.test-access.log"), "c");
}

TEST_F(RelocateTest, DeferredApplyAndFailedListingStillSucceed) {
  listFails = true;
  applyFails = true;
  // The failed listing leaves no sites to move and no line; the failed apply becomes a line.
  // Neither fails the step, which matters because the runner stops at a failed step and would hold
  // back those after it.
  EXPECT_EQ(run(), "web applied\nrelocate-account-logs: applyWeb deferred: nginx -t failed\n");
  EXPECT_TRUE(synced);
}

TEST_F(RelocateTest, RunsAsTheFirstStepOfTheList) {
  auto opened = state::Store::Open(tmp / "root");
  ASSERT_TRUE(opened);
  LogCapture log;
  std::vector<Step> steps = Steps(hooks());
  // The stored level refers to positions in this list, so a store at level 1 relies on the first
  // step staying first.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].name, "relocate-account-logs");
  EXPECT_EQ(steps[1].name, "close-homes-to-other-accounts");
  runMigrations(**opened, steps);
  EXPECT_EQ(migrationLevel(**opened), 2);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "migrate: applied \"relocate-account-logs\"\nweb applied\n",
                           "migrate: applied \"close-homes-to-other-accounts\"\n"}));
}

TEST_F(RelocateTest, ClosingHomesProvisionsEverySiteAndReportsWhatFailed) {
  addSite("alice", "a.test", "/unused");
  addSite("ghost", "g.test", "/unused");
  addSite("bob", "b.test", "/unused");
  Hooks h = hooks();
  std::vector<std::string> provisioned;
  h.provisionSiteDir = [&](const model::Site& s, base::Writer&) -> base::Result<void> {
    // Noted before the failure is returned, so the list shows the visit to g.test too; b.test
    // after it proves that one failure does not end the loop.
    provisioned.push_back(s.Domain);
    if (s.Owner == "ghost") return base::Err("user: unknown user ghost");
    return {};
  };
  base::StringWriter report;
  EXPECT_TRUE(migrateCloseHomes(h, report));
  EXPECT_EQ(provisioned, (std::vector<std::string>{"a.test", "g.test", "b.test"}));
  EXPECT_EQ(report.str(), "  g.test: user: unknown user ghost\n");
}

TEST_F(RelocateTest, BothStepsTellTheSitesTheyHaveHandled) {
  std::string old = tmp / "srv/old";
  for (const char* d : {"a.test", "b.test", "c.test"}) {
    WriteFile(old + "/" + std::string(d) + "-access.log", d);
    addSite("alice", d, old);
  }
  Hooks h = hooks();
  h.provisionSiteDir = [](const model::Site&, base::Writer&) -> base::Result<void> { return {}; };
  std::vector<std::pair<int64_t, int64_t>> told;
  h.progress = [&](int64_t done, int64_t of) { told.emplace_back(done, of); };
  // The count starts at 1 and ends at the total, so three sites give three calls, and the second
  // step begins at 1 again.
  const std::vector<std::pair<int64_t, int64_t>> each = {{1, 3}, {2, 3}, {3, 3}};
  base::StringWriter report;
  ASSERT_TRUE(migrateRelocateLogs(h, report));
  EXPECT_EQ(told, each);
  told.clear();
  ASSERT_TRUE(migrateCloseHomes(h, report));
  EXPECT_EQ(told, each);
}

}  // namespace
}  // namespace panel::migrate
