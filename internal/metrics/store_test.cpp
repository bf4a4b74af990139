/*
 * Checks the day store's file naming, pruning, reading, ranging, bucketing and compaction, and the
 * account queries built on them. Tests that need files write them by hand into a temporary
 * directory, then call the store functions directly or go through a Collector. Times are offsets
 * from one fixed midnight and collectors get their clock from the test, so file names and bucket
 * edges do not depend on the day of the run. Compaction is reached through the collector's
 * sample(), and its results are judged both from the rewritten file and from queries made before
 * and after.
 */
#include "internal/metrics/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/metrics/collector.h"

namespace panel::metrics {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;
// Must stay a multiple of kDay: the tests add whole hours and minutes to it and count on these
// being bucket and compaction period starts.
constexpr int64_t kMarch7 = 1772841600;  // 2026-03-07T00:00:00Z

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next call reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An account collector without accounts on a clock fixed at now.
struct FakeClockCollector {
  // The clock reads this member on each call, so a test moves time by assigning it. The lambda
  // holds the struct's address, so a copy's collector would still follow the original's now.
  int64_t now;
  Collector c;
  FakeClockCollector(const std::string& dir, int64_t at)
      : now(at),
        c(dir, {.accounts = [] { return std::vector<Account>{}; },
                .slices =
                    [](const std::vector<std::string>&) {
                      return std::map<std::string, SliceCounters>{};
                    },
                .now = [this] { return base::Time::FromUnix(now); }}) {}
};

TEST(DayStore, NamesFilesByUTCDateWhateverTheZone) {
  const char* old = ::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old serves only to
  // tell whether TZ was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: local dates run a day ahead
  ::tzset();
  EXPECT_EQ(dayPath("/d", kMarch7 + 30), "/d/2026-03-07.jsonl");
  // The check that tells UTC from local time: 23:59:30 UTC on March 7 is 13:59:30 on March 8 at
  // UTC+14, so a local date would name the next day's file.
  EXPECT_EQ(dayPath("/d", kMarch7 + kDay - 30), "/d/2026-03-07.jsonl");
  EXPECT_EQ(dayPath("/d", kMarch7 + kDay), "/d/2026-03-08.jsonl");
  // TZ belongs to the whole process, so later tests would inherit the change. An unset TZ is
  // removed again rather than set to "", which means UTC instead of the host's default.
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(DayStore, PrunesDaysPastRetentionAndKeepsForeignFiles) {
  base::TempDir dir("metrics-prune");
  // Ten minutes past midnight matters: the cutoff is 2026-03-08 00:10, so the file 30 days back,
  // dated 03-08 00:00, falls before it and goes. At exactly midnight it would equal the cutoff and
  // stay.
  const int64_t now = kMarch7 + 31 * kDay + 600;  // 2026-04-07 00:10 UTC
  struct Case {
    const char* name;
    int64_t daysBack;
    bool kept;
  } cases[] = {
      {"today", 0, true},
      {"29 days back", 29, true},
      {"30 days back", 30, false},
      {"31 days back", 31, false},
  };
  for (const Case& c : cases) writeText(dayPath(dir.path(), now - c.daysBack * kDay), "{}\n");
  // The two foreign names fail at different points: "notes" has the wrong length for a date, while
  // 2026-13-40 has the right shape and is turned down for its month.
  writeText(dir.path() + "/notes.jsonl", "mine\n");
  writeText(dir.path() + "/2026-13-40.jsonl", "not a date\n");
  pruneLocked(dir.path(), now, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dayPath(dir.path(), now - c.daysBack * kDay)), c.kept);
  }
  EXPECT_TRUE(fs::exists(dir.path() + "/notes.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path() + "/2026-13-40.jsonl"));
}

TEST(DayStore, ReadsLinesUpToTheLimitAndThePartialLast) {
  base::TempDir dir("metrics-read");
  // Longer than readDay's 1 MiB chunk, so the line spans several reads and makes the buffer grow.
  // Once it breaks the limit, the lines behind it are lost too, the partial last one included.
  std::string big(5 << 20, 'x');
  std::string path = dir.path() + "/day.jsonl";
  writeText(path, "one\ntwo\n" + big + "\nafter\npartial");
  struct Case {
    const char* name;
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"a 5 MiB line ends a 4 MiB read", kLineLimit, {"one", "two"}},
      {"the 8 MiB limit reads past it", kSizeLineLimit, {"one", "two", big, "after", "partial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    readDay(path, c.limit, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.want);
  }
  std::vector<std::string> none;
  readDay(dir.path() + "/missing.jsonl", kLineLimit,
          [&](std::string_view l) { none.emplace_back(l); });
  EXPECT_TRUE(none.empty());
}

TEST(DayStore, RangeVisitsOnlyDaysThatCanHoldFiles) {
  const int64_t now = kMarch7 + 12 * 3600;
  // Without the clamp to tomorrow this end would list more than eleven billion paths. The front is
  // March 6 because a day of slack is taken off from.
  auto all = rangeFiles("/d", now - 3600, int64_t{1'000'000'000'000'000}, now, 30);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "/d/2026-03-06.jsonl");
  EXPECT_EQ(all.back(), "/d/2026-03-08.jsonl");
  auto ancient = rangeFiles("/d", 1, now, now, 30);
  // 31 earlier days, today and tomorrow: 31 + 1 + 1.
  EXPECT_EQ(ancient.size(), 33u);  // 31 days back to tomorrow
  EXPECT_EQ(ancient.front(), dayPath("/d", now - 31 * kDay));
  // The slack moves the start to now + 4 days, still past the latest possible day, now + 1, so
  // there is nothing to step through.
  EXPECT_TRUE(rangeFiles("/d", now + 5 * kDay, now + 9 * kDay, now, 30).empty());
}

// Widths come from integer division: 180 / 360 gives 0 and is raised to 1, since Start divides by
// the width.
TEST(DayStore, Buckets) {
  struct Case {
    const char* name;
    int64_t from, to;
    int points, defaultPoints;
    int64_t width;
  } cases[] = {
      {"180 s over 360 points is 1 s", 1000, 1180, 360, 360, 1},
      {"120 s over 2 points", 1000, 1120, 2, 360, 60},
      {"no points takes the default", 0, 7200, 0, 360, 20},
      {"an empty range is 1 s wide", 50, 50, 10, 360, 1},
      {"a year over 240 points", 0, 365 * kDay, 240, 240, 131400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bucketWidth(c.from, c.to, c.points, c.defaultPoints), c.width);
  }
  Buckets two = bucketsFor(1000, 1120, 2, 360);
  EXPECT_EQ(two.Start(1059), 1000);
  EXPECT_EQ(two.Start(1060), 1060);
  EXPECT_EQ(two.Start(1120), 1060);          // the range's end joins the last bucket: never 3 of 2
  Buckets odd = bucketsFor(0, 100, 3, 360);  // 33 s wide, 1 s left over
  // 99 / 33 is index 3, a fourth bucket; it is held to index 2, which starts at 2 × 33 = 66.
  EXPECT_EQ(odd.Start(99), 66);
  // A half rounds up: 1004.5 + 0.5 is cut to 1005, giving 100.5. Below it, 0.4 + 0.5 = 0.9 is cut
  // to 0.
  EXPECT_DOUBLE_EQ(round1(100.45), 100.5);
  EXPECT_DOUBLE_EQ(round1(0.04), 0);
}

// The account collector's query over hand-written day files: bucketing, the users, a partial
// last line and a range that reaches far into the future.
TEST(AccountQuery, BucketsSamplesPerAccount) {
  base::TempDir dir("metrics-query");
  const int64_t from = kMarch7 + 3600;
  // Two samples fall in the first 60 s bucket and one in the second. The fourth, at from + 90, is
  // cut short and must leave bob's second bucket at the third line's figures.
  writeText(dayPath(dir.path(), from),
            "{\"t\":" + std::to_string(from) +
                ",\"u\":{\"bob\":{\"c\":10,\"m\":1048576,\"d\":0,\"x\":2048}}}\n"
                "{\"t\":" +
                std::to_string(from + 30) +
                ",\"u\":{\"bob\":{\"c\":20,\"m\":3145728,\"d\":0,\"x\":0,\"s\":2097152},"
                "\"ann\":{\"c\":1,\"m\":0,\"d\":0,\"x\":0}}}\n"
                "{\"t\":" +
                std::to_string(from + 60) +
                ",\"u\":{\"bob\":{\"c\":5,\"m\":0,\"d\":0,\"x\":0}}}\n"
                "{\"t\":" +
                std::to_string(from + 90) + ",\"u\":{\"bob\":{\"c\"");
  // No account or slice source is given, as this collector is only queried and never samples.
  Collector c(dir.path(), {.now = [&] { return base::Time::FromUnix(from + 120); }});
  Series s = c.Query(from, from + 120, 2);
  EXPECT_EQ(s.T, (std::vector<int64_t>{from, from + 60}));
  EXPECT_EQ(s.Users, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(s.CPU["bob"], (std::vector<double>{15, 5}));
  EXPECT_EQ(s.Mem["bob"], (std::vector<double>{2, 0}));
  EXPECT_EQ(s.Traffic["bob"], (std::vector<double>{1, 0}));
  // bob's first line has no "s", which counts as 0: (0 + 2 MiB) / 2 = 1. ann's CPU below stays 1
  // rather than 0.5, because a line that does not name an account is left out of its mean.
  EXPECT_EQ(s.DBStore["bob"], (std::vector<double>{1, 0}));
  EXPECT_EQ(s.CPU["ann"], (std::vector<double>{1, 0}));

  // Only the days that can hold files are visited, so this answers at once.
  Series far = c.Query(from, int64_t{1'000'000'000'000'000}, 360);
  // Each of the 360 buckets is now trillions of seconds wide, so the three samples share the
  // first.
  EXPECT_EQ(far.T, (std::vector<int64_t>{from}));
  EXPECT_EQ(far.Users, s.Users);

  Series empty = c.Query(from + 200, from + 300, 10);
  EXPECT_TRUE(empty.T.empty() && empty.Users.empty() && empty.CPU.empty());
}

// The one-account query reads only that account's entry of each line; it must answer exactly
// what the whole query answers for the account, over lines of the sampler's shape, lines in
// any other JSON spelling, a cut-short line and names that are also keys of the format.
TEST(AccountQuery, OneAccountAnswersAsTheWholeQuery) {
  base::TempDir dir("metrics-one");
  const int64_t from = kMarch7 + 3600;
  auto at = [&](int64_t dt) { return std::to_string(from + dt); };
  // The second line's spacing and key order rule out a reader that knows only the sampler's
  // spelling. In the last line bob's entry is complete but the enclosing object is not, so a
  // reader that stops at the entry would wrongly count it.
  writeText(dayPath(dir.path(), from),
            "{\"t\":" + at(0) +
                ",\"u\":{\"bob\":{\"c\":10,\"d\":0,\"m\":1048576,\"s\":2097152,\"x\":2048},"
                "\"c\":{\"c\":3,\"m\":0}}}\n"
                "{ \"u\": {\"bob\": {\"s\": 4194304, \"c\": 20}, \"u\": {\"c\": 7}}, \"t\": " +
                at(30) +
                "}\n"
                "{\"t\":" +
                at(60) +
                ",\"u\":{}}\n"
                "{\"t\":" +
                at(70) +
                ",\"u\":{\"ann\":{\"c\":1,\"d\":0,\"m\":0,\"x\":0}}}\n"
                "{\"t\":" +
                at(90) + ",\"u\":{\"bob\":{\"c\":90,\"s\":1}");
  Collector c(dir.path(), {.now = [&] { return base::Time::FromUnix(from + 120); }});
  Series all = c.Query(from, from + 120, 2);
  // Fixed values here keep the comparisons below from passing on two answers that are equally
  // wrong or empty.
  ASSERT_EQ(all.T, (std::vector<int64_t>{from, from + 60}));
  EXPECT_EQ(all.DBStore["bob"], (std::vector<double>{3, 0}));
  struct Case {
    const char* name;
    bool present;
  } cases[] = {{"bob", true}, {"ann", true}, {"c", true}, {"u", true}, {"nobody", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Series one = c.Query(from, from + 120, 2, k.name);
    // The lines at from + 60 and from + 70 do not name bob, yet their bucket must appear in his
    // answer, and even in that of a name no line holds.
    EXPECT_EQ(one.T, all.T);
    if (!k.present) {
      EXPECT_TRUE(one.Users.empty() && one.DBStore.empty());
      continue;
    }
    EXPECT_EQ(one.Users, std::vector<std::string>{k.name});
    EXPECT_EQ(one.CPU[k.name], all.CPU[k.name]);
    // As sent: a bucket without a memory figure (NaN, unequal to itself) is null in both.
    EXPECT_EQ(nlohmann::json(one.Mem[k.name]).dump(), nlohmann::json(all.Mem[k.name]).dump());
    EXPECT_EQ(one.DBStore[k.name], all.DBStore[k.name]);
  }
}

// Days older than two are rewritten once to hourly means that read back as the raw minutes
// did; the two latest days stay raw, and a day already in hourly form is left alone.
TEST(DayStore, CompactsOldDaysToHourlyMeansOnce) {
  base::TempDir dir("metrics-compact");
  const int64_t today = kMarch7 + 10 * kDay;
  const int64_t old = today - 3 * kDay, yesterday = today - kDay;
  auto line = [](int64_t t, const std::string& users) {
    return "{\"t\":" + std::to_string(t) + ",\"u\":{" + users + "}}\n";
  };
  // Four lines: two in the first hour, one undecodable that the rewrite drops, and one five
  // seconds into the second hour, so two lines should remain.
  const std::string raw =
      line(old + 60, "\"bob\":{\"c\":10,\"d\":0,\"m\":1048576,\"s\":1048576,\"x\":100}") +
      line(old + 120,
           "\"ann\":{\"c\":4,\"d\":0,\"m\":0,\"x\":0},"
           "\"bob\":{\"c\":20,\"d\":0,\"m\":3145728,\"s\":3145728,\"x\":300}") +
      "{\"t\":" + std::to_string(old + 130) + ",\"u\":{\"bob\"\n" +
      line(old + 3600 + 5, "\"bob\":{\"c\":1,\"d\":0,\"m\":0,\"x\":0}");
  writeText(dayPath(dir.path(), old), raw);
  writeText(dayPath(dir.path(), yesterday), line(yesterday + 60, ""));
  const int64_t older = old - kDay;  // a second raw day: one rewrite a pass
  writeText(dayPath(dir.path(), older), line(older + 60, "") + line(older + 120, ""));
  // Opens the path anew on each call, since a rewrite renames a different file into place.
  auto lineCount = [&](int64_t day) {
    std::ifstream f(dayPath(dir.path(), day));
    size_t n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  };
  int64_t now = today + 600;
  FakeClockCollector fake(dir.path(), now);
  // Has to run before the first sample(), which may already replace the raw lines.
  Series before = fake.c.Query(old, old + 7200, 2);
  fake.c.prime();
  fake.c.sample();
  // Directory order decides which old day goes first, so the check accepts either but not both.
  EXPECT_EQ((lineCount(old) == 2) + (lineCount(older) == 1), 1) << "one day rewritten a pass";
  fake.now += 60;
  fake.c.sample();
  EXPECT_EQ(lineCount(older), 1u);

  std::ifstream in(dayPath(dir.path(), old));
  std::vector<nlohmann::json> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(base::ParseJSONText(l));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["t"], old);
  EXPECT_DOUBLE_EQ(lines[0]["u"]["bob"]["c"].get<double>(), 15);
  EXPECT_EQ(lines[0]["u"]["bob"]["m"], 2097152);
  // JSON numbers compare by value, so the line above would also accept 2097152.0; this one
  // requires the mean to be written as an integer.
  EXPECT_TRUE(lines[0]["u"]["bob"]["m"].is_number_integer());
  EXPECT_EQ(lines[0]["u"]["ann"]["c"], 4);  // the mean over the lines holding ann
  // A figure absent from the raw lines stays absent instead of becoming 0.
  EXPECT_FALSE(lines[0]["u"]["ann"].contains("s"));
  EXPECT_EQ(lines[1]["t"], old + 3600);
  EXPECT_EQ(readText(dayPath(dir.path(), yesterday)), line(yesterday + 60, ""));

  // Two buckets over 7200 s are 3600 s wide, the same as the compaction period, which is why the
  // means can match exactly: bob's CPU is 15 and 1 both times.
  Series after = fake.c.Query(old, old + 7200, 2);
  EXPECT_EQ(after.Users, before.Users);
  EXPECT_EQ(after.CPU["bob"], before.CPU["bob"]);
  EXPECT_EQ(after.DBStore["bob"], before.DBStore["bob"]);

  // A fresh collector (a restart) finds the day in hourly form and does not rewrite it.
  struct stat st1 {
  }, st2{};
  ::stat(dayPath(dir.path(), old).c_str(), &st1);
  // Starts with no record of settled days, so it must recognise the hourly form from the lines
  // themselves.
  FakeClockCollector again(dir.path(), now + 60);
  again.c.prime();
  again.c.sample();
  ::stat(dayPath(dir.path(), old).c_str(), &st2);
  // A rewrite creates its temporary file while the old one still exists, so the renamed file would
  // have another inode number.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
}

}  // namespace
}  // namespace panel::metrics
