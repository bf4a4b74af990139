/*
 * Checks listings and downloads at three levels: fixed JSON and item lists given straight to the
 * parsers, a cloud drive served by a fake rclone, and an NFS connection whose export is a
 * bind-mounted directory. Listings are compared through shown, which flattens an entry to one
 * string so that a wrong name, path, kind, size or position fails the same assertion. The last two
 * tests build their files first, list them, then download one and end with a failure or a limit.
 */
#include "internal/backupdest/browse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/backupdest/cloud_testing.h"
#include "internal/backupdest/dest_testing.h"
#include "internal/backupdest/mount_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backupdest {
namespace {

namespace fs = std::filesystem;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// Two filters with no name in common, so one fixture can show that the file list follows the
// filter while the folders stay.
bool archiveName(std::string_view n) { return n.ends_with(".tar.gz") || n.ends_with(".tar.gz.enc"); }
bool snapshotName(std::string_view n) { return n.ends_with(".sql.gz") || n.ends_with(".json.gz"); }

// "name|path|d|size" for each entry.
std::vector<std::string> shown(const std::vector<cloudEntry>& entries) {
  // A folder ends in an empty size, as in "b|dir/b|d|".
  std::vector<std::string> out;
  for (const cloudEntry& e : entries) {
    out.push_back(e.name + "|" + e.path + "|" + (e.is_dir ? "d" : "f") + "|" + e.size);
  }
  return out;
}

TEST(BrowseListing, LsjsonEntries) {
  // Deliberately unsorted. The last three names must vanish under either filter: "..", one with a
  // slash, and one whose \n stays an escape in the raw string and becomes a newline when the JSON
  // is decoded. The snap.sql.gz item has no IsDir and must count as a file; notes.txt suits
  // neither filter.
  const char* folder =
      R"([{"Name":"x-1.tar.gz","Size":2048,"IsDir":false},{"Name":"b","Size":-1,"IsDir":true},)"
      R"({"Name":"notes.txt","Size":5,"IsDir":false},{"Name":"a","Size":0,"IsDir":true},)"
      R"({"Name":"x-2.tar.gz.enc","Size":0,"IsDir":false},{"Name":"snap.sql.gz","Size":9},)"
      R"({"Name":"..","IsDir":true},{"Name":"c/d","IsDir":true},{"Name":"e\nf.tar.gz"}])";
  struct Case {
    const char* name;
    std::string out, path;
    KindFilter kind;
    std::vector<std::string> want;
  } cases[] = {
      {"folders first, archives by name descending, sizes only above 0",
       folder,
       "dir",
       archiveName,
       {"a|dir/a|d|", "b|dir/b|d|", "x-2.tar.gz.enc|dir/x-2.tar.gz.enc|f|",
        "x-1.tar.gz|dir/x-1.tar.gz|f|2.0 KiB"}},
      {"the top folder gives bare paths", folder, "", archiveName,
       {"a|a|d|", "b|b|d|", "x-2.tar.gz.enc|x-2.tar.gz.enc|f|", "x-1.tar.gz|x-1.tar.gz|f|2.0 KiB"}},
      {"the snapshot kind", folder, "dir", snapshotName,
       {"a|dir/a|d|", "b|dir/b|d|", "snap.sql.gz|dir/snap.sql.gz|f|9 B"}},
      {"output that does not decode", "ERROR: something", "", archiveName, {}},
      {"an empty folder", "[]", "", archiveName, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(parseLsjson(c.out, c.path, c.kind)), c.want);
  }
  // The same rules without JSON: the folder leads, z comes before a, size 0 shows nothing and 1536
  // bytes show as 1.5 KiB.
  EXPECT_EQ(shown(nfsDirEntries({{"z.tar.gz", false, 0},
                                 {"y", true, -1},
                                 {"a.tar.gz", false, 1536},
                                 {"readme", false, 3}},
                                "", archiveName)),
            (std::vector<std::string>{"y|y|d|", "z.tar.gz|z.tar.gz|f|", "a.tar.gz|a.tar.gz|f|1.5 KiB"}));
}

TEST(BrowseListing, CloudDriveThroughRclone) {
  TempDir tmp("browse");
  testing::FakeRclone rclone(tmp.str(), tmp.str() + "/drive");
  WriteFile(tmp.str() + "/drive/BrelvanePanel/backups/bob-20260101-000000.tar.gz", "archive");
  WriteFile(tmp.str() + "/drive/Photos/p.jpg", "x");
  CloudConfig cc;
  cc.backend = "drive";
  cc.token = "{}";
  // Points the config at the fake, so no real rclone is run.
  cc.program = rclone.program;
  // "/" is stripped to the empty path, and the expected paths therefore have no slash in front.
  auto top = browse(cc, "/", archiveName);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(shown(*top), (std::vector<std::string>{"BrelvanePanel|BrelvanePanel|d|",
                                                    "Photos|Photos|d|"}));
  // The trailing slash must not show up doubled in the entry's path. The 7 B are the length of
  // "archive".
  auto folder = browse(cc, "BrelvanePanel/backups/", archiveName);
  ASSERT_TRUE(folder);
  EXPECT_EQ(shown(*folder),
            (std::vector<std::string>{"bob-20260101-000000.tar.gz|BrelvanePanel/backups/"
                                      "bob-20260101-000000.tar.gz|f|7 B"}));
  // A folder that is not there lists as empty.
  auto missing = browse(cc, "nowhere", archiveName);
  // Success with no entries, as opposed to the 403 further down.
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());

