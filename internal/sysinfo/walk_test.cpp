// The bounded walk over trees an account makes: 30,000 levels measured with a handful of
// descriptors (also under a descriptor limit far below the depth), the entry and time budgets,
// and folders moved or swapped for links while the walk is inside them.

#include "internal/sysinfo/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/sysinfo/deep_tree_testing.h"
#include "internal/sysinfo/filesize.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::sysinfo {
namespace {

constexpr int kDepth = 30000;

// Runs body on a 30,000-level tree with a file at the top and one at the bottom, on a tmpfs
// (the disk's file system removes so many folders slowly) in a private mount namespace.
void inDeepTree(const std::function<void(const std::string& top)>& body) {
  base::TempDir dir("deep-walk");
  system::testing::InPrivateNamespaces([&] {
    system::testing::MountTmpfs(dir.path());
    std::string top = dir / "www";
    ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
    std::ofstream(top + "/index.html") << "12345";
    ASSERT_TRUE(testing::MakeDeepTree(top, kDepth, "bottom.txt"));
    body(top);
  });
}

TEST(DeepTree, MeasuredWholeWithAFewDescriptors) {
  inDeepTree([](const std::string& top) {
    int before = testing::OpenFDs();
    int most = 0;
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    size_t deepest = 0;
    WalkResult res = WalkTree(fd, {}, [&](const WalkEntry& e) {
      deepest = std::max(deepest, e.Depth);
      if (e.Name == "bottom.txt") most = testing::OpenFDs();
      return Visit::Next;
    });
    ::close(fd);
    EXPECT_EQ(res.End, WalkEnd::Done);
    EXPECT_EQ(res.Entries, kDepth + 2);
    EXPECT_EQ(deepest, static_cast<size_t>(kDepth + 1));
    EXPECT_LE(most - before, 5) << "descriptors open at the bottom";
    EXPECT_EQ(testing::OpenFDs(), before);

    // The measurement reaches the bottom under a descriptor limit far below the depth.
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(testing::OpenFDs() + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    DirUsage use = dirUsage(top);
    ::setrlimit(RLIMIT_NOFILE, &was);
    EXPECT_EQ(use.Files, 2);
    EXPECT_EQ(use.Bytes, 12);
    EXPECT_FALSE(use.Partial);
  });
}

TEST(DeepTree, BudgetsEndTheWalkAndSaySo) {
  inDeepTree([](const std::string& top) {
    struct Case {
      const char* name;
      WalkLimits limits;
      bool stop;  // the visitor stops at the thousandth entry
      WalkEnd end;
      int64_t entries;  // -1: any below the whole
    };
    const Case cases[] = {
        {"entries", {.MaxEntries = 100}, false, WalkEnd::Budget, 100},
        {"time", {.MaxTime = std::chrono::nanoseconds(1)}, false, WalkEnd::Budget, -1},
        {"visitor", {}, true, WalkEnd::Stopped, 1000},
        {"none", {}, false, WalkEnd::Done, kDepth + 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      int64_t seen = 0;
      WalkResult res = WalkTree(fd, c.limits, [&](const WalkEntry&) {
        return c.stop && ++seen == 1000 ? Visit::Stop : Visit::Next;
      });
      ::close(fd);
      EXPECT_EQ(res.End, c.end);
      if (c.entries >= 0) {
        EXPECT_EQ(res.Entries, c.entries);
      } else {
        EXPECT_LT(res.Entries, kDepth + 2);
      }
    }
    DirUsage partial = dirUsage(top, {.MaxEntries = 10});
    EXPECT_TRUE(partial.Partial);
    EXPECT_EQ(partial.Files, 0);  // "d" comes before "index.html"
  });
}

// top/a/b/c/f with top/a/y and top/a/z after b, and a folder outside the tree that the walk must
// never enter; each case changes the tree when the walk reaches f.
TEST(WalkTree, FoldersMovedOrSwappedUnderTheWalk) {
  struct Case {
    const char* name;
    void (*change)(const std::string& top, const std::string& outside);
    WalkEnd end;
    bool seesZ;  // the walk goes on after b
  };
  const Case cases[] = {
      {"folder moved out of the tree",
       [](const std::string& top, const std::string& outside) {
         std::filesystem::rename(top + "/a/b", outside + "/b");
       },
       WalkEnd::Done, true},
      {"folder moved out and its parent renamed",
       [](const std::string& top, const std::string& outside) {
         std::filesystem::rename(top + "/a/b", outside + "/b");
         std::filesystem::rename(top + "/a", top + "/a-old");
       },
       WalkEnd::Changed, false},
      {"folder not walked yet swapped for a link",
       [](const std::string& top, const std::string& outside) {
         std::filesystem::remove_all(top + "/a/y");
         std::filesystem::create_directory_symlink(outside, top + "/a/y");
       },
       WalkEnd::Done, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("walk-moved");
    std::string top = dir / "top", outside = dir / "outside";
    std::filesystem::create_directories(top + "/a/b/c");
    std::filesystem::create_directories(top + "/a/y");
    std::filesystem::create_directories(top + "/a/z");
    std::filesystem::create_directories(outside + "/inner");
    std::ofstream(top + "/a/b/c/f") << "f";
    std::ofstream(outside + "/secret") << "secret";
    std::ofstream(outside + "/inner/secret2") << "secret";
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::set<std::string> seen;
    WalkResult res = WalkTree(fd, {}, [&](const WalkEntry& e) {
      seen.insert(e.Name);
      if (e.Name == "f") c.change(top, outside);
      return Visit::Next;
    });
    ::close(fd);
    EXPECT_EQ(res.End, c.end);
    EXPECT_FALSE(seen.contains("secret"));
    EXPECT_FALSE(seen.contains("inner"));
    EXPECT_FALSE(seen.contains("secret2"));
    EXPECT_EQ(seen.contains("z"), c.seesZ);
  }
}

}  // namespace
}  // namespace panel::sysinfo
