#include "internal/site/logtail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/site/logs.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::site {
namespace {

namespace fs = std::filesystem;
using system::testing::InSandbox;
using system::testing::WriteFile;

TEST(OpenSiteLog, OnlyRegularFilesOfTheRootOwnedLogTree) {
  InSandbox([] {
    system::testing::MountTmpfs("/var/lib");  // the cages
    std::string dir = system::AccountLogDir("bob");
    fs::create_directories(dir);
    WriteFile(dir + "/shop-access.log", "line\n");
    WriteFile("/home/secret", "not a log\n");
    fs::create_symlink("/home/secret", dir + "/link-access.log");
    fs::create_directories("/home/bob/logs");
    WriteFile("/home/bob/logs/a.log", "x\n");
    fs::create_directories(JailRoot("bob"));
    fs::create_directory_symlink("/home/bob/logs", JailRoot("bob") + "/logs");
    struct Case {
      std::string path;
      bool ok;
    } cases[] = {
        {dir + "/shop-access.log", true},
        {dir + "/link-access.log", false},  // a link out of the tree
        {dir + "/missing.log", false},
        {dir + "/../bob/shop-access.log", false},  // not the directory itself
        {"/home/bob/logs/a.log", false},           // the account's own tree
        {JailRoot("bob") + "/logs/a.log", false},  // the cage's logs as a link
        {system::AccountLogDir("carol") + "/x.log", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto fd = OpenSiteLog(c.path, "bob");
      EXPECT_EQ(bool(fd), c.ok) << (fd ? "" : fd.error().message());
      if (fd) ::close(*fd);
    }
  });
}

// The lines a tail hands over, as they arrive.
class Collected {
 public:
  EmitLine Emit() {
    return [this](std::string_view line) {
      std::lock_guard l(mu);
      got.emplace_back(line);
      return !refuse;
    };
  }
  // The lines once there are at least n of them (or after five seconds).
  std::vector<std::string> Lines(size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        if (got.size() >= n) return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard l(mu);
    return got;
  }
  void Refuse() {
    std::lock_guard l(mu);
    refuse = true;
  }

 private:
  std::mutex mu;
  std::vector<std::string> got;
  bool refuse = false;
};

// Follows path (opened plainly) into c.
std::shared_ptr<Tail> follow(const std::string& path, Collected& c, TailOptions opt) {
  return FollowLog(
      [path]() -> base::Result<int> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return base::Err("no log yet");
        return fd;
      },
      c.Emit(), opt);
}

int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(FollowLog, WindowAppendsAndRotation) {
  system::testing::TempDir dir("site-tail-test");
  std::string path = dir / "access.log";
  // 20 bytes of window: the first line is cut by it and dropped, blank lines are skipped.
  WriteFile(path, "first line that is cut off\nsecond\n\nthird\nfour");
  Collected f;
  auto tail = follow(path, f, {.window = 20, .poll = std::chrono::milliseconds(20)});
  EXPECT_EQ(f.Lines(2), (std::vector<std::string>{"second", "third"}));

  std::ofstream(path, std::ios::app) << "th\nfifth\n";
  EXPECT_EQ(f.Lines(4), (std::vector<std::string>{"second", "third", "fourth", "fifth"}));

  // Rotation: a new, shorter file in its place is read from its start.
  fs::remove(path);
  WriteFile(path, "new\n");
  EXPECT_EQ(f.Lines(5).back(), "new");

  // Once stopped, nothing more arrives.
  tail->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ofstream(path, std::ios::app) << "late\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(f.Lines(0).size(), 5u);
}

// The appended lines that follow the tail's start: a line longer than a tail may hold, and a file
// that only appears once the tail runs. Each case writes its text after the first poll, then a
// short line that shows the tail still going.
TEST(FollowLog, WhatIsWrittenAfterTheStart) {
  const std::string huge(2200000, 'y');
  // 3,000 lines of about 80 bytes: more than the 128 KiB window a tail starts with.
  auto nth = [](int i) {
    return "line " + std::to_string(i) + " of the new log " + std::string(60, '.');
  };
  std::string manyLines;
  for (int i = 1; i <= 3000; ++i) manyLines += nth(i) + "\n";
  struct Case {
    const char* name;
    bool existsAtStart;
    std::string appended;
    std::vector<std::string> want;  // before "after"
  } cases[] = {
      {"a line past 1 MiB is cut and the tail goes on",
       true,
       "before\n" + huge + "\n",
       {"before", huge.substr(0, 1 << 20)}},
      {"a complete line past 1 MiB in one write",
       true,
       huge + "\nshort\n",
       {huge.substr(0, 1 << 20), "short"}},
      {"a file created after the start is sent whole", false, manyLines, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::testing::TempDir dir("site-tail-test");
    std::string path = dir / "grows.log";
    if (c.existsAtStart) WriteFile(path, "");
    Collected f;
    auto tail = follow(path, f, {.poll = std::chrono::milliseconds(20)});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the first polls
    std::ofstream(path, std::ios::app) << c.appended;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ofstream(path, std::ios::app) << "after\n";
    std::vector<std::string> want = c.want;
    if (want.empty()) {
      for (int i = 1; i <= 3000; ++i) want.push_back(nth(i));
    }
    want.push_back("after");
    std::vector<std::string> got = f.Lines(want.size());
    tail->Stop();
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      EXPECT_EQ(got[i].size(), want[i].size()) << i;
      if (got[i] != want[i]) {
        ADD_FAILURE() << "line " << i << " differs";
        break;
      }
    }
  }
}

TEST(FollowLog, ManyTailsShareOneThread) {
  system::testing::TempDir dir("site-tail-test");
  Collected first;
  auto one = follow(dir / "0.log", first, {.poll = std::chrono::milliseconds(20)});
  int before = threadCount();
  constexpr int kTails = 50;
  std::vector<std::unique_ptr<Collected>> got;
  std::vector<std::shared_ptr<Tail>> tails;
  for (int i = 1; i <= kTails; ++i) {
    got.push_back(std::make_unique<Collected>());
    std::string path = dir / (std::to_string(i) + ".log");
    WriteFile(path, "line " + std::to_string(i) + "\n");
    tails.push_back(follow(path, *got.back(), {.poll = std::chrono::milliseconds(20)}));
  }
  for (int i = 0; i < kTails; ++i) {
    EXPECT_EQ(got[i]->Lines(1), std::vector<std::string>{"line " + std::to_string(i + 1)});
  }
  EXPECT_EQ(threadCount(), before);
  for (auto& t : tails) t->Stop();
  one->Stop();
}

TEST(FollowCommand, LinesUntilTheProgramEndsOrIsStopped) {
  struct Case {
    const char* name;
    std::string script;
    bool refuse;  // emit answers false at the first line
    std::vector<std::string> want;
    bool ended;
  } cases[] = {
      {"ends by itself", "printf 'a\\n\\nb\\n'; printf c", false, {"a", "b"}, true},
      {"emit refuses", "while :; do echo x; sleep 0.05; done", true, {"x"}, true},
      {"a line past 1 MiB", "head -c 2000000 /dev/zero | tr '\\0' y", false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Collected got;
    if (c.refuse) got.Refuse();
    std::promise<void> ended;
    auto tail = FollowCommand(system::Cmd{.Path = "sh", .Args = {"-c", c.script}}, got.Emit(),
                              [&] { ended.set_value(); });
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.Lines(c.want.size()), c.want);
  }

  // Stopped: the program is killed, ended does not run.
  Collected got;
  bool ended = false;
  system::testing::TempDir dir("site-tail-test");
  std::string pidFile = dir / "pid";
  auto tail = FollowCommand(
      system::Cmd{.Path = "sh",
                  .Args = {"-c", "echo $$ > " + pidFile + "; echo up; exec sleep 60"}},
      got.Emit(), [&] { ended = true; });
  ASSERT_TRUE(tail);
  EXPECT_EQ(got.Lines(1), std::vector<std::string>{"up"});
  int pid = std::stoi(base::ReadFile(pidFile).value_or("0"));
  (*tail)->Stop();
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(ended);

  auto missing = FollowCommand(system::Cmd{.Path = "no-such-program-here"}, got.Emit(), [] {});
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace panel::site
