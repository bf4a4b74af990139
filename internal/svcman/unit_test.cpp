/*
 * Checks the parsing and loading functions of unit.h by comparing their results with literal
 * expectations. The tests for names, Exec lines, time spans and calendar events run tables of
 * cases, with SCOPED_TRACE naming the failing row. Those for loading units and environment files
 * build real files in a temporary UnitRoot, so the host's own units play no part. Fatal ASSERT
 * checks come before a result is dereferenced or indexed where a failed parse is a plausible
 * outcome.
 */
#include "internal/svcman/unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>

#include "internal/base/temp_dir_testing.h"

namespace panel::svcman {
namespace {

namespace fs = std::filesystem;

TEST(UnitName, AddsServiceSuffixAndSplitsInstances) {
  struct Case {
    const char* name;
    const char* input;
    const char* full;
    const char* prefix;
    const char* instance;
  };
  const Case cases[] = {
      {"bare name", "nginx", "nginx.service", "nginx", ""},
      {"dotted name", "php8.2-fpm", "php8.2-fpm.service", "php8.2-fpm", ""},
      {"slice", "hosting-bob.slice", "hosting-bob.slice", "hosting-bob", ""},
      {"instance", "postgresql@15-main", "postgresql@15-main.service", "postgresql", "15-main"},
      {"timer", "panel-netrevert.timer", "panel-netrevert.timer", "panel-netrevert", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = ParseUnitName(c.input);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->full, c.full);
    EXPECT_EQ(n->prefix, c.prefix);
    EXPECT_EQ(n->instance, c.instance);
  }
  // A second "@", a missing prefix before the suffix, a space and anything that looks like a path
  // must each be refused, not repaired.
  for (const char* bad : {"", "../etc/passwd", "a/b", "..", ".service", "a b", "x@y@z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseUnitName(bad));
  }
}

TEST(ExecLine, SplitsLikeSystemd) {
  // OPTS holds two spaces between its words, so splitting it must not yield an empty argument;
  // NAME holds one space, which the braced form has to keep inside a single argument.
  const std::map<std::string, std::string> env = {{"OPTS", "-a  -b"}, {"NAME", "x y"}};
  struct Case {
    const char* name;
    const char* line;
    std::vector<std::vector<std::string>> argvs;
    bool ignoreFirst;
  };
  // Each row gives the argv expected for every command of the line. A bare $OPTS becomes two
  // arguments, while pre${NAME} stays one, "prex y". A ";" separates commands only as an unquoted
  // word; quoted, it is an ordinary argument.
  const Case cases[] = {
      {"single quotes",
       "/usr/sbin/nginx -g 'daemon on; master_process on;'",
       {{"/usr/sbin/nginx", "-g", "daemon on; master_process on;"}},
       false},
      {"ignore prefix and escapes",
       "-/bin/echo \"a\\\"b\" c\\nd",
       {{"/bin/echo", "a\"b", "c\nd"}},
       true},
      {"bare variable splits",
       "/bin/prog $OPTS ${NAME} pre${NAME}",
       {{"/bin/prog", "-a", "-b", "x y", "prex y"}},
       false},
      {"dollar escape", "/bin/echo $$HOME", {{"/bin/echo", "$HOME"}}, false},
      {"separated commands", "/bin/a 1 ; /bin/b 2", {{"/bin/a", "1"}, {"/bin/b", "2"}}, false},
      {"quoted semicolon", "/bin/a \";\"", {{"/bin/a", ";"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmds = ParseExecLine(c.line, env);
    ASSERT_TRUE(cmds) << cmds.error().message();
    ASSERT_EQ(cmds->size(), c.argvs.size());
    for (size_t i = 0; i < c.argvs.size(); i++) EXPECT_EQ((*cmds)[i].argv, c.argvs[i]);
    EXPECT_EQ((*cmds)[0].ignoreFailure, c.ignoreFirst);
  }
  EXPECT_FALSE(ParseExecLine("/bin/echo 'open", env));
  EXPECT_FALSE(ParseExecLine("", env));
}

TEST(ExecLine, QuotedWordsReadBackUnchanged) {
  // Each word holds something that would be changed if left unquoted: "$A" would expand, "%" would
  // start a specifier, ";" would begin a second command and the line break would split a word.
  const std::vector<std::string> words = {"/bin/sh", "-c", "echo \"$A\" 100% 'x'; y\\z",
                                          ";",       "-n", "a\nb"};
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + QuoteExecWord(w);
  UnitName name = *ParseUnitName("x");
  // Specifiers are expanded before the line is parsed, so a quoted "%" has to survive both passes.
  // A is defined here so that a "$A" left unescaped would show up as "expanded".
  auto cmds = ParseExecLine(ExpandSpecifiers(line, name), {{"A", "expanded"}});
  ASSERT_TRUE(cmds) << cmds.error().message();
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ((*cmds)[0].argv, words);
}

TEST(Specifiers, ExpandInstanceAndName) {
  UnitName name = *ParseUnitName("php-fpm@alice\\x2dweb.service");
  EXPECT_EQ(ExpandSpecifiers("%n %N %p %i %I %% %t", name),
            "php-fpm@alice\\x2dweb.service php-fpm@alice\\x2dweb php-fpm alice\\x2dweb alice-web % "
            "/run");
}

TEST(Timespan, ParsesSystemdSpans) {
  struct Case {
    const char* text;
    int64_t usec;
  };
  // Parts of a span add up: "1min 30s" is 60 + 30 seconds, or 90000000 microseconds. Two hours is
  // 7200000000, which needs more than 32 bits.
  const Case cases[] = {{"60s", 60000000},   {"90", 90000000},      {"1min 30s", 90000000},
                        {"500ms", 500000},   {"2h", 7200000000},    {"1.5s", 1500000},
                        {"5min", 300000000}, {"1 hour", 3600000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTimespan(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->count(), c.usec);
  }
  EXPECT_FALSE(ParseTimespan("soon"));
  EXPECT_FALSE(ParseTimespan(""));
}

// A temporary unit root.
struct UnitRoot {
  base::TempDir dir{"svcman-unit"};
  // Built from dir, so it must stay declared after it: members are initialized in declaration
  // order. The empty last value means no control groups.
  Paths paths{dir.path(), dir / "state", ""};
  UnitRoot() {
    // symlink() does not create parent directories, so these exist before a test adds links.
    fs::create_directories(dir / "etc/systemd/system");
    fs::create_directories(dir / "lib/systemd/system");
  }
};

// The next event of each calendar form after Thursday 2026-12-17 20:00:00, local time.
TEST(Calendar, FindsTheNextEvent) {
  // Converts a calendar date to the form mktime wants, with years from 1900 and months from 0, so
  // December 2026 becomes 126 and 11. The -1 for tm_isdst lets the library decide on daylight
  // saving, which keeps expectations valid in any local zone.
  auto local = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  };
  const std::time_t after = local(2026, 12, 17, 20, 0, 0);
  struct Case {
    const char* spec;
    std::optional<std::time_t> want;
  };
  // The search is strictly after the start: "Thu" at 20:00 gives the next week, and the start
  // itself as a whole date gives nothing. Dates that do not exist, such as February 29, 2027, are
  // well formed and also give nothing, not an error. The year 2099 is found because a whole date
  // is exempt from the ten-year limit.
  const Case cases[] = {
      {"Sun *-*-* 04:00:00", local(2026, 12, 20, 4, 0, 0)},
      {"Thu *-*-* 20:00:00", local(2026, 12, 24, 20, 0, 0)},
      {"*-*-05 03:30:00", local(2027, 1, 5, 3, 30, 0)},
      {"*-*-* 23:15:00", local(2026, 12, 17, 23, 15, 0)},
      {"*-*-* 4:05", local(2026, 12, 18, 4, 5, 0)},
      {"Mon,Fri *-*-* 01:00:00", local(2026, 12, 18, 1, 0, 0)},
      {"2030-01-05 04:00:00", local(2030, 1, 5, 4, 0, 0)},
      {"2099-01-05 04:00:00", local(2099, 1, 5, 4, 0, 0)},
      {"2099-02-31 04:00:00", std::nullopt},
      {"*-*-* *:30:00", local(2026, 12, 17, 20, 30, 0)},
      {"weekly", local(2026, 12, 21, 0, 0, 0)},
      {"2026-12-17 20:00:00", std::nullopt},
      {"2027-02-29 04:00:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto next = NextCalendarElapse(c.spec, after);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, c.want);
  }
  // The row with a line break matters because a spec must be refused whole, not accepted up to the
  // end of its first line.
  for (const char* bad : {"bogus", "Sun", "*-*-* 25:00:00", "Son *-*-* 04:00:00", "*-13-* 04:00",
                          "*-*-* 04:00:00\nExecStart=/bin/sh", "1-2-3-4 04:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NextCalendarElapse(bad, after));
  }
}

TEST(LoadUnit, AppliesDropInsInNameOrderAndResets) {
  UnitRoot r;
  r.dir.write(
      "lib/systemd/system/web.service",
      "[Unit]\nDescription=Web\n[Service]\nExecStart=/bin/old\nEnvironment=A=1\nUser=www\n");
  r.dir.write("etc/systemd/system/web.service.d/20-user.conf", "[Service]\nUser=root\n");
  r.dir.write("lib/systemd/system/web.service.d/10-exec.conf",
              "[Service]\nExecStart=\nExecStart=/bin/new \\\n  --flag\nEnvironment=B=2\n");
  // The first test is for an error, the second for a unit that was not found.
  auto u = LoadUnit(r.paths, *ParseUnitName("web"));
  ASSERT_TRUE(u && *u);
  // The empty ExecStart= in the drop-in clears /bin/old, while Environment, never reset,
  // accumulates. The four spaces are the one before the backslash, one for the continuation itself
  // and two of indentation.
  EXPECT_EQ((*u)->GetAll("Service", "ExecStart"), std::vector<std::string>{"/bin/new    --flag"});
  EXPECT_EQ((*u)->GetAll("Service", "Environment"), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ((*u)->Get("Service", "User"), "root");
  EXPECT_EQ((*u)->dropInPaths.size(), 2u);
  EXPECT_FALSE((*u)->HasInstallInfo());
}

TEST(LoadUnit, FollowsAliasesAndSeesMasks) {
  UnitRoot r;
  r.dir.write("lib/systemd/system/ssh.service", "[Service]\nExecStart=/usr/sbin/sshd -D\n");
  // The link target is a path as the host sees it, without the temporary root, so loading has to
  // look it up under that root.
  ASSERT_EQ(symlink("/lib/systemd/system/ssh.service",
                    (r.dir / "etc/systemd/system/sshd.service").c_str()),
            0);
  ASSERT_EQ(symlink("/dev/null", (r.dir / "etc/systemd/system/gone.service").c_str()), 0);
  auto alias = LoadUnit(r.paths, *ParseUnitName("sshd"));
  ASSERT_TRUE(alias && *alias);
  EXPECT_EQ((*alias)->name.full, "ssh.service");
  auto masked = LoadUnit(r.paths, *ParseUnitName("gone"));
  ASSERT_TRUE(masked && *masked);
  EXPECT_TRUE((*masked)->masked);
  // A unit that does not exist is a successful result holding nothing, unlike a masked one, which
  // still loads.
  auto missing = LoadUnit(r.paths, *ParseUnitName("nothing"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(EnvironmentFile, ReadsAssignmentsAndSkipsComments) {
  UnitRoot r;
  // The last line has no "=" and is skipped without failing the whole file; only the unreadable
  // file below is an error.
  r.dir.write("env", "# comment\nA=1\nexport B=\"two words\"\n; other\nC='x'\nbroken line\n");
  auto vars = ReadEnvironmentFile(r.dir / "env");
  ASSERT_TRUE(vars);
  using Vars = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*vars, (Vars{{"A", "1"}, {"B", "two words"}, {"C", "x"}}));
  EXPECT_FALSE(ReadEnvironmentFile(r.dir / "missing"));
}

}  // namespace
}  // namespace panel::svcman
