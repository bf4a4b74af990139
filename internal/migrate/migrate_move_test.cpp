/*
 * Drives the log movers against real files in a temporary tree and checks both the report text and
 * what is left on disk. A test fills oldDir, calls a mover with newDir as its target, then looks
 * in both places, since a refused move must leave the source where it was. The copy path needs a
 * second file system, so its test mounts a tmpfs and is skipped without root. Ownership is
 * likewise checked only as root, because giving a file to root needs that privilege.
 */
#include "internal/migrate/migrate_move.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/migrate/migrate_test_util.h"

namespace panel::migrate {
namespace {

namespace fs = std::filesystem;
using testing::InPrivateNamespaces;
using testing::Lstat;
using testing::MountTmpfs;
using testing::ReadText;
using testing::TempDir;
using testing::WriteFile;

constexpr gid_t kGroup = 4242;

// Runs body in a child process with a private mount namespace, in which tmpfs is mounted over
// mountPoint; the mount goes away with the child. Failures inside body fail the calling test.
void withTmpfs(const std::string& mountPoint, const std::function<void()>& body) {
  // GTEST_SKIP returns from this helper only, so anything a test placed after its withTmpfs call
  // would still run; keep that call last in the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // body runs in a child process: changes it makes to the fixture's members do not reach the
  // parent, so it needs its own writer and its own checks.
  InPrivateNamespaces([&] {
    MountTmpfs(mountPoint);
    body();
  });
}

class MoveTest : public ::testing::Test {
 protected:
  // moveFile opens the target directory but does not create it, so moves into newDir would fail
  // without this.
  void SetUp() override { fs::create_directories(newDir); }

