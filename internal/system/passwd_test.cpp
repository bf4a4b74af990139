/*
 * Tests the passwd and group parsers on literal text, the check of which source a name database
 * lists first, and the file readers on files that change under them. The file tests keep one
 * reader object, change the file in a temporary directory and look a name up again, so an answer
 * left from the old content fails the test. The last two tests also compare the host's own
 * databases with getpwnam and getgrnam, so their input depends on the machine.
 */
#include "internal/system/passwd.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/system/host_sandbox_test.h"

namespace panel::system {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Four of the ten lines are expected to survive: root, both alice lines and noshell. The comment,
// the blank line, the line of five fields, the uids 12a and -1 and the empty name are dropped
// without failing the rest.
TEST(ParsePasswd, ReadsLinesAsTheFilesSourceDoes) {
  PasswdEntries got = ParsePasswd(
      "root:x:0:0:root:/root:/bin/bash\n"
      "# bob:x:1:1::/nowhere:/bin/sh\n"
      "\n"
      "  alice:x:1001:1002:Alice:/home/alice:/bin/sh\n"
      "short:x:1003:1003:/home/short\n"
      "baduid:x:12a:1003::/home/b:/bin/sh\n"
      "negative:x:-1:1003::/home/n:/bin/sh\n"
      ":x:1004:1004::/home/none:/bin/sh\n"
      "alice:x:2001:2001::/home/second:/bin/sh\n"
      "noshell:x:1005:1005:::");
  ASSERT_EQ(got.all.size(), 4u);
  EXPECT_EQ(got.all[0].Name, "root");
  EXPECT_EQ(got.all[1].Name, "alice");
  EXPECT_EQ(got.all[1].UID, 1001);
  EXPECT_EQ(got.all[1].GID, 1002);
  EXPECT_EQ(got.all[1].Home, "/home/alice");
  EXPECT_EQ(got.all[1].Shell, "/bin/sh");
  // Index 3, not 2, because the second alice line stays in `all`; only `first` passes over it. The
  // line also ends without a newline and with three empty fields.
  EXPECT_EQ(got.all[3].Name, "noshell");
  EXPECT_EQ(got.all[3].Shell, "");
  // The first of two lines of a name answers, as getpwnam's does.
  EXPECT_EQ(got.first.at("alice"), 1u);
  EXPECT_EQ(got.first.count("baduid"), 0u);
}

TEST(ParseGroup, ReadsLinesAsTheFilesSourceDoes) {
  GroupEntries got = ParseGroup(
      "root:x:0:\n"
      "# www-data:x:1:\n"
      "\n"
      "  www-data:x:33:alice,bob\n"
      "short:x:34\n"
      "badgid:x:3a:\n"
      ":x:36:\n"
      "www-data:x:99:\n"
      "nomembers:x:37:");
  // Comparing the whole map also catches a bad line that slipped in as an extra key. For the
  // repeated www-data the first id, 33, wins over 99.
  EXPECT_EQ(got.gid, (std::unordered_map<std::string, int64_t>{
                         {"root", 0}, {"www-data", 33}, {"nomembers", 37}}));
}

// A database with no line of its own gives false, and so does one with a second line that starts
// with another source. Commented lines count neither way, and "groups:" is not taken for "group:".
TEST(FilesFirst, OnlyWhenEveryLineOfTheDatabaseStartsWithFiles) {
  struct Case {
    const char* text;
    const char* database;
    bool want;
  } cases[] = {
      {"passwd:         files systemd\ngroup: files\n", "passwd", true},
      {"passwd:files\n", "passwd", true},
      {"passwd: files [NOTFOUND=return] ldap\n", "passwd", true},
      {"passwd: systemd files\n", "passwd", false},
      {"passwd: compat\n", "passwd", false},
      {"passwd: ldap\n#passwd: files\n", "passwd", false},
      {"# passwd: files\ngroup: files\n", "passwd", false},
      {"passwd: files\npasswd: sss files\n", "passwd", false},
      {"", "passwd", false},
      {"passwd: files\ngroup: files systemd\n", "group", true},
      {"passwd: files\ngroup: sss files\n", "group", false},
      {"passwd: files\ngroups: files\n", "group", false},
      {"passwd: files\n", "group", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.database) + " in " + c.text);
    EXPECT_EQ(FilesFirst(c.text, c.database), c.want);
  }
}

