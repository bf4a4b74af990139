/*
 * Makes real changes under a temporary directory and checks whether the next version asked of a
 * path watch tells of them. The usual course is to lay out files, follow a path, ask for a
 * version, change something and ask again; the numbers are compared only for equality. The first
 * ask must come before the change, as it is what the later one is measured against. Nothing sleeps
 * in between, since the kernel queues an event before the changing call returns.
 */
#include "internal/base/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::base {
namespace {

// The assertion leaves only this helper: a failed call is recorded, but the caller runs on.
void Must(int rc, const std::string& what) { ASSERT_EQ(rc, 0) << what << ": " << strerror(errno); }

// Points link at target by making a new link beside it and renaming that over the old one. The
// name is never missing on the way, so the watch has to notice a replacement, not a removal.
void Relink(const std::string& target, const std::string& link) {
  std::string tmp = link + ".new";
  Must(::symlink(target.c_str(), tmp.c_str()), "symlink " + tmp);
  Must(::rename(tmp.c_str(), link.c_str()), "rename " + tmp);
}

TEST(PathWatch, EveryChangeOfWhatAPathNamesShowsAtTheNextAsk) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> before;  // the layout
    const char* path;                            // followed, below the directory
    std::function<void(const TempDir&)> change;
    bool changed;
  } cases[] = {
      {"written in place", [](const TempDir& d) { d.write("etc/f", "one"); }, "etc/f",
       [](const TempDir& d) { d.write("etc/f", "two"); }, true},
      {"renamed over", [](const TempDir& d) { d.write("etc/f", "one"); }, "etc/f",
       [](const TempDir& d) { ASSERT_TRUE(WriteFileAtomic(d / "etc/f", "one", 0644)); }, true},
      {"deleted", [](const TempDir& d) { d.write("etc/f", "one"); }, "etc/f",
       [](const TempDir& d) { Must(::unlink((d / "etc/f").c_str()), "unlink"); }, true},
      {"made where there was none", [](const TempDir& d) { d.write("etc/other", ""); }, "etc/f",
       [](const TempDir& d) { d.write("etc/f", ""); }, true},
      {"made with the directories on its way", [](const TempDir&) {}, "etc/apache2/conf",
       [](const TempDir& d) { d.write("etc/apache2/conf", ""); }, true},
      {"chmodded", [](const TempDir& d) { d.write("etc/f", "one"); }, "etc/f",
       [](const TempDir& d) { Must(::chmod((d / "etc/f").c_str(), 0600), "chmod"); }, true},
      {"a directory on its way chmodded", [](const TempDir& d) { d.write("etc/f", "one"); },
       "etc/f", [](const TempDir& d) { Must(::chmod((d / "etc").c_str(), 0700), "chmod"); }, true},
      {"a directory on its way replaced", [](const TempDir& d) { d.write("etc/f", "one"); },
       "etc/f",
       [](const TempDir& d) {
         // The rename alone counts, as a name on the path leaves its directory. The path must then
         // be walked again into the new etc, or the write that ends the loop would go unseen.
         Must(::rename((d / "etc").c_str(), (d / "old").c_str()), "rename");
         d.write("etc/f", "one");
       },
       true},
      {"written through another name of it",
       [](const TempDir& d) {
         d.write("etc/f", "one");
         d.write("elsewhere/keep", "");
         // A hard link in a directory the path does not pass through: only the watch on the file
         // itself, not the one on etc, can tell of a write made by this name.
         Must(::link((d / "etc/f").c_str(), (d / "elsewhere/g").c_str()), "link");
       },
       "etc/f", [](const TempDir& d) { d.write("elsewhere/g", "two"); }, true},
      {"a link on its way pointed elsewhere",
       [](const TempDir& d) {
         d.write("a/f", "one");
         d.write("b/f", "one");
         Must(::symlink("a", (d / "cur").c_str()), "symlink");
       },
       "cur/f", [](const TempDir& d) { Relink("b", d / "cur"); }, true},
      {"the file behind a link written in place",
       [](const TempDir& d) {
         d.write("real/f", "one");
         Must(::symlink((d / "real/f").c_str(), (d / "f").c_str()), "symlink");
       },
       "f", [](const TempDir& d) { d.write("real/f", "two"); }, true},
      {"the file behind a link deleted",
       [](const TempDir& d) {
         d.write("real/f", "one");
         // The target is relative here, where the case above has an absolute one, so the walk goes
         // on from the link's directory instead of starting again at the root.
         Must(::symlink("real/f", (d / "f").c_str()), "symlink");
       },
       "f", [](const TempDir& d) { Must(::unlink((d / "real/f").c_str()), "unlink"); }, true},
      {"a dangling link's target made",
       [](const TempDir& d) { Must(::symlink("real/f", (d / "f").c_str()), "symlink"); }, "f",
       [](const TempDir& d) { d.write("real/f", "one"); }, true},
      // What must not count, or nothing could be kept.
      {"a neighbour written and renamed over", [](const TempDir& d) { d.write("etc/f", "one"); },
       "etc/f",
       [](const TempDir& d) {
         // Making these files does raise events on the watch of etc, but under names the path does
         // not use, so they must leave the version alone.
         d.write("etc/g", "two");
         ASSERT_TRUE(WriteFileAtomic(d / "etc/h", "three", 0644));
       },
       false},
      {"read", [](const TempDir& d) { d.write("etc/f", "one"); }, "etc/f",
       [](const TempDir& d) {
         // No mask asks for opens or reads; if one did, a caller's own reading would spoil the
         // answer it keeps.
         std::string text;
         std::ifstream(d / "etc/f") >> text;
         ASSERT_EQ(text, "one");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("watch");
    c.before(dir);
    PathWatch watch;
    PathWatch::Id id = watch.Follow(dir / c.path);
    EXPECT_EQ(watch.Follow(dir / c.path), id);
    uint64_t first = watch.Version(id);
    // An equal number also shows that the path is really followed, as one that is not gets a new
    // number at each ask.
    EXPECT_EQ(watch.Version(id), first) << "nothing changed yet";
    c.change(dir);
    uint64_t after = watch.Version(id);
    EXPECT_EQ(after != first, c.changed);
    EXPECT_EQ(watch.Version(id), after) << "nothing changed since";
    // Still followed where the change has led: the path made anew is seen too.
    dir.write(c.path, "again");
    EXPECT_NE(watch.Version(id), after) << "written again";
  }
}

TEST(PathWatch, SeveralPathsChangeTogetherWhenAnyOfThemDoes) {
  TempDir dir("watch");
  dir.write("usr/sbin/apache2", "");
  PathWatch watch;
  // Two of the three do not exist yet, and one lacks its directories too; each is followed as far
  // as the look-up gets. The version of several paths is the highest of theirs, and as all draw
  // from one rising counter, a change of any one raises it.
  std::vector<PathWatch::Id> ids = {watch.Follow(dir / "usr/sbin/apache2"),
                                    watch.Follow(dir / "etc/apache2/apache2.conf"),
                                    watch.Follow(dir / "usr/sbin/nginx")};
  uint64_t v = watch.Version(ids);
  for (const char* made : {"etc/apache2/apache2.conf", "usr/sbin/nginx"}) {
    SCOPED_TRACE(made);
    dir.write(made, "");
    uint64_t now = watch.Version(ids);
    EXPECT_NE(now, v);
    EXPECT_EQ(watch.Version(ids), now);
    v = now;
  }
}

// A directory followed with its entries counts what happens to each of them; followed without,
// only what changes the look-up of the directory itself.
TEST(PathWatch, ADirectoryFollowedWithItsEntriesCountsEveryChangeOfThem) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    bool plain, entries;  // whether each way of following counts it
  } cases[] = {
      {"an entry written in place", [](const TempDir& d) { d.write("top/days/a", "two"); }, false,
       true},
      {"an entry renamed in",
       [](const TempDir& d) { ASSERT_TRUE(WriteFileAtomic(d / "top/days/a", "two", 0644)); }, false,
       true},
      {"an entry made", [](const TempDir& d) { d.write("top/days/b", "one"); }, false, true},
      {"an entry removed",
       [](const TempDir& d) { Must(::unlink((d / "top/days/a").c_str()), "unlink"); }, false, true},
      {"an entry chmodded",
       [](const TempDir& d) { Must(::chmod((d / "top/days/a").c_str(), 0600), "chmod"); }, false,
       true},
      {"the directory chmodded",
       [](const TempDir& d) { Must(::chmod((d / "top/days").c_str(), 0700), "chmod"); }, true,
       true},
      {"the directory replaced",
       [](const TempDir& d) {
         Must(::rename((d / "top/days").c_str(), (d / "old").c_str()), "rename");
         d.write("top/days/a", "one");
       },
       true, true},
      {"the directory above replaced",
       [](const TempDir& d) {
         Must(::rename((d / "top").c_str(), (d / "old").c_str()), "rename");
         d.write("top/days/a", "one");
       },
       true, true},
      {"an entry read",
       [](const TempDir& d) {
         std::string text;
         std::ifstream(d / "top/days/a") >> text;
         ASSERT_EQ(text, "one");
       },
       false, false},
      {"a neighbour of the directory written",
       [](const TempDir& d) { d.write("top/other", "two"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("watch");
    dir.write("top/days/a", "one");
    dir.write("top/other", "one");
    // Both ways of following use one instance, and so one kernel watch on the directory, with
    // their masks added up. Events of the entries arrive for both, and only the names kept with
    // each step hold the plain one apart.
    PathWatch watch;
    PathWatch::Id plain = watch.Follow(dir / "top/days"),
                  entries = watch.Follow(dir / "top/days", true);
    EXPECT_NE(plain, entries);
    EXPECT_EQ(watch.Follow(dir / "top/days", true), entries);
    uint64_t before[2], after[2], again[2];
    const PathWatch::Id ids[] = {plain, entries};
    watch.Versions(ids, before);
    c.change(dir);
    watch.Versions(ids, after);
    EXPECT_EQ(after[0] != before[0], c.plain) << "followed without its entries";
    EXPECT_EQ(after[1] != before[1], c.entries) << "followed with its entries";
    watch.Versions(ids, again);
    EXPECT_EQ(again[1], after[1]) << "nothing changed since";
    // Still followed where the change has led.
    dir.write("top/days/c", "again");
    EXPECT_NE(watch.Version(entries), after[1]) << "an entry made again";
  }
}

TEST(PathWatch, VersionsTellEachPathApart) {
  TempDir dir("watch");
  dir.write("a", "");
  dir.write("b", "");
  PathWatch watch;
  const PathWatch::Id ids[] = {watch.Follow(dir / "a"), watch.Follow(dir / "b"),
                               watch.Follow("relative/path")};
  EXPECT_EQ(watch.Count(), 3u);
  EXPECT_TRUE(watch.Following(ids[0]));
  EXPECT_FALSE(watch.Following(ids[2]));
  uint64_t v[3], now[3];
  watch.Versions(ids, v);
  dir.write("b", "two");
  watch.Versions(ids, now);
  EXPECT_EQ(now[0], v[0]) << "unchanged";
  EXPECT_NE(now[1], v[1]) << "written";
  EXPECT_NE(now[2], v[2]) << "not followed";
  // The relative path takes a new number from the shared counter at each ask, which must not move
  // the number of a path that is followed.
  EXPECT_EQ(watch.Version(ids[0]), now[0]) << "as one ask of it alone";
}

TEST(PathWatch, LostEventsCountAsAChangeOfEverything) {
  TempDir dir("watch");
  dir.write("f", "one");
  dir.write("a", "");
  dir.write("b", "");
  PathWatch watch;
  PathWatch::Id id = watch.Follow(dir / "f");
  uint64_t v = watch.Version(id);
  // Used when the limit cannot be opened for reading.
  int queued = 16384;
  // The loop makes one change more than the limit. Rounds 0 to 3 set b and a to 0600, then b and a
  // to 0644, so each event differs in name from the one before it.
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // Neighbours' events, told apart so that the kernel merges none, fill the queue; the
  // followed file's own change is then among those lost.
  for (int i = 0; i <= queued; ++i)
    Must(::chmod((dir / (i % 2 ? "a" : "b")).c_str(), i % 4 < 2 ? 0600 : 0644), "chmod");
  dir.write("f", "two");
  // The neighbours' names are not on the path, so it is the overflow event that has to make this
  // differ.
  EXPECT_NE(watch.Version(id), v);
}

TEST(PathWatch, AForkedChildLeavesItsParentsEventsAlone) {
  TempDir dir("watch");
  dir.write("f", "one");
  PathWatch watch;
  PathWatch::Id id = watch.Follow(dir / "f");
  uint64_t v = watch.Version(id);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child answers through its exit code, as a failed check recorded in its own copy of the
  // process would not reach the parent.
  if (pid == 0) {
    // The child follows the paths on a queue of its own: its first ask counts as a change, and
    // then it sees its own write.
    uint64_t a = watch.Version(id), b = watch.Version(id);
    std::ofstream(dir / "f") << "two";
    uint64_t c = watch.Version(id);
    ::_exit(a != v && b == a && c != b ? 0 : 1);
  }
  int status = 0;
  // Waiting first makes sure that the child's write is done before the parent asks.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(watch.Version(id), v) << "the child's write is the parent's to see";
}

TEST(PathWatch, AChangeIsSeenByEveryThreadThatAsksAfterIt) {
  TempDir dir("watch");
  dir.write("f", "0");
  PathWatch watch;
  PathWatch::Id id = watch.Follow(dir / "f");
  constexpr int kThreads = 4, kRounds = 200;
  // One place more than the askers, for the thread that writes. The first barrier lets them ask
  // only once the write has returned; the second holds the next write back until each has asked,
  // so every round has exactly one change to see.
  std::barrier changed(kThreads + 1), asked(kThreads + 1);
  std::atomic<int> stale{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&] {
      uint64_t last = watch.Version(id);
      asked.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        changed.arrive_and_wait();
        uint64_t now = watch.Version(id);
        // Counted, not asserted: a thread that returned early would leave the others waiting at a
        // barrier.
        if (now == last) stale++;
        last = now;
        asked.arrive_and_wait();
      }
    });
  }
  // Every asker has its starting version before the first write.
  asked.arrive_and_wait();
  for (int r = 0; r < kRounds; ++r) {
    dir.write("f", std::to_string(r + 1));
    changed.arrive_and_wait();
    asked.arrive_and_wait();
  }
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

TEST(PathWatch, APathThatCannotBeFollowedCountsAsChangedAtEveryAsk) {
  PathWatch watch;
  // The walk starts at the root, so a path without a leading slash is never armed, and each ask
  // counts as a change.
  PathWatch::Id id = watch.Follow("relative/path");
  uint64_t v = watch.Version(id);
  EXPECT_NE(watch.Version(id), v);
}

}  // namespace
}  // namespace panel::base
