#include "internal/backup/tar.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "internal/backup/archive_testing.h"
#include "internal/backup/fdstream.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::backup {
namespace {

namespace fs = std::filesystem;
using testing::readOr;
using testing::run;
using testing::tarTo;
using testing::untarFrom;

TEST(TarGz, GnuTarReadsEveryKindOfMember) {
  base::TempDir dir("backup-tar");
  std::string root = dir / "root";
  dir.write("root/b.txt", "bee\n");
  dir.write("root/a/inner.txt", std::string(70000, 'x'));
  std::string longName = "root/" + std::string(90, 'd') + "/" + std::string(120, 'f');
  dir.write(longName, "long");
  dir.write("root/empty", "");
  fs::create_symlink("b.txt", root + "/link");
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0640), 0);
  ASSERT_EQ(::chown((root + "/b.txt").c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod((root + "/b.txt").c_str(), 04751), 0);

  std::string archive = dir / "out.tar.gz";
  ASSERT_TRUE(tarTo(root, archive).has_value());
  run({"gzip", "-t", archive});
  std::string listing = run({"tar", "-tvzf", archive, "--numeric-owner"});
  std::string names = run({"tar", "-tzf", archive});
  std::string want = "a/\na/inner.txt\nb.txt\n" + std::string(90, 'd') + "/\n" +
                     std::string(90, 'd') + "/" + std::string(120, 'f') + "\nempty\nlink\npipe\n";
  EXPECT_EQ(names, want);
  EXPECT_NE(listing.find("-rwsr-x--x 4321/8765"), std::string::npos) << listing;
  EXPECT_NE(listing.find("link -> b.txt"), std::string::npos) << listing;
  EXPECT_NE(listing.find("prw-r-----"), std::string::npos) << listing;

  std::string gnu = dir / "gnu";
  fs::create_directory(gnu);
  run({"tar", "-xzf", archive, "-C", gnu});
  EXPECT_EQ(readOr(gnu + "/a/inner.txt"), std::string(70000, 'x'));
  EXPECT_EQ(readOr(gnu + "/" + longName.substr(5)), "long");

  // Our own reader takes GNU tar's output back.
  std::string gnuArchive = dir / "gnu.tar.gz";
  run({"tar", "-czf", gnuArchive, "-C", root, "."});
  std::string mine = dir / "mine";
  ASSERT_TRUE(untarFrom(gnuArchive, mine).has_value());
  EXPECT_EQ(readOr(mine + "/" + longName.substr(5)), "long");
  EXPECT_EQ(fs::read_symlink(mine + "/link"), "b.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine + "/pipe")));
  // The member's bits whatever the umask, without set-ID.
  EXPECT_EQ(fs::status(mine + "/b.txt").permissions(), fs::perms(0751));
}

TEST(TarGz, EmptyTreeIsAValidArchiveWithNoMembers) {
  base::TempDir dir("backup-tar");
  fs::create_directory(dir / "root");
  ASSERT_TRUE(tarTo(dir / "root", dir / "e.tar.gz").has_value());
  EXPECT_EQ(run({"tar", "-tzf", dir / "e.tar.gz"}), "");
  ASSERT_TRUE(untarFrom(dir / "e.tar.gz", dir / "dest").has_value());
  EXPECT_TRUE(fs::is_empty(dir / "dest"));
}

// An account decides how deep its home goes: the archive of a deep tree holds a few descriptors,
// not one or two a level, so that it neither fails nor starves the rest of the panel.
TEST(TarGz, ADeepTreeIsArchivedWithAFewDescriptors) {
  base::TempDir dir("backup-tar");
  constexpr int kDepth = 600;
  fs::create_directory(dir / "root");
  int at = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(at, 0);
  for (int i = 0; i < kDepth; i++) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    ASSERT_GE(next, 0);
    at = next;
  }
  int f = ::openat(at, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "deep", 4), 4);
  ::close(f);
  ::close(at);
  // In a child whose descriptors are bounded to a few more than it has open.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int open = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) open += e.path().empty() ? 0 : 1;
    struct rlimit lim {
      static_cast<rlim_t>(open + 24), static_cast<rlim_t>(open + 24)
    };
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    ::_exit(tarTo(dir / "root", dir / "deep.tar.gz") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string listing = run({"tar", "-tzf", dir / "deep.tar.gz"});
  std::string bottom;
  for (int i = 0; i < kDepth; i++) bottom += "d/";
  EXPECT_NE(listing.find(bottom + "bottom\n"), std::string::npos);
}

