/*
 * Checks the layout and PAM file routines against real temporary directories. Each test builds its
 * own directory, calls the routine once or twice and then inspects what is on disk. The failure
 * cases arrange paths that cannot be created, so they need no special permissions.
 */
#include "cmd/panel/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "internal/base/file.h"
#include "internal/httpd/test_server.h"

namespace panel::entry {
namespace {

using httpd::httptest::TempDir;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits: a directory's 040750 becomes 0750.
  return st.st_mode & 07777;
}

TEST(EnsureLayout, CreatesTheSixDirectoriesWithMode0750) {
  TempDir dir;
  // Left uncreated, so that the mode of a parent made along the way can be checked too.
  std::string root = dir / "root";
  ASSERT_TRUE(ensureLayout(root));
  for (const char* sub : {"etc/tls", "state", "var/log", "var/run", "var/backup", "jail"}) {
    SCOPED_TRACE(sub);
    EXPECT_TRUE(base::IsDir(root + "/" + sub));
    EXPECT_EQ(modeOf(root + "/" + sub), 0750u);
  }
  EXPECT_EQ(modeOf(root), 0750u) << "parents are made with the same mode";
}

TEST(EnsureLayout, ReportsADirectoryThatCannotBeMade) {
  TempDir dir;
  // A regular file named var blocks var/log, the third directory, after etc/tls and state were
  // made.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "var", "", 0600));
  EXPECT_FALSE(ensureLayout(dir.path.string()));
}

TEST(EnsurePAMService, WritesTheServiceFileOnce) {
  TempDir dir;
  ASSERT_TRUE(ensurePAMService(dir.path.string(), "panel"));
  auto text = base::ReadFile(dir / "panel");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "# Managed by panel. Authenticate panel logins against the system.\n"
            "auth     include common-auth\n"
            "account  include common-account\n");
  // Three lines of 66, 29 and 32 bytes, newlines included.
  EXPECT_EQ(text->size(), 127u);
  EXPECT_EQ(modeOf(dir / "panel"), 0644u);
}

TEST(EnsurePAMService, LeavesAnExistingFileAndAnEmptyNameAlone) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "panel", "custom\n", 0600));
  ASSERT_TRUE(ensurePAMService(dir.path.string(), "panel"));
  EXPECT_EQ(*base::ReadFile(dir / "panel"), "custom\n");
  ASSERT_TRUE(ensurePAMService(dir.path.string(), ""));
  // The one entry is the custom file, so neither call left another beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(EnsurePAMService, ReportsAnUnwritableDirectory) {
  TempDir dir;
  EXPECT_FALSE(ensurePAMService(dir / "missing", "panel"));
}

}  // namespace
}  // namespace panel::entry
