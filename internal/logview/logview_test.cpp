// The log catalogue, rotations, static reads and the search, over a private /var/log with
// real grep and zgrep.

#include "internal/logview/logview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "internal/base/gzip.h"
#include "internal/health/services.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::logview {
namespace {

using system::testing::TempDir;
using system::testing::WriteFile;

// Exercises the catalogue, the rotation listing, the static and gzip readers and the search
// against log files written below a temporary root. A test writes its files first, then builds a
// Catalog on that root with an injected unitFound, so the units of the host running it don't
// decide the outcome. The definitions handed to the readers and the search are pointers from find,
// so the Catalog has to outlive them. The numbered text built here ends in a line feed, and
// several expectations turn on whether a reader counts the empty piece after it.
std::string numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(LogCatalog, GroupsAvailableSourcesInHeadingOrder) {
  TempDir root("logview-test");
  WriteFile(root.str() + "/var/log/syslog", "x\n");
  // An empty file is enough: a source is available when its file can be stat'ed, whatever it
  // holds.
  WriteFile(root.str() + "/var/log/fail2ban.log", "");
  WriteFile(root.str() + "/var/log/nginx/access.log", "");
  std::vector<std::string> asked;
  // The callback records each query in asked, which it holds by reference, so asked is declared
  // before the catalogue and outlives it.
  Catalog cat({.root = root.str(), .unitFound = [&](std::string_view u) {
                 asked.emplace_back(u);
                 return u == "named";
               }});
  ASSERT_EQ(cat.defs().size(), 24u);
  // The set drops duplicates, so a size of 24 shows that no two entries share an ID, which an
  // exact lookup by ID relies on.
  std::set<std::string> ids;
  for (const logSourceDef& d : cat.defs()) ids.insert(d.ID);
  EXPECT_EQ(ids.size(), 24u);
  EXPECT_EQ(cat.find("syslog")->Path, root.str() + "/var/log/syslog");
  EXPECT_EQ(cat.find("nope"), nullptr);

  std::vector<LogGroup> groups = logSourceGroups(cat);
  std::vector<std::string> names, rows;
  for (const LogGroup& g : groups) {
    names.push_back(g.Name);
    for (const LogSourceRow& r : g.Sources) rows.push_back(r.ID);
  }
  // Three files, one loaded unit and the whole journal give five rows in four groups; Panel, Mail,
  // FTP and Database have nothing available and vanish instead of appearing empty.
  EXPECT_EQ(names, (std::vector<std::string>{"Web", "DNS", "System", "Security"}));
  EXPECT_EQ(rows,
            (std::vector<std::string>{"nginx-access", "named", "syslog", "journal", "fail2ban"}));
  EXPECT_EQ(groups[2].Sources[1].Desc, "The full systemd journal");
  // Every unit of a journal source is asked once per listing, the whole journal never.
  EXPECT_EQ(asked.size(), 8u);
  // The listing is dropped, as the call is made for its queries: the count going from 8 to 16
  // shows that no answer is kept from the first listing.
  logSourceGroups(cat);
  EXPECT_EQ(asked.size(), 16u);
}

// A DNS server's log is listed and searched when its unit loads on the host, whichever engine
// the panel's record names.
TEST(LogCatalog, DNSLogsFollowTheUnitsThatLoad) {
  TempDir root("logview-test");
  // family is what the recorded engine says and loaded is what unitFound admits. They vary
  // independently: the fourth case records powerdns while just named loads, and named is expected.
  struct Case {
    const char* name;
    const char* family;
    std::set<std::string> loaded;
    std::vector<std::string> dns;
  };
  const Case cases[] = {
      {"both load, BIND runs", "bind", {"named", "pdns"}, {"pdns", "named"}},
      {"both load, PowerDNS runs", "powerdns", {"named", "pdns"}, {"pdns", "named"}},
      {"both load, no engine recorded", "", {"named", "pdns"}, {"pdns", "named"}},
      {"only BIND loads, PowerDNS recorded", "powerdns", {"named"}, {"named"}},
      {"neither loads", "bind", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Catalog cat({.root = root.str(), .unitFound = [&](std::string_view u) {
                   return c.loaded.contains(std::string(u));
                 }});
    health::SetDNSEngine([&] { return std::string(c.family); });
    std::vector<std::string> dns;
    for (const LogGroup& g : logSourceGroups(cat)) {
      if (g.Name != "DNS") continue;
      for (const LogSourceRow& r : g.Sources) dns.push_back(r.ID);
    }
    EXPECT_EQ(dns, c.dns);
    std::vector<std::string> searched;
    // An empty source name selects the available sources, so the search has to agree with the
    // listing above on the same DNS entries, order included.
    for (const logSourceDef* d : searchLogDefs(cat, "")) {
      if (d->Group == "DNS") searched.push_back(d->ID);
    }
    EXPECT_EQ(searched, c.dns);
  }
  // The installed callback refers to a case local to this test, so it is removed before that
  // storage goes away.
  health::SetDNSEngine({});
}

TEST(LogRotations, NumberedRotationsInOrderWithTheirLabels) {
  TempDir root("logview-test");
  const std::string live = root.str() + "/var/log/syslog";
  WriteFile(live, "now\n");
  // Going up to 11 tells numeric from text order, which would put 10 and 11 before 2. Rotations 1
  // and 10 are plain and the others compressed, so both name forms have to merge into one
  // sequence.
  for (int i = 1; i <= 11; ++i) {
    if (i == 1 || i == 10)
      WriteFile(live + "." + std::to_string(i), "plain\n");
    else
      WriteFile(live + "." + std::to_string(i) + ".gz", base::GzipBytes("old\n"));
  }
  // This and the next three names come close to a rotation but must not be listed: a date suffix,
  // a suffix without a number, a number with a trailing letter, and another log whose name merely
  // starts with syslog.
  WriteFile(live + "-20240101", "dated\n");
  WriteFile(live + ".x", "");
  WriteFile(live + ".2x.gz", "");
  WriteFile(root.str() + "/var/log/syslogx.3", "");
  Catalog cat({.root = root.str(), .unitFound = [](std::string_view) { return false; }});

  std::vector<LogRotation> rots = logRotations(*cat.find("syslog"));
  std::vector<std::string> keys;
  for (const LogRotation& r : rots) keys.push_back(r.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"live", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                            "10", "11"}));
  EXPECT_TRUE(rots[0].Live);
  EXPECT_EQ(rots[0].Label, "Live (current)");
  EXPECT_FALSE(rots[1].Live);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The size checked
  // next is that of "plain\n", 6 bytes; the text between the two is not checked.
  EXPECT_EQ(rots[1].Label.rfind("#1  ·  ", 0), 0u) << rots[1].Label;
  EXPECT_NE(rots[1].Label.find("  ·  6 B"), std::string::npos) << rots[1].Label;
  EXPECT_EQ(rots[1].Label.find("(gz)"), std::string::npos);
  EXPECT_NE(rots[2].Label.find("  (gz)"), std::string::npos) << rots[2].Label;

