#include "internal/metrics/dbcounters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/metrics/app.h"
#include "internal/metrics/dbsizes.h"
#include "internal/metrics/store.h"

namespace panel::metrics {
namespace {

constexpr int64_t kT0 = 1772841600 + 7200;  // 2026-03-07T02:00:00Z

DBSample at(int64_t t) {
  DBSample s;
  s.T = t;
  return s;
}

// The counter pairs of one bucket: restarts, equal times, an unreachable earlier sample and
// the cache ratios.
TEST(DBCounters, PairsOfConsecutiveSamples) {
  struct Case {
    const char* name;
    DBSample a, b;
    double qps, reads, tps, myHit, pgHit, conns;
  };
  DBSample base = at(kT0);
  base.MyQuestions = 1000;
  base.MyReads = 100;
  base.MyBufReq = 1000;
  base.MyBufRead = 10;
  base.PgXacts = 50;
  base.PgBlksHit = 900;
  base.PgBlksRead = 100;
  DBSample later = base;
  later.T = kT0 + 60;
  later.MyQuestions = 1600;
  later.MyReads = 160;
  later.MyBufReq = 2000;
  later.MyBufRead = 110;
  later.PgXacts = 110;
  later.PgBlksHit = 1800;
  later.PgBlksRead = 200;
  later.MyConns = 4;
  DBSample restarted = later;
  restarted.MyQuestions = 5;
  DBSample sameTime = later;
  sameTime.T = kT0;
  DBSample unreachable = at(kT0);
  Case cases[] = {
      {"rates and ratios", base, later, 10, 1, 1, 90, 90, 4},
      {"a server restart adds 0", base, restarted, 0, 1, 1, 90, 90, 4},
      {"equal times give zero rates, gauges count", base, sameTime, 0, 0, 0, 90, 90, 4},
      {"after an unreachable sample: whole counter, no reads or ratios", unreachable, later,
       1600.0 / 60, 0, 110.0 / 60, 0, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBSeries s = buildDBSeries({c.a, c.b}, kT0, kT0 + 60, 1);
    ASSERT_EQ(s.T.size(), 1u);
    EXPECT_DOUBLE_EQ(s.MyQPS[0], round1(c.qps));
    EXPECT_DOUBLE_EQ(s.MyReads[0], round1(c.reads));
    EXPECT_DOUBLE_EQ(s.PgTPS[0], round1(c.tps));
    EXPECT_DOUBLE_EQ(s.MyCacheHit[0], c.myHit);
    EXPECT_DOUBLE_EQ(s.PgCacheHit[0], c.pgHit);
    EXPECT_DOUBLE_EQ(s.MyConns[0], c.conns);
  }
  EXPECT_TRUE(buildDBSeries({base}, kT0, kT0 + 60, 1).T.empty());  // one sample: no pairs
}

// Every bucket of the trend is as wide as the others: a range that is not a multiple of the
// width ends in a bucket of its own rather than in a wider last one.
TEST(DBCounters, BucketsOfEqualWidth) {
  struct Case {
    const char* name;
    int64_t span;
    int points;
    std::vector<int64_t> starts;  // after kT0
  } cases[] = {
      {"100 s in 3 buckets of 33 s", 100, 3, {0, 33, 66, 99}},
      {"a multiple of the width: its closing instant stays in the last", 90, 3, {0, 30, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DBSample> samples;
    for (int64_t t = 0; t <= c.span; t += 10) {
      DBSample s = at(kT0 + t);
      s.MyQuestions = 10 * t;
      samples.push_back(s);
    }
    DBSeries s = buildDBSeries(samples, kT0, kT0 + c.span, c.points);
    std::vector<int64_t> starts;
    for (int64_t t : s.T) starts.push_back(t - kT0);
    EXPECT_EQ(starts, c.starts);
    for (double q : s.MyQPS) EXPECT_DOUBLE_EQ(q, 10);  // 100 questions in every 10 s
  }
}

TEST(DBCounters, SamplesAndQueriesTheStore) {
  base::TempDir dir("metrics-db");
  int64_t now = kT0;
  int64_t questions = 0;
  DBCollector c(
      dir.path(),
      [&] {
        DBSample s;
        s.MyUp = 1;
        s.MyQuestions = questions;
        return s;
      },
      [&] { return base::Time::FromUnix(now); });
  for (int i = 0; i < 4; ++i) {
    c.sample();
    now += 60;
    questions += 600;
  }
  DBSeries s = c.Query(kT0, kT0 + 180, 240);
  ASSERT_EQ(s.T.size(), 3u);
  EXPECT_EQ(s.MyQPS, (std::vector<double>{10, 10, 10}));
  EXPECT_EQ(s.PgCacheHit, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(ToJSON(s).substr(0, 5), "{\"t\":");
}

TEST(DBSizes, KeepsHistoriesPerKeyAndWritesNothingWithoutSizes) {
  base::TempDir dir("metrics-sizes");
  int64_t now = kT0;
  std::map<std::string, int64_t> sizes;
  DBSizeCollector c(
      dir.path(), [&] { return sizes; }, 400, [&] { return base::Time::FromUnix(now); });
  c.sample();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_FALSE(c.Last().has_value());
  sizes = {{"alice_shop", 100 << 20}, {pgSizeKey("alice_shop"), 7 << 20}};
  c.sample();
  now += 1800;
  sizes["alice_shop"] = 101 << 20;
  c.sample();
  DBSizeSeries my = c.Query(kT0 - 3600, kT0 + 365 * 86400 - 3600, "alice_shop", 240);
  ASSERT_EQ(my.T.size(), 1u);
  EXPECT_DOUBLE_EQ(my.V[0], 100.5);
  DBSizeSeries pg = c.Query(kT0 - 3600, kT0 + 3600, "pg:alice_shop", 240);
  EXPECT_EQ(pg.V, (std::vector<double>{7, 7}));
  EXPECT_TRUE(c.Query(kT0 - 3600, kT0 + 3600, "nobody", 240).T.empty());
  // The last sample, also from yesterday's file just after midnight.
  ASSERT_TRUE(c.Last().has_value());
  EXPECT_EQ(c.Last()->T, now);
  EXPECT_EQ(c.Last()->S["alice_shop"], 101 << 20);
  // Sizes from that sample, the name it lacks measured alone; all measured once it is over an
  // hour old, and without a collector.
  std::vector<std::string> asked;
  auto measure = [&](const std::vector<std::string>& names) {
    asked = names;
    std::map<std::string, int64_t> out;
    for (const std::string& n : names) out[n] = 5;
    return out;
  };
  constexpr auto kSizes = DBSizeCollector::Figure::Sizes;
  int64_t at = -1;
  auto got = DBSizeCollector::RecentOr(&c, kSizes, {"alice_shop", "fresh"}, "pg:", measure, &at);
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"alice_shop", 7 << 20}, {"fresh", 5}}));
  EXPECT_EQ(asked, std::vector<std::string>{"fresh"});
  EXPECT_EQ(at, now);
  now += 3601;
  got = DBSizeCollector::RecentOr(&c, kSizes, {"alice_shop"}, "pg:", measure, &at);
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"alice_shop", 5}}));
  EXPECT_EQ(at, 0);
  now -= 3601;
  got = DBSizeCollector::RecentOr(nullptr, kSizes, {"alice_shop"}, "pg:", measure, &at);
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"alice_shop", 5}}));
  EXPECT_EQ(at, 0);
  now += 86400 - 7200 + 60;  // 00:31 of the next day, before its first pass
  ASSERT_TRUE(c.Last().has_value());
  EXPECT_EQ(c.Last()->T, kT0 + 1800);
}

