// The wrapper run as cron runs it: as root, with cron's small environment, with the real
// runuser, timeout and flock, for an account whose system user exists only in the sandbox.

#include "internal/cron/wrapper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/cron/cron.h"
#include "internal/cron/cron_test_fixture.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::cron {
namespace {

using system::testing::ProcessEnds;
using system::testing::ReadText;
using system::testing::WriteFile;
using testing::Fixture;
using testing::InAccountSandbox;
namespace fs = std::filesystem;

// The wrapper as the cron daemon starts a line of the account's file: "/bin/sh -c" with
// cron's environment plus a variable of the test's own that must not reach the job.
int runAsCron(const Manager& crons, const std::string& user, const std::string& id) {
  std::string line =
      "env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "
      "HOME=/root LOGNAME=root SHELL=/bin/sh PANEL_TEST_SECRET=leaked /bin/sh -c '" +
      crons.cronWrapperPath() + " " + user + " " + id + " " + crons.cronVarDir(user) + "'";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> logsOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CronWrapper, RunsTheJobAsTheAccountAndRecordsTheRun) {
  Fixture f;
  f.Plant("alice");
  model::CronJob j =
      f.Job("alice", "id -un; echo oops >&2; echo \"secret=$PANEL_TEST_SECRET\"; exit 3");
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  InAccountSandbox("alice", [&] {
    EXPECT_EQ(runAsCron(*f.crons, "alice", j.ID), 3);
    std::string runs = f.crons->cronRunsDir("alice", j.ID);
    auto logs = logsOf(runs);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].ends_with(".3.log")) << logs[0];
    std::string log = ReadText(runs + "/" + logs[0]);
    EXPECT_TRUE(log.starts_with("===== ")) << log;
    EXPECT_NE(log.find(" scheduled run =====\nalice\noops\nsecret=\n===== "), std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with(" end (exit 3) =====\n")) << log;
    std::string epoch = logs[0].substr(0, logs[0].find('.'));
    std::string status = f.crons->cronVarDir("alice") + "/" + j.ID + ".status";
    EXPECT_EQ(ReadText(status), "last=" + epoch + " rc=3\n");
    struct stat st {};
    ASSERT_EQ(::stat(status.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    CronStatus cs = f.crons->cronJobStatus("alice", j.ID);
    EXPECT_TRUE(cs.Known);
    EXPECT_EQ(cs.ExitCode, 3);
  });
}

TEST(CronWrapper, TheTimeLimitEndsTheWholeRunWithCode124) {
  Fixture f;
  f.Plant("alice");
  // A limit long enough for the job to have started its child on a busy machine.
  model::CronJob j =
      f.Job("alice", "sleep 60 & echo $! > /home/alice/bg.pid; sleep 60", true, /*timeout=*/10);
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  InAccountSandbox("alice", [&] {
    EXPECT_EQ(runAsCron(*f.crons, "alice", j.ID), 124);
    EXPECT_EQ(f.crons->cronJobStatus("alice", j.ID).ExitCode, 124);
    EXPECT_TRUE(ProcessEnds("/home/alice/bg.pid"));
  });
}

TEST(CronWrapper, TheThirtyFirstRunPrunesTheOldestAndAHeldLockSkipsTheTick) {
  Fixture f;
  f.Plant("alice");
  model::CronJob j = f.Job("alice", "echo run");
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  std::string runs = f.crons->cronRunsDir("alice", j.ID);
  for (int i = 0; i < 30; ++i) {
    std::string p = runs + "/" + std::to_string(1000 + i) + ".0.log";
    WriteFile(p, "old\n", 0600);
    struct utimbuf t {
      1000000 + i, 1000000 + i
    };
    ::utime(p.c_str(), &t);
  }
  InAccountSandbox("alice", [&] {
    EXPECT_EQ(runAsCron(*f.crons, "alice", j.ID), 0);
    auto logs = logsOf(runs);
    EXPECT_EQ(logs.size(), 30u);
    EXPECT_EQ(logs.front(), "1001.0.log");

    int fd = ::open((f.crons->cronVarDir("alice") + "/" + j.ID + ".lock").c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(runAsCron(*f.crons, "alice", j.ID), 0);
    EXPECT_EQ(logsOf(runs), logs);  // the tick was skipped
    ::close(fd);
  });
}

TEST(CronWrapper, AJailedAccountWithoutItsCageIsRefusedAndNeverRunsOnTheHost) {
  Fixture f;
  f.Plant("alice", /*jailed=*/true, "Shell");
  model::CronJob j = f.Job("alice", "touch /home/alice/ran-on-host");
  ASSERT_TRUE(f.crons->applyAccountCron("alice"));
  std::string cage = f.crons->cageRoot("alice");
  InAccountSandbox("alice", [&] {
    struct Case {
      const char* name;
      std::function<void()> setup;
    } cases[] = {
        {"no cage", [] {}},
        {"a cage without its shell", [&] { WriteFile(cage + "/etc/passwd", "root:x:0:0::/:/\n"); }},
        {"a symbolic link for a cage",
         [&] {
           fs::remove_all(cage);
           fs::create_directory_symlink("/", cage);
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.setup();
      EXPECT_NE(runAsCron(*f.crons, "alice", j.ID), 0);
      EXPECT_FALSE(fs::exists("/home/alice/ran-on-host"));
      EXPECT_EQ(f.crons->cronJobStatus("alice", j.ID).ExitCode, kRefusedCode);
      auto runs = f.crons->cronRuns("alice", j.ID);
      ASSERT_FALSE(runs.empty());
      std::string log = *f.crons->cronRunLog("alice", j.ID, runs.front().Epoch);
      EXPECT_NE(log.find("refused: the account's cage " + cage + " is missing or incomplete"),
                std::string::npos)
          << log;
    }
  });
}

// The jailed flag alone makes no cage: on a plan without shell access the account has none, and
// its jobs run as the account. Once the plan grants a shell the account is caged, and the next
// run waits for its cage; without shell access again the job runs once more.
TEST(CronWrapper, AJailedAccountWithoutShellAccessRunsItsJobsAsTheAccount) {
  Fixture f;
  model::Account a = f.Plant("alice", /*jailed=*/true, "Default");
  model::Plan cronOnly = *f.plans->Get("Default");
  cronOnly.AllowCron = true;
  ASSERT_FALSE(cronOnly.ShellAccess);
  ASSERT_TRUE(f.plans->Save(cronOnly));
  model::CronJob j = f.Job("alice", "id -un > /home/alice/ran");
  InAccountSandbox("alice", [&] {
    struct Case {
      const char* name;
      const char* plan;
      bool runs;
    } cases[] = {
        {"jailed, no shell access", "Default", true},
        {"jailed with shell access, no cage", "Shell", false},
        {"no shell access again", "Default", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove("/home/alice/ran");
      a.Plan = c.plan;
      ASSERT_TRUE(f.accounts->Save(a));
      ASSERT_TRUE(f.crons->applyAccountCron("alice"));
      int code = runAsCron(*f.crons, "alice", j.ID);
      EXPECT_EQ(code == 0, c.runs) << code;
      EXPECT_EQ(f.crons->cronJobStatus("alice", j.ID).ExitCode, c.runs ? 0 : kRefusedCode);
      if (c.runs) {
        EXPECT_EQ(ReadText("/home/alice/ran"), "alice\n");
      } else {
        EXPECT_FALSE(fs::exists("/home/alice/ran"));
      }
    }
  });
}

}  // namespace
}  // namespace panel::cron
