/*
 * Checks the home listing, the single-file open, the path cleaning and the dropping of site
 * folders against real files on disk. A shared fixture builds, as root, a home full of awkward
 * entries. Two tests then switch to the owner's identity just around the call under test, so a
 * refused read comes from file permissions that root would pass. Expected digests come mainly from
 * the system's md5sum, so the tests need its command line tools as well as the right to change
 * file owners.
 */
#include "internal/migration/homesync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/files/files.h"
#include "internal/sysinfo/deep_tree_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::migration {
namespace {

namespace fs = std::filesystem;

// Collects what cmd prints to its standard output. The exit status is dropped and a shell that
// cannot start yields "", so a failed command shows up only as a mismatch in the caller's
// comparison.
std::string commandOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The mode is set by a separate chmod because the stream creates the file under the process umask,
// which could mask out bits the caller asked for.
void writeText(const fs::path& p, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// A home with one of each kind of entry a hostile account may leave: links out of the home,
// a directory behind a link, a pipe, a socket, a setuid file, excluded folders and a file only
// root may read, reached directly and through a hard link.
struct hostileHome {
  // Members initialise in this order: root is taken from tmpDir and home from root, so moving one
  // above its source would read it before it exists.
  base::TempDir tmpDir{"migration-home"};
  fs::path root{tmpDir.path()};
  fs::path home = root / "home";
  // Serves as both user and group id. It must not be root's, or the 0600 file would be readable
  // and the refusal cases would fail.
  static constexpr uid_t kOwner = 65534;

  hostileHome() {
    ::chmod(root.c_str(), 0755);  // the owner walks through it to its home
    fs::create_directories(home);
    writeText(home / "www/a.example/index.php", "<?php echo 1;");
    writeText(home / "www/shop.example/index.php", "shop");
    writeText(home / "www/shop.example2/index.php", "shop2");
    writeText(home / "bin/tool", "#!/bin/sh\n", 04755);
    writeText(home / "node_modules/x/index.js", "js");
    writeText(home / "app/node_modules/y.js", "js");
    writeText(home / "backups/a.tar.gz", "gz");
    writeText(home / "secret", "root only", 0600);
    fs::create_symlink("/etc", home / "etc-link");
    fs::create_symlink("/etc/passwd", home / "passwd-link");
    fs::create_directories(root / "outside");
    writeText(root / "outside/inner.txt", "outside");
    fs::create_symlink(root / "outside", home / "dirlink");
    ::mkfifo((home / "fifo").c_str(), 0644);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sp = (home / "sock").string();
    // The address was zeroed and one byte is held back, so sun_path stays terminated; a longer
    // path would be cut short.
    sp.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(s);
    // Everything belongs to the owner but the root-only file and its hard link.
    for (auto& e : fs::recursive_directory_iterator(home)) {
      if (e.path().filename() != "secret") {
        // lchown changes the link itself. A plain chown would follow etc-link and passwd-link and
        // hand the machine's own /etc and /etc/passwd to the owner.
        EXPECT_EQ(::lchown(e.path().c_str(), kOwner, kOwner), 0);
      }
    }
    // The iterator yields what is inside home but not home itself.
    EXPECT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
    // Made after the ownership loop on purpose: the loop skips by the name "secret", so it would
    // chown "hard", and with it the shared inode, making the root-only file readable to the owner.
    EXPECT_EQ(::link((home / "secret").c_str(), (home / "www/a.example/hard").c_str()), 0);
  }
};

TEST(HomeListing, ListsFilesAndLinksAndNeverFollows) {
  hostileHome h;
  std::map<std::string, syncFile> got;
  {
    files::AsOwner as(hostileHome::kOwner, hostileHome::kOwner);
    auto list = listHome(h.home.string(), true);
    ASSERT_TRUE(list);
    std::string prev;
    for (const syncFile& f : *list) {
      // The comparison is strict, so a path listed twice fails too. It compares whole paths, which
      // can differ from name order: "a" sorts before "a.txt", but "a.txt" sorts before "a/x". Keep
      // that in mind when adding names to the fixture.
      EXPECT_LT(prev, f.Path) << "walk order";
      prev = f.Path;
      got[f.Path] = f;
    }
  }
  struct Case {
    const char* path;
    bool listed;
    std::string link;
    int64_t mode;
    bool md5;
  } cases[] = {
      {"www/a.example/index.php", true, "", 0644, true},
      {"bin/tool", true, "", 0755, true},  // the setuid bit is not reported
      {"etc-link", true, "/etc", 0, false},
      {"passwd-link", true, "/etc/passwd", 0, false},
      {"dirlink/inner.txt", false, "", 0, false},
      {"fifo", false, "", 0, false},
      {"sock", false, "", 0, false},
      {"node_modules/x/index.js", false, "", 0, false},
      {"app/node_modules/y.js", false, "", 0, false},
      {"backups/a.tar.gz", false, "", 0, false},
      {"secret", true, "", 0600, false},              // the owner cannot read it
      {"www/a.example/hard", true, "", 0600, false},  // nor through a hard link
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto it = got.find(c.path);
    ASSERT_EQ(it != got.end(), c.listed);
    if (!c.listed) continue;
    EXPECT_EQ(it->second.Link, c.link);
    EXPECT_EQ(it->second.Mode, c.mode);
    EXPECT_EQ(!it->second.MD5.empty(), c.md5);
    if (!c.link.empty()) {
      // A link's own size on disk is the length of its target, 4 for "/etc", but the listing
      // reports 0.
      EXPECT_EQ(it->second.Size, 0);
    }
  }
  // Checked apart from the table because its target contains the temporary directory's name, known
  // only at run time.
  ASSERT_TRUE(got.contains("dirlink"));
  EXPECT_EQ(got["dirlink"].Link, (h.root / "outside").string());
  // The digest is the one md5sum computes.
  std::string sum = commandOut("md5sum " + (h.home / "www/a.example/index.php").string());
  EXPECT_EQ(got["www/a.example/index.php"].MD5, sum.substr(0, 32));
}

// The descriptors this process holds open.
size_t openDescriptors() {
  // The iterator's own descriptor is counted too, so the number is only good for comparing two
  // calls.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST(HomeListing, EveryFileOfALargeHomeGetsItsOwnDigest) {
  // Enough files of enough sizes that the digests are made apart from the walk, in several
  // hand-overs, and some files take more than one read.
  base::TempDir tmp("migration-home");
  fs::path home = fs::path(tmp.path()) / "home";
  const size_t sizes[] = {0, 1, 4096, 300 * 1024, 700 * 1024};
  for (int i = 0; i < 300; i++) {
    std::string body(sizes[static_cast<size_t>(i) % std::size(sizes)],
                     static_cast<char>('a' + i % 26));
    // The appended number makes every body unique, so a digest given to the wrong file is caught.
    // File 8, for example, is d1/f8 with 300 KiB of "i" and then "8", 307,201 bytes; the files of
    // size 0 still hold their number.
    body += std::to_string(i);
    writeText(home / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)), body);
  }
  std::map<std::string, std::string> want;
  std::string sums = commandOut("cd " + home.string() + " && find . -type f -exec md5sum {} +");
  // md5sum ends each line with a newline, so the last step lands exactly on the end of the output.
  for (size_t at = 0; at < sums.size();) {
    size_t nl = sums.find('\n', at);
    std::string line = sums.substr(at, nl - at);
    // The path starts at 36: 32 digits, two separator characters and "./".
    want[line.substr(36)] = line.substr(0, 32);  // "<md5>  ./<path>"
    at = nl + 1;
  }
  ASSERT_EQ(want.size(), 300u);
  // Counted once md5sum's pipe is closed, so a difference after the listing can only come from
  // descriptors it left open.
  size_t held = openDescriptors();
  auto list = listHome(home.string(), true);
  ASSERT_TRUE(list);
  EXPECT_EQ(openDescriptors(), held);
  std::map<std::string, std::string> got;
  for (const syncFile& f : *list) got[f.Path] = f.MD5;
  EXPECT_EQ(got, want);
}