// The table counts a pass read are kept beside its sizes for the views, in memory alone: the
// day file holds the sizes only, and a collector restarted over it has no counts to give (its
// caller counts then) until its own first pass.
TEST(DBSizes, KeepsTheTableCountsOfItsOwnPassOnly) {
  base::TempDir dir("metrics-size-tables");
  int64_t now = kT0;
  DBSizeReading reading;
  reading.Sizes = {{"bob_shop", 1 << 20}, {"bob_blog", 0}};
  reading.Tables = {{"bob_shop", 3}, {"bob_blog", 0}};
  auto clock = [&] { return base::Time::FromUnix(now); };
  std::vector<std::string> asked;
  auto measure = [&](const std::vector<std::string>& names) {
    asked = names;
    std::map<std::string, int64_t> out;
    for (const std::string& n : names) out[n] = 9;
    return out;
  };
  int64_t at = 0;
  constexpr auto kTables = DBSizeCollector::Figure::Tables;
  using Figures = DBSizeCollector::Figures;
  DBSizeCollector c(
      dir.path(), [&] { return reading; }, 400, clock);
  EXPECT_EQ(DBSizeCollector::RecentOr(&c, kTables, {"bob_shop"}, "", measure),
            (Figures{{"bob_shop", 9}}));
  c.sample();
  auto got =
      DBSizeCollector::RecentOr(&c, kTables, {"bob_shop", "bob_blog", "bob_new"}, "", measure, &at);
  EXPECT_EQ(got, (Figures{{"bob_shop", 3}, {"bob_blog", 0}, {"bob_new", 9}}));
  EXPECT_EQ(asked, std::vector<std::string>{"bob_new"});
  EXPECT_EQ(at, now);
  auto line = base::ReadFile(dayPath(dir.path(), now));
  ASSERT_TRUE(line);
  nlohmann::json stored = base::ParseJSONText(*line);
  EXPECT_EQ(stored.size(), 2u) << *line;  // "t" and "s"
  EXPECT_EQ(stored["s"]["bob_shop"], 1 << 20);
  now += 3601;
  EXPECT_EQ(DBSizeCollector::RecentOr(&c, kTables, {"bob_shop"}, "", measure),
            (Figures{{"bob_shop", 9}}));
  now -= 3601;

  DBSizeCollector restarted(
      dir.path(), [&] { return reading; }, 400, clock);
  EXPECT_EQ(DBSizeCollector::RecentOr(&restarted, DBSizeCollector::Figure::Sizes, {"bob_shop"}, "",
                                      measure),
            (Figures{{"bob_shop", 1 << 20}}));
  EXPECT_EQ(DBSizeCollector::RecentOr(&restarted, kTables, {"bob_shop"}, "", measure),
            (Figures{{"bob_shop", 9}}));
  reading.Tables["bob_shop"] = 4;
  restarted.sample();
  EXPECT_EQ(DBSizeCollector::RecentOr(&restarted, kTables, {"bob_shop"}, "", measure),
            (Figures{{"bob_shop", 4}}));
}