  // The windows are listed although unitFound denies every unit here: listing rotations does not
  // depend on availability.
  std::vector<LogRotation> journal = logRotations(*cat.find("panel"));
  ASSERT_EQ(journal.size(), 5u);
  EXPECT_EQ(journal[0].Label, "Live");
  EXPECT_EQ(journal[4].Key, "prev");
  EXPECT_EQ(journal[4].Label, "Previous boot");
}

TEST(LogRead, RotationsLinesAndTails) {
  TempDir root("logview-test");
  const std::string live = root.str() + "/var/log/syslog";
  WriteFile(live, numbered("live ", 1, 1500));
  // Rotation 3 exists in both forms with different prefixes, so the text returned reveals which
  // file was read.
  WriteFile(live + ".3.gz", base::GzipBytes(numbered("gz ", 1, 20)));
  WriteFile(live + ".3", numbered("plain3 ", 1, 20));
  WriteFile(live + ".4", numbered("plain4 ", 1, 20));
  Catalog cat({.root = root.str(), .unitFound = [](std::string_view) { return false; }});
  const logSourceDef& d = *cat.find("syslog");

  struct Case {
    const char* name;
    const char* rot;
    int lines;
    std::string want;
  };
  // For plain files the empty piece after the last line feed uses up one of the lines asked: 3
  // gives "live 1499", "live 1500" and "", joined as "live 1499\nlive 1500\n", and 1 gives just
  // the empty text. The gzip reader doesn't count that piece, so 2 gives two real lines.
  const Case cases[] = {
      {"live, the piece after the final newline counts", "live", 3, "live 1499\nlive 1500\n"},
      {"empty rot reads live", "", 2, "live 1500\n"},
      {"gzip rotation wins over plain", "3", 2, "gz 19\ngz 20"},
      {"plain rotation", "4", 1, ""},
      {"plain rotation two lines", "4", 2, "plain4 20\n"},
      {"missing rotation", "7", 5, ""},
      {"not a number", "x", 5, "(bad rotation)"},
      {"negative", "-1", 5, "(bad rotation)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readLogStatic(d, c.rot, c.lines), c.want);
  }

  struct Count {
    const char* raw;
    int want;
  };
  // A value out of range falls back to the default instead of being clamped: 5001 gives 1000, not
  // 5000. Trailing characters reject the whole value, so 12x is not read as 12.
  const Count counts[] = {{"0", 1000}, {"-5", 1000},   {"9000", 1000}, {"abc", 1000}, {"", 1000},
                          {"1", 1},    {"5000", 5000}, {"5001", 1000}, {"12x", 1000}, {"250", 250}};
  for (const Count& c : counts) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(logLineCount(c.raw), c.want);
  }
  EXPECT_EQ(tailLines(live, 1000).size(), 1000u);
}

