/*
 * Checks that an archive stamp prints a time in the offset it carries, and that the directory test
 * looks through symbolic links.
 */
#include "internal/backup/stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/testkit/regex.h"

namespace panel::backup {
namespace {

using testkit::Regex;

TEST(Stamp, IsDateHyphenTimeInTheTimesOwnOffset) {
  base::Time t = base::Time::FromCivil({2026, 3, 4, 5, 6, 7, 0}, 0);
  EXPECT_EQ(stampOf(t), "20260304-050607");
  // The same instant two hours east: 05:06:07 becomes 07:06:07, so the stamp does not fall back to
  // UTC.
  EXPECT_EQ(stampOf(t.In(2 * 3600)), "20260304-070607");
  EXPECT_TRUE(Regex("[0-9]{8}-[0-9]{6}").Matches(restoreStamp()));
}

TEST(Stamp, DirExistsFollowsLinksAndRefusesFiles) {
  base::TempDir dir("backup-stamp");
  ASSERT_TRUE(base::MkdirAll(dir / "d", 0755).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(dir / "f", "x", 0600).has_value());
  ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "l").c_str()), 0);
  EXPECT_TRUE(dirExists(dir / "d"));
  EXPECT_TRUE(dirExists(dir / "l"));
  EXPECT_FALSE(dirExists(dir / "f"));
  EXPECT_FALSE(dirExists(dir / "none"));
}

}  // namespace
}  // namespace panel::backup
