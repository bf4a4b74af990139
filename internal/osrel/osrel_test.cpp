/*
 * Writes os-release text to a temporary file, loads it and compares the parsed facts, then covers
 * the fallback for a path that cannot be opened and the cached answer for the host. Only the last
 * test reads the machine's real file.
 */
#include "internal/osrel/osrel.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir_testing.h"

namespace panel::osrel {
namespace {

TEST(Load, ReadsTheFourFacts) {
  struct Case {
    const char* name;
    const char* text;
    Info want;
  } cases[] = {
      {"debian",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n"
       "VERSION_CODENAME=bookworm\n",
       {"debian", "bookworm", "12", "Debian GNU/Linux 12 (bookworm)"}},
      {"quoted upper-case id",
       "ID=\"Ubuntu\"\nVERSION_CODENAME=jammy\n",
       {"ubuntu", "jammy", "", ""}},
      {"empty id and no code name", "ID=\nVERSION_ID=1\n", {"ubuntu", "noble", "1", ""}},
      {"blanks, single quotes, comments",
       "# ID=fedora\n\n  ID = 'debian'  \nPRETTY_NAME='\"Mixed\"'\nnonsense line\nID=debian\n",
       {"debian", "noble", "", "Mixed"}},
  };
  // Load has defaults for ID and Codename only, so a missing VERSION_ID or PRETTY_NAME stays
  // empty. In the last case '"Mixed"' loses both kinds of quote and gives Mixed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("osrel-test");
    Info got = Load(dir.write("os-release", c.text));
    EXPECT_EQ(got.ID, c.want.ID);
    EXPECT_EQ(got.Codename, c.want.Codename);
    EXPECT_EQ(got.VersionID, c.want.VersionID);
    EXPECT_EQ(got.Pretty, c.want.Pretty);
  }
}

TEST(Load, AssumesUbuntuNobleWithoutAFile) {
  Info got = Load("/nonexistent/os-release");
  EXPECT_EQ(got.ID, "ubuntu");
  EXPECT_EQ(got.Codename, "noble");
  EXPECT_EQ(got.VersionID, "24.04");
  EXPECT_EQ(got.Pretty, "Ubuntu 24.04 (assumed)");
  EXPECT_FALSE(got.IsDebian());
  EXPECT_TRUE(got.IsUbuntu());
}

// The host may run any distribution, so this compares two calls and requires only the non-empty ID
// that Load ensures.
TEST(Current, IsReadOnceAndCached) {
  Info first = Current();
  Info again = Current();
  EXPECT_EQ(first.ID, again.ID);
  EXPECT_EQ(first.Codename, again.Codename);
  EXPECT_FALSE(first.ID.empty());
}

}  // namespace
}  // namespace panel::osrel