TEST(LogRead, TailReadsBackUntilTheLinesAskedAreWholeAndRefusesNonFiles) {
  TempDir root("logview-test");
  const std::string big = root.str() + "/big.log";
  // 8,000 lines of 200 bytes (1.6 MB): far more than one 128 KiB window holds.
  std::string text;
  // 195 letters, 4 digits and the line feed make exactly 200 bytes, and the digits tell where a
  // tail begins.
  for (int i = 0; i < 8000; ++i) text += std::string(195, 'a') + fmt::format("{:04d}", i) + "\n";
  WriteFile(big, text);
  struct Case {
    size_t asked, lines;
    std::string first;
  };
  // Asking for 5001 needs 5,000 lines of 200 bytes, 1,000,000 bytes, so several windows must be
  // read; the first line is then 8000 - 5000 = 3000.
  const Case cases[] = {
      {5001, 5001, std::string(195, 'a') + "3000"},  // 5,000 whole lines and the empty last
      {2, 2, std::string(195, 'a') + "7999"},
      {100000, 8001, std::string(195, 'a') + "0000"},  // the whole file, within the budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    std::vector<std::string> got = tailLines(big, c.asked);
    ASSERT_EQ(got.size(), c.lines);
    EXPECT_EQ(got.front(), c.first);
    EXPECT_EQ(got.back(), "");
  }
  // Lines too long for the budget: the cut one is left out, never handed on in part.
  const std::string wide = root.str() + "/wide.log";
  // Two lines asked allow the minimum of 128 KiB, less than the 300,000 bytes of the v line. Its
  // start is never reached, so one line comes back instead of two.
  WriteFile(wide, std::string(300000, 'w') + "\n" + std::string(300000, 'v') + "\nlast");
  std::vector<std::string> two = tailLines(wide, 2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two.back(), "last");

  const std::string fifo = root.str() + "/fifo.log";
  // The FIFO has no writer, so a blocking open for reading would hang the test here instead of
  // failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_TRUE(tailLines(fifo, 5).empty());
  EXPECT_FALSE(openLogFile(fifo).has_value());
  // The target is the regular file read successfully above, so the refusal can come only from the
  // link itself.
  const std::string link = root.str() + "/link.log";
  ASSERT_EQ(::symlink(big.c_str(), link.c_str()), 0);
  EXPECT_TRUE(tailLines(link, 5).empty());
  EXPECT_FALSE(openLogFile(link).has_value());
  auto fd = openLogFile(big);
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
}

