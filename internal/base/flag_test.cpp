/*
 * Runs Parse on lists of arguments and compares the stored values, the leftover arguments, the
 * error and the exact text written. Table rows each get a fresh Panel, so a flag set by one row
 * cannot leak into the next. The layout of the usage text is checked on a separate set with flags
 * chosen for its special cases, and the exiting mode runs in child processes whose status and
 * standard error are examined.
 */
#include "internal/base/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace panel::base {
namespace {

// The panel's own flags, declared on a set that writes into a string.
struct Panel {
  std::string root;
  bool version = false;
  bool uninstall = false;
  bool purge = false;
  // Declared before set, and so destroyed after it, because set keeps a pointer to this writer.
  StringWriter out;
  FlagSet set{"panel", ErrorHandling::kContinue};

  // The set holds the addresses of this object's members, so a Panel has to stay where it was
  // built: a copy's set would still write into the original.
  Panel() {
    set.SetOutput(&out);
    set.StringVar(&root, "root", "/opt/panel", "panel root directory");
    set.BoolVar(&version, "version", false, "print version and exit");
    set.BoolVar(&uninstall, "uninstall", false,
                "reverse panel-installed subsystems (via the install ledger) and exit");
    set.BoolVar(&purge, "purge", false,
                "with --uninstall: also remove user data (databases, signatures)");
  }
};

// Entries come in name order, not in the order of declaration: root is declared first but listed
// after purge.
constexpr std::string_view kPanelUsage =
    "Usage of panel:\n"
    "  -purge\n"
    "    \twith --uninstall: also remove user data (databases, signatures)\n"
    "  -root string\n"
    "    \tpanel root directory (default \"/opt/panel\")\n"
    "  -uninstall\n"
    "    \treverse panel-installed subsystems (via the install ledger) and exit\n"
    "  -version\n"
    "    \tprint version and exit\n";

TEST(FlagSet, ParsesLikeGoFlag) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string root;
    bool version, uninstall, purge;
    std::vector<std::string> rest;
  };
  // Every row gives the full expected state, so flags that a row does not mention are also checked
  // to keep their defaults.
  const Case cases[] = {
      {"nothing", {}, "/opt/panel", false, false, false, {}},
      {"value as next argument", {"-root", "/srv/p"}, "/srv/p", false, false, false, {}},
      {"value after equals", {"--root=/srv/p"}, "/srv/p", false, false, false, {}},
      {"empty value", {"-root="}, "", false, false, false, {}},
      {"value that looks like a flag", {"-root", "-version"}, "-version", false, false, false, {}},
      {"two dashes", {"--version", "--purge"}, "/opt/panel", true, false, true, {}},
      {"explicit booleans",
       {"-version=true", "-uninstall=1", "-purge=F"},
       "/opt/panel",
       true,
       true,
       false,
       {}},
      {"boolean takes no separate value",
       {"-version", "false"},
       "/opt/panel",
       true,
       false,
       false,
       {"false"}},
      {"last one wins", {"-root", "/a", "-root=/b"}, "/b", false, false, false, {}},
      {"double dash ends flags",
       {"-purge", "--", "-version"},
       "/opt/panel",
       false,
       false,
       true,
       {"-version"}},
      {"non-flag ends flags",
       {"serve", "-version"},
       "/opt/panel",
       false,
       false,
       false,
       {"serve", "-version"}},
      {"lone dash is an argument",
       {"-", "-purge"},
       "/opt/panel",
       false,
       false,
       false,
       {"-", "-purge"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p;
    Result<void> r = p.set.Parse(c.args);
    // ASSERT leaves the whole test at the first row that fails to parse. The message after << is
    // evaluated only in that case, when r does hold an error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(p.root, c.root);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.uninstall, c.uninstall);
    EXPECT_EQ(p.purge, c.purge);
    EXPECT_EQ(p.set.Args(), c.rest);
    EXPECT_EQ(p.out.str(), "");
  }
}

TEST(FlagSet, ReportsProblemsWithTheUsageText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Errors about a name or value show one dash however many were typed, and without the "=value"
  // part: "--nope=1" is reported as "-nope". Syntax errors quote the argument as given.
  const Case cases[] = {
      {"unknown flag", {"-x"}, "flag provided but not defined: -x"},
      {"unknown flag with value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"bad boolean", {"-purge=yes"}, "invalid boolean value \"yes\" for -purge: parse error"},
      {"missing value", {"-root"}, "flag needs an argument: -root"},
      {"three dashes", {"---root"}, "bad flag syntax: ---root"},
      {"equals first", {"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p;
    Result<void> r = p.set.Parse(c.args);
    // Must be an ASSERT, as the lines below read r.error(), which exists only after a failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(IsHelp(r.error()));
    EXPECT_EQ(p.out.str(), c.message + "\n" + std::string(kPanelUsage));
  }
}

TEST(FlagSet, HelpPrintsUsage) {
  for (const char* arg : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(arg);
    Panel p;
    // Parsing stops at the help request, so the "-version" behind it is not read and p.version
    // stays false.
    Result<void> r = p.set.Parse({arg, "-version"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsHelp(r.error()));
    EXPECT_EQ(p.out.str(), kPanelUsage);
    EXPECT_FALSE(p.version);
  }
}

// "  -v" is four characters long and keeps its usage on the same line; "-s" has "string" added and
// so wraps. The newline in config's usage becomes an indented line, and its default a"b is printed
// with the inner quote escaped.
TEST(FlagSet, DefaultsFollowGoLayout) {
  std::string s, file;
  bool verbose = true, v = false;
  FlagSet set("", ErrorHandling::kContinue);
  set.StringVar(&s, "s", "", "a plain string");
  set.StringVar(&file, "config", "a\"b", "load settings from `file`\nand merge them");
  set.BoolVar(&verbose, "verbose", true, "talk more");
  set.BoolVar(&v, "v", false, "short");
  EXPECT_EQ(set.Usage(),
            "Usage:\n"
            "  -config file\n"
            "    \tload settings from file\n"
            "    \tand merge them (default \"a\\\"b\")\n"
            "  -s string\n"
            "    \ta plain string\n"
            "  -v\tshort\n"
            "  -verbose\n"
            "    \ttalk more (default true)\n");
}

// EXPECT_EXIT runs the statement in a child process, so std::exit does not end the test program.
// No writer is set, so the text goes to standard error, where the pattern is looked for.
TEST(FlagSet, ExitsWithGoStatuses) {
  EXPECT_EXIT(
      {
        FlagSet set("panel", ErrorHandling::kExit);
        bool version;
        set.BoolVar(&version, "version", false, "print version and exit");
        Ignore(set.Parse({"-bogus"}));
      },
      testing::ExitedWithCode(2), "flag provided but not defined: -bogus\nUsage of panel:\n");
  EXPECT_EXIT(
      {
        FlagSet set("panel", ErrorHandling::kExit);
        Ignore(set.Parse({"-help"}));
      },
      testing::ExitedWithCode(0), "Usage of panel:");
}

}  // namespace
}  // namespace panel::base