  TempDir tmp{"migrate-test"};
  std::string oldDir = tmp / "old";
  std::string newDir = tmp / "new";
  base::StringWriter report;
};

// The final ".log" is cut from the path, so the pattern is "a.example-access*": it takes the live
// file and both rotated ones but not "a.example-error.log".
TEST_F(MoveTest, LogFamilyMovesLiveAndRotatedFilesOwnedByTheAccountGroup) {
  for (const char* name : {"a.example-access.log", "a.example-access.log.1",
                           "a.example-access.log.2.gz", "a.example-error.log", "b.example.log"}) {
    // Starting from 0600 gives the 0640 check below its meaning, as a rename alone would keep the
    // old mode.
    WriteFile(oldDir + "/" + name, name, 0600);
  }
  moveLogFamily(oldDir + "/a.example-access.log", newDir, kGroup, report);

  EXPECT_EQ(report.str(), "  moved " + oldDir + "/a.example-access.log -> " + newDir +
                              "/a.example-access.log\n" + "  moved " + oldDir +
                              "/a.example-access.log.1 -> " + newDir + "/a.example-access.log.1\n" +
                              "  moved " + oldDir + "/a.example-access.log.2.gz -> " + newDir +
                              "/a.example-access.log.2.gz\n");
  for (const char* name :
       {"a.example-access.log", "a.example-access.log.1", "a.example-access.log.2.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(oldDir + "/" + name));
    EXPECT_EQ(ReadText(newDir + "/" + name), name);
    struct stat st = Lstat(newDir + "/" + name);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, kGroup);
    }
  }
  EXPECT_TRUE(fs::exists(oldDir + "/a.example-error.log"));
  EXPECT_TRUE(fs::exists(oldDir + "/b.example.log"));
}

// One reading of the old folder serves a run of moves: a family moved already is no longer
// there for the next glob (no "skip" lines for files gone), a folder moved into is read again,
// and a pattern with its own wildcards still matches as the shell does.
TEST_F(MoveTest, OneReadingOfAFolderServesARunOfMoves) {
  for (const char* name : {"shop.log", "shop.log.1", "shop.example-access.log", "php-fpm-x.log",
                           "a1.log", "a[1].log", "other.log"}) {
    WriteFile(oldDir + "/" + name, name, 0600);
  }
  std::string second = tmp / "second";
  fs::create_directories(second);
  FolderNames names;
  // Reads newDir while it is still empty, so that the empty listing is held in names. The last
  // glob of the test finds files only if the moves in between drop that listing.
  EXPECT_TRUE(names.In(newDir).empty());
  // The stem here is "shop", so this call already takes "shop.example-access.log" too. The next
  // call finds nothing left, because moveEach removed the moved names from the cached set.
  moveLogFamily(oldDir + "/shop.log", newDir, kGroup, report, names);
  moveLogFamily(oldDir + "/shop.example-access.log", newDir, kGroup, report, names);
  moveGlob(oldDir + "/php-fpm-*.log", newDir, kGroup, report, names);
  // Read as a shell pattern, "a[1].log" matches "a1.log" and not the file literally named
  // "a[1].log", which stays behind.
  moveGlob(oldDir + "/a[1].log", newDir, kGroup, report, names);
  EXPECT_EQ(report.str().find("skip"), std::string::npos) << report.str();
  for (const char* name :
       {"shop.log", "shop.log.1", "shop.example-access.log", "php-fpm-x.log", "a1.log"}) {
    EXPECT_TRUE(fs::exists(newDir + "/" + name)) << name;
  }
  EXPECT_TRUE(fs::exists(oldDir + "/a[1].log"));
  EXPECT_TRUE(fs::exists(oldDir + "/other.log"));

  moveGlob(newDir + "/shop*", second, kGroup, report, names);
  EXPECT_TRUE(fs::exists(second + "/shop.log.1"));
  EXPECT_TRUE(fs::exists(second + "/shop.example-access.log"));
}

TEST_F(MoveTest, NeverFollowsSymbolicLinks) {
  std::string secret = tmp / "secret";
  WriteFile(secret, "root only", 0600);
  fs::create_directories(oldDir);
  fs::create_symlink(secret, oldDir + "/a.example-access.log.1");
  WriteFile(oldDir + "/a.example-access.log", "live");

  moveLogFamily(oldDir + "/a.example-access.log", newDir, kGroup, report);
  EXPECT_NE(report.str().find("  skip " + oldDir + "/a.example-access.log.1: move " + oldDir +
                              "/a.example-access.log.1: is a symbolic link\n"),
            std::string::npos)
      << report.str();
  EXPECT_TRUE(fs::is_symlink(oldDir + "/a.example-access.log.1"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(newDir + "/a.example-access.log.1")));
  struct stat st = Lstat(secret);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(st.st_gid, kGroup);
  EXPECT_EQ(ReadText(newDir + "/a.example-access.log"), "live");

  // An old directory that is itself a link is not entered.
  std::string linkedDir = tmp / "linked";
  fs::create_directory_symlink(oldDir, linkedDir);
  WriteFile(oldDir + "/php-fpm-a.log", "fpm");
  base::StringWriter second;
  // FolderNames::In opens the folder with O_NOFOLLOW and gives no names for a link, so the glob is
  // empty and not even a skip line is written. moveFile, called directly below, returns an error
  // instead.
  moveGlob(linkedDir + "/php-fpm-*.log", newDir, kGroup, second);
  EXPECT_EQ(second.str(), "");
  EXPECT_TRUE(fs::exists(oldDir + "/php-fpm-a.log"));
  EXPECT_FALSE(moveFile(linkedDir + "/php-fpm-a.log", newDir + "/php-fpm-a.log"));
}

TEST_F(MoveTest, NeverReplacesAFileAtTheTarget) {
  WriteFile(oldDir + "/a.example-access.log", "old content");
  WriteFile(newDir + "/a.example-access.log", "new content");
  moveLogFamily(oldDir + "/a.example-access.log", newDir, kGroup, report);
  // The word "rename" shows that renameat2 itself refused with EEXIST; moveFile returns there and
  // does not go on to the copy.
  EXPECT_EQ(report.str(), "  skip " + oldDir + "/a.example-access.log: rename " + oldDir +
                              "/a.example-access.log " + newDir +
                              "/a.example-access.log: file exists\n");
  EXPECT_EQ(ReadText(oldDir + "/a.example-access.log"), "old content");
  EXPECT_EQ(ReadText(newDir + "/a.example-access.log"), "new content");
}

TEST_F(MoveTest, SkipsWhatIsNotARegularFileAndWhatIsAlreadyInPlace) {
  fs::create_directories(oldDir + "/php-fpm-dir.log");
  WriteFile(newDir + "/php-fpm-b.log", "in place");
  moveMatches({oldDir + "/php-fpm-dir.log", newDir + "/php-fpm-b.log"}, newDir, kGroup, report);
  EXPECT_EQ(report.str(), "  skip " + oldDir + "/php-fpm-dir.log: move " + oldDir +
                              "/php-fpm-dir.log: not a regular file\n");
  EXPECT_TRUE(fs::is_directory(oldDir + "/php-fpm-dir.log"));
  EXPECT_EQ(ReadText(newDir + "/php-fpm-b.log"), "in place");
}

TEST_F(MoveTest, CopiesAcrossFileSystemsAndRemovesTheSource) {
  fs::create_directories(oldDir);
  withTmpfs(oldDir, [&] {
    // Longer than the 64 KiB copy buffer: 200,000 bytes are three full buffers (196,608) and 3,392
    // more, so the read loop has to go round several times.
    WriteFile(oldDir + "/a.example-access.log", std::string(200'000, 'x'));
    WriteFile(oldDir + "/a.example-access.log.1", "rotated");
    WriteFile(newDir + "/a.example-access.log.1", "already there");
    base::StringWriter w;
    moveLogFamily(oldDir + "/a.example-access.log", newDir, kGroup, w);
    EXPECT_EQ(ReadText(newDir + "/a.example-access.log"), std::string(200'000, 'x'));
    EXPECT_FALSE(fs::exists(oldDir + "/a.example-access.log"));
    EXPECT_EQ(Lstat(newDir + "/a.example-access.log").st_gid, kGroup);
    // The existing target is kept, and so is the source that would have replaced it.
    EXPECT_EQ(ReadText(newDir + "/a.example-access.log.1"), "already there");
    EXPECT_EQ(ReadText(oldDir + "/a.example-access.log.1"), "rotated");
    // Here the refusal comes from the exclusive open in copyFile, hence "open" and not "rename".
    // It fails before the clean-up that unlinks a partial copy is reached, so the existing target
    // is not removed.
    EXPECT_NE(w.str().find("  skip " + oldDir + "/a.example-access.log.1: open " + newDir +
                           "/a.example-access.log.1: file exists\n"),
              std::string::npos)
        << w.str();
  });
}

}  // namespace
}  // namespace panel::migrate
