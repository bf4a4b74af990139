// Manual runs ("run now"), with the real runuser, for an account whose system user exists only
// in the sandbox.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "internal/cron/cron.h"
#include "internal/cron/cron_test_fixture.h"
#include "internal/cron/wrapper.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::cron {
namespace {

using system::testing::ProcessEnds;
using system::testing::ReadText;
using testing::Fixture;
using testing::InAccountSandbox;
namespace fs = std::filesystem;

// Every case goes through the same checks, so the result returned, the text in w, the kept run log
// and the status file must all tell the same outcome. The command's own exit code comes through
// unchanged (4), while a run stopped at its limit is recorded as 124.
TEST(RunCronNow, RunsAsTheAccountWithACleanEnvironmentIntoBothLogs) {
  Fixture f;
  f.Plant("alice");
  struct Case {
    const char* name;
    std::string command;
    int64_t timeout;
    int64_t code;
    std::string err;   // empty: success
    std::string tail;  // the outcome line
  } cases[] = {
      {"success", "id -un; echo \"secret=$PANEL_TEST_SECRET home=$HOME\"", 0, 0, "",
       "\n==> done (exit 0)\n"},
      {"failure", "echo failing >&2; exit 4", 0, 4, "exit status 4", "\n==> exited (code 4)\n"},
      {"time limit", "sleep 60 & echo $! > /home/alice/bg.pid; sleep 60", 3, 124,
       "timed out after 3s", "\n==> timed out after 3s\n"},
  };
  // The planted record already carries testUID; the sandbox makes the system user with that same
  // ID, without which there is no alice to run as. The variable set next lives in the engine's own
  // environment, so an empty "secret=" in the output proves that the job did not inherit it.
  InAccountSandbox("alice", [&] {
    ::setenv("PANEL_TEST_SECRET", "leaked", 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new job for each case gives each its own run directory, which is why exactly one run is
      // expected below.
      model::CronJob j = f.Job("alice", c.command, true, c.timeout);
      base::StringWriter w;
      auto ran = f.crons->runCronNow("alice", j, w);
      if (c.err.empty()) {
        EXPECT_TRUE(ran) << ran.error().message();
      } else {
        ASSERT_FALSE(ran);
        EXPECT_NE(ran.error().message().find(c.err), std::string::npos) << ran.error().message();
      }
      // The header names the limit in force, not the stored one: a timeout of 0 shows as 3600s,
      // the 3 of the last case as 3s.
      std::string want = "manual run as alice (timeout " +
                         std::to_string(c.timeout ? c.timeout : 3600) + "s) =====\n";
      EXPECT_NE(w.str().find(want), std::string::npos) << w.str();
      EXPECT_NE(w.str().find(c.tail), std::string::npos) << w.str();
      if (c.code == 0) {
        EXPECT_NE(w.str().find("=====\nalice\nsecret= home=/home/alice\n"), std::string::npos)
            << w.str();
      }
      EXPECT_TRUE(w.str().ends_with(" end (exit " + std::to_string(c.code) + ") =====\n"));

      auto runs = f.crons->cronRuns("alice", j.ID);
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].ExitCode, c.code);
      // cronRunLog returns at most the last 256 KiB; these outputs are far shorter, so the whole
      // log is compared.
      EXPECT_EQ(*f.crons->cronRunLog("alice", j.ID, runs[0].Epoch), w.str());
      std::string status = f.crons->cronVarDir("alice") + "/" + j.ID + ".status";
      EXPECT_EQ(ReadText(status),
                "last=" + std::to_string(runs[0].Epoch) + " rc=" + std::to_string(c.code) + "\n");
      struct stat st {};
      ASSERT_EQ(::stat(status.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    // The time limit case wrote the process ID of a background sleep here. Killing only the shell
    // would leave that sleep running, so this holds only if the whole process group is killed.
    EXPECT_TRUE(ProcessEnds("/home/alice/bg.pid"));
  });
}

// The command writes 3000000 bytes against a cap of 1048576. Output past the cap is dropped but
// the job still runs to its end, hence exit 0 with "finished" missing.
TEST(RunCronNow, KeepsOneMiBOfOutput) {
  Fixture f;
  f.Plant("alice");
  model::CronJob j = f.Job("alice", "head -c 3000000 /dev/zero | tr '\\0' a; echo finished >&2");
  InAccountSandbox("alice", [&] {
    base::StringWriter w;
    ASSERT_TRUE(f.crons->runCronNow("alice", j, w));
    // The header, the truncation line and the closing lines come on top of the capped output; 1024
    // bytes leave room for them.
    EXPECT_LT(w.str().size(), kOutputCap + 1024);
    EXPECT_GT(w.str().size(), kOutputCap);
    EXPECT_NE(w.str().find("\n... output truncated at 1 MiB ...\n"), std::string::npos);
    EXPECT_EQ(w.str().find("finished"), std::string::npos);
    EXPECT_NE(w.str().find("==> done (exit 0)"), std::string::npos);
    auto runs = f.crons->cronRuns("alice", j.ID);
    ASSERT_EQ(runs.size(), 1u);
    // The file's size is compared because cronRunLog would return only the tail of a log this
    // long.
    EXPECT_EQ(fs::file_size(f.crons->cronRunsDir("alice", j.ID) + "/" +
                            std::to_string(runs[0].Epoch) + ".0.log"),
              w.str().size());
  });
}

TEST(RunCronNow, AtMostAFewRunsOfAnAccountAtOnce) {
  Fixture f;
  f.Plant("alice");
  model::CronJob j = f.Job("alice", "sleep 3");
  InAccountSandbox("alice", [&] {
    std::vector<std::thread> runs;
    for (int i = 0; i < kMaxManualRuns; ++i)
      runs.emplace_back([&] {
        base::StringWriter w;
        EXPECT_TRUE(f.crons->runCronNow("alice", j, w));
      });
    std::string dir = f.crons->cronRunsDir("alice", j.ID);
    // Counts the run logs, one per run begun; the directory may not exist yet, which counts as 0.
    auto started = [&] {
      std::error_code ec;
      auto it = fs::directory_iterator(dir, ec);
      return ec ? 0 : std::distance(it, fs::directory_iterator());
    };
    // Waits up to 30 seconds (3000 times 10 ms) for all three runs to hold their slots; the extra
    // run must then come while the 3 second sleeps still last.
    for (int i = 0; i < 3000 && started() < kMaxManualRuns; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(started(), kMaxManualRuns);
    base::StringWriter w;
    auto refused = f.crons->runCronNow("alice", j, w);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("already under way"), std::string::npos);
    for (auto& t : runs) t.join();
    // Logs are named by their start second, so runs begun within the same second must still keep
    // separate files.
    EXPECT_EQ(f.crons->cronRuns("alice", j.ID).size(), static_cast<size_t>(kMaxManualRuns));
    EXPECT_TRUE(f.crons->runCronNow("alice", j, w));  // the slots are free again
  });
}

TEST(RunCronNow, AJailedAccountRunsInsideItsCage) {
  Fixture f;
  // Replaces the fixture's engine with one on the same paths whose cage check always agrees, so
  // that the bare cage built below is accepted.
  f.crons = std::make_unique<Manager>(*f.store, *f.accounts,
                                      Options{.Root = f.root.str(),
                                              .CronDir = f.root / "cron.d",
                                              .JailsDir = f.root / "jails",
                                              .CageReady = [](std::string_view) { return true; }});
  // The Shell plan matters: without shell access a jailed account has no cage and its jobs run on
  // the host.
  f.Plant("alice", /*jailed=*/true, "Shell");
  // The smallest cage a command can run in: the shell with its libraries and a marker.
  std::string cage = f.crons->cageRoot("alice");
  ASSERT_EQ(std::system(("mkdir -p " + cage + "/bin " + cage + "/etc && cp -L /bin/sh " + cage +
                         "/bin/sh && for l in $(ldd /bin/sh | grep -o '/[^ ]*'); do cp -L "
                         "--parents \"$l\" " +
                         cage + "; done && touch " + cage + "/etc/in-cage")
                            .c_str()),
            0);
  // Uses only what the shell has built in, as the cage holds no other program. On the host the
  // pattern would match many files, in the cage just the marker.
  model::CronJob j = f.Job("alice", "echo /etc/*; echo \"home=$HOME\"");
  InAccountSandbox("alice", [&] {
    base::StringWriter w;
    auto ran = f.crons->runCronNow("alice", j, w);
    ASSERT_TRUE(ran) << ran.error().message() << "\n" << w.str();
    EXPECT_NE(w.str().find("manual run as alice (in jail)"), std::string::npos) << w.str();
    EXPECT_NE(w.str().find("\n/etc/in-cage\nhome=/home/alice\n"), std::string::npos) << w.str();
  });
}

// No cage is built here and the fixture's engine keeps the real cage check. The command would
// leave a file in the host's home if the run fell back to the host.
TEST(RunCronNow, AJailedAccountWithoutItsCageIsRefused) {
  Fixture f;
  f.Plant("alice", /*jailed=*/true, "Shell");
  model::CronJob j = f.Job("alice", "touch /home/alice/ran-on-host");
  InAccountSandbox("alice", [&] {
    base::StringWriter w;
    auto ran = f.crons->runCronNow("alice", j, w);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message().find("cage " + f.crons->cageRoot("alice") +
                                         " is missing or incomplete"),
              std::string::npos);
    EXPECT_NE(w.str().find("manual run as alice (in jail)"), std::string::npos);
    EXPECT_FALSE(fs::exists("/home/alice/ran-on-host"));
    // A refusal is recorded as the job's last run too, under a code of its own.
    EXPECT_EQ(f.crons->cronJobStatus("alice", j.ID).ExitCode, kRefusedCode);
  });
}

}  // namespace
}  // namespace panel::cron
