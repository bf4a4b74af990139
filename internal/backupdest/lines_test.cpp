#include "internal/backupdest/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace panel::backupdest {
namespace {

TEST(LastNonEmptyLine, TakesTheLastWordsOfACommand) {
  std::string long300(300, 'x');
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"blank lines after", "first\n  second failed  \n\n \n", "second failed"},
      {"empty", "", ""},
      {"only blanks comes back unchanged", " \n\t\n", " \n\t\n"},
      {"one line", "oops", "oops"},
      {"cut to 200 bytes", "a\n" + long300 + "\n", std::string(200, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lastNonEmptyLine(c.in), c.want);
  }
}

TEST(CleanRcloneLine, DropsTagsAndLevelWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<6>INFO  : bob.tar.gz: Copied (new)", "bob.tar.gz: Copied (new)"},
      {"2024/03/01 10:00:00 INFO  : x", "2024/03/01 10:00:00 INFO  : x"},
      {"INFO  :", ""},
      {"  ERROR : b: failed  ", "b: failed"},
      {"NOTICE: n", "n"},
      {"<3>plain words", "plain words"},
      {"<12345>tag too long", "<12345>tag too long"},
      {"INFORMATION: not a level", "INFORMATION: not a level"},
      {"Transferred: 1 / 1, 100%", "Transferred: 1 / 1, 100%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanRcloneLine(c.in), c.want);
  }
}

TEST(FilterArchives, KeepsTheMatchingNames) {
  EXPECT_EQ(filterArchives("bob-1.tar.gz\nalice-1.tar.gz\n  bob-dir/\nbob-2.tar.gz\n\n", "bob-"),
            (std::vector<std::string>{"bob-1.tar.gz", "bob-dir", "bob-2.tar.gz"}));
  EXPECT_TRUE(filterArchives("\n\n", "").empty());
  EXPECT_EQ(filterArchives("a\n/\n", ""), (std::vector<std::string>{"a"}));
}

TEST(SeriesMember, CountsOnlyExactMembers) {
  struct Case {
    const char* name;
    bool member;
  } cases[] = {
      {"bob-20240301-020000.tar.gz", true},
      {"bob-20240301-020000.tar.gz.enc", true},
      {"bob-20240301-020000.sql.gz", true},
      {"bob-20240301-020000.json.gz.enc", true},
      {"bob-x-20240301-020000.tar.gz", false},
      {"bob-20240301-0200.tar.gz", false},
      {"bob-20240301-020000.tar", false},
      {"bob-20240301-020000.tar.gz.old", false},
      {"bob-notes.txt", false},
      {"bob-20240301-020000.TAR.GZ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seriesMember(c.name, "bob"), c.member);
  }
  EXPECT_TRUE(seriesMember("bob-x-20240301-020000.tar.gz", "bob-x"));
  EXPECT_TRUE(isArchiveFile("X.TAR.GZ"));
  EXPECT_FALSE(isArchiveFile("sftp> ls -1 backups"));
}

TEST(LastElement, ReducesListedPaths) {
  EXPECT_EQ(lastElement("dir/sub/x.tar.gz"), "x.tar.gz");
  EXPECT_EQ(lastElement("y.tar.gz/"), "y.tar.gz");
  EXPECT_EQ(lastElement(""), ".");
  EXPECT_EQ(lastElement("///"), "/");
}

}  // namespace
}  // namespace panel::backupdest