// Runs body in a child whose descriptors are bounded to a few more than it has open and whose
// time is bounded by an alarm, so a walk that grows with depth squared fails instead of spinning;
// true when the child ended with body's success.
bool inBoundedChild(const std::function<bool()>& body, unsigned seconds) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    int open = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) open += e.path().empty() ? 0 : 1;
    struct rlimit lim {
      static_cast<rlim_t>(open + 24), static_cast<rlim_t>(open + 24)
    };
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    ::alarm(seconds);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An account decides how deep its home goes, and every restore extracts it: 12,000 nested
// folders, a file at every thousandth level, come back with their modes and times, with a few
// descriptors and in steps that follow the members, whether the folders are new or there from
// the restore before.
TEST(UntarGzSelect, ADeepTreeIsExtractedInStepsThatFollowTheMembers) {
  base::TempDir dir("backup-untar-deep");
  constexpr int kDepth = 12'000;
  constexpr int64_t kTime = 1'500'000'000;
  auto levelMode = [](int i) -> mode_t { return i % 3 == 0 ? 0700 : i % 3 == 1 ? 0750 : 0755; };
  auto isFileLevel = [](int i) { return i % 1000 == 999; };
  fs::create_directory(dir / "root");
  // Made top-down, then given modes and times top-down, so no later write changes them.
  for (bool stamp : {false, true}) {
    int at = ::open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int i = 0; i < kDepth; i++) {
      if (!stamp) {
        ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
        if (isFileLevel(i)) {
          int f = ::openat(at, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          ASSERT_GE(f, 0);
          std::string text = "level " + std::to_string(i);
          ASSERT_EQ(::write(f, text.data(), text.size()), ssize_t(text.size()));
          ::close(f);
        }
      }
      int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      ASSERT_GE(next, 0);
      at = next;
      if (stamp) {
        struct timespec ts[2] = {{kTime + i, 0}, {kTime + i, 0}};
        ASSERT_EQ(::futimens(at, ts), 0);
        ASSERT_EQ(::fchmod(at, levelMode(i)), 0);
      }
    }
    ::close(at);
  }
  std::string archive = dir / "deep.tar.gz";
  ASSERT_TRUE(tarTo(dir / "root", archive).has_value());

  std::string dest = dir / "dest";
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "into an empty folder" : "over the tree restored before");
    ASSERT_TRUE(inBoundedChild([&] { return untarFrom(archive, dest).has_value(); }, 120));
    int at = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    std::vector<std::string> wrong;  // the first few levels that differ
    for (int i = 0; i < kDepth && wrong.size() < 5; i++) {
      if (isFileLevel(i)) {
        char buf[32] = {};
        int f = ::openat(at, "f", O_RDONLY | O_CLOEXEC);
        ssize_t n = f >= 0 ? ::read(f, buf, sizeof buf) : -1;
        if (f >= 0) ::close(f);
        if (n <= 0 || std::string(buf, n) != "level " + std::to_string(i))
          wrong.push_back(
              fmt::format("level {}: file {}", i, n > 0 ? std::string(buf, n) : "missing"));
      }
      int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(at);
      ASSERT_GE(next, 0) << "level " << i;
      at = next;
      struct stat st {};
      ASSERT_EQ(::fstat(at, &st), 0);
      if ((st.st_mode & 0777) != levelMode(i) || st.st_mtim.tv_sec != kTime + i)
        wrong.push_back(fmt::format("level {}: mode {:o}, time {}", i, st.st_mode & 0777,
                                    st.st_mtim.tv_sec - kTime));
    }
    EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "\n"));
    ::close(at);
  }
  // Deeper than a path can name: GNU rm walks it by handles.
  run({"rm", "-rf", dir / "root", dest});
}

