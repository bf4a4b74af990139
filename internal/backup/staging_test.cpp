/*
 * Runs the staging functions on real directories and checks the names and modes of what they
 * create and which entries a sweep takes. Tests that create entries by prefix first point TMPDIR
 * at a directory of their own; the others hand a directory straight to the sweep. Content is
 * written before its directories are backdated, because creating an entry renews its parent's
 * time. The tests that mount do so away from the host's mounts, and one of them reports from a
 * forked child by exit status.
 */
#include "internal/backup/staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/sysinfo/deep_tree_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points TMPDIR at a directory for the test's lifetime.
class ScratchArea {
 public:
  ScratchArea() : dir("backup-staging") {
    const char* old = std::getenv("TMPDIR");
    // Copied before the setenv below, which may invalidate the pointer getenv returned.
    if (old) saved = old;
    ::setenv("TMPDIR", dir.path().c_str(), 1);
  }
  // The variable is put back before dir is destroyed, and one that was unset becomes unset again
  // rather than empty.
  ~ScratchArea() {
    if (saved)
      ::setenv("TMPDIR", saved->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  base::TempDir dir;

 private:
  std::optional<std::string> saved;
};

// Sets the access and modification times of path itself, not of a link's target, to by before now.
// A failed assertion returns from this helper only, so the caller runs on.
void age(const std::string& path, std::chrono::seconds by) {
  std::time_t t = std::time(nullptr) - by.count();
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Staging, CreatesOnlyUnderRegisteredPrefixesInTheScratchArea) {
  ScratchArea area;
  auto d = stageDir("panelbak-");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(fs::path(*d).parent_path(), area.dir.path());
  EXPECT_EQ(fs::status(*d).permissions(), fs::perms::owner_all);
  auto f = stageFile("panelsrv-*.tar.gz");
  ASSERT_TRUE(f.has_value());
  std::string name = fs::path(f->Path).filename();
  EXPECT_TRUE(name.starts_with("panelsrv-") && name.ends_with(".tar.gz")) << name;
  EXPECT_EQ(fs::status(f->Path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ::close(f->Fd);

  auto bad = stageDir("tmp-");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "staging prefix \"tmp-\" is not registered in stagePrefixes");
  auto badFile = stageFile("x-*");
  ASSERT_FALSE(badFile.has_value());
  EXPECT_EQ(badFile.error().message(),
            "staging pattern \"x-*\" is not registered in stagePrefixes");
  // Just the directory and the file from above: a refused prefix fails before anything is created.
  EXPECT_EQ(std::distance(fs::directory_iterator(area.dir.path()), fs::directory_iterator{}), 2);
}

TEST(Staging, SweepAges) {
  struct Case {
    std::string name;
    std::function<std::string(base::TempDir&)> make;  // returns the entry's path
    bool removed;
  };
  // None of these names has a creator tag ("1" after "panelrestore-" holds no dot), so creatorGone
  // gives false and age and ownership alone decide.
  const Case cases[] = {
      {"3-day directory holding a 1-hour file stays",
       [](base::TempDir& d) {
         std::string f = d.write("panelrestore-1/sub/f", "x");
         age(d / "panelrestore-1/sub", 72h);
         age(d / "panelrestore-1", 72h);
         // The newest time in the tree counts: 1 hour is below the 24-hour limit although both
         // directories are 72 hours old.
         age(f, 1h);
         return d / "panelrestore-1";
       },
       false},
      {"25-hour panelbak- file goes",
       [](base::TempDir& d) {
         std::string f = d.write("panelbak-2.tar.gz", "x");
         // 25 hours are 90000 seconds, not below the limit of 86400, so the entry is stale.
         age(f, 25h);
         return f;
       },
       true},
      {"old directory of old files goes",
       [](base::TempDir& d) {
         std::string f = d.write("panels3-3/cred", "secret");
         age(f, 48h);
         age(d / "panels3-3", 48h);
         return d / "panels3-3";
       },
       true},
      {"unregistered name stays however old",
       [](base::TempDir& d) {
         std::string f = d.write("other-4", "x");
         age(f, 24h * 365);
         return f;
       },
       false},
      {"entry of another user stays",
       [](base::TempDir& d) {
         std::string f = d.write("panelbak-5", "x");
         // Giving a file away needs root. The sweep compares the owner with its effective user
         // before it looks at the age.
         EXPECT_EQ(::lchown(f.c_str(), 12345, 12345), 0);
         age(f, 48h);
         return f;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("backup-sweep");
    std::string entry = c.make(dir);
    int n = sweepStaleStaging(dir.path(), std::time(nullptr), 24h);
    EXPECT_EQ(n, c.removed ? 1 : 0);
    EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !c.removed);
  }
}

// A stale stage holding a tree as deep as an archive could make it is measured and removed with
// a few descriptors, under a limit far below its depth.
TEST(Staging, ASweepTakesAStaleStageAsDeepAsAnArchiveMadeIt) {
  system::testing::InPrivateNamespaces([] {
    base::TempDir dir("backup-sweep");
    system::testing::MountTmpfs(dir.path());
    std::string stage = dir.path() + "/panelbak-7";
    ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
    ASSERT_TRUE(sysinfo::testing::MakeDeepTree(stage, 20000, "x"));
    // Every level two days old, top down: a folder's own time changes none above it.
    struct timespec old[2] = {{.tv_sec = std::time(nullptr) - 48 * 3600, .tv_nsec = 0},
                              {.tv_sec = std::time(nullptr) - 48 * 3600, .tv_nsec = 0}};
    // The deepest path has over 40000 characters, more than the system takes in one call, so each
    // level is opened relative to the one above.
    int fd = ::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i <= 20000; ++i) {
      ASSERT_EQ(::futimens(fd, old), 0);
      if (i == 20000) {
        ASSERT_EQ(::utimensat(fd, "x", old, AT_SYMLINK_NOFOLLOW), 0);
        break;
      }
      int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      // A failed openat leaves -1 here, which ends the loop and fails the assertion after it.
      fd = next;
    }
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A walk holding one descriptor per level would run out at 32; newestMod would then answer
    // with the current time and the stage would stay.
    int n = sysinfo::testing::WithFewDescriptors(
        32, [&] { return sweepStaleStaging(dir.path(), std::time(nullptr), 24h); });
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(fs::exists(stage));
  });
}

// A fresh stage whose creator no longer runs (a job killed with its panel) goes at the next
// sweep, as the first one after a start; a stage of a running creator stays until it is old.
TEST(Staging, SweepTakesTheStagesOfCreatorsThatNoLongerRun) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  // An exited child keeps its /proc entry until it is waited for; afterwards processStart finds
  // none and gives 0, which matches no real start time.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ScratchArea area;
  // A real stage supplies this process's id, start time and name space, from which the cases below
  // build their names.
  std::string mine = *stageDir("panelbak-");
  std::string name = fs::path(mine).filename();
  // "panelbak-<pid>.<start>.<pid name space>.<random>"
  std::string rest = name.substr(std::string("panelbak-").size());
  std::vector<std::string> parts;
  // Collects only parts that end in a dot, so the random number after the last dot is left out.
  for (size_t at = 0, dot; (dot = rest.find('.', at)) != std::string::npos; at = dot + 1)
    parts.push_back(rest.substr(at, dot - at));
  ASSERT_EQ(parts.size(), 3u) << name;
  const std::string &pid = parts[0], &start = parts[1], &ns = parts[2];
  ASSERT_EQ(pid, std::to_string(::getpid())) << name;
  // Every entry is fresh, so only its creator tag can get it removed. If this process started at
  // tick 5000, a name with its id and 5001 belongs to a creator that is gone.
  struct Case {
    std::string name;
    std::string entry;
    bool removed;
  } cases[] = {
      {"this process's stage stays", name, false},
      {"a stage of a process that exited goes",
       fmt::format("panelrestore-{}.{}.{}.77", child, start, ns), true},
      {"a stage of an earlier process of the same id goes",
       fmt::format("panelsrv-{}.{}.{}.78.tar.gz", ::getpid(), std::stoull(start) + 1, ns), true},
      // Another sandbox or container sharing the scratch area: its process ids are not ours.
      {"a stage of another process-id name space stays until it is old",
       fmt::format("panelrestore-{}.{}.{}.79", child, start, std::stoull(ns) + 1), false},
      {"a name without a creator stays until it is old", "panelbak-12345", false},
      {"a creator that does not parse stays", "panelbak-x.y.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = area.dir / c.entry;
    if (!fs::exists(path)) area.dir.write(c.entry + "/f", "x");
    // Entries kept by earlier cases are still in the area, so a count of 0 or 1 also shows that
    // they stay.
    int n = sweepStaleStaging(area.dir.path(), std::time(nullptr), 24h);
    EXPECT_EQ(n, c.removed ? 1 : 0);
    EXPECT_EQ(fs::exists(path), !c.removed);
  }
}

// A mount left below a stale entry (a failed NFS unmount) is never entered: the entry stays
// and the mounted files are untouched. Runs in a child with its own mount namespace.
TEST(Staging, SweepNeverCrossesIntoAMountBelowAnEntry) {
  base::TempDir dir("backup-sweep");
  std::string mnt = dir / "panelnfs-6/mnt";
  fs::create_directories(mnt);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves by _exit, which skips the destructor of dir; the directory remains the
  // parent's to clean up.
  if (pid == 0) {
    // Mounts are made private first, so the tmpfs does not spread to the host's name space. Status
    // 77 means the system refused this setup and becomes a skip, apart from 1 for a failed check.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(77);
    FILE* f = std::fopen((mnt + "/remote").c_str(), "w");
    std::fputs("remote data", f);
    std::fclose(f);
    // Everything is backdated after the write, so no recent time in the tree can explain why the
    // entry stays.
    age(mnt + "/remote", 48h);
    age(mnt, 48h);
    age(dir / "panelnfs-6", 48h);
    int n = sweepStaleStaging(dir.path(), std::time(nullptr), 24h);
    bool kept = fs::exists(mnt + "/remote") && fs::exists(dir / "panelnfs-6");
    ::_exit(n == 0 && kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Staging, NewestModIsTheCurrentTimeWhenAPartCannotBeRead) {
  // Both sides read the clock, in either order, so one second of slack covers a tick between them.
  EXPECT_GE(newestMod("/nonexistent/entry"), std::time(nullptr) - 1);
}

TEST(Staging, SweepLoopSweepsAtStartAndLogsTheCount) {
  ScratchArea area;
  std::string f = area.dir.write("panelbak-7.tar.gz", "x");
  age(f, 25h);
  std::mutex mu;  // guards lines
  std::condition_variable cv;
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) {
    std::scoped_lock lock(mu);
    lines.emplace_back(l);
    cv.notify_all();
  });
  {
    // With a period of 6 hours, only the sweep at the start can run during the test.
    std::jthread loop([](std::stop_token stop) { stageSweepLoop(6h, stop); });
    std::unique_lock lock(mu);
    // Returns at the first line; a timeout shows up in the size check below. At the end of the
    // block the lock goes first, then the jthread requests stop and joins, so the sink is reset
    // only once the loop has ended.
    cv.wait_for(lock, 30s, [&] { return !lines.empty(); });
  }
  base::SetLogSink(nullptr);
  // Read without the mutex, since the logging thread has been joined. The logged count also
  // includes the owners' area beside /home, so 1 requires that nothing stale was there.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(
                "staging: removed 1 leftover scratch entries from interrupted backup/restore runs"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(fs::exists(f));
}

}  // namespace
}  // namespace panel::backup
