#include "internal/site/logtail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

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

// Runs FollowLog on path on its own thread, collecting the lines.
class Follower {
 public:
  explicit Follower(std::string path, TailOptions opt) : path(std::move(path)) {
    auto [c, cancel] = base::Context().WithCancel();
    ctx = c;
    stop = cancel;
    th = std::thread([this, opt] {
      FollowLog(
          [this]() -> base::Result<int> {
            int fd = ::open(this->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return base::Err("no log yet");
            return fd;
          },
          ctx,
          [this](std::string_view line) {
            std::lock_guard l(mu);
            got.emplace_back(line);
            return true;
          },
          opt);
    });
  }
  ~Follower() {
    stop();
    th.join();
  }
  // The lines once there are at least n of them (or after two seconds).
  std::vector<std::string> Lines(size_t n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard l(mu);
        if (got.size() >= n) return got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard l(mu);
    return got;
  }

 private:
  std::string path;
  base::Context ctx;
  std::function<void()> stop;
  std::mutex mu;
  std::vector<std::string> got;
  std::thread th;
};

TEST(FollowLog, WindowAppendsAndRotation) {
  system::testing::TempDir dir("site-tail-test");
  std::string path = dir / "access.log";
  // 20 bytes of window: the first line is cut by it and dropped, blank lines are skipped.
  WriteFile(path, "first line that is cut off\nsecond\n\nthird\nfour");
  Follower f(path, {.window = 20, .poll = std::chrono::milliseconds(20)});
  EXPECT_EQ(f.Lines(2), (std::vector<std::string>{"second", "third"}));

  std::ofstream(path, std::ios::app) << "th\nfifth\n";
  EXPECT_EQ(f.Lines(4), (std::vector<std::string>{"second", "third", "fourth", "fifth"}));

  // Rotation: a new, shorter file in its place is read from its start.
  fs::remove(path);
  WriteFile(path, "new\n");
  EXPECT_EQ(f.Lines(5).back(), "new");
}

}  // namespace
}  // namespace panel::site