TEST(TarGz, ExcludeLeavesOutSubtreesAndSocketsAreReported) {
  base::TempDir dir("backup-tar");
  dir.write("root/keep/a", "a");
  dir.write("root/skip/deep/b", "b");
  dir.write("root/keep/skipfile", "c");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = dir / "root/keep/sock";
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  base::StringWriter log;
  auto exclude = [](std::string_view rel, const struct stat&) {
    return rel == "skip" || rel == "keep/skipfile";
  };
  ASSERT_TRUE(tarTo(dir / "root", dir / "x.tar.gz", exclude, &log).has_value());
  ::close(s);
  EXPECT_EQ(run({"tar", "-tzf", dir / "x.tar.gz"}), "keep/\nkeep/a\n");
  EXPECT_EQ(log.str(), "-- keep/sock: socket left out\n");
}

// The data of every member of an archive, concatenated.
std::string memberBytes(const std::string& archive) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  FdReader in(fd);
  TarGzReader tr(in);
  std::string all;
  char buf[4096];
  for (;;) {
    auto h = tr.Next();
    EXPECT_TRUE(h.has_value());
    if (!h || !*h) break;
    for (;;) {
      auto n = tr.Read(buf);
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
  }
  ::close(fd);
  return all;
}

// Files whose size differs from their status while they are read (kernel files bind-mounted
// into the tree stand in for a log that grows or a file cut short) are stored at the size of
// their header, so the member matches it, and reported. Runs in a child with its own mount
// namespace.
TEST(TarGz, FileThatChangesSizeIsStoredAtItsHeaderSize) {
  base::TempDir dir("backup-tar");
  std::string grew = dir.write("root/grew", "");
  std::string shrank = dir.write("root/shrank", "");
  std::string archive = dir / "s.tar.gz";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("/proc/self/stat", grew.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/sys/kernel/uevent_seqnum", shrank.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    base::StringWriter log;
    auto r = tarTo(dir / "root", archive, nullptr, &log);
    bool ok = r && log.str() ==
                       "!! grew: grew while archiving; cut to 0 bytes\n"
                       "!! shrank: shrank while archiving; padded to 4096 bytes\n";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string listing = run({"tar", "-tvzf", archive});
  EXPECT_NE(listing.find(" 0 "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" 4096 "), std::string::npos) << listing;
  std::string bytes = run({"tar", "-xzOf", archive, "shrank"});
  EXPECT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(bytes.substr(bytes.find_first_of(std::string(1, '\0'))),
            std::string(4096 - bytes.find_first_of(std::string(1, '\0')), '\0'));
}

// A tenant swaps a file of its home for a link to a file only root may read, over and over,
// while root archives the home: the link may be stored as a link, the file may be left out,
// but the root-only bytes never reach the archive.
TEST(TarGz, FileSwappedForLinkWhileArchivingNeverLeaksTheTarget) {
  base::TempDir dir("backup-tar");
  std::string secret = dir.write("secret", "TOPSECRET-BYTES");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::string home = dir / "home";
  dir.write("home/file", "public");
  std::jthread swapper([&](std::stop_token stop) {
    std::string file = home + "/file", lnk = home + "/.l", reg = home + "/.r";
    while (!stop.stop_requested()) {
      ::unlink(lnk.c_str());
      if (::symlink(secret.c_str(), lnk.c_str()) == 0) ::rename(lnk.c_str(), file.c_str());
      base::Ignore(base::WriteFileAtomic(reg, "public", 0644));
      ::rename(reg.c_str(), file.c_str());
    }
  });
  std::string archive = dir / "h.tar.gz";
  for (int i = 0; i < 200; i++) {
    base::StringWriter log;
    auto r = tarTo(home, archive, nullptr, &log);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string all = memberBytes(archive);
    ASSERT_EQ(all.find("TOPSECRET"), std::string::npos) << "round " << i;
  }
  EXPECT_EQ(run({"tar", "-tzf", archive}).find("file") != std::string::npos, true);
}

// Crafted archives, made with python3's tarfile, as a hostile upload would be.
struct Member {
  std::string name;
  char type = '0';
  std::string data = {};
  std::string link = {};
};

void craft(const std::string& path, const std::vector<Member>& members) {
  std::string py =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:gz', format=tarfile.PAX_FORMAT)\n"
      "a = sys.argv[2:]\n"
      "for i in range(0, len(a), 4):\n"
      "    ti = tarfile.TarInfo(a[i]); ti.type = a[i+1].encode(); d = a[i+2].encode()\n"
      "    ti.linkname = a[i+3]; ti.mode = 0o644\n"
      "    if ti.type == tarfile.REGTYPE: ti.size = len(d)\n"
      "    if ti.type in (tarfile.CHRTYPE, tarfile.BLKTYPE): ti.devmajor, ti.devminor = 1, 3\n"
      "    t.addfile(ti, io.BytesIO(d) if ti.type == tarfile.REGTYPE else None)\n"
      "t.close()\n";
  std::vector<std::string> args = {"python3", "-c", py, path};
  for (const Member& m : members) {
    args.push_back(m.name);
    args.push_back(std::string(1, m.type));
    args.push_back(m.data);
    args.push_back(m.link);
  }
  run(args);
}

TEST(UntarGzSelect, CraftedArchivesStayInsideTheirDestination) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    // Run in dest before extracting; gets dest and the outside directory.
    std::function<void(const std::string&, const std::string&)> plant = nullptr;
    UntarLimits limits = {};
    bool fails = false;
    // Files below dest and the text each must hold afterwards ("<missing>": absent).
    std::vector<std::pair<std::string, std::string>> want = {};
  };
  const std::string outsideName = "outside";
  std::vector<Case> cases = {
      {.name = "dot-dot climbs no higher than dest",
       .members = {{"../../etc/passwd", '0', "evil"}},
       .want = {{"etc/passwd", "evil"}}},
      {.name = "absolute name lands below dest",
       .members = {{"/abs/file", '0', "abs"}},
       .want = {{"abs/file", "abs"}}},
      {.name = "backslash is a separator",
       .members = {{"a\\b", '0', "ab"}},
       .want = {{"a/b", "ab"}}},
      {.name = "link then a member through it",
       .members = {{"x", '2', "", "/etc"}, {"x/passwd", '0', "evil"}},
       .fails = true},
      {.name = "link to outside then a member through it",
       .members = {{"y", '2', "", "@OUT"}, {"y/secret", '0', "evil"}},
       .fails = true},
      {.name = "hard link and device are skipped, later members still extract",
       .members = {{"h", '1', "", "../outside/secret"}, {"dev", '3'}, {"after", '0', "ok"}},
       .want = {{"h", "<missing>"}, {"dev", "<missing>"}, {"after", "ok"}}},
      {.name = "FIFO planted at a member name is replaced, not blocked on",
       .members = {{"p", '0', "data"}},
       .plant = [](const std::string& d,
                   const std::string&) { ::mkfifo((d + "/p").c_str(), 0644); },
       .want = {{"p", "data"}}},
      {.name = "hard link planted at a member name is replaced, not written through",
       .members = {{"hl", '0', "evil"}},
       .plant =
           [](const std::string& d, const std::string& out) {
             ::link((out + "/secret").c_str(), (d + "/hl").c_str());
           },
       .want = {{"hl", "evil"}}},
      {.name = "symbolic link planted at a member name fails",
       .members = {{"sl", '0', "evil"}},
       .plant =
           [](const std::string& d, const std::string& out) {
             ::symlink((out + "/secret").c_str(), (d + "/sl").c_str());
           },
       .fails = true},
      {.name = "archive over its byte budget",
       .members = {{"big", '0', std::string(100000, 'b')}},
       .limits = {.MaxBytes = 50000},
       .fails = true},
      {.name = "archive over its member budget",
       .members = {{"1", '0', "1"}, {"2", '0', "2"}, {"3", '0', "3"}},
       .limits = {.MaxMembers = 2},
       .fails = true,
       .want = {{"1", "1"}, {"2", "2"}, {"3", "<missing>"}}},
      {.name = "link member refused in an outer container",
       .members = {{"l", '2', "", "home"}},
       .limits = {.RefuseLinks = true},
       .fails = true},
  };
  std::string passwdBefore = readOr("/etc/passwd");
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("backup-untar");
    std::string outside = dir.write(outsideName + "/secret", "keep");
    std::string out = dir / outsideName;
    for (Member& m : c.members)
      if (m.link == "@OUT") m.link = out;
    std::string archive = dir / "a.tar.gz";
    craft(archive, c.members);
    std::string dest = dir / "dest";
    fs::create_directory(dest);
    if (c.plant) c.plant(dest, out);
    auto r = untarFrom(archive, dest, c.limits);
    EXPECT_EQ(!r.has_value(), c.fails) << (r ? "extracted" : r.error().message());
    for (auto& [rel, text] : c.want) EXPECT_EQ(readOr(dest + "/" + rel), text) << rel;
    EXPECT_EQ(readOr(out + "/secret"), "keep");
    EXPECT_EQ(fs::directory_iterator(out)->path().filename(), "secret");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator{}), 1);
  }
  EXPECT_EQ(readOr("/etc/passwd"), passwdBefore);
}

