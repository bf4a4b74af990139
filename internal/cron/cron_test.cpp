#include "internal/cron/cron.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "internal/cron/cron_test_fixture.h"
#include "internal/cron/wrapper.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::cron {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;
using testing::Fixture;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ApplyAccountCron, WritesTheCronFileTheJobFilesAndTheWrapper) {
  Fixture f;
  f.Plant("alice");
  model::CronJob on = f.Job("alice", "php /home/alice/run.php\nls");
  model::CronJob off = f.Job("alice", "echo off", /*enabled=*/false, 120);
  f.Job("bob", "echo not alice's");
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));

  std::string dir = f.crons->cronVarDir("alice");
  EXPECT_EQ(ReadText(f.crons->cronDPath("alice")),
            "# Managed by Brelvane Panel \u2014 cron jobs for alice. DO NOT EDIT (edit in the "
            "panel).\nMAILTO=\"\"\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:"
            "/bin\n0 3 * * * root " +
                f.crons->cronWrapperPath() + " alice " + on.ID + " " + dir + "\n");
  EXPECT_EQ(modeOf(f.crons->cronDPath("alice")), 0600);
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(ReadText(dir + "/" + on.ID + ".cmd"), "php /home/alice/run.php\nls");
  EXPECT_EQ(modeOf(dir + "/" + on.ID + ".cmd"), 0600);
  EXPECT_EQ(ReadText(dir + "/" + on.ID + ".meta"),
            "jailed=0\ntimeout_s=3600\nslice='hosting-alice.slice'\n");
  EXPECT_EQ(ReadText(dir + "/" + off.ID + ".meta"),
            "jailed=0\ntimeout_s=120\nslice='hosting-alice.slice'\n");
  EXPECT_EQ(modeOf(dir + "/" + off.ID + ".meta"), 0600);
  EXPECT_EQ(modeOf(f.crons->cronWrapperPath()), 0755);
  EXPECT_TRUE(ReadText(f.crons->cronWrapperPath()).starts_with("#!/bin/sh\n"));
  EXPECT_FALSE(fs::exists(f.crons->cronDPath("bob")));
}

TEST(ApplyAccountCron, TheCronFileGoesWithoutEnabledJobsOrWhileSuspended) {
  Fixture f;
  f.Plant("alice");
  model::CronJob j = f.Job("alice", "echo hi");
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  std::string file = f.crons->cronDPath("alice");
  std::string cmd = f.crons->cronVarDir("alice") + "/" + j.ID + ".cmd";
  WriteFile(f.crons->cronRunsDir("alice", j.ID) + "/100.0.log", "run\n");
  ASSERT_TRUE(fs::exists(file));

  j.Enabled = false;
  ASSERT_TRUE(f.crons->saveCronJob(j));
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(cmd));

  j.Enabled = true;
  ASSERT_TRUE(f.crons->saveCronJob(j));
  for (bool traffic : {false, true}) {
    SCOPED_TRACE(traffic ? "traffic-suspended" : "suspended");
    model::Account a = *f.accounts->Get("alice");
    a.Suspended = !traffic;
    a.TrafficSuspended = traffic;
    ASSERT_TRUE(f.accounts->Save(a));
    ASSERT_TRUE(f.crons->applyAccountCron("alice"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(cmd));
    EXPECT_TRUE(fs::exists(f.crons->cronRunsDir("alice", j.ID) + "/100.0.log"));
  }
}

TEST(ApplyAccountCron, ADeletedJobLosesItsFilesAndRunLogs) {
  Fixture f;
  f.Plant("alice");
  model::CronJob keep = f.Job("alice", "echo keep");
  model::CronJob gone = f.Job("alice", "echo gone");
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  std::string dir = f.crons->cronVarDir("alice");
  for (const char* ext : {".status", ".lock"}) {
    WriteFile(dir + "/" + gone.ID + ext, "x");
    WriteFile(dir + "/" + keep.ID + ext, "x");
  }
  WriteFile(f.crons->cronRunsDir("alice", gone.ID) + "/1.0.log", "x");
  WriteFile(f.crons->cronRunsDir("alice", keep.ID) + "/1.0.log", "x");

  EXPECT_FALSE(f.crons->deleteCronJob("bob", gone.ID));  // not bob's
  ASSERT_TRUE(f.crons->deleteCronJob("alice", gone.ID));
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  for (const char* ext : {".cmd", ".meta", ".status", ".lock"}) {
    SCOPED_TRACE(ext);
    EXPECT_FALSE(fs::exists(dir + "/" + gone.ID + ext));
    EXPECT_TRUE(fs::exists(dir + "/" + keep.ID + ext));
  }
  EXPECT_FALSE(fs::exists(f.crons->cronRunsDir("alice", gone.ID)));
  EXPECT_TRUE(fs::exists(f.crons->cronRunsDir("alice", keep.ID) + "/1.0.log"));
  EXPECT_EQ(f.crons->getCronJob("alice", gone.ID).error().message(), "no such cron job");
}

