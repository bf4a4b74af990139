/*
 * Feeds small literal job logs through the log-view functions and compares what comes back with
 * tables of expected text. The same three marker kinds run through the tables: "▸" steps, "==>"
 * progress lines, and problem lines, which a finished log, a single streamed line and the problem
 * matcher treat differently by level. The last test installs a process-wide look-up from user to
 * level, so the order of its statements matters.
 */
#include "internal/job/logview.h"

#include <gtest/gtest.h>

#include <string>

namespace panel::job {
namespace {

// Title step, progress line, a warning about a check, another step, the failure.
const std::string kFailedLog =
    "▸ 10:00:00  Apply mail settings\n"
    "==> 10:00:01  postconf -e\n"
    "!! configuration check failed, reverted\n"
    "▸ 10:00:02  Reloading postfix\n"
    "ERROR: reload failed\n";

TEST(JobLogView, ProjectsLogToLevel) {
  struct Case {
    const char* name;
    std::string text, level, result, want;
  } cases[] = {
      {"raw is the log itself", kFailedLog, "raw", "error", kFailedLog},
      {"short keeps steps and problems, footer names the first problem", kFailedLog, "short",
       "error",
       "10:00:00  Apply mail settings\n"
       "!! configuration check failed, reverted\n"
       "10:00:02  Reloading postfix\n"
       "ERROR: reload failed\n"
       "\n— Error: configuration check failed, reverted\n"},
      {"status of a failure names the first problem", kFailedLog, "status", "error",
       "Error: configuration check failed, reverted\n"},
      {"unknown level means status", kFailedLog, "verbose", "error",
       "Error: configuration check failed, reverted\n"},
      {"status of a success", "▸ 10:00:00  T\n", "status", "success", "Done\n"},
      {"status of a warning", "warning: x\n", "status", "warning", "Completed with warnings\n"},
      {"status of a running job", "", "status", "running", "Running…\n"},
      {"empty result word", "", "status", "", "Done\n"},
      {"failure without a problem line", "▸ 10:00:00  T\n", "short", "error",
       "10:00:00  T\n\n— Error\n"},
      {"empty text at short", "", "short", "success", "\n— Done\n"},
  };
  // In the short row the "==>" line goes, both "▸ " markers are stripped and the two problem lines
  // stay. The footer then quotes the "!!" line and not the later "ERROR:" one, because the first
  // problem in the log wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(projectLog(c.text, c.level, c.result), c.want);
  }
}

TEST(JobLogView, RecognisesProblemLines) {
  struct Case {
    const char* line;
    bool problem;
    std::string message;  // what firstError makes of it
  } cases[] = {
      {"ERROR: disk full", true, "disk full"},
      {"   ERROR: indented", true, "indented"},
      {"ERROR something", true, "something"},
      {"!! reverted", true, "reverted"},
      {"error: lower", true, "lower"},
      {"Error: title case", true, "title case"},
      {"fatal: not a git repository", true, "not a git repository"},
      {"Fatal: capital", false, ""},
      {"FATAL: shouting", false, ""},
      {"!!", false, ""},
      {"!!no space", false, ""},
      {"ERROR", false, ""},
      {"an ERROR: inside", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isErrorLine(c.line), c.problem);
    // The "ok" line in front makes firstError pass over an ordinary line before it reaches the
    // row's. Rows that are no problem therefore expect an empty message, not the text of some
    // other line.
    EXPECT_EQ(firstError(std::string("ok\n") + c.line + "\n"), c.message);
  }
}

TEST(JobLogView, StreamLineFiltersByLevel) {
  struct Case {
    const char* name;
    std::string line, level;
    // No value means the line is withheld from the stream, which differs from sending an empty
    // line.
    std::optional<std::string> sent;
  } cases[] = {
      {"raw sends everything", "==> 10:00:00  apt-get", "raw", "==> 10:00:00  apt-get"},
      {"short drops progress lines", "==> 10:00:00  apt-get", "short", std::nullopt},
      {"short sends steps without marker", "▸ 10:00:00  Step", "short", "10:00:00  Step"},
      {"short sends problems unchanged", "  ERROR: x", "short", "  ERROR: x"},
      {"status sends nothing", "ERROR: x", "status", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamLine(c.line, c.level), c.sent);
  }
}

TEST(JobLogView, LevelComesFromRoleAndPlan) {
  EXPECT_EQ(jobLogLevel("alice", false), "status");  // no plan look-up installed
  SetPlanJobLogView([](std::string_view user) -> std::string {
    if (user == "alice") return "raw";
    if (user == "bob") return "short";
    if (user == "carol") return "everything";
    return "";
  });
  // The look-up answers "" for root, so "raw" here can come only from the admin flag.
  EXPECT_EQ(jobLogLevel("root", true), "raw");
  EXPECT_EQ(jobLogLevel("alice", false), "raw");
  EXPECT_EQ(jobLogLevel("bob", false), "short");
  // A plan word that names no level falls back to the least detailed view, as an empty answer does
  // for "nobody".
  EXPECT_EQ(jobLogLevel("carol", false), "status");
  EXPECT_EQ(jobLogLevel("nobody", false), "status");
  // The look-up outlives this test, so it is removed again; the first expectation above relies on
  // none being installed if the tests are repeated in one process.
  SetPlanJobLogView(nullptr);

  EXPECT_GT(levelRank("raw"), levelRank("short"));
  EXPECT_GT(levelRank("short"), levelRank("status"));
  EXPECT_EQ(levelRank("bogus"), levelRank("status"));
}

}  // namespace
}  // namespace panel::job