TEST(LogRead, GzipTailIsBounded) {
  TempDir root("logview-test");
  const std::string gz = root.str() + "/a.gz";
  WriteFile(gz, base::GzipBytes(numbered("line ", 1, 10000)));
  EXPECT_EQ(gunzipTail(gz, 2), "line 9999\nline 10000");
  // Past the bound the scan ends with what it gathered.
  std::string cut = gunzipTail(gz, 2, 1000);
  EXPECT_FALSE(cut.empty());
  EXPECT_EQ(cut.find("line 10000"), std::string::npos) << cut;
  // A line past 1 MiB ends the scan before it.
  WriteFile(gz, base::GzipBytes("first\nsecond\n" + std::string(1100000, 'z') + "\nlast\n"));
  // 1,100,000 bytes exceed 1 MiB (1,048,576). The scan stops there rather than skipping the line,
  // so "last" is missing although five lines were asked.
  EXPECT_EQ(gunzipTail(gz, 5), "first\nsecond");
  WriteFile(gz, "not gzip at all\n");
  EXPECT_EQ(gunzipTail(gz, 5), "");
  // A missing file gives the same empty text as one that isn't gzip, so a caller can't tell the
  // two apart from the result.
  EXPECT_EQ(gunzipTail(root.str() + "/missing.gz", 5), "");
}