TEST(ApplyAccountCron, JailedMetaFollowsTheCageRuleAndAMissingAccountWritesNothing) {
  Fixture f;
  model::Account a = f.Plant("carol", /*jailed=*/true, "Shell");
  model::CronJob j = f.Job("carol", "echo hi", true, 86400);
  ASSERT_TRUE(f.crons->applyAccountCron("carol"));
  std::string meta = f.crons->cronVarDir("carol") + "/" + j.ID + ".meta";
  EXPECT_EQ(ReadText(meta), "jailed=1\nuid=" + std::to_string(a.UID) +
                                "\ngid=" + std::to_string(a.GID) + "\njaildir='" + f.root.str() +
                                "/jails/carol'\ntimeout_s=86400\nslice='hosting-carol.slice'\n");

  // Without shell access or while suspended the account has no cage (the cage job builds
  // none), so its jobs run as the account; the cage comes back with the shell and the meta with
  // it.
  struct Case {
    const char* name;
    const char* plan;
    bool suspended;
    bool caged;
  } cases[] = {
      {"no shell access", "Default", false, false},
      {"suspended", "Shell", true, false},
      {"shell access again", "Shell", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.Plan = c.plan;
    a.Suspended = c.suspended;
    ASSERT_TRUE(f.accounts->Save(a));
    ASSERT_TRUE(f.crons->applyAccountCron("carol"));
    EXPECT_EQ(ReadText(meta).starts_with("jailed=1\nuid=" + std::to_string(a.UID)), c.caged)
        << ReadText(meta);
    EXPECT_EQ(ReadText(meta).starts_with("jailed=0\n"), !c.caged) << ReadText(meta);
    EXPECT_EQ(f.crons->jailedAcct(a), c.caged);
  }

  f.Job("ghost", "echo hi");
  auto applied = f.crons->applyAccountCron("ghost");
  EXPECT_FALSE(applied);
  EXPECT_FALSE(fs::exists(f.crons->cronDPath("ghost")));
  EXPECT_FALSE(fs::exists(f.crons->cronVarDir("ghost")));
}

// An account deleted and made again under the same name must not inherit the old jobs, neither
// at once nor after a restart rebuilds the cron files from the records.
TEST(DeleteAccountCron, TheRecordsGoWithTheFilesAndOthersStay) {
  Fixture f;
  f.Plant("alice");
  f.Plant("bob");
  f.Job("alice", "echo one");
  f.Job("alice", "echo two", /*enabled=*/false);
  model::CronJob bobs = f.Job("bob", "echo bob");
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  ASSERT_TRUE(f.crons->applyAccountCron("bob"));

  ASSERT_TRUE(f.crons->deleteAccountCron("alice"));
  EXPECT_TRUE(f.crons->listCronJobs("alice").empty());
  EXPECT_FALSE(fs::exists(f.crons->cronDPath("alice")));
  EXPECT_FALSE(fs::exists(f.crons->cronVarDir("alice")));
  ASSERT_EQ(f.crons->listCronJobs("bob").size(), 1u);
  EXPECT_TRUE(fs::exists(f.crons->cronDPath("bob")));
  EXPECT_FALSE(f.crons->deleteAccountCron("../etc"));

  // Records an older deletion left behind are dropped at start while no account has the name.
  f.Job("ghost", "echo left behind");
  f.crons->reconcileCron();
  EXPECT_TRUE(f.crons->listCronJobs("ghost").empty());
  EXPECT_FALSE(fs::exists(f.crons->cronDPath("ghost")));
  EXPECT_EQ(f.crons->listCronJobs("bob").front().ID, bobs.ID);
}

// The schedule heads a line of a root crontab: whatever made the record (the form, a restored
// archive, a migration), nothing but the grammar's fields reaches that line.
TEST(SaveCronJob, NothingButAScheduleReachesTheRootCrontab) {
  Fixture f;
  f.Plant("alice");
  f.Plant("bob");
  for (const char* schedule :
       {"* * * * * root /bin/sh -c 'id>/root/p' #", "0 3 * * *\n* * * * * root id",
        "@daily\r* * * * * root id", "0 3 * * * ; id", ""}) {
    SCOPED_TRACE(schedule);
    model::CronJob j;
    j.Owner = "alice";
    j.Schedule = schedule;
    j.Command = "true";
    EXPECT_FALSE(f.crons->saveCronJob(j));
  }
  // Another account's job keeps its identifier.
  model::CronJob bobs = f.Job("bob", "echo bob");
  model::CronJob taken = bobs;
  taken.Owner = "alice";
  EXPECT_FALSE(f.crons->saveCronJob(taken));
  EXPECT_EQ(f.crons->listCronJobs("bob").size(), 1u);
  // A job brought from elsewhere under that identifier gets a new one, and bob's stays his.
  ASSERT_TRUE(f.crons->saveCronJob(taken, Manager::TakenID::renew));
  EXPECT_NE(taken.ID, bobs.ID);
  ASSERT_EQ(f.crons->listCronJobs("bob").size(), 1u);
  EXPECT_EQ(f.crons->listCronJobs("bob")[0].Command, bobs.Command);
  auto alices = f.crons->listCronJobs("alice");
  ASSERT_EQ(alices.size(), 1u);
  EXPECT_EQ(alices[0].ID, taken.ID);

  // A record stored before these checks writes no line of its own.
  model::CronJob old = f.Job("alice", "echo fine");
  model::CronJob raw = old;
  raw.ID = "0123456789ab";
  raw.Schedule = "0 3 * * *\n* * * * * root id";
  ASSERT_TRUE(state::Save(*f.store, "cronjobs", raw.ID, raw));
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  std::string text = ReadText(f.crons->cronDPath("alice"));
  EXPECT_NE(text.find(" alice " + old.ID + " "), std::string::npos) << text;
  EXPECT_EQ(text.find("root id"), std::string::npos) << text;
  EXPECT_EQ(text.find(raw.ID), std::string::npos) << text;
}

// A job's run time as a save stores it: a job brought from an archive keeps to the owner's plan
// (alice's 10 minutes, carol's 30), whatever the archive says; the administrator's limit is the
// server's day.
TEST(SaveCronJob, HoldsTheRunTimeToThePlanOrTheServersDay) {
  Fixture f;
  f.Plant("alice");
  f.Plant("carol", false, "Shell");
  struct Case {
    const char* name;
    std::string owner;
    int64_t timeoutSec;
    Manager::Limit limit;
    int64_t want;
  } cases[] = {
      {"none takes the plan's", "alice", 0, Manager::Limit::plan, 600},
      {"below zero takes the plan's", "alice", -60, Manager::Limit::plan, 600},
      {"past the plan", "alice", 601, Manager::Limit::plan, 600},
      {"forever", "alice", int64_t{1} << 40, Manager::Limit::plan, 600},
      {"within the plan", "alice", 599, Manager::Limit::plan, 599},
      {"another plan", "carol", 3600, Manager::Limit::plan, 1800},
      {"the administrator past the plan", "alice", 7200, Manager::Limit::server, 7200},
      {"the administrator past a day", "alice", int64_t{1} << 40, Manager::Limit::server, 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::CronJob j;
    j.Owner = c.owner;
    j.Schedule = "0 3 * * *";
    j.Command = "sleep 100000";
    j.Enabled = true;
    j.TimeoutSec = c.timeoutSec;
    ASSERT_TRUE(f.crons->saveCronJob(j, Manager::TakenID::renew, c.limit));
    auto stored = f.crons->getCronJob(c.owner, j.ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->TimeoutSec, c.want);
    ASSERT_TRUE(f.crons->applyAccountCron(c.owner));
    EXPECT_NE(ReadText(f.crons->cronVarDir(c.owner) + "/" + j.ID + ".meta")
                  .find(fmt::format("timeout_s={}\n", c.want)),
              std::string::npos);
  }
}

TEST(CronRuns, ReadsStatusRunRowsAndTheTailOfALongLog) {
  Fixture f;
  f.Plant("alice");
  model::CronJob j = f.Job("alice", "echo hi");
  EXPECT_FALSE(f.crons->cronJobStatus("alice", j.ID).Known);
  EXPECT_EQ(f.crons->cronJobStatus("alice", j.ID).ExitCode, -1);
  EXPECT_TRUE(f.crons->cronRuns("alice", j.ID).empty());

  std::string dir = f.crons->cronVarDir("alice");
  WriteFile(dir + "/" + j.ID + ".status", "last=1700000200 rc=3\n");
  std::string runs = f.crons->cronRunsDir("alice", j.ID);
  WriteFile(runs + "/1700000100.0.log", std::string(2000, 'a'));
  WriteFile(runs + "/1700000200.3.log", "three\n");
  WriteFile(runs + "/1700000300.log", "still running\n");
  WriteFile(runs + "/notes.log", "not a run\n");
  WriteFile(runs + "/1700000400.x.log", "odd code\n");

  CronStatus st = f.crons->cronJobStatus("alice", j.ID);
  EXPECT_TRUE(st.Known);
  EXPECT_EQ(st.Epoch, 1700000200);
  EXPECT_EQ(st.ExitCode, 3);

  auto rows = f.crons->cronRuns("alice", j.ID);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Epoch, 1700000400);
  EXPECT_EQ(rows[0].ExitCode, 0);
  EXPECT_EQ(rows[1].ExitCode, -1);
  EXPECT_EQ(rows[2].ExitCode, 3);
  EXPECT_EQ(rows[2].Size, "6 B");
  EXPECT_EQ(rows[3].Size, "2.0 KiB");
  EXPECT_EQ(rows[3].When.size(), std::string("2023-11-14 22:15:00").size());

  EXPECT_EQ(*f.crons->cronRunLog("alice", j.ID, 1700000300), "still running\n");
  EXPECT_FALSE(f.crons->cronRunLog("alice", j.ID, 1700000999));
  EXPECT_FALSE(f.crons->cronRunLog("alice", "../../etc", 1));

  std::string big(300 * 1024, 'b');
  big.replace(big.size() - 4, 4, "tail");
  WriteFile(runs + "/1700000500.0.log", big);
  std::string got = *f.crons->cronRunLog("alice", j.ID, 1700000500);
  EXPECT_EQ(got, "\u2026 (truncated) \u2026\n" + big.substr(big.size() - 256 * 1024));
}

TEST(PruneCronRuns, KeepsTheThirtyNewest) {
  testing::TempDir dir("cron-test");
  for (int i = 0; i < 31; ++i) {
    std::string p = dir / (std::to_string(1000 + i) + ".0.log");
    WriteFile(p, "x");
    struct utimbuf t {
      1000000 + i, 1000000 + i
    };
    ::utime(p.c_str(), &t);
  }
  WriteFile(dir / "keep.txt", "x");
  pruneCronRuns(dir.str(), kKeptRuns);
  EXPECT_FALSE(fs::exists(dir / "1000.0.log"));
  EXPECT_TRUE(fs::exists(dir / "1001.0.log"));
  EXPECT_TRUE(fs::exists(dir / "1030.0.log"));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
}

TEST(CronMaxMin, FollowsThePlanWithADefaultAndACap) {
  Fixture f;
  f.Plant("alice");
  f.Plant("carol", false, "Shell");
  EXPECT_EQ(f.crons->cronMaxMin("alice"), 10);
  EXPECT_EQ(f.crons->cronMaxMin("carol"), 30);
  model::Plan big = *f.plans->Get("Shell");
  big.CronMaxTimeoutMin = 5000;
  ASSERT_TRUE(f.plans->Save(big));
  EXPECT_EQ(f.crons->cronMaxMin("carol"), 1440);
}

}  // namespace
}  // namespace panel::cron
