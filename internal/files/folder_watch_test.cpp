#include "internal/files/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/files/files.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::files {
namespace {

namespace fs = std::filesystem;
using system::testing::TempDir;
using system::testing::WriteFile;

constexpr int64_t kNobody = 65534;  // nobody: a user without root's rights

using Shown = std::map<std::string, std::pair<int64_t, std::string>>;  // name: size, time

// What a listing of dir must show of each entry: its size and local time as the owner's stat
// of it reads them, none where the owner may not read them.
Shown asTheOwnerSees(const std::string& dir) {
  Shown want;
  system::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(folder.ok()) << dir;
  AsOwner as(kNobody, kNobody);
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      want[name] = {0, ""};
      continue;
    }
    std::tm tm{};
    ::localtime_r(&st.st_mtim.tv_sec, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    want[name] = {st.st_size, text};
  }
  return want;
}

Shown listed(const Tree& t, std::string_view path, ListOrder order = {}) {
  Shown got;
  auto l = t.Scan(path, order);
  EXPECT_TRUE(l) << l.error().message();
  if (!l) return got;
  for (const Entry& e : l->Slice(0, l->size())) got[e.Name] = {e.Size, e.MTime};
  return got;
}

void own(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0); }

// Sets path's times to a day long past, so that any change shows in a time of minutes.
void age(const std::string& path) {
  struct timespec times[2] = {{978'350'400, 0}, {978'350'400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A home owned by nobody with a folder "seen": files of different sizes, a link, a subfolder
// with a file, and a file with a second name in another folder; each entry's time long past.
struct Seen {
  TempDir tmp{"folder-watch"};
  std::string home = tmp.path() + "/home";
  std::string dir = home + "/seen";
  std::string other = home + "/other";

  Seen() {
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(dir + "/sub");
    fs::create_directories(other);
    WriteFile(dir + "/a.txt", "a");
    WriteFile(dir + "/b.txt", "bbbbbbbb");
    WriteFile(dir + "/sub/inner.txt", "inner");
    fs::create_symlink("a.txt", dir + "/link");
    WriteFile(dir + "/twice.txt", "two names");
    fs::create_hard_link(dir + "/twice.txt", other + "/alias.txt");
    WriteFile(other + "/incoming.txt", "from elsewhere, longer");
    for (const auto& e : fs::recursive_directory_iterator(home)) own(e.path());
    own(home);
    for (const auto& e : fs::recursive_directory_iterator(dir)) age(e.path());
    age(dir);
  }
  Tree tree() const {
    auto t = Tree::Open({.Dir = home, .Writable = home, .UID = kNobody, .GID = kNobody});
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }
};

// A process of its own that appends to path and holds it open until it is ended.
struct Writer {
  pid_t pid = -1;
  explicit Writer(const std::string& path, const std::string& text) {
    std::string line = "exec 3>>'" + path + "'; printf '" + text + "' >&3; exec sleep 60";
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Writer() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Waits until the file at path has size bytes, as another process writes it.
void waitForSize(const std::string& path, uintmax_t size) {
  for (int i = 0; i < 500 && fs::file_size(path) != size; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fs::file_size(path), size);
}

// The details a listing shows are kept for the next listings of the folder, and each change
// to an entry (or to who may read the entries) shows at the next listing all the same: each
// change is made after two listings of a fresh folder, in name order and by size, have kept
// what they read.
TEST(FolderWatch, AKeptDetailShowsEveryChangeAtTheNextListing) {
  std::vector<std::unique_ptr<Writer>> writers;
  struct Case {
    const char* name;
    std::function<void(Seen&)> change;
  } cases[] = {
      {"as it was", [](Seen&) {}},
      {"a file grows in place",
       [](Seen& s) { std::ofstream(s.dir + "/a.txt", std::ios::app) << "more"; }},
      {"a file is cut short", [](Seen& s) { fs::resize_file(s.dir + "/b.txt", 3); }},
      {"a file's time is set",
       [](Seen& s) {
         struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (s.dir + "/a.txt").c_str(), now, 0), 0);
       }},
      {"a link's own time is set",
       [](Seen& s) {
         struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (s.dir + "/link").c_str(), now, AT_SYMLINK_NOFOLLOW), 0);
       }},
      {"the folder may be read but no longer searched",
       [](Seen& s) { ASSERT_EQ(::chmod(s.dir.c_str(), 0600), 0); }},
      {"a file is renamed and another takes its name",
       [](Seen& s) {
         fs::rename(s.dir + "/a.txt", s.dir + "/z.txt");
         fs::rename(s.dir + "/b.txt", s.dir + "/a.txt");
       }},
      {"a file is deleted and one from another folder takes its name",
       [](Seen& s) {
         fs::remove(s.dir + "/b.txt");
         fs::rename(s.other + "/incoming.txt", s.dir + "/b.txt");
       }},
      {"another process writes a file and keeps it open",
       [&](Seen& s) {
         writers.push_back(std::make_unique<Writer>(s.dir + "/b.txt", "written"));
         waitForSize(s.dir + "/b.txt", 8 + 7);
       }},
      {"a subfolder gains an entry", [](Seen& s) { WriteFile(s.dir + "/sub/new.txt", "new"); }},
      {"a subfolder loses one", [](Seen& s) { fs::remove(s.dir + "/sub/inner.txt"); }},
      {"a file is written through its other name",
       [](Seen& s) { std::ofstream(s.other + "/alias.txt", std::ios::app) << " and more"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen s;
    Tree t = s.tree();
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(listed(t, "seen"), asTheOwnerSees(s.dir)) << "round " << round;
      EXPECT_EQ(listed(t, "seen", {.Sort = ListSort::Size}), asTheOwnerSees(s.dir));
    }
    c.change(s);
    Shown want = asTheOwnerSees(s.dir);
    EXPECT_EQ(listed(t, "seen"), want);
    EXPECT_EQ(listed(t, "seen", {.Sort = ListSort::Size}), want);
    // And again, from what this listing kept.
    EXPECT_EQ(listed(t, "seen"), want);
  }
}

// A detail root's listing kept is not shown to an owner who may read the folder's names but
// not search it, and so may not read its entries' details.
TEST(FolderWatch, KeptDetailsReachOnlyWhoMayReadThem) {
  Seen s;
  ASSERT_EQ(::chmod(s.dir.c_str(), 0744), 0);
  ASSERT_EQ(::chown(s.dir.c_str(), 0, 0), 0);
  auto asRoot = Tree::Open({.Dir = s.home, .Writable = s.home});
  ASSERT_TRUE(asRoot) << asRoot.error().message();
  for (int round = 0; round < 2; ++round) {
    Shown all = listed(*asRoot, "seen");
    ASSERT_EQ(all.count("a.txt"), 1u);
    EXPECT_EQ(all["a.txt"].first, 1);
  }
  Shown theirs = listed(s.tree(), "seen");
  ASSERT_EQ(theirs.size(), asTheOwnerSees(s.dir).size());
  for (const auto& [name, shown] : theirs) {
    EXPECT_EQ(shown, (std::pair<int64_t, std::string>{0, ""})) << name;
  }
}

// The inodes this process watches with inotify, from each queue's fdinfo.
std::multiset<uint64_t> watchedInodes() {
  std::multiset<uint64_t> inodes;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      unsigned long long ino = 0;
      if (std::sscanf(line.c_str(), "inotify wd:%*x ino:%llx", &ino) == 1) inodes.insert(ino);
    }
  }
  return inodes;
}

uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The watched folders are bounded: listing more folders than are watched lets go of the
// least recently listed one, watches and all, and what it kept; listed again, it shows its
// entries as they are now.
TEST(FolderWatch, AFolderLetGoShowsItsEntriesAsTheyAreWhenListedAgain) {
  Seen s;
  std::vector<std::string> others;
  for (size_t i = 0; i <= FolderWatch::kFolders; ++i) {
    others.push_back("many/" + std::to_string(i));
    fs::create_directories(s.home + "/" + others.back() + "/sub");
    WriteFile(s.home + "/" + others.back() + "/file", "x");
  }
  for (const auto& e : fs::recursive_directory_iterator(s.home + "/many")) own(e.path());
  own(s.home + "/many");
  Tree t = s.tree();
  const size_t before = watchedInodes().size();
  EXPECT_EQ(listed(t, "seen"), asTheOwnerSees(s.dir));
  EXPECT_EQ(watchedInodes().count(inodeOf(s.dir)), 1u);
  for (const std::string& o : others) EXPECT_EQ(listed(t, o), asTheOwnerSees(s.home + "/" + o));
  std::multiset<uint64_t> now = watchedInodes();
  EXPECT_EQ(now.count(inodeOf(s.dir)), 0u);
  EXPECT_EQ(now.count(inodeOf(s.dir + "/sub")), 0u);
  // Each listed folder and its shown subfolder: no more than the bound, whatever was listed.
  EXPECT_LE(now.size(), before + 2 * FolderWatch::kFolders);

  std::ofstream(s.dir + "/a.txt", std::ios::app) << "while let go";
  WriteFile(s.dir + "/sub/new.txt", "new");
  EXPECT_EQ(listed(t, "seen"), asTheOwnerSees(s.dir));
  EXPECT_EQ(watchedInodes().count(inodeOf(s.dir)), 1u);
}

// Events lost to a full queue drop everything kept: a change whose event came after the queue
// overflowed shows at the next listing.
TEST(FolderWatch, AnOverflowDropsEverythingKept) {
  Seen s;
  Tree t = s.tree();
  for (int round = 0; round < 2; ++round) EXPECT_EQ(listed(t, "seen"), asTheOwnerSees(s.dir));
  int queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  ASSERT_GT(queued, 0);
  // Changes of two names in turn, which the kernel cannot merge into one event.
  struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  const std::string a = s.dir + "/sub", b = s.dir + "/link";
  for (int i = 0; i <= queued; ++i)
    ASSERT_EQ(::utimensat(AT_FDCWD, (i % 2 ? a : b).c_str(), now, AT_SYMLINK_NOFOLLOW), 0);
  std::ofstream(s.dir + "/a.txt", std::ios::app) << "after the queue filled";
  EXPECT_EQ(listed(t, "seen"), asTheOwnerSees(s.dir));
  EXPECT_EQ(listed(t, "seen"), asTheOwnerSees(s.dir));
}

}  // namespace
}  // namespace panel::files