// A collector made over a size store starts from the last whole sample of its day files: the
// sample a restart left behind, past lines longer than one read from the end, and not a line
// cut short by a sampler that stopped in its write; yesterday's when today has none yet.
TEST(DBSizes, StartsFromTheLastWholeSampleOfTheStore) {
  base::TempDir dir("metrics-size-last");
  int64_t now = kT0;
  std::map<std::string, int64_t> sizes;
  // Enough names that each line is longer than the reads from the file's end.
  for (int i = 0; i < 4000; ++i) sizes["acct" + std::to_string(i) + "_shop"] = i;
  {
    DBSizeCollector writer(
        dir.path(), [&] { return sizes; }, 400, [&] { return base::Time::FromUnix(now); });
    writer.sample();
    now += 1800;
    sizes["acct7_shop"] = 7777;
    writer.sample();
    EXPECT_EQ(writer.Last()->S["acct7_shop"], 7777);
  }
  std::ofstream(dayPath(dir.path(), now), std::ios::app)
      << "{\"t\": " << now + 60 << ", \"s\": {\"acct7_sh";
  DBSizeCollector restarted(
      dir.path(), [&] { return sizes; }, 400, [&] { return base::Time::FromUnix(now); });
  ASSERT_TRUE(restarted.Last().has_value());
  EXPECT_EQ(restarted.Last()->T, now);
  EXPECT_EQ(restarted.Last()->S.size(), 4000u);
  EXPECT_EQ(restarted.Last()->S["acct7_shop"], 7777);
  EXPECT_EQ(restarted.Last()->S["acct3999_shop"], 3999);

  now += 86400;  // the next day, before its first pass: yesterday's sample
  DBSizeCollector nextDay(
      dir.path(), [&] { return sizes; }, 400, [&] { return base::Time::FromUnix(now); });
  ASSERT_TRUE(nextDay.Last().has_value());
  EXPECT_EQ(nextDay.Last()->T, now - 86400);
  now += 86400;  // two days on, no sample stands for the sizes
  EXPECT_FALSE(nextDay.Last().has_value());
  DBSizeCollector later(
      dir.path(), [&] { return sizes; }, 400, [&] { return base::Time::FromUnix(now); });
  EXPECT_FALSE(later.Last().has_value());
}

