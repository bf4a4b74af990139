#include "internal/files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/sysinfo/deep_tree_testing.h"
#include "internal/sysinfo/filesize.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::files {
namespace {

namespace fs = std::filesystem;
using system::testing::PathExists;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

constexpr int64_t kOwner = 65534;  // nobody: a user without root's rights

// A home owned by nobody holding what a tenant could plant: links out of the root (absolute and
// relative), a link that stays inside, a named pipe, a root-owned secret beside the home.
struct Planted {
  TempDir tmp{"files-test"};
  std::string home = tmp.path() + "/home";
  std::string outside = tmp.path() + "/outside";

  Planted() {
    ::chmod(tmp.path().c_str(), 0755);  // the owner walks in from here
    fs::create_directories(home + "/www/sub");
    fs::create_directories(outside);
    WriteFile(home + "/a.txt", "alpha\n");
    WriteFile(outside + "/secret", "root only\n", 0600);
    fs::create_directory_symlink("/etc", home + "/etclink");
    fs::create_directory_symlink("../outside", home + "/uplink");
    fs::create_symlink(outside + "/secret", home + "/www/secretlink");
    fs::create_directory_symlink("www", home + "/inner");
    EXPECT_EQ(::mkfifo((home + "/pipe").c_str(), 0644), 0);
    for (const auto& e : fs::recursive_directory_iterator(home))
      EXPECT_EQ(::lchown(e.path().c_str(), kOwner, kOwner), 0);
    EXPECT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
  }
  Tree tree() const {
    auto t = Tree::Open({.Dir = home, .Writable = home, .UID = kOwner, .GID = kOwner});
    EXPECT_TRUE(t) << t.error().message();
    return std::move(*t);
  }
};

std::string errOf(const base::Result<void>& r) { return r ? "" : r.error().message(); }

TEST(FileNames, KeepFileNameAndCleanRel) {
  struct Case {
    std::string_view in, name, rel;
  } cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"../x", "x", "x"},
      {"..", "", ""},
      {".", "", ""},
      {"a/b", "b", "a/b"},
      {"a\\b", "", "a\\b"},
      {"", "", ""},
      {"../../etc", "etc", "etc"},
      {"www/shop", "shop", "www/shop"},
      {"www//shop", "shop", "www/shop"},
      {"www/./shop", "shop", "www/shop"},
      {"www/shop/", "", "www/shop"},
      {"/www", "www", "www"},
      {"www/..", "", ""},
      {"...", "...", "..."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(keepFileName(k.in), k.name);
    EXPECT_EQ(cleanRel(k.in), k.rel);
  }
}

// The whole folder at path in its name order, each entry read in detail.
base::Result<std::vector<Entry>> listAll(const Tree& t, std::string_view path,
                                         std::string* rel = nullptr) {
  Listing l = TRY(t.Scan(path));
  if (rel) *rel = l.rel();
  return l.Slice(0, l.size());
}

std::vector<std::string> namesOf(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.Name);
  return names;
}