TEST(PasswdFile, NoAnswerOutlivesTheChangeOfTheFile) {
  TempDir dir("passwd-file");
  std::string path = dir.str() + "/passwd";
  WriteFile(path, "alice:x:1001:1001::/home/alice:/bin/sh\n");
  PasswdFile file(path, ParsePasswd);
  // Keeps two failures apart: "error" when the file could not be read, "none" when it was read but
  // lacks the name.
  auto home = [&](std::string_view name) -> std::string {
    auto e = FindPasswdEntry(file, name);
    if (!e) return "error";
    return *e ? (*e)->Home : "none";
  };
  EXPECT_EQ(home("alice"), "/home/alice");

  // Rewritten in place within the same tick of the file times, the same size: still seen.
  WriteFile(path, "alice:x:1001:1001::/home/alicf:/bin/sh\n");
  EXPECT_EQ(home("alice"), "/home/alicf");

  // Replaced by a rename, as the user tools do.
  WriteFile(path + ".new", "bob:x:1002:1002::/home/bob:/bin/sh\n");
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(home("alice"), "none");
  EXPECT_EQ(home("bob"), "/home/bob");

  // Settled, then rewritten in place with its old modification time put back: the change
  // time still tells.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Looking up after the pause lets the reader meet the file once its times are over a second old,
  // before the next rewrite.
  EXPECT_EQ(home("bob"), "/home/bob");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  WriteFile(path, "bob:x:1002:1002::/home/bxb:/bin/sh\n");
  // utimensat takes the access time first, then the modification time. It cannot set the change
  // time, which moves on with the call; bob and bxb keep the size equal too.
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(home("bob"), "/home/bxb");

  std::filesystem::remove(path);
  // Once the file is gone the lookup has to fail rather than repeat the last known entry.
  EXPECT_EQ(home("bob"), "error");
}

TEST(PasswdFile, ConcurrentReadersSeeWholeVersionsAndTheLastOneAfterIt) {
  TempDir dir("passwd-file");
  std::string path = dir.str() + "/passwd";
  // Versions of one size, so that only the file's identity and times tell them apart.
  auto version = [](int v) {
    // Adding 100 keeps the number at three digits for versions 0 to 199 (v100 to v299), hence the
    // equal sizes.
    return "root:x:0:0::/root:/bin/sh\nalice:x:1001:1001::/home/v" + std::to_string(100 + v) +
           ":/bin/sh\n";
  };
  constexpr int kVersions = 200;
  WriteFile(path, version(0));
  PasswdFile file(path, ParsePasswd);
  std::atomic<bool> written = false;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto seen = [&] {
        auto e = FindPasswdEntry(file, "alice");
        return e && *e ? (*e)->Home : std::string("lost");
      };
      while (!written) {
        std::string home = seen();
        // "/home/v" is 7 characters long, so "/home/v137" gives 37. A failed lookup or a missing
        // alice arrives as "lost" and counts as wrong through -1.
        int v = home.starts_with("/home/v") ? std::atoi(home.c_str() + 7) - 100 : -1;
        if (v < 0 || v >= kVersions) ++wrong;
      }
      if (seen() != "/home/v" + std::to_string(100 + kVersions - 1)) ++wrong;
    });
  }
  for (int v = 1; v < kVersions; ++v) {
    WriteFile(path + ".new", version(v));
    // The rename swaps the file in one step, so a reader opening the path gets an old or a new
    // version, never a half-written one.
    std::filesystem::rename(path + ".new", path);
  }
  // Set only after the last rename, so a reader that sees it must find v299 in its final lookup.
  written = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(GroupFile, FollowsTheFileAndAgreesWithTheNameService) {
  TempDir dir("group-file");
  std::string path = dir.str() + "/group";
  WriteFile(path, "www-data:x:33:\n");
  GroupFile file(path, ParseGroup);
  auto gid = [&](std::string_view name) -> int64_t {
    auto g = FindGroupID(file, name);
    return g && *g ? **g : -1;
  };
  EXPECT_EQ(gid("www-data"), 33);
  WriteFile(path + ".new", "www-data:x:34:\n");
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(gid("www-data"), 34);
  EXPECT_EQ(gid("nobody-here"), -1);

  auto host = HostGroup().Get();
  ASSERT_TRUE(host) << host.error().message();
  for (const auto& [name, id] : (*host)->gid) {
    SCOPED_TRACE(name);
    // getgrnam may reuse its result on the next call, so g is read before the loop moves on.
    group* g = ::getgrnam(name.c_str());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(static_cast<int64_t>(g->gr_gid), id);
  }
}

TEST(PasswdFile, HostEntriesAgreeWithTheNameService) {
  auto entries = HostPasswd().Get();
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_FALSE((*entries)->all.empty());
  for (const PasswdEntry& e : (*entries)->all) {
    SCOPED_TRACE(e.Name);
    passwd* pw = ::getpwnam(e.Name.c_str());
    ASSERT_NE(pw, nullptr);
    // The pointer difference is the entry's index in `all`, which needs e to be a reference.
    // getpwnam answers with the first line of a name, so with alice at 1 and 2 the entry at 2 is
    // not compared.
    if ((*entries)->first.at(e.Name) != static_cast<size_t>(&e - (*entries)->all.data())) continue;
    EXPECT_EQ(static_cast<int64_t>(pw->pw_uid), e.UID);
    EXPECT_EQ(static_cast<int64_t>(pw->pw_gid), e.GID);
    EXPECT_EQ(std::string(pw->pw_dir), e.Home);
  }
}

}  // namespace
}  // namespace panel::system