  base::StringWriter log;
  ASSERT_TRUE(downloadStream(cc, "/BrelvanePanel/backups/bob-20260101-000000.tar.gz",
                             tmp.str() + "/staged.tar.gz", log));
  EXPECT_EQ(ReadText(tmp.str() + "/staged.tar.gz"), "archive");
  // The recorded source has no slash after the colon although the request began with one.
  EXPECT_NE(rclone.calls().find("[\"copyto\", \"panelcloud:BrelvanePanel/backups/"
                                "bob-20260101-000000.tar.gz\""),
            std::string::npos)
      << rclone.calls();

  // This text does not contain "not found", so it has to surface as an error rather than pass for
  // an empty folder.
  rclone.failWith("Failed to lsjson: couldn't list: 403 forbidden\n");
  auto failed = browse(cc, "", archiveName);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cloud: Failed to lsjson: couldn't list: 403 forbidden");
}

TEST(BrowseListing, NFSStaysBelowTheConnectionsFolder) {
  // Mounting and changing TMPDIR happen inside the private namespaces.
  system::testing::InPrivateNamespaces([] {
    TempDir exp("browse"), scratch("browse"), outside("browse");
    ::setenv("TMPDIR", scratch.str().c_str(), 1);
    testing::BindMounter m(exp.str());
    DestScope scope{.mounter = &m};
    WriteFile(exp.str() + "/base/dir/x-1.tar.gz", "one");
    WriteFile(exp.str() + "/base/dir/notes.txt", "n");
    fs::create_directories(exp.str() + "/base/dir/sub");
    // Inside the export but beside the connection's folder, so staying below the mount point alone
    // would not keep it out of reach.
    WriteFile(exp.str() + "/other/secret.tar.gz", "beside the folder");
    WriteFile(outside.str() + "/alice-20260101-000000.tar.gz", "another account's");
    // Three links for three cases: escape leads out of the export, up stays in the export but
    // leaves the folder, and linked.tar.gz is a link as the last part of a path, under a name the
    // filter would accept.
    fs::create_directory_symlink(outside.str(), exp.str() + "/base/escape");
    fs::create_directory_symlink("../other", exp.str() + "/base/up");
    fs::create_symlink(outside.str() + "/alice-20260101-000000.tar.gz",
                       exp.str() + "/base/dir/linked.tar.gz");
    // The path is given with slashes on both ends, and the entries below are still relative to
    // base.
    auto h = connRemoteFor(
        testing::Dest("nfs", {{"host", "nfs.example"}, {"export", "/x"}, {"path", "/base/"}}),
        scope);
    ASSERT_TRUE(h) << h.error().message();

    auto top = browse(*h, scope, "", archiveName);
    ASSERT_TRUE(top) << top.error().message();
    // Links are neither folders nor files here.
    EXPECT_EQ(shown(*top), (std::vector<std::string>{"dir|dir|d|"}));
    auto dir = browse(*h, scope, "/dir/", archiveName);
    ASSERT_TRUE(dir) << dir.error().message();
    // notes.txt falls to the filter and linked.tar.gz to being a link.
    EXPECT_EQ(shown(*dir), (std::vector<std::string>{"sub|dir/sub|d|", "x-1.tar.gz|dir/x-1.tar.gz|f|3 B"}));
    auto none = browse(*h, scope, "missing", archiveName);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // Each of these must fail outright; an empty listing would hide that the path was refused.
    for (const char* p : {"escape", "up", "..", "../other", "dir/../../other"}) {
      SCOPED_TRACE(p);
      EXPECT_FALSE(browse(*h, scope, p, archiveName));
    }

    base::StringWriter log;
    std::string staged = scratch.str() + "/staged.tar.gz";
    ASSERT_TRUE(downloadStream(*h, scope, "dir/x-1.tar.gz", staged, log));
    EXPECT_EQ(ReadText(staged), "one");
    // Three bytes arrive in one block, which passes the step of 1 and logs a single line at 100%.
    EXPECT_NE(log.str().find("Transferred: 3 B / 3 B, 100%"), std::string::npos) << log.str();
    // In turn: a link midway, a link at the end, a link to the sibling folder, a climb with "..",
    // and a folder in place of a file.
    for (const char* p : {"escape/alice-20260101-000000.tar.gz", "dir/linked.tar.gz",
                          "up/secret.tar.gz", "../other/secret.tar.gz", "dir/sub"}) {
      SCOPED_TRACE(p);
      // Removes the previous copy, which at first holds "one", so that leftover content cannot
      // fail the check below.
      fs::remove(staged);
      EXPECT_FALSE(downloadStream(*h, scope, p, staged, log));
      // An empty local file is tolerated; what must not appear is any content.
      EXPECT_FALSE(fs::exists(staged) && ReadText(staged) != "");
    }

    // A download past its limit stops with an error.
    WriteFile(exp.str() + "/base/big.tar.gz", std::string(4096, 'b'));
    // All 4096 bytes come in one block, which is over 1000 and is refused before it is written.
    auto limited = downloadStream(*h, scope, "big.tar.gz", staged, log, {.maxBytes = 1000});
    ASSERT_FALSE(limited);
    EXPECT_NE(limited.error().message().find("max transfer limit reached"), std::string::npos);
    // A file of exactly the limit's size is allowed.
    EXPECT_TRUE(downloadStream(*h, scope, "big.tar.gz", staged, log, {.maxBytes = 4096}));
  });
}

}  // namespace
}  // namespace panel::backupdest