// Wherever the last whole line stands in the day file (at its start, before blank lines or a
// line cut short, across the boundary of the reads from the end), a restart starts from it.
TEST(DBSizes, StartsFromTheLastWholeLineWhereverItStands) {
  constexpr size_t kRead = 64 << 10;  // what one read from the end takes
  // A sample line of time t padded with spaces to n bytes with its newline.
  auto line = [](int64_t t, size_t n = 0) {
    std::string l = R"({"t": )" + std::to_string(t) + R"(, "s": {"shop": 5}})";
    if (n > l.size() + 1) l.append(n - l.size() - 1, ' ');
    return l + "\n";
  };
  std::string before = line(kT0 - 60);
  struct Case {
    const char* name;
    std::string text;
    int64_t want;  // 0: none
  } cases[] = {
      {"the only line, at the file's start", line(kT0), kT0},
      {"blank lines after it", before + line(kT0) + "\n\n\n", kT0},
      {"a line cut short after it", before + line(kT0) + R"({"t": 9)", kT0},
      {"no line ended", R"({"t": 1)", 0},
      {"newlines alone", "\n\n\n", 0},
      {"starting one byte into the last read", before + line(kT0, kRead - 1), kT0},
      {"starting where the last read starts", before + line(kT0, kRead), kT0},
      {"starting one byte before it", before + line(kT0, kRead + 1), kT0},
      {"its newline at the last read's start",
       before + line(kT0, 10) + std::string(kRead - 1, '\n'), kT0},
      {"longer than a size line may be", before + line(kT0, kSizeLineLimit + 2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("metrics-size-tail");
    std::filesystem::create_directories(
        std::filesystem::path(dayPath(dir.path(), kT0)).parent_path());
    std::ofstream(dayPath(dir.path(), kT0)) << c.text;
    DBSizeCollector restarted(
        dir.path(), [] { return std::map<std::string, int64_t>{}; }, 400,
        [] { return base::Time::FromUnix(kT0 + 60); });
    auto last = restarted.Last();
    EXPECT_EQ(last ? last->T : 0, c.want);
  }
}

// The history of one name among names that spell like parts of others (a quote, a comma and a
// colon, a trailing backslash, the store's own keys) or that are not UTF-8: each reads its own
// sizes, from lines as the collector writes them and from a line in another spelling.
TEST(DBSizes, HistoriesOfNamesThatSpellLikeOthers) {
  base::TempDir dir("metrics-size-names");
  int64_t now = kT0;
  const std::vector<std::string> names = {"plain", "pg:plain", "x", "a\"x", ":1,",
                                          "ab,",   "back\\",   "t", "s",    "caf\xe9"};
  std::map<std::string, int64_t> sizes;
  for (size_t i = 0; i < names.size(); ++i) sizes[names[i]] = static_cast<int64_t>(i + 1) << 20;
  DBSizeCollector c(
      dir.path(), [&] { return sizes; }, 400, [&] { return base::Time::FromUnix(now); });
  c.sample();
  // The same names doubled, half an hour later, in a spelling of another writer.
  std::map<std::string, int64_t> doubled;
  for (const auto& [name, bytes] : sizes) doubled[name] = 2 * bytes;
  std::ofstream(dayPath(dir.path(), now), std::ios::app)
      << "{\"t\": " << now + 1800 << ", \"s\": "
      << nlohmann::json(doubled).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
      << "}\n";
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    DBSizeSeries got = c.Query(now - 10, now + 1810, names[i], 2);
    const double mib = static_cast<double>(i + 1);
    EXPECT_EQ(got.V, (std::vector<double>{mib, 2 * mib}));
  }
  EXPECT_TRUE(c.Query(now - 10, now + 1810, "a", 2).T.empty());
}

appsvc::Status unitState(bool active, int64_t restarts, int64_t mem, uint64_t cpu) {
  appsvc::Status st;
  st.Active = active;
  st.Restarts = restarts;
  st.MemoryBytes = mem;
  st.CPUNanos = cpu;
  return st;
}

TEST(AppCollector, SamplesServicesAndBucketsOneApplication) {
  base::TempDir dir("metrics-app");
  int64_t now = kT0;
  std::map<std::string, appsvc::Status> units;
  std::vector<AppRef> apps = {{"bob", "shop"}};
  AppCollector c(dir.path(), {.apps = [&] { return apps; },
                              .statuses = [&](const std::vector<AppRef>&) { return units; },
                              .now = [&] { return base::Time::FromUnix(now); }});
  units["shop"] = unitState(true, 0, 0, 1'000'000'000);
  c.prime();
  struct Step {
    const char* name;
    appsvc::Status shop;
    double cpu;
  } steps[] = {
      {"6 s of CPU in 60 s", unitState(true, 0, 2 << 20, 7'000'000'000), 10},
      {"restarted: a lower counter shows 0", unitState(false, 1, 0, 0), 0},
      {"then from the new counter", unitState(true, 1, 0, 600'000'000), 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    now += 60;
    units["shop"] = s.shop;
    c.sample();
  }
  AppSeries one = c.Query("shop", kT0 + 60, kT0 + 240, 3);
  EXPECT_EQ(one.T, (std::vector<int64_t>{kT0 + 60, kT0 + 120, kT0 + 180}));
  EXPECT_EQ(one.CPU, (std::vector<double>{10, 0, 1}));
  EXPECT_EQ(one.Up, (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(one.Mem[0], 2);
  AppSeries all = c.Query("shop", kT0 + 60, kT0 + 240, 2);
  EXPECT_DOUBLE_EQ(all.Up[0], 0.5);  // up in one of the bucket's two samples
  EXPECT_TRUE(c.Query("blog", kT0, kT0 + 180, 3).T.empty());
}

// The application store's old days become hourly means whose restart count and share of up
// time read back as fractions; the size store keeps one mean a day past 30 days.
TEST(Compaction, ApplicationHoursAndSizeDays) {
  const int64_t day = 86400;
  struct Case {
    const char* name;
    int64_t daysBack;
    size_t linesAfter;
  } sizeCases[] = {{"31 days back: one a day", 31, 1}, {"29 days back: stays raw", 29, 2}};

  base::TempDir apps("metrics-app-compact");
  const int64_t now = kT0 + 10 * day, old = kT0 + 7 * day;
  std::ofstream(dayPath(apps.path(), old))
      << "{\"t\":" << old + 60 << ",\"a\":{\"shop\":{\"c\":2,\"m\":0,\"r\":0,\"up\":1}}}\n"
      << "{\"t\":" << old + 120 << ",\"a\":{\"shop\":{\"c\":4,\"m\":0,\"r\":1,\"up\":0}}}\n";
  AppCollector ac(apps.path(), {.apps = [] { return std::vector<AppRef>{}; },
                                .statuses =
                                    [](const std::vector<AppRef>&) {
                                      return std::map<std::string, appsvc::Status>{};
                                    },
                                .now = [&] { return base::Time::FromUnix(now); }});
  ac.prime();
  ac.sample();
  AppSeries s = ac.Query("shop", old, old + 3600, 1);
  EXPECT_EQ(s.T, std::vector<int64_t>{old});
  EXPECT_EQ(s.CPU, std::vector<double>{3});
  EXPECT_EQ(s.Up, std::vector<double>{0.5});
  EXPECT_EQ(s.Restarts, std::vector<double>{0.5});

  for (const Case& c : sizeCases) {
    SCOPED_TRACE(c.name);
    base::TempDir sizes("metrics-size-compact");
    const int64_t t = now - c.daysBack * day;
    std::ofstream(dayPath(sizes.path(), t))
        << "{\"t\":" << t << ",\"s\":{\"shop\":" << (100 << 20) << "}}\n"
        << "{\"t\":" << t + 1800 << ",\"s\":{\"shop\":" << (101 << 20) << "}}\n";
    DBSizeCollector dc(
        sizes.path(),
        [] {
          return std::map<std::string, int64_t>{{"blog", 1}};
        },
        400, [&] { return base::Time::FromUnix(now); });
    dc.sample();
    std::ifstream in(dayPath(sizes.path(), t));
    size_t lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, c.linesAfter);
    DBSizeSeries q = dc.Query(t - 3 * 3600, t + 3600, "shop", 1);  // from before midnight
    EXPECT_EQ(q.V, std::vector<double>{100.5});
  }
}

}  // namespace
}  // namespace panel::metrics
