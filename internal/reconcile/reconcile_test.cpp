#include "internal/reconcile/reconcile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::reconcile {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// Names of temporary files left anywhere below dir.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".panel-")) out.push_back(name);
  }
  return out;
}

TEST(ArtifactApply, WritesOnlyWhenContentDiffers) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file
    mode_t existingMode;
    mode_t mode;
    bool wantChanged;
    mode_t wantMode;
  };
  const Case cases[] = {
      {"missing file, mode 0 means 0644", nullptr, 0, 0, true, 0644},
      {"missing file, explicit mode", nullptr, 0, 0600, true, 0600},
      {"same bytes, mode corrected", "unit\n", 0600, 0644, false, 0644},
      {"same bytes, same mode", "unit\n", 0640, 0640, false, 0640},
      {"different bytes", "old\n", 0644, 0644, true, 0644},
      {"same prefix, longer file", "unit\nmore\n", 0644, 0644, true, 0644},
  };
  mode_t oldMask = ::umask(077);  // the requested mode must not depend on the mask
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("reconcile-test");
    std::string path = dir / "x.service";
    if (c.existing != nullptr) writeFile(path, c.existing, c.existingMode);

    auto changed = Artifact{path, c.mode, "unit\n"}.Apply();
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.wantChanged);
    EXPECT_EQ(*base::ReadFile(path), "unit\n");
    EXPECT_EQ(modeOf(path), c.wantMode);
    EXPECT_TRUE(leftovers(dir.path()).empty());

    auto again = Artifact{path, c.mode, "unit\n"}.Apply();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  ::umask(oldMask);
}

TEST(ArtifactApply, CreatesMissingParentsWith0755) {
  base::TempDir dir("reconcile-test");
  mode_t oldMask = ::umask(022);
  std::string path = dir / "a/b/c.conf";
  auto changed = Artifact{path, 0600, "x"}.Apply();
  ::umask(oldMask);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(modeOf(dir / "a"), 0755u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0755u);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ArtifactApply, DirectoryInTheWayFailsWithoutLeftovers) {
  base::TempDir dir("reconcile-test");
  fs::create_directory(dir / "taken");
  auto changed = Artifact{dir / "taken", 0644, "x"}.Apply();
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message().find("rename"), std::string::npos)
      << changed.error().message();
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A directory an account controls (here: world-writable) may hold links planted to make the
// panel write or chmod elsewhere. Links in root's own directories are still followed.
TEST(ArtifactApply, NeverFollowsLinksInADirectoryAnAccountControls) {
  base::TempDir dir("reconcile-test");
  fs::create_directory(dir / "acct");
  fs::permissions(dir / "acct", fs::perms::all);
  fs::create_directory(dir / "elsewhere");
  writeFile(dir / "victim", "same\n", 0600);
  fs::create_directory_symlink(dir / "elsewhere", dir / "acct/conf");
  fs::create_symlink(dir / "victim", dir / "acct/site.conf");

  auto through = Artifact{dir / "acct/conf/x.conf", 0644, "x"}.Apply();
  ASSERT_FALSE(through);
  EXPECT_NE(through.error().message().find("symbolic link"), std::string::npos)
      << through.error().message();
  EXPECT_FALSE(fs::exists(dir / "elsewhere/x.conf"));

  // Same content as the link's target: its mode must not be changed through the link.
  auto replaced = Artifact{dir / "acct/site.conf", 0644, "same\n"}.Apply();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(modeOf(dir / "victim"), 0600u);
  EXPECT_FALSE(fs::is_symlink(dir / "acct/site.conf"));
  EXPECT_EQ(modeOf(dir / "acct/site.conf"), 0644u);

  fs::create_directory_symlink(dir / "elsewhere", dir / "rootlink");
  auto trusted = Artifact{dir / "rootlink/y.conf", 0644, "y"}.Apply();
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_TRUE(fs::exists(dir / "elsewhere/y.conf"));
}

TEST(PlanApply, StopsAtFirstFailureKeepingEarlierChanges) {
  base::TempDir dir("reconcile-test");
  fs::create_directory(dir / "second");
  Plan plan{{{dir / "first", 0644, "1"}, {dir / "second", 0644, "2"}, {dir / "third", 0644, "3"}}};
  Applied applied = plan.Apply();
  EXPECT_FALSE(applied.Status);
  EXPECT_EQ(applied.Changed, std::vector<std::string>{dir / "first"});
  EXPECT_EQ(*base::ReadFile(dir / "first"), "1");
  EXPECT_FALSE(fs::exists(dir / "third"));
}

TEST(PlanApply, ReportsChangedPathsInOrderAndNothingTheSecondTime) {
  base::TempDir dir("reconcile-test");
  writeFile(dir / "b", "same", 0644);
  Plan plan{{{dir / "a", 0644, "a"}, {dir / "b", 0644, "same"}, {dir / "c", 0644, "c"}}, true};
  Applied first = plan.Apply();
  ASSERT_TRUE(first.Status) << first.Status.error().message();
  EXPECT_EQ(first.Changed, (std::vector<std::string>{dir / "a", dir / "c"}));
  Applied second = plan.Apply();
  ASSERT_TRUE(second.Status);
  EXPECT_TRUE(second.Changed.empty());
}

}  // namespace
}  // namespace panel::reconcile
