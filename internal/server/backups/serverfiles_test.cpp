/*
 * Checks the folder browser at two levels: browseFolder directly on a temporary folder, then the
 * route and the path checks through a whole panel. The first test fixes the exact order and the
 * names left out, the second the JSON, the access rule and the refusals that come before any
 * archive is analysed.
 */
#include "internal/server/backups/serverfiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/backup/crypt.h"
#include "internal/backup/manifest.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::has;
using servertest::Panel;
using servertest::Reply;
using system::testing::WriteFile;

// Marks folders with a trailing slash, so one comparison covers order, names and kind.
std::vector<std::string> names(const std::vector<browseEntry>& entries) {
  std::vector<std::string> out;
  for (const browseEntry& e : entries) out.push_back(e.Name + (e.IsDir ? "/" : ""));
  return out;
}

TEST(ServerFiles, ListsFoldersThenArchivesNewestFirst) {
  base::TempDir d{"serverfiles"};
  // The names cover a plain, an encrypted and a hidden archive, and "b.zip", which must not
  // appear. Each file holds one byte, which the size check below relies on.
  for (const char* f : {"a-1.tar.gz", "a-2.tar.gz.enc", "b.zip", ".hidden.tar.gz"}) {
    WriteFile(d.path() + "/" + f, "x");
  }
  fs::create_directories(d.path() + "/y");
  fs::create_directories(d.path() + "/x");
  // The link has an archive's name but leads to a folder, so it shows whether links are followed
  // when the kind is decided.
  fs::create_directory_symlink(d.path() + "/x", d.path() + "/link.tar.gz");
  // The restores' own folders beside the homes are no accounts: the owners' scratch area and
  // the homes set aside by full restores.
  fs::create_directories(d.path() + "/.panelstage/stage-1");
  // The second set-aside home below adds "-2" after the time stamp, so a match on the end of the
  // name would miss it.
  fs::create_directories(d.path() + "/bob.restore-old-20261217-101500/backups");
  fs::create_directories(d.path() + "/bob.restore-old-20261217-101500-2");
  std::string err;
  auto entries = browseFolder(
      d.path(), [](std::string_view n) { return backup::isBackupArchive(n); }, &err);
  EXPECT_EQ(err, "");
  // A link to a folder counts as a file; hidden names are listed, but not the restores' folders.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"x/", "y/", "link.tar.gz", "a-2.tar.gz.enc",
                                                      "a-1.tar.gz", ".hidden.tar.gz"}));
  EXPECT_EQ(entries[0].Path, d.path() + "/x");
  EXPECT_EQ(entries[0].Size, "");
  // Index 4 is "a-1.tar.gz", after two folders, the link and the encrypted archive.
  EXPECT_EQ(entries[4].Size, "1 B");
  // The missing test function does not matter here, because opening the folder fails before any
  // name is tested.
  browseFolder(d.path() + "/missing", nullptr, &err);
  EXPECT_NE(err.find("no such file"), std::string::npos) << err;
}

TEST(ServerFiles, BrowserAndAnalysisThroughThePanel) {
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  std::string bob = panel.Cookie("bob", "user");
  panel.AddAccount("bob");
  auto get = [&](const std::string& cookie, const std::string& q) {
    return panel.Do("GET", "/app/backups/browse" + q, {"-H", "Cookie: " + cookie});
  };
  Reply home = get(admin, "");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.header.Get("Content-Type"), "application/json");
  // With no folder given the listing starts at "/home", and "dir" is the first key, which lets the
  // check use the start of the body.
  EXPECT_TRUE(home.body.starts_with("{\"dir\":\"/home\",")) << home.body;
  EXPECT_TRUE(has(home, "\"up\":\"/\"")) << home.body;
  Reply relative = get(admin, "?dir=../etc");
  EXPECT_TRUE(relative.body.starts_with("{\"dir\":\"/\",")) << relative.body;
  EXPECT_TRUE(has(relative, "\"up\":\"\""));
  Reply missing = get(admin, "?dir=/nonexistent-dir");
  EXPECT_EQ(missing.status, 200);
  EXPECT_TRUE(has(missing, "\"error\":")) << missing.body;
  // The absence of "up" tells the failure reply from a normal one.
  EXPECT_FALSE(has(missing, "\"up\""));
  // The same request that succeeded for the administrator is refused for an account user.
  EXPECT_EQ(get(bob, "").status, 403);

  ServerFilesPage& files = *panel.srv->serverFiles;
  base::TempDir d{"serverfiles"};
  EXPECT_EQ(files.analyzeServerFile("relative/x.tar.gz", "").Err,
            "That file can't be used for restore.");
  // This file is never created, so the refusal shows that the name is tested before the disk is
  // asked.
  EXPECT_EQ(files.analyzeServerFile(d.path() + "/notes.txt", "").Err,
            "That file can't be used for restore.");
  EXPECT_EQ(files.analyzeServerFile(d.path() + "/gone.tar.gz", "").Err, "File not found.");
  // A folder with an archive's name passes the name test and must be stopped by the stat.
  fs::create_directories(d.path() + "/dir.tar.gz");
  EXPECT_EQ(files.analyzeServerFile(d.path() + "/dir.tar.gz", "").Err, "File not found.");
}

}  // namespace
}  // namespace panel::server