// Waits until path has been unchanged for over a second, when a listing of it is kept for the
// next ones.
void waitSettled(const std::string& path) {
  for (;;) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const struct timespec& changed =
        st.st_ctim.tv_sec > st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec > changed.tv_sec + 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Folders first, then names without regard to case with digit runs by their value (box9 before
// box10, leading zeros aside), bytes breaking ties (so "A" before "a"); a search keeps the
// entries whose names hold it in any case; size and time orders break their ties by name; a
// descending order keeps the folders first. The same from a folder just written, whose read
// serves one listing, and from a settled one, whose read and name order later listings share.
TEST(FileTree, ListingOrderSearchAndSlices) {
  TempDir tmp("files-order");
  for (const char* d : {"Zdir", "dir", "Dir", "dir10", "dir9"})
    fs::create_directory(tmp.path() + "/" + d);
  struct File {
    const char* name;
    size_t size;
    time_t age;  // seconds before now
  } files[] = {{"b", 3, 50},     {"a", 1, 10},       {"C", 3, 40},      {"A", 2, 30},
               {"box10", 9, 20}, {"box9", 4, 60},    {"box010", 5, 70}, {"_x", 7, 80},
               {"B", 6, 90},     {"box1009", 8, 15}, {"box100", 8, 25}};
  time_t now = ::time(nullptr);
  for (const File& f : files) {
    std::string path = tmp.path() + "/" + f.name;
    WriteFile(path, std::string(f.size, 'x'));
    struct timespec times[2] = {{now - f.age, 0}, {now - f.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  auto t = Tree::Open({.Dir = tmp.path(), .Writable = tmp.path()});
  ASSERT_TRUE(t) << t.error().message();
  using V = std::vector<std::string>;
  const V dirs = {"Dir", "dir", "dir9", "dir10", "Zdir"};
  struct Case {
    std::string label;
    ListOrder order;
    std::optional<V> folders;  // none: five folders in any order (they share their time)
    V files;
  } cases[] = {
      {"name",
       {},
       dirs,
       {"_x", "A", "a", "B", "b", "box9", "box010", "box10", "box100", "box1009", "C"}},
      {"name descending",
       {.Desc = true},
       V(dirs.rbegin(), dirs.rend()),
       {"C", "box1009", "box100", "box10", "box010", "box9", "b", "B", "a", "A", "_x"}},
      {"search", {.Search = "BOX1"}, V{}, {"box10", "box100", "box1009"}},
      {"search a folder", {.Search = "dir1"}, V{"dir10"}, {}},
      {"search nothing", {.Search = "nothing"}, V{}, {}},
      {"size",
       {.Sort = ListSort::Size},
       std::nullopt,
       {"a", "A", "b", "C", "box9", "box010", "B", "_x", "box100", "box1009", "box10"}},
      {"time descending",
       {.Sort = ListSort::MTime, .Desc = true},
       std::nullopt,
       {"a", "box1009", "box10", "box100", "A", "C", "b", "box9", "box010", "_x", "B"}},
  };
  for (bool kept : {false, true}) {
    if (kept) waitSettled(tmp.path());
    for (const Case& k : cases) {
      SCOPED_TRACE(k.label + (kept ? ", kept" : ", fresh"));
      auto l = t->Scan("", k.order);
      ASSERT_TRUE(l) << l.error().message();
      EXPECT_EQ(l->total(), 16u);
      std::vector<Entry> entries = l->Slice(0, l->size());
      V folders, rest;
      for (const Entry& e : entries) {
        if (e.Dir) {
          EXPECT_TRUE(rest.empty()) << e.Name << " after a file";
        }
        (e.Dir ? folders : rest).push_back(e.Name);
        if (!e.Dir) {
          EXPECT_GT(e.Size, 0) << e.Name;
        }
        EXPECT_EQ(e.MTime.size(), 16u) << e.Name;
      }
      if (k.folders) {
        EXPECT_EQ(folders, *k.folders);
      } else {
        EXPECT_EQ(folders.size(), dirs.size());
      }
      EXPECT_EQ(rest, k.files);

      // A listing orders only as far as its slices reach: windows taken out of turn from a fresh
      // one are the windows of the whole order.
      auto fresh = t->Scan("", k.order);
      ASSERT_TRUE(fresh);
      const size_t n = fresh->size();
      std::map<size_t, V> windows;
      for (auto [from, to] :
           {std::pair<size_t, size_t>{std::min<size_t>(5, n), std::min<size_t>(9, n)},
            {0, std::min<size_t>(3, n)},
            {std::min<size_t>(3, n), std::min<size_t>(5, n)},
            {std::min<size_t>(9, n), n}})
        windows[from] = namesOf(fresh->Slice(from, to));
      V pieced;
      for (const auto& [from, names] : windows)
        pieced.insert(pieced.end(), names.begin(), names.end());
      EXPECT_EQ(pieced, namesOf(entries));
    }
  }

  // A slice is a window of the order, cut at the end, empty past it.
  auto l = t->Scan("", {});
  ASSERT_TRUE(l);
  EXPECT_EQ(namesOf(l->Slice(4, 7)), (V{"Zdir", "_x", "A"}));
  EXPECT_EQ(namesOf(l->Slice(14, 50)), (V{"box1009", "C"}));
  EXPECT_TRUE(l->Slice(16, 66).empty());
  EXPECT_TRUE(l->Slice(99, 149).empty());
}

// A listing reads as the owner: another account's closed folder is empty, and in one the owner
// may read but not search, the names show without the details only root could read.
TEST(FileTree, ListingReadsAsTheOwner) {
  Planted p;
  constexpr int64_t kOther = 65533;
  for (auto [name, mode] : {std::pair{"closed", 0700}, std::pair{"peek", 0744}}) {
    std::string dir = p.home + "/" + name;
    fs::create_directory(dir);
    WriteFile(dir + "/private.txt", "theirs\n");
    ASSERT_EQ(::chown((dir + "/private.txt").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  }
  Tree t = p.tree();
  auto closed = listAll(t, "closed");
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(closed->empty());
  auto peek = listAll(t, "peek");
  ASSERT_TRUE(peek) << peek.error().message();
  ASSERT_EQ(peek->size(), 1u);
  EXPECT_EQ((*peek)[0].Name, "private.txt");
  EXPECT_EQ((*peek)[0].Size, 0);
  EXPECT_EQ((*peek)[0].MTime, "");
}

// A folder's read is kept while the folder is unchanged, and what a kept read shows is still
// what the folder holds and what the lister may see: each change is made to a settled folder
// whose last listing was kept, and the next listing must show it; sizes and times change
// without the folder and are read at every listing; another account that may not list the
// folder gets nothing of what was kept of it.
TEST(FileTree, AKeptFolderReadShowsEveryChangeAndOnlyToWhoMayListIt) {
  Planted p;
  constexpr int64_t kOther = 65533;
  const std::string dir = p.home + "/kept";
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  for (const char* name : {"a.txt", "b.txt"}) WriteFile(dir + "/" + name, "x");
  auto own = [&](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kOwner, kOwner), 0); };
  for (const char* name : {"", "/a.txt", "/b.txt"}) own(dir + name);
  Tree t = p.tree();
  auto other = Tree::Open({.Dir = p.home, .Writable = p.home, .UID = kOther, .GID = kOther});
  ASSERT_TRUE(other) << other.error().message();
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void()> change;
    V byName, bySize;
  } cases[] = {
      {"as it was", [] {}, {"a.txt", "b.txt"}, {"a.txt", "b.txt"}},
      {"a file grows in place",
       [&] { WriteFile(dir + "/a.txt", "xxx"); },
       {"a.txt", "b.txt"},
       {"b.txt", "a.txt"}},
      {"a file is added",
       [&] {
         WriteFile(dir + "/c.txt", "xx");
         own(dir + "/c.txt");
       },
       {"a.txt", "b.txt", "c.txt"},
       {"b.txt", "c.txt", "a.txt"}},
      {"a file is removed",
       [&] { fs::remove(dir + "/b.txt"); },
       {"a.txt", "c.txt"},
       {"c.txt", "a.txt"}},
      {"a file is renamed",
       [&] { fs::rename(dir + "/c.txt", dir + "/d.txt"); },
       {"a.txt", "d.txt"},
       {"d.txt", "a.txt"}},
      {"a file becomes a folder",
       [&] {
         fs::remove(dir + "/d.txt");
         fs::create_directory(dir + "/d.txt");
         own(dir + "/d.txt");
       },
       {"d.txt", "a.txt"},
       {"d.txt", "a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waitSettled(dir);
    auto before = listAll(t, "kept");  // kept: the folder has settled
    ASSERT_TRUE(before) << before.error().message();
    c.change();
    auto named = listAll(t, "kept");
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(namesOf(*named), c.byName);
    auto sized = t.Scan("kept", {.Sort = ListSort::Size});
    ASSERT_TRUE(sized) << sized.error().message();
    std::vector<Entry> entries = sized->Slice(0, sized->size());
    EXPECT_EQ(namesOf(entries), c.bySize);
    for (const Entry& e : entries) {
      if (!e.Dir) {
        EXPECT_EQ(e.Size, static_cast<int64_t>(fs::file_size(dir + "/" + e.Name))) << e.Name;
      }
    }
    // The same folder, its read kept, listed by an account that may not read it.
    auto theirs = listAll(*other, "kept");
    ASSERT_TRUE(theirs) << theirs.error().message();
    EXPECT_EQ(namesOf(*theirs), V{});
    auto found = other->Scan("kept", {.Search = "a"});
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->total(), 0u);
  }
}

// Reads stay in the root whatever the links say; a link that stays inside is followed.
TEST(FileTree, ReadsNeverLeaveTheRoot) {
  Planted p;
  Tree t = p.tree();
  std::string rel;
  auto root = listAll(t, "", &rel);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(rel, "");
  ASSERT_GE(root->size(), 2u);
  EXPECT_TRUE((*root)[0].Dir);  // folders first: www
  bool pipeListed = false;
  for (const Entry& e : *root) {
    if (e.Name == "pipe") pipeListed = true;
    if (e.Name == "etclink") {
      EXPECT_FALSE(e.Dir);
    }
  }
  EXPECT_TRUE(pipeListed);

  auto climbed = listAll(t, "../../etc", &rel);
  ASSERT_TRUE(climbed);
  EXPECT_EQ(rel, "etc");
  EXPECT_TRUE(climbed->empty());
  auto inner = listAll(t, "inner/sub", &rel);
  ASSERT_TRUE(inner) << inner.error().message();

  for (const char* out : {"etclink", "etclink/ssl", "uplink", "www/secretlink"}) {
    SCOPED_TRACE(out);
    auto listed = t.Scan(out);
    auto read = t.OpenFile(out);
    if (std::string_view(out) != "www/secretlink") {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().message(), kOutside);
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), kOutside);
  }
  auto pipe = t.OpenFile("pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), kNotAFile);
  EXPECT_FALSE(t.OpenFile("www"));
  EXPECT_TRUE(t.OpenFile("a.txt"));
}

// Every change works inside the writable root as the owner: links are never written through,
// names are cut to one element, the root itself is never renamed or removed, and what is made
// belongs to the owner.
TEST(FileTree, ChangesStayInsideAndBelongToTheOwner) {
  Planted p;
  Tree t = p.tree();
  struct Case {
    const char* op;
    const char* path;
    OpArgs args;
    std::string err;
  } cases[] = {
      {"mkdir", "www", {.Name = "a/b"}, ""},
      {"mkdir", "www", {.Name = ".."}, std::string(kNameRequired)},
      {"mkdir", "etclink", {.Name = "x"}, std::string(kOutside)},
      {"newfile", "", {.Name = "a.txt"}, "open a.txt: file exists"},
      {"newfile", "www", {.Name = "new.txt"}, ""},
      {"rename", "", {.Name = "x"}, std::string(kReadOnly)},
      {"delete", "", {}, std::string(kReadOnly)},
      {"save", "pipe", {.Content = "x"}, std::string(kNotAFile)},
      {"save", "www/secretlink", {.Content = "pwned"}, std::string(kNotAFile)},
      {"save", "uplink/secret", {.Content = "pwned"}, std::string(kOutside)},
      {"save", "a.txt", {.Content = "beta\n"}, ""},
      {"copy", "www", {.Dest = "www/sub"}, "cannot copy a folder into itself"},
      {"move", "www", {.Dest = "inner"}, "cannot move a folder into itself"},
      {"copy", "a.txt", {.Dest = ""}, "cannot copy a.txt onto itself: choose another folder"},
      {"copy", "a.txt", {.Dest = "etclink"}, std::string(kOutside)},
      {"copy", "www", {.Dest = "copied"}, "open copied: no such file or directory"},
      {"frobnicate", "a.txt", {}, "unknown operation"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.op) + " " + k.path);
    EXPECT_EQ(errOf(t.Op(k.op, k.path, k.args)), k.err);
  }
  struct stat st {};
  ASSERT_EQ(::stat((p.home + "/www/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOwner));
  ASSERT_EQ(::stat((p.home + "/www/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOwner));
  EXPECT_EQ(ReadText(p.home + "/a.txt"), "beta\n");
  EXPECT_EQ(ReadText(p.outside + "/secret"), "root only\n");
  EXPECT_FALSE(PathExists("/etc/x"));

  // A copy keeps links as links, drops setuid and setgid, and belongs to the owner.
  WriteFile(p.home + "/www/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::chown((p.home + "/www/tool").c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod((p.home + "/www/tool").c_str(), 06755), 0);
  ASSERT_EQ(errOf(t.Op("mkdir", "", {.Name = "copied"})), "");
  ASSERT_EQ(errOf(t.Op("copy", "www", {.Dest = "copied"})), "");
  EXPECT_TRUE(fs::is_symlink(p.home + "/copied/www/secretlink"));
  ASSERT_EQ(::stat((p.home + "/copied/www/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kOwner));
  ASSERT_EQ(errOf(t.Op("move", "copied/www", {.Dest = ""})),
            "move copied/www: directory not empty");
  ASSERT_EQ(errOf(t.Op("rename", "copied/www", {.Name = "moved"})), "");
  ASSERT_EQ(errOf(t.Op("move", "copied/moved", {.Dest = "www"})), "");
  EXPECT_TRUE(fs::is_directory(p.home + "/www/moved/sub"));
  ASSERT_EQ(errOf(t.Op("delete", "www", {})), "");
  EXPECT_FALSE(PathExists(p.home + "/www"));
  EXPECT_EQ(ReadText(p.outside + "/secret"), "root only\n");

  // Uploads: a client name is cut to its last element, ".." is skipped, a link or pipe at the
  // name is never written through.
  std::string body = "uploaded";
  auto source = [&body, done = false](char* buf, size_t n) mutable -> base::Result<size_t> {
    if (done) return size_t{0};
    done = true;
    size_t k = std::min(n, body.size());
    std::memcpy(buf, body.data(), k);
    return k;
  };
  ASSERT_EQ(errOf(t.Store("", "../up.txt", source)), "");
  EXPECT_EQ(ReadText(p.home + "/up.txt"), "uploaded");
  EXPECT_EQ(errOf(t.Store("", "..", source)), "");
  EXPECT_EQ(errOf(t.Store("uplink", "x", source)), std::string(kOutside));
  EXPECT_EQ(errOf(t.Store("", "pipe", source)), std::string(kNotAFile));
  fs::create_symlink(p.outside + "/secret", p.home + "/planted");
  EXPECT_EQ(errOf(t.Store("", "planted", source)), std::string(kNotAFile));
  EXPECT_EQ(ReadText(p.outside + "/secret"), "root only\n");
}

// A copy of a file with holes (which an account makes of any size in a moment) writes its data
// only: the holes stay holes, and the copy reads as the file does.
TEST(FileTree, ACopyKeepsTheHolesOfASparseFile) {
  Planted p;
  Tree t = p.tree();
  constexpr off_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    off_t size;
    off_t dataAt;  // where 4 KiB of data lie; -1: none
  } cases[] = {
      {"data between holes", 64 * kMiB, 32 * kMiB},
      {"data first, a hole to the end", 64 * kMiB, 0},
      {"holes only", 256 * kMiB, -1},
  };
  ASSERT_EQ(errOf(t.Op("mkdir", "", {.Name = "copies"})), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = p.home + "/sparse";
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    std::string data(4096, 'x');
    if (c.dataAt >= 0) {
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), c.dataAt), 4096);
    }
    ::close(fd);
    ASSERT_EQ(::lchown(src.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(errOf(t.Op("copy", "sparse", {.Dest = "copies"})), "");
    std::string copy = p.home + "/copies/sparse";
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, c.size);
    EXPECT_LT(static_cast<off_t>(st.st_blocks) * 512, kMiB);
    fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string got(4096, '\0');
    off_t at = c.dataAt >= 0 ? c.dataAt : c.size / 2;
    EXPECT_EQ(::pread(fd, got.data(), got.size(), at), 4096);
    EXPECT_EQ(got, c.dataAt >= 0 ? data : std::string(4096, '\0'));
    ::close(fd);
    ASSERT_EQ(errOf(t.Op("delete", "copies/sparse", {})), "");
  }
}

// A folder 30,000 levels deep (as "mkdir d; cd d" in a loop makes it) is copied and deleted
// whole, with a few descriptors and no recursion, under a descriptor limit far below its depth.
// The folders live on a tmpfs in the home: the disk's file system removes them slowly.
TEST(FileTree, CopiesAndDeletesAThirtyThousandLevelFolder) {
  Planted p;
  ASSERT_EQ(::mkdir((p.home + "/area").c_str(), 0755), 0);
  system::testing::InPrivateNamespaces([&] {
    system::testing::MountTmpfs(p.home + "/area");
    ASSERT_EQ(::chown((p.home + "/area").c_str(), kOwner, kOwner), 0);
    Tree t = p.tree();
    ASSERT_EQ(errOf(t.Op("mkdir", "area", {.Name = "deep"})), "");
    ASSERT_EQ(errOf(t.Op("mkdir", "area", {.Name = "copies"})), "");
    ASSERT_TRUE(
        sysinfo::testing::MakeDeepTree(p.home + "/area/deep", 30000, "bottom.txt", kOwner, kOwner));
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    struct rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(sysinfo::testing::OpenFDs() + 32);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::string copied = errOf(t.Op("copy", "area/deep", {.Dest = "area/copies"}));
    ASSERT_EQ(copied, "");
    sysinfo::DirUsage use = sysinfo::dirUsage(p.home + "/area/copies/deep", {});
    EXPECT_EQ(use.Files, 1);
    EXPECT_EQ(use.Bytes, 7);
    EXPECT_FALSE(use.Partial);
    EXPECT_EQ(errOf(t.Op("delete", "area/deep", {})), "");
    EXPECT_EQ(errOf(t.Op("delete", "area/copies/deep", {})), "");
    ::setrlimit(RLIMIT_NOFILE, &was);
    EXPECT_FALSE(PathExists(p.home + "/area/deep"));
    EXPECT_FALSE(PathExists(p.home + "/area/copies/deep"));
  });
}

// The owner's ids decide: a root-owned file inside the home cannot be read or changed through
// the tree, though the panel runs as root.
TEST(FileTree, WorksWithTheOwnersRightsOnly) {
  Planted p;
  WriteFile(p.home + "/rootfile", "root's\n", 0600);
  Tree t = p.tree();
  auto read = t.OpenFile("rootfile");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("permission denied"), std::string::npos)
      << read.error().message();
  EXPECT_NE(errOf(t.Op("save", "rootfile", {.Content = "x"})), "");
  EXPECT_EQ(ReadText(p.home + "/rootfile"), "root's\n");
  EXPECT_EQ(::geteuid(), 0u);  // the thread's own ids came back
  EXPECT_EQ(ReadText(p.outside + "/secret"), "root only\n");
}

// Whether CAP_SYS_RESOURCE, which lets root's writes pass a disk quota, is in this thread's
// effective set.
bool resourceCapable() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
}

// An upload is written with the owner's rights, its quota included: root's resource capability
// is down while the body is written and back afterwards. A file whose body fails partway is no
// copy of what was sent and is removed, even where it replaced one.
TEST(FileTree, StoresUploadsWithinTheOwnersQuota) {
  Planted p;
  Tree t = p.tree();
  // Some containers withhold the capability from root altogether; then it stays away.
  const bool held = resourceCapable();
  struct Case {
    const char* name;
    bool fails;
    std::string err;
  } cases[] = {
      {"whole", false, ""},
      {"cut short", true, "client gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool capableMeanwhile = true;
    int calls = 0;
    auto source = [&](char* buf, size_t n) -> base::Result<size_t> {
      capableMeanwhile = resourceCapable();
      if (++calls == 2) return c.fails ? base::Err("client gone") : base::Result<size_t>(0);
      std::memset(buf, 'x', n);
      return n;
    };
    EXPECT_EQ(errOf(t.Store("", "a.txt", source)), c.err);
    EXPECT_FALSE(capableMeanwhile);
    EXPECT_EQ(resourceCapable(), held);
    EXPECT_EQ(PathExists(p.home + "/a.txt"), !c.fails);
  }
}

// A cage is readable whole and writable only in the home: a relative link from the home into
// the cage's /etc is not a way to write there.
TEST(FileTree, CageIsWritableOnlyInTheHome) {
  TempDir tmp("files-cage");
  ::chmod(tmp.path().c_str(), 0755);
  std::string cage = tmp.path() + "/cage";
  fs::create_directories(cage + "/etc");
  fs::create_directories(cage + "/home/bob");
  WriteFile(cage + "/etc/passwd", "bob:x:65534:65534::/home/bob:/bin/bash\n");
  ASSERT_EQ(::chown((cage + "/home/bob").c_str(), kOwner, kOwner), 0);
  fs::create_directory_symlink("../../etc", cage + "/home/bob/cageetc");
  ASSERT_EQ(::lchown((cage + "/home/bob/cageetc").c_str(), kOwner, kOwner), 0);
  // The cage root is root's and lets its owner only pass through, as a built cage's is.
  ASSERT_EQ(::chmod(cage.c_str(), 0711), 0);
  auto t = Tree::Open({.Dir = cage, .Writable = cage + "/home/bob", .UID = kOwner, .GID = kOwner});
  ASSERT_TRUE(t) << t.error().message();
  // The owner lists what its ids may read: its home, never the cage root itself.
  auto top = listAll(*t, "");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->empty());
  auto home = listAll(*t, "home/bob");
  ASSERT_TRUE(home);
  ASSERT_EQ(home->size(), 1u);
  EXPECT_EQ(home->front().Name, "cageetc");
  std::string sent = "uploaded\n";
  bool given = false;
  ASSERT_TRUE(t->Store("home/bob", "up.txt", [&](char* buf, size_t n) -> base::Result<size_t> {
    if (given) return size_t{0};
    given = true;
    std::memcpy(buf, sent.data(), std::min(n, sent.size()));
    return sent.size();
  }));
  EXPECT_EQ(ReadText(cage + "/home/bob/up.txt"), sent);
  EXPECT_TRUE(t->OpenFile("etc/passwd"));
  EXPECT_EQ(errOf(t->Op("save", "etc/passwd", {.Content = "x"})), std::string(kReadOnly));
  EXPECT_EQ(errOf(t->Op("save", "home/bob/cageetc/passwd", {.Content = "x"})),
            std::string(kReadOnly));
  EXPECT_EQ(errOf(t->Op("newfile", "home/bob", {.Name = "ok.txt"})), "");
  EXPECT_TRUE(PathExists(cage + "/home/bob/ok.txt"));
  EXPECT_EQ(ReadText(cage + "/etc/passwd"), "bob:x:65534:65534::/home/bob:/bin/bash\n");

  // Opened and listed with the owner's ids set already, as the file manager lists: the cage
  // root is still opened with root's rights, and the owner still lists only what it may.
  ASSERT_EQ(::chmod((cage + "/etc/passwd").c_str(), 0600), 0);
  {
    AsOwner as(kOwner, kOwner);
    auto inside =
        Tree::Open({.Dir = cage, .Writable = cage + "/home/bob", .UID = kOwner, .GID = kOwner});
    ASSERT_TRUE(inside) << inside.error().message();
    auto insideTop = listAll(*inside, "");
    ASSERT_TRUE(insideTop);
    EXPECT_TRUE(insideTop->empty());
    auto insideHome = listAll(*inside, "home/bob");
    ASSERT_TRUE(insideHome);
    EXPECT_EQ(namesOf(*insideHome), (std::vector<std::string>{"cageetc", "ok.txt", "up.txt"}));
    system::Fd rootsOnly(::open((cage + "/etc/passwd").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(rootsOnly.ok());
  }
  // And root's again after it.
  EXPECT_EQ(ReadText(cage + "/etc/passwd"), "bob:x:65534:65534::/home/bob:/bin/bash\n");
}

// Only a root-owned root reached without a link is opened with root's rights: the owner's own
// folder closed to itself, and a link to a root-owned folder, stay refused.
TEST(FileTree, OnlyARootOwnedRootIsOpenedForTheOwner) {
  TempDir tmp("files-closed");
  ::chmod(tmp.path().c_str(), 0755);
  std::string closed = tmp.path() + "/closed", secret = tmp.path() + "/secret";
  fs::create_directories(closed);
  fs::create_directories(secret + "/inner");
  ASSERT_EQ(::chown(closed.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  fs::create_directory_symlink(secret, tmp.path() + "/link");
  for (bool ownersAlready : {false, true})
    for (const std::string& dir : {closed, tmp.path() + "/link"}) {
      SCOPED_TRACE(dir + (ownersAlready ? ", with the owner's ids set already" : ""));
      std::optional<AsOwner> as;
      if (ownersAlready) as.emplace(kOwner, kOwner);
      auto t = Tree::Open({.Dir = dir, .Writable = dir, .UID = kOwner, .GID = kOwner});
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().message().find("ermission denied"), std::string::npos)
          << t.error().message();
    }
}

// A tenant swapping a folder for a link to the outside while uploads run never gets a file
// written outside the root.
TEST(FileTree, SwappingAFolderForALinkDuringUploadsWritesNothingOutside) {
  Planted p;
  Tree t = p.tree();
  std::string swap = p.home + "/swap", aside = p.home + "/swap.real";
  fs::create_directories(swap);
  ASSERT_EQ(::chown(swap.c_str(), kOwner, kOwner), 0);
  std::atomic<bool> stop = false;
  std::thread racer([&] {
    while (!stop) {
      ::rename(swap.c_str(), aside.c_str());
      ::symlink(p.outside.c_str(), swap.c_str());
      ::unlink(swap.c_str());
      ::rename(aside.c_str(), swap.c_str());
    }
  });
  for (int i = 0; i < 500; ++i) {
    std::string body = "x";
    auto source = [&body, done = false](char* buf, size_t) mutable -> base::Result<size_t> {
      if (done) return size_t{0};
      done = true;
      buf[0] = body[0];
      return size_t{1};
    };
    base::Ignore(t.Store("swap", "f" + std::to_string(i), source));
  }
  stop = true;
  racer.join();
  size_t outside = 0;
  for (const auto& e : fs::directory_iterator(p.outside)) {
    (void)e;
    ++outside;
  }
  EXPECT_EQ(outside, 1u);  // only the secret
}

}  // namespace
}  // namespace panel::files