TEST(UntarGzSelect, FilterAndRemapApplyPerMember) {
  base::TempDir dir("backup-untar");
  std::string archive = dir / "a.tar.gz";
  craft(archive, {{"keep", '5'}, {"keep/a", '0', "a"}, {"drop", '5'}, {"drop/b", '0', "b"}});
  std::string dest = dir / "dest";
  fs::create_directories(dest + "/keep");
  ::chmod((dest + "/keep").c_str(), 0700);
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  FdReader r(fd);
  auto filter = [](std::string_view n) { return n != "drop"; };
  auto remap = [](int64_t, int64_t) { return std::pair<uid_t, gid_t>(1234, 5678); };
  ASSERT_TRUE(UntarGzSelect(r, dest, remap, filter).has_value());
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing directory takes the member's mode";
  EXPECT_EQ(st.st_uid, 1234u);
  ASSERT_EQ(::stat((dest + "/drop/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 5678u);
}

// The folders a member only implies (its name climbing out, or its parents missing from the
// archive) belong to the owner the member maps to, so the owner can remove them.
TEST(UntarGzSelect, ImpliedFoldersTakeTheMembersOwner) {
  base::TempDir dir("backup-untar");
  std::string archive = dir / "a.tar.gz";
  craft(archive, {{"../../etc/cron.d/x", '0', "x"}, {"/abs/deep/y", '0', "y"}, {"z/w", '0', "w"}});
  std::string dest = dir / "dest";
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  FdReader r(fd);
  auto remap = [](int64_t, int64_t) { return std::pair<uid_t, gid_t>(4321, 8765); };
  ASSERT_TRUE(UntarGzSelect(r, dest, remap).has_value());
  ::close(fd);
  for (std::string rel : {"etc", "etc/cron.d", "abs", "abs/deep", "z", "etc/cron.d/x"}) {
    SCOPED_TRACE(rel);
    struct stat st {};
    ASSERT_EQ(::lstat((dest + "/" + rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
}

// What the tree comparison looks at of one entry: type, permission bits, modification time,
// link target, content and allocated blocks.
struct EntryFacts {
  mode_t type = 0, perms = 0;
  int64_t mtime = 0;
  std::string link{}, content{};
  int64_t blocks = 0;
};

std::map<std::string, EntryFacts> treeFacts(const std::string& root) {
  std::map<std::string, EntryFacts> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string path = it->path();
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EntryFacts f{.type = st.st_mode & S_IFMT,
                 .perms = st.st_mode & 07777,
                 .mtime = st.st_mtim.tv_sec,
                 .blocks = st.st_blocks};
    if (S_ISLNK(st.st_mode)) f.link = fs::read_symlink(path);
    if (S_ISREG(st.st_mode)) f.content = readOr(path);
    out[path.substr(root.size())] = std::move(f);
  }
  return out;
}

// A home goes through an archive and comes back equal: content, permission bits (set-ID
// dropped, whatever the umask), modification times of files, folders and links, and holes.
// GNU tar reads the same archive with the same result, and our reader takes GNU tar's own
// sparse archives.
TEST(TarGz, RestoredTreeEqualsTheOriginal) {
  base::TempDir dir("backup-tree");
  std::string root = dir / "root";
  dir.write("root/www/site/index.php", "<?php echo 1;\n");
  dir.write("root/www/site/uploads/a.jpg", std::string(5000, 'j'));
  dir.write("root/shared.txt", "group and other write");
  dir.write("root/bin/tool", "#!/bin/sh\n");
  dir.write("root/empty", "");
  fs::create_directories(root + "/setgid-dir/sub");
  fs::create_symlink("shared.txt", root + "/link");
  // 64 MiB of which 8 blocks hold data, at the start, the middle and the end.
  std::string sparse = root + "/disk.img";
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    std::string block(4096, 's');
    for (off_t at : {off_t(0), off_t(4096), off_t(32 << 20), off_t((32 << 20) + 8192),
                     off_t((64 << 20) - 4 * 4096)})
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), at), ssize_t(block.size()));
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ::close(fd);
  }
  // Ends in a hole.
  std::string tailHole = root + "/tail-hole";
  {
    int fd = ::open(tailHole.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    ::close(fd);
  }
  struct Mode {
    std::string rel;
    mode_t mode;
  };
  for (const Mode& m : std::vector<Mode>{{"shared.txt", 0666},
                                         {"www/site/uploads", 0775},
                                         {"setgid-dir", 02775},
                                         {"setgid-dir/sub", 0555},
                                         {"bin/tool", 04755},
                                         {"www/site/index.php", 0640}})
    ASSERT_EQ(::chmod((root + "/" + m.rel).c_str(), m.mode), 0) << m.rel;
  // Times in the past, folders last so writing into them changes nothing afterwards.
  int64_t t = 1'600'000'000;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, it->path().c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    t += 3600;
  }
  {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root.c_str(), ts, 0), 0);
  }
  std::map<std::string, EntryFacts> want = treeFacts(root);
  for (auto& [rel, f] : want) f.perms &= 0777;
  ASSERT_LT(want["/disk.img"].blocks, 200) << "the file system made no holes";

  std::string archive = dir / "home.tar.gz";
  ASSERT_TRUE(tarTo(root, archive).has_value());
  mode_t old = ::umask(027);
  std::string mine = dir / "mine";
  auto extracted = untarFrom(archive, mine);
  ::umask(old);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message();

  std::string gnu = dir / "gnu";
  fs::create_directory(gnu);
  run({"tar", "-xzf", archive, "-C", gnu});
  std::string listing = run({"tar", "-tvzf", archive});
  EXPECT_NE(listing.find("67108864"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("GNUSparseFile"), std::string::npos) << listing;

  // GNU tar's own sparse archives of the same tree: its default format and pax's.
  std::vector<std::string> trees = {mine, gnu};
  for (std::vector<std::string> format :
       {std::vector<std::string>{"--sparse"},
        std::vector<std::string>{"--format=posix", "--sparse", "--sparse-version=1.0"}}) {
    std::string gnuArchive = dir / "gnu.tar.gz";
    std::vector<std::string> args = {"tar"};
    args.insert(args.end(), format.begin(), format.end());
    args.insert(args.end(), {"-czf", gnuArchive, "-C", root, "."});
    run(args);
    std::string fromGnu = dir / ("from-gnu-" + std::to_string(trees.size()));
    auto r = untarFrom(gnuArchive, fromGnu);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    trees.push_back(fromGnu);
  }

  for (const std::string& tree : trees) {
    SCOPED_TRACE(tree);
    std::map<std::string, EntryFacts> got = treeFacts(tree);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [rel, w] : want) {
      SCOPED_TRACE(rel);
      ASSERT_TRUE(got.count(rel));
      const EntryFacts& g = got[rel];
      EXPECT_EQ(g.type, w.type);
      if (w.type != S_IFLNK && tree != gnu) {
        EXPECT_EQ(g.perms, w.perms);
      }
      EXPECT_EQ(g.mtime, w.mtime);
      EXPECT_EQ(g.link, w.link);
      EXPECT_TRUE(g.content == w.content) << "content differs";
      if (w.type == S_IFREG) {
        EXPECT_LE(g.blocks, w.blocks + 16);
      }
    }
  }
}

}  // namespace
}  // namespace panel::backup
