/*
 * Checks LogPlacement against a real file tree inside the sandbox, with one account, bob, who owns
 * two sites. The single test walks one story in order, and each stage builds on the files and
 * records the one before left behind. Logs start in the home, are moved to the panel's log tree,
 * then to the cage, and at last the records alone go back. Two locals steer and watch it through
 * the injected functions: jailed picks the directory, lookups counts account lookups.
 */
#include "internal/site/logs.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::site {
namespace {

namespace fs = std::filesystem;
using system::testing::InSandbox;
using system::testing::ReadText;
using system::testing::WriteFile;

// Uses lstat, so a symbolic link is reported as itself and not as its target. A missing path
// leaves the zeroed struct, which fails the S_ISREG check.
struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

TEST(LogPlacementTest, SyncFollowsTheAccountAndRelocateMovesFamilies) {
  InSandbox([] {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    auto ids = *system::Lookup("bob");
    system::testing::TempDir dir("site-test");
    auto store = *state::Store::Open(dir.path());
    Manager sites(*store);
    sites.SetSeriesFunc([] { return std::vector<std::string>{}; });
    for (auto d : {"a.example", "b.example"}) {
      model::Site s;
      s.Owner = "bob";
      s.Domain = d;
      // Set by hand because Create fills only empty log paths, and its default already lies in the
      // tree the sync aims at.
      s.Logs.Access = "/home/bob/logs/" + std::string(d) + "-access.log";
      s.Logs.Error = "/home/bob/logs/" + std::string(d) + "-error.log";
      ASSERT_TRUE(sites.Create(s));
    }
    bool jailed = false;
    int lookups = 0;
    LogPlacement logs({.Sites = &sites,
                       .Jailed = [&](const std::string&) { return jailed; },
                       .HomeOf =
                           [&](const std::string& u) {
                             ++lookups;
                             return system::Lookup(u);
                           }});

    // Old files in the home: the access log, its rotated copies, a link planted beside them.
    WriteFile("/home/bob/logs/a.example-access.log", "now\n", 0600);
    WriteFile("/home/bob/logs/a.example-access.log.1", "older\n", 0600);
    WriteFile("/home/bob/logs/a.example-access.log.2.gz", "gz", 0600);
    WriteFile("/home/bob/logs/a.example-error.log", "err\n", 0600);
    // Its name fits the access log's family, so only the file type check keeps it from being
    // moved.
    fs::create_symlink("/etc/shadow", "/home/bob/logs/a.example-access.log.3");
    base::StringWriter log;
    // Relocation runs before the sync because the records still name the home, which is where the
    // files are.
    logs.RelocateOwnerLogs("bob", log);
    std::string dest = "/var/log/panel/accounts/bob";
    for (auto n : {"a.example-access.log", "a.example-access.log.1", "a.example-access.log.2.gz",
                   "a.example-error.log"}) {
      SCOPED_TRACE(n);
      auto st = statOf(dest + "/" + n);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, (gid_t)ids.GID);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_FALSE(fs::exists(std::string("/home/bob/logs/") + n));
    }
    EXPECT_EQ(ReadText(dest + "/a.example-access.log.1"), "older\n");
    // symlink_status looks at the link itself; a plain exists would follow it to its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/a.example-access.log.3")));
    EXPECT_NE(log.str().find("  skip /home/bob/logs/a.example-access.log.3: not a regular file"),
              std::string::npos);
    EXPECT_NE(log.str().find("  moved /home/bob/logs/a.example-access.log -> " + dest +
                             "/a.example-access.log\n"),
              std::string::npos);
    auto d = statOf(dest);
    EXPECT_EQ(d.st_uid, 0u);
    EXPECT_EQ(d.st_gid, (gid_t)ids.GID);
    EXPECT_EQ(d.st_mode & 07777, 0750u);

    // The records follow at the next sync; the directory is prepared once per run.
    lookups = 0;
    logs.SyncSiteLogPaths();
    // Two sites with four paths share one owner, so a single lookup must do for the run.
    EXPECT_EQ(lookups, 1);
    for (auto id : {"a.example", "b.example"}) {
      auto s = *sites.Get(id);
      EXPECT_EQ(s.Logs.Access, dest + "/" + s.Domain + "-access.log");
      EXPECT_EQ(s.Logs.Error, dest + "/" + s.Domain + "-error.log");
    }

    // Jailed: the cage's log directory; released again: back to the panel-wide tree.
    jailed = true;
    EXPECT_EQ(logs.SiteLogDir("bob"), "/var/lib/panel/jails/bob/logs");
    base::StringWriter moved;
    logs.RelocateOwnerLogs("bob", moved);
    EXPECT_TRUE(fs::exists("/var/lib/panel/jails/bob/logs/a.example-access.log.2.gz"));
    // Moving files leaves the records alone; they name the old place until the next sync.
    EXPECT_EQ(sites.Get("a.example")->Logs.Access, dest + "/a.example-access.log");
    logs.SyncSiteLogPaths();
    EXPECT_EQ(sites.Get("a.example")->Logs.Access,
              "/var/lib/panel/jails/bob/logs/a.example-access.log");
    jailed = false;
    // No relocation this time: the records return to the tree while a.example's files stay in the
    // cage.
    logs.SyncSiteLogPaths();
    EXPECT_EQ(sites.Get("a.example")->Logs.Access, dest + "/a.example-access.log");

    // A log already in place is left alone.
    base::StringWriter quiet;
    WriteFile(dest + "/b.example-access.log", "x");
    // An unknown account has no sites, so nothing is moved or logged for it.
    logs.RelocateOwnerLogs("nobody-here", quiet);
    logs.RelocateOwnerLogs("bob", quiet);
    EXPECT_EQ(quiet.str().find("b.example"), std::string::npos);
  });
}

}  // namespace
}  // namespace panel::site