TEST(LogSearch, GrepAndZgrepOverEveryRotation) {
  TempDir root("logview-test");
  const std::string live = root.str() + "/var/log/syslog";
  WriteFile(live, "needle live\nhay\n");
  // Odd rotations are compressed and even ones plain, each with one matching line, so the live
  // file and 11 rotations give 12 hits.
  for (int i = 1; i <= 11; ++i) {
    std::string body = "needle in " + std::to_string(i) + "\nhay\n";
    if (i % 2)
      WriteFile(live + "." + std::to_string(i) + ".gz", base::GzipBytes(body));
    else
      WriteFile(live + "." + std::to_string(i), body);
  }
  // This file matches the query but is absent from the expected lines: a dated name is not
  // searched as a rotation.
  WriteFile(live + "-20240101", "needle dated\n");
  WriteFile(root.str() + "/var/log/auth.log", numbered("-v needle.* ", 1, 100));
  WriteFile(root.str() + "/var/log/kern.log", "   \n\nneedle kern\n");
  Catalog cat({.root = root.str(), .unitFound = [](std::string_view) { return false; }});
  base::Context ctx;

  std::vector<std::string> lines = searchOneSource(*cat.find("syslog"), "needle", 40, ctx);
  // The live file and the plain rotations in one grep (lexical order), then each gzip one.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"needle live", "needle in 10", "needle in 2", "needle in 4",
                                      "needle in 6", "needle in 8", "needle in 1", "needle in 11",
                                      "needle in 3", "needle in 5", "needle in 7", "needle in 9"}));
  // The live file and the plain rotations alone hold six matches, enough to fill a cap of 3.
  EXPECT_EQ(searchOneSource(*cat.find("syslog"), "needle", 3, ctx).size(), 3u);
  // The query is a literal after "--": neither an option nor a pattern.
  std::vector<std::string> auth = searchOneSource(*cat.find("auth"), "-v needle.*", 40, ctx);
  EXPECT_EQ(auth.size(), 40u);
  // As an extended regular expression this would match all 100 lines; taken literally, "needle.+"
  // occurs in none.
  EXPECT_TRUE(searchOneSource(*cat.find("auth"), "needle.+", 40, ctx).empty());
  // A missing live file with no rotations gives nothing.
  EXPECT_TRUE(searchOneSource(*cat.find("mail"), "needle", 40, ctx).empty());

  std::vector<const logSourceDef*> defs{cat.find("syslog"), cat.find("auth"), cat.find("kern")};
  // auth has 100 matches and is cut at 40, yet truncated stays false: the flag reports the total
  // or the context, not the cap per source.
  SearchResult all = searchLogSources(defs, "needle", ctx);
  EXPECT_FALSE(all.truncated);
  ASSERT_EQ(all.hits.size(), 12u + 40u + 1u);
  EXPECT_EQ(all.hits.back().SourceID, "kern");
  EXPECT_EQ(all.hits.back().SourceLabel, "Kernel");
  EXPECT_EQ(all.hits.back().Line, "needle kern");

  // syslog supplies 12 hits, so auth may add just 8 of its 40 before the total of 20 is reached.
  SearchResult capped = searchLogSources(defs, "needle", ctx, 40, 20);
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.hits.size(), 20u);
  // 12 + 40 meets the total of 52 exactly after auth, before kern is searched. Reaching the total
  // is enough to set truncated.
  SearchResult exact = searchLogSources(defs, "needle", ctx, 40, 52);
  EXPECT_TRUE(exact.truncated);
  EXPECT_EQ(exact.hits.size(), 52u);

  // The context is cancelled before the search starts, so it ends ahead of the first source, and
  // truncated tells this empty result from a search without matches.
  auto [done, cancel] = ctx.WithCancel();
  cancel();
  SearchResult late = searchLogSources(defs, "needle", done);
  EXPECT_TRUE(late.truncated);
  EXPECT_TRUE(late.hits.empty());

  EXPECT_EQ(searchLogDefs(cat, "nope").size(), 0u);
  EXPECT_EQ(searchLogDefs(cat, "mail").size(), 1u);  // named, even when missing
  std::vector<std::string> avail;
  for (const logSourceDef* d : searchLogDefs(cat, "")) avail.push_back(d->ID);
  // mail has no file and drops out, while the whole journal stays although unitFound denies every
  // unit.
  EXPECT_EQ(avail, (std::vector<std::string>{"syslog", "auth", "kern", "journal"}));
}

TEST(LogSearch, CapLinesAndEscapes) {
  // The blank pieces don't count towards the cap of 3, so "c" still fits and "d" does not. The tab
  // and the space around "b" survive, as white space decides only whether a line is kept.
  EXPECT_EQ(capLines("a\n \n\tb \n\nc\nd", 3), (std::vector<std::string>{"a", "\tb ", "c"}));
  EXPECT_TRUE(capLines("", 3).empty());
  EXPECT_EQ(escapeRegexp("a.b*(c)|[d]{1}^$\\+?"),
            "a\\.b\\*\\(c\\)\\|\\[d\\]\\{1\\}\\^\\$\\\\\\+\\?");
  system::Cmd follow = journalFollowCmd({.ID = "panel", .Kind = "journal", .Unit = "panel"});
  EXPECT_EQ(follow.Args, (std::vector<std::string>{"-u", "panel", "-n", "300", "-f", "-o",
                                                   "short-iso", "--no-pager"}));
  // With an empty Unit the -u pair is left out altogether, so the command follows the whole
  // journal.
  EXPECT_EQ(journalFollowCmd({.ID = "journal", .Kind = "journal"}).Args.front(), "-n");
}

}  // namespace
}  // namespace panel::logview
