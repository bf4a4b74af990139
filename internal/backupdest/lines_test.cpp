/*
 * Checks the text helpers that read command output and archive listings, giving them literal
 * inputs and comparing exact results. The larger groups run through a table, and SCOPED_TRACE
 * names the row in a failure message; the short ones are single expectations. The checks use
 * EXPECT, so a failed row does not stop the rows after it. Nothing here starts a process or
 * contacts a destination, and the tests share no state, so they can run in any order.
 */
#include "internal/backupdest/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace panel::backupdest {
namespace {

// A text without a single non-blank line has no last line to take, so it comes back as it was,
// blanks and line feeds included. A line that is found comes back trimmed.
TEST(LastNonEmptyLine, TakesTheLastWordsOfACommand) {
  // Longer than the 200-byte limit, so the last row fails if the cut is lost: 300 bytes go in, the
  // first 200 come out.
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

// One line can lose several decorations in turn: "<6>2024/03/01 10:00:00 plain" loses the tag,
// then the date and time. The rows that come back unchanged mark the limits: a date with no time
// behind it, a five-digit tag, and a word that merely begins with INFO.
TEST(CleanRcloneLine, DropsTagsAndLevelWords) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"<6>INFO  : bob.tar.gz: Copied (new)", "bob.tar.gz: Copied (new)"},
      {"2024/03/01 10:00:00 INFO  : x", "x"},
      {"2024/03/01 10:00:00.123456 ERROR : y", "y"},
      {"<6>2024/03/01 10:00:00 plain", "plain"},
      {"2024/03/01 not a time", "2024/03/01 not a time"},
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

// rclone's failures as it writes them: the administrator reads the last error's own line, an
// account user the panel's words only, never a word the server sent.
TEST(RcloneFailure, TheLastErrorAndWhatAnOwnerMaySee) {
  // Holds two errors, each with a tab-indented continuation line. The administrator's text must
  // come from the second one and start after "last error was: ".
  constexpr const char* kBucket =
      "2026/12/19 11:23:59 ERROR : : error listing: InvalidBucketName: The specified bucket is "
      "not valid.\n\tstatus code: 400, request id: , host id: \n2026/12/19 11:23:59 Failed to "
      "lsd with 2 errors: last error was: InvalidBucketName: The specified bucket is not valid.\n"
      "\tstatus code: 400, request id: , host id: \n";
  // The number 400 stands on a continuation line, not on the error's first line, so the owner's
  // phrase depends on the status being looked for in the whole output. The dumped bytes must
  // appear in neither result.
  constexpr const char* kBody =
      "2026/12/19 11:23:59 Failed to lsd with 2 errors: last error was: SerializationError: "
      "failed to unmarshal error message\n\tstatus code: 400, request id: , host id: \ncaused "
      "by: UnmarshalError: failed to unmarshal error message\n\t00000000  53 45 43 52 45 54 2d "
      "42  |SECRET-B|\n00000010  20 3c 68 74 6d 6c 3e 6f  | <htmlo|\n\ncaused by: expected "
      "element type <Error> but have <html>\n";
  struct Case {
    const char* name;
    std::string out;
    const char* admin;
    const char* owner;
  } cases[] = {
      {"S3 code over two lines", kBucket, "InvalidBucketName: The specified bucket is not valid.",
       "InvalidBucketName"},
      {"a body in a hex dump", kBody, "SerializationError: failed to unmarshal error message",
       "the server answered with HTTP status 400"},
      {"a status with the server's reason words",
       "2026/12/19 11:23:38 Failed to lsf: couldn't list files: 500 Secret Words Here\n",
       "Failed to lsf: couldn't list files: 500 Secret Words Here",
       "the server answered with HTTP status 500"},
      {"a redirect to the loopback",
       "Failed to lsf: couldn't list files: Propfind \"http://127.0.0.1:9999/x\": dial tcp "
       "127.0.0.1:9999: connect: connection refused\n",
       "Failed to lsf: couldn't list files: Propfind \"http://127.0.0.1:9999/x\": dial tcp "
       "127.0.0.1:9999: connect: connection refused",
       "the server refused the connection"},
      {"a redirect to another host", "Failed to copy: Put \"https://x/\": Other Host Refused\n",
       "Failed to copy: Put \"https://x/\": Other Host Refused",
       "the server sent the transfer to another host, which is refused"},
      {"a name that does not resolve", "Failed: dial tcp: lookup s3.example: no such host\n",
       "Failed: dial tcp: lookup s3.example: no such host", "the server's name does not resolve"},
      {"rclone's own not found", "ERROR : : error listing: directory not found\n",
       "error listing: directory not found", "the folder does not exist"},
      {"anything else", "Failed to lsf: the remote said secret-thing\n",
       "Failed to lsf: the remote said secret-thing", "the transfer failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rcloneFailure(c.out, false), c.admin);
    // The last row holds the fallback in place: wording that no rule recognises must reach an
    // owner as the general phrase, never as it stands.
    EXPECT_EQ(rcloneFailure(c.out, true), c.owner);
  }
}

TEST(FilterArchives, KeepsTheMatchingNames) {
  EXPECT_EQ(filterArchives("bob-1.tar.gz\nalice-1.tar.gz\n  bob-dir/\nbob-2.tar.gz\n\n", "bob-"),
            (std::vector<std::string>{"bob-1.tar.gz", "bob-dir", "bob-2.tar.gz"}));
  EXPECT_TRUE(filterArchives("\n\n", "").empty());
  // A lone "/" is empty once its trailing slash is gone, so it yields no name even though the
  // empty prefix matches everything.
  EXPECT_EQ(filterArchives("a\n/\n", ""), (std::vector<std::string>{"a"}));
}

// The stamp 20240301-020000 is 8 digits, a dash and 6 digits; the row with 0200 has only four
// digits after the dash and is refused.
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
  // The name refused for bob in the table belongs to bob-x, because the stamp must directly follow
  // the series and its dash.
  EXPECT_TRUE(seriesMember("bob-x-20240301-020000.tar.gz", "bob-x"));
  // Case is ignored here, whereas seriesMember refuses the .TAR.GZ row above.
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