// A home of 20,000 nested folders lists with a few descriptors, under a descriptor limit far
// below its depth, and the file at its bottom is listed with its digest.
TEST(HomeListing, ADeepHomeListsWithAFewDescriptors) {
  system::testing::InPrivateNamespaces([] {
    base::TempDir tmp("migration-home");
    std::string home = tmp.path() + "/home";
    fs::create_directories(home);
    system::testing::MountTmpfs(home);
    writeText(fs::path(home) / "index.php", "top");
    ASSERT_TRUE(sysinfo::testing::MakeDeepTree(home, 20000, "bottom.php"));
    auto list = sysinfo::testing::WithFewDescriptors(32, [&] { return listHome(home, true); });
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    std::string bottom;
    // The expected path is 40,000 bytes of folders, far above Linux's 4,096-byte path limit, so
    // the file cannot be reached by passing its full path to one open call.
    for (int i = 0; i < 20000; ++i) bottom += "d/";
    EXPECT_EQ((*list)[0].Path, bottom + "bottom.php");
    EXPECT_EQ((*list)[0].MD5, "c4f3d4eced61c6d57ecd3dd30791ffe8");
    EXPECT_EQ((*list)[1].Path, "index.php");
  });
}

TEST(HomeListing, AHomeThatIsALinkListsAsEmpty) {
  hostileHome h;
  fs::create_symlink(h.home, h.root / "home-link");
  // The link leads to a populated home and no identity is switched here, so an empty result means
  // the link was not followed, not that access was denied.
  auto list = listHome((h.root / "home-link").string(), true);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // A missing home is also a success with no entries; a caller cannot tell it from an empty home
  // by the result.
  auto missing = listHome((h.root / "none").string(), true);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(HomeFile, OpensOnlyRegularFilesBeneathTheHomeWithoutLinks) {
  hostileHome h;
  // Gives "../../etc/passwd" a target inside the home. Reading "mine" proves that the path was
  // cleaned to this file and did not reach the system's.
  writeText(h.home / "etc/passwd", "mine");
  ::chown((h.home / "etc").c_str(), hostileHome::kOwner, hostileHome::kOwner);
  ::chown((h.home / "etc/passwd").c_str(), hostileHome::kOwner, hostileHome::kOwner);
  using F = SyncOpenFailure;
  // In rows with ok set, failure is a filler that is not compared. The "x/.." row names a folder
  // that does not exist, so it shows the exclusion rule judging the cleaned path. A plain blocking
  // open of "fifo" would hang the test, as nothing writes to it.
  struct Case {
    const char* path;
    bool ok;
    F failure;
    std::string content;
  } cases[] = {
      {"www/a.example/index.php", true, F::kNotSyncable, "<?php echo 1;"},
      {"../../etc/passwd", true, F::kNotSyncable, "mine"},  // cleaned below the home
      {"etc-link/passwd", false, F::kNotSyncable, ""},
      {"passwd-link", false, F::kNotSyncable, ""},
      {"dirlink/inner.txt", false, F::kNotSyncable, ""},
      {"fifo", false, F::kNotSyncable, ""},
      {"sock", false, F::kNotSyncable, ""},
      {"www", false, F::kNotSyncable, ""},
      {".", false, F::kNotSyncable, ""},
      {"/", false, F::kNotSyncable, ""},
      {"missing", false, F::kNotSyncable, ""},
      {"node_modules/x/index.js", false, F::kNotSyncable, ""},
      {"backups/a.tar.gz", false, F::kNotSyncable, ""},
      {"x/../backups/a.tar.gz", false, F::kNotSyncable, ""},
      {"secret", false, F::kCannotOpen, ""},
      {"www/a.example/hard", false, F::kCannotOpen, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SyncOpen f;
    {
      files::AsOwner as(hostileHome::kOwner, hostileHome::kOwner);
      // Permissions are checked when the file is opened, so the descriptor can still be read after
      // the owner's identity is dropped.
      f = openSyncable(h.home.string(), c.path);
    }
    ASSERT_EQ(f.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(f.failure, c.failure);
      continue;
    }
    char buf[64];
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    ::close(f.fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.content);
  }
}

TEST(HomePath, CleansLexicallyAndNeverClimbs) {
  struct Case {
    const char* rel;
    std::string want;
    bool ok;
  } cases[] = {
      {"", "", false},
      {"a/b.txt", "/home/bob/a/b.txt", true},
      {"../../etc/passwd", "/home/bob/etc/passwd", true},
      {"/etc/passwd", "/home/bob/etc/passwd", true},
      {".", "/home/bob", true},
      {"/", "/home/bob", true},
      {"a//b/./c/..", "/home/bob/a/b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // /home/bob need not exist, since the result is built from text alone. In "a//b/./c/..", the
    // empty and "." parts vanish and ".." cancels "c", leaving a/b. "." and "/" give the home
    // itself, which openSyncable then refuses as a directory.
    auto [full, ok] = safeHomePath("/home/bob", c.rel);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(full, c.want);
    }
  }
}

TEST(HomeListing, SkippedSitesLoseTheirFolderOnly) {
  std::vector<syncFile> files = {{.Path = "www/shop.example/index.php"},
                                 {.Path = "www/shop.example"},
                                 {.Path = "www/shop.example2/index.php"},
                                 {.Path = "mail/x"}};
  // Removes the folder's own entry and the one below it. "www/shop.example2" begins with the same
  // text but must stay, so a bare prefix match would fail here. The two survivors keep their
  // order.
  dropSiteFolders(files, {"shop.example"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "www/shop.example2/index.php");
  EXPECT_EQ(files[1].Path, "mail/x");
}

}  // namespace
}  // namespace panel::migration
