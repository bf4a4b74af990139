#include "internal/system/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "internal/system/host_sandbox_test.h"

namespace panel::system {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(StallWatchdog, KillsTheGroupOfACommandWithoutProgress) {
  TempDir dir("system-test");
  base::StringWriter out;
  Cmd cmd{.Path = "sh",
          .Args = {"-c", "echo started; sleep 30 & echo $! > " + (dir / "pid") + "; wait"},
          .Stdout = &out,
          .Stderr = &out};
  auto start = std::chrono::steady_clock::now();
  auto r = RunWithStallWatchdog(cmd, nullptr, 100ms, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "aborted: no progress for 500ms \u2014 the operation appears stuck");
  // Proves the stall limit (500 ms here) ends a command that would run 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(out.str(), "started\n");  // output before the kill stays
  EXPECT_TRUE(testing::ProcessEnds(dir / "pid"));
}

// The leader exits at once; its child keeps the output pipe open and does nothing.
TEST(StallWatchdog, KillsTheGroupAfterItsLeaderHasExited) {
  TempDir dir("system-test");
  base::StringWriter out;
  Cmd cmd{.Path = "sh",
          .Args = {"-c", "sleep 30 & echo $! > " + (dir / "pid") + "; exit 0"},
          .Stdout = &out};
  auto start = std::chrono::steady_clock::now();
  auto r = RunWithStallWatchdog(cmd, nullptr, 100ms, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "aborted: no progress for 500ms \u2014 the operation appears stuck");
  // Proves the stall limit (500 ms here) ends a group that would run 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(testing::ProcessEnds(dir / "pid"));
}

TEST(StallWatchdog, KeepsACommandThatUsesCPUWithoutOutput) {
  // The command's name holds ") " and numbers, which must not shift the fields of its stat line.
  TempDir dir("system-test");
  std::thread release([&] {
    std::this_thread::sleep_for(1500ms);
    testing::WriteFile(dir / "stop", "");
  });
  Cmd cmd{.Path = "sh",
          .Args = {"-c", "printf 'busy) 1 2 3' > /proc/self/comm; while [ ! -e " + (dir / "stop") +
                             " ]; do :; done"}};
  auto r = RunWithStallWatchdog(cmd, nullptr, 100ms, 500ms);
  release.join();
  EXPECT_TRUE(r) << r.error().message();
}

TEST(StallWatchdog, ProgressOfTheOutputKeepsAnIdleCommandAlive) {
  // Idle for longer than the stall limit in all, but never that long between two lines, even
  // on a busy machine.
  const std::string script = "for i in $(seq 10); do echo tick; sleep 0.3; done";
  base::StringWriter sink;
  CountingWriter counted(&sink);
  Cmd cmd{.Path = "sh", .Args = {"-c", script}, .Stdout = &counted};
  auto r = RunWithStallWatchdog(
      cmd, [&] { return counted.N(); }, 100ms, 2s);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(counted.N(), 50);

  // Without a progress count an idle command is stalled. One long sleep: every new process of
  // the loop above spends CPU ticks starting, which a loaded machine would count as progress.
  auto unwatched = RunWithStallWatchdog(Cmd{.Path = "sh", .Args = {"-c", "echo tick; sleep 3"}},
                                        nullptr, 100ms, 700ms);
  ASSERT_FALSE(unwatched);
  EXPECT_EQ(unwatched.error().message(),
            "aborted: no progress for 700ms \u2014 the operation appears stuck");
}

TEST(StallWatchdog, ReturnsTheCommandsOwnResult) {
  struct Case {
    const char* name;
    Cmd cmd;
    const char* err;
  } cases[] = {
      {"success", Cmd{.Path = "true"}, nullptr},
      {"exit status", Cmd{.Path = "sh", .Args = {"-c", "exit 3"}}, "exit status 3"},
      {"start failure", Cmd{.Path = "no-such-program-here"},
       "command \"no-such-program-here\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Defaults (20 s, 10 min) apply to a period of 0 and a negative limit.
    auto r = RunWithStallWatchdog(c.cmd, nullptr, 0ns, -1ns);
    if (!c.err) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Counting, CountsBytesThroughReaderAndWriter) {
  StringReader source(std::string(100000, 'x'));
  CountingReader in(&source);
  base::StringWriter sink;
  CountingWriter out(&sink);
  auto r = RunWithStallWatchdog(
      Cmd{.Path = "cat", .Stdin = &in, .Stdout = &out}, [&] { return in.N() + out.N(); }, 50ms, 1s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(in.N(), 100000);
  EXPECT_EQ(out.N(), 100000);
  EXPECT_EQ(sink.str().size(), 100000u);
}

}  // namespace
}  // namespace panel::system
