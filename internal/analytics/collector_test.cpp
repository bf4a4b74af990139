#include "internal/analytics/collector.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/gzip.h"
#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/testkit/files.h"

namespace panel::analytics {
namespace {

namespace fs = std::filesystem;

// 2027-01-01 00:00:00 UTC.
constexpr int64_t kDay = 1798761600;

std::string line(std::string_view stamp, std::string_view ua, std::string_view tail = "",
                 std::string_view ip = "1.2.3.4") {
  return std::string(ip) + " - - [" + std::string(stamp) + "] \"GET / HTTP/1.1\" 200 100 \"-\" \"" +
         std::string(ua) + "\"" + std::string(tail) + "\n";
}

void append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

struct Fixture {
  base::TempDir tmp{"analytics-collector"};
  std::vector<SiteInfo> sites;
  std::unique_ptr<Collector> c;

  std::string under = "analytics";  // the analytics directory, under tmp
  std::string dir() const { return tmp / under; }
  std::string log(std::string_view name) const { return tmp / ("logs/" + std::string(name)); }
  void start(std::chrono::nanoseconds settle = std::chrono::seconds(1)) {
    fs::create_directories(tmp / "logs");
    c = Collector::New(
        dir(), "", [this] { return sites; }, {}, settle);
  }
  dayRoll day(std::string_view id, int64_t t) const { return loadDay(c->dayPath(id, t)); }
  int64_t hits(std::string_view id, int64_t t) const {
    int64_t n = 0;
    for (const auto& [h, b] : day(id, t).Hours) n += b.Hits;
    return n;
  }
};

TEST(AnalyticsCollector, CountsThreeLinesOnce) {
  Fixture f;
  f.start();
  f.sites = {{"s1", f.log("a.log"), "u"}};
  append(f.log("a.log"),
         line("01/Jan/2027:10:00:00 +0000", "Mozilla/5.0 (compatible; Googlebot/2.1)") +
             line("01/Jan/2027:10:01:00 +0000", "-") +
             line("01/Jan/2027:10:02:00 +0000", "Mozilla/5.0 Chrome/120", " 0.0125"));
  f.c->Collect();
  auto text = [&] {
    auto data = base::ReadFile(f.c->dayPath("s1", kDay));
    bool ok = false;
    dayRoll d = decodeDay(data ? *data : "", ok);
    EXPECT_TRUE(ok);
    return d;
  };
  dayRoll d = text();
  ASSERT_EQ(d.Hours.count(10), 1u);
  const Bucket& b = d.Hours[10];
  EXPECT_EQ(b.Hits, 3);
  EXPECT_EQ(b.Human, 1);
  EXPECT_EQ(b.Bots, (Counts{{"Googlebot", 1}, {"No user-agent", 1}}));
  EXPECT_EQ(b.Lat, (Counts{{"10-50ms", 1}}));
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 3);

  Report r = f.c->Query("s1", kDay, kDay + 86399, true);
  EXPECT_EQ(r.Hits, 3);
  EXPECT_EQ(r.Bots, 2);
  EXPECT_EQ(r.LatAvgMs, 12);
  EXPECT_EQ(r.LatP50, 10);  // one timed request: every target truncates to 0
  DimSeries dim = f.c->DimReport("s1", kDay, kDay + 86399, true, "browsers", 8);
  ASSERT_EQ(dim.Cats.size(), 1u);
  EXPECT_EQ(dim.Cats[0].Key, "Chrome");
}

// A pass counts many sites: every site's lines land in its own days once, and two sites whose
// identifiers name the same directory ("a/b" and "a_b") both count into its days, the second
// reading what the first wrote.
TEST(AnalyticsCollector, APassOfManySitesCountsEachOnce) {
  Fixture f;
  f.start();
  constexpr int kSites = 12;
  for (int i = 0; i < kSites; i++) {
    std::string log = "s" + std::to_string(i) + ".log";
    f.sites.push_back({"s" + std::to_string(i), f.log(log), "u"});
    std::string text;
    for (int k = 0; k <= i; k++) {
      text += line("01/Jan/2027:1" + std::to_string(k % 10) + ":00:00 +0000", "Chrome/1");
      text += line("02/Jan/2027:03:00:00 +0000", "Chrome/1");
    }
    append(f.log(log), text);
  }
  f.sites.push_back({"a/b", f.log("ab1.log"), "u"});
  f.sites.push_back({"a_b", f.log("ab2.log"), "u"});
  append(f.log("ab1.log"), line("01/Jan/2027:10:00:00 +0000", "Chrome/1"));
  append(f.log("ab2.log"), line("01/Jan/2027:10:30:00 +0000", "Chrome/1") +
                               line("01/Jan/2027:11:00:00 +0000", "Chrome/1"));
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    f.c->Collect();
    for (int i = 0; i < kSites; i++) {
      SCOPED_TRACE(i);
      std::string id = "s" + std::to_string(i);
      EXPECT_EQ(f.hits(id, kDay), i + 1);
      EXPECT_EQ(f.hits(id, kDay + 86400), i + 1);
    }
    EXPECT_EQ(f.hits("a_b", kDay), 3);
    EXPECT_FALSE(fs::exists(f.dir() + "/commits/a_b.json"));
  }
}

TEST(AnalyticsCollector, FollowsTheLogAcrossRestartsAndRotations) {
  Fixture f;
  f.start();
  std::string a = f.log("a.log");
  f.sites = {{"s1", a, "u"}, {"s2", a, "u"}, {"empty", "", "u"}};
  auto one = [](int minute) {
    return line("01/Jan/2027:10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) +
                    ":00 +0000",
                "Chrome/1");
  };
  append(a, one(1) + one(2));
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 2);
  EXPECT_EQ(f.hits("s2", kDay), 0);  // positions belong to the path: the first site counts

  // Lines written while the panel was down are counted once after the restart.
  append(a, one(3));
  f.c = Collector::New(f.dir(), "", [&f] { return f.sites; });
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 3);

  // A new file under the path (another inode) is read from its start, even when larger.
  std::string next = f.log("a.log.new");
  append(next, one(4) + one(5) + one(6) + one(7));
  fs::rename(next, a);
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 7);

  // Truncated in place below the offset: read from the start.
  ::truncate(a.c_str(), 0);
  append(a, one(8));
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 8);

  // Truncated and grown past the offset before the pass: read only from the offset.
  ::truncate(a.c_str(), 0);
  append(a, one(9) + one(10));
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 9);
}

// Lines that reach a log after the pass measured it, here while the pass opens the next
// site's log, are counted once, by the next pass.
TEST(AnalyticsCollector, CountsALineAppendedDuringAPassOnceByTheNext) {
  Fixture f;
  f.start();
  std::string a = f.log("a.log"), b = f.log("b.log");
  f.sites = {{"s1", a, "u"}, {"s2", b, "u"}};
  append(a, line("01/Jan/2027:10:00:00 +0000", "Chrome/1"));
  append(b, line("01/Jan/2027:10:00:00 +0000", "Chrome/1"));
  bool appended = false;
  f.c = Collector::New(
      f.dir(), "", [&f] { return f.sites; },
      [&](const SiteInfo& s) {
        if (s.ID == "s2" && !appended) {
          append(a, line("01/Jan/2027:10:05:00 +0000", "Chrome/1"));
          appended = true;
        }
        return openPlainLog(s.AccessLog);
      });
  f.c->Collect();
  ASSERT_TRUE(appended);
  EXPECT_EQ(f.hits("s1", kDay), 1);
  f.c->Collect();
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 2);
  EXPECT_EQ(f.hits("s2", kDay), 1);
}

TEST(AnalyticsCollector, CountsTheUTCHourOfTheLinesOwnOffset) {
  Fixture f;
  f.start();
  f.sites = {{"s1", f.log("a.log"), "u"}};
  append(f.log("a.log"), line("31/Dec/2026:23:30:00 -0200", "Chrome/1") +
                             line("01/Jan/2020:00:00:00 +0000", "Chrome/1"));
  f.c->Collect();
  dayRoll d = f.day("s1", kDay);
  ASSERT_EQ(d.Hours.count(1), 1u);
  EXPECT_EQ(d.Hours[1].Mins, (Counts{{"30", 1}}));
  EXPECT_EQ(f.hits("s1", 1577836800), 1);  // an old day's file is filled in too
}

TEST(AnalyticsCollector, AFailedDayWriteLosesAndDoublesNothing) {
  Fixture f;
  f.start();
  f.sites = {{"s1", f.log("a.log"), "u"}};
  append(f.log("a.log"), line("01/Jan/2027:10:00:00 +0000", "Chrome/1"));
  f.c->Collect();
  // The next pass touches two days; the second cannot be written.
  append(f.log("a.log"), line("01/Jan/2027:11:00:00 +0000", "Chrome/1") +
                             line("02/Jan/2027:11:00:00 +0000", "Chrome/1"));
  std::string blocker = f.c->dayPath("s1", kDay + 86400) + ".tmp";
  fs::create_directories(blocker);
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 1);  // the day that could be written is not put in place alone
  EXPECT_FALSE(fs::exists(f.c->dayPath("s1", kDay + 86400)));
  fs::remove(blocker);
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 2);
  EXPECT_EQ(f.hits("s1", kDay + 86400), 1);
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 2);
}

// A pass that stops after its day files are written, before the positions are saved (the
// blocker stands in for the crash: the files on disk are what a crash there leaves), is
// finished by the next pass or start, never counted again.
TEST(AnalyticsCollector, APassCutShortAfterItsDaysCountsNothingTwice) {
  struct Case {
    const char* name;
    std::function<std::string(const Fixture&)> blocker;  // made before the pass, removed after
    bool restart;
  };
  const Case cases[] = {
      {"positions not saved, restart",
       [](const Fixture& f) { return f.dir() + "/offsets.json.tmp"; }, true},
      {"positions not saved, same run",
       [](const Fixture& f) { return f.dir() + "/offsets.json.tmp"; }, false},
      {"second day not put in place, restart",
       [](const Fixture& f) { return f.c->dayPath("s1", kDay + 86400); }, true},
      {"second day not put in place, same run",
       [](const Fixture& f) { return f.c->dayPath("s1", kDay + 86400); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.under = "var/analytics";
    f.start();
    f.sites = {{"s1", f.log("a.log"), "u"}};
    append(f.log("a.log"), line("01/Jan/2027:10:00:00 +0000", "Chrome/1"));
    f.c->Collect();
    append(f.log("a.log"), line("01/Jan/2027:11:00:00 +0000", "Chrome/1") +
                               line("02/Jan/2027:11:00:00 +0000", "Chrome/1"));
    std::string blocker = c.blocker(f);
    fs::create_directories(blocker + "/x");
    f.c->Collect();
    fs::remove_all(blocker);
    if (c.restart) f.c = Collector::New(f.dir(), "", [&f] { return f.sites; });
    EXPECT_EQ(f.hits("s1", kDay), 2);  // in place before any further pass
    f.c->Collect();
    f.c->Collect();
    EXPECT_EQ(f.hits("s1", kDay), 2);
    EXPECT_EQ(f.hits("s1", kDay + 86400), 1);
    EXPECT_FALSE(fs::exists(f.dir() + "/commits/s1.json"));
    // Counting goes on from the finished position.
    append(f.log("a.log"), line("02/Jan/2027:12:00:00 +0000", "Chrome/1"));
    f.c->Collect();
    EXPECT_EQ(f.hits("s1", kDay + 86400), 2);
  }
}

// A country table placed in the analytics directory is read when the collector starts: human
// visits count under their country, bots and addresses outside the table under none.
TEST(AnalyticsCollector, CountsCountriesOfAPlacedTable) {
  Fixture f;
  f.start();
  EXPECT_FALSE(f.c->HasGeo());
  std::string table = f.dir() + "/geo/dbip-country.csv.gz";
  fs::create_directories(fs::path(table).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(
      table, base::GzipBytes("1.0.0.0,1.255.255.255,AU\n81.0.0.0,81.255.255.255,GB\n"), 0640));
  f.c = Collector::New(f.dir(), table, [&f] { return f.sites; });
  ASSERT_TRUE(f.c->HasGeo());
  f.sites = {{"s1", f.log("a.log"), "u"}};
  append(f.log("a.log"), line("01/Jan/2027:10:00:00 +0000", "Chrome/1", "", "81.2.69.1") +
                             line("01/Jan/2027:10:01:00 +0000", "Chrome/1", "", "81.2.69.2") +
                             line("01/Jan/2027:10:02:00 +0000", "Chrome/1", "", "1.1.1.1") +
                             line("01/Jan/2027:10:03:00 +0000", "Googlebot/2.1", "", "81.2.69.3") +
                             line("01/Jan/2027:10:04:00 +0000", "Chrome/1", "", "9.9.9.9"));
  f.c->Collect();
  Report r = f.c->Query("s1", kDay, kDay + 86399, true);
  EXPECT_EQ(r.Geo, (std::vector<KV>{{"GB", 2}, {"AU", 1}}));
  EXPECT_EQ(r.Human, 4);
}

TEST(AnalyticsCollector, KeepsADamagedDayAside) {
  Fixture f;
  f.start();
  f.sites = {{"s1", f.log("a.log"), "u"}};
  std::string path = f.c->dayPath("s1", kDay);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "damaged";
  append(f.log("a.log"), line("01/Jan/2027:10:00:00 +0000", "Chrome/1"));
  f.c->Collect();
  EXPECT_EQ(f.hits("s1", kDay), 1);
  auto bad = base::ReadFile(path + ".bad");
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, "damaged");
}

TEST(AnalyticsCollector, ReadsNoFifoAndNoLink) {
  Fixture f;
  f.start();
  std::string other = f.log("other.log"), fifo = f.log("fifo.log"), link = f.log("link.log");
  append(other, line("01/Jan/2027:10:00:00 +0000", "Chrome/1"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(other, link);
  f.sites = {{"fifo", fifo, "u"}, {"link", link, "u"}, {"bad/id", other, "u"}};
  f.c->Collect();  // a FIFO opened for reading would block here
  EXPECT_EQ(f.hits("link", kDay), 0);
  EXPECT_FALSE(fs::exists(f.dir() + "/sites/link"));
  EXPECT_EQ(f.hits("bad/id", kDay), 1);
  EXPECT_TRUE(fs::exists(f.dir() + "/sites/bad_id"));
  auto offsets = base::ParseJSONText(*base::ReadFile(f.dir() + "/offsets.json"));
  EXPECT_FALSE(offsets.contains(fifo));
  EXPECT_FALSE(offsets.contains(link));
}

TEST(AnalyticsCollector, NoSitesWritesEmptyOffsets) {
  Fixture f;
  f.start();
  f.c->Collect();
  EXPECT_EQ(*base::ReadFile(f.dir() + "/offsets.json"), "{}");
  EXPECT_FALSE(fs::exists(f.dir() + "/sites"));
}

TEST(AnalyticsQuery, EdgeCasesAsTabled) {
  Fixture f;
  f.start();
  f.sites = {{"s1", f.log("a.log"), "u"}};
  // Yesterday 15:10 and today 14:20 (two timed of 6 s), ten browsers today.
  std::string text = line("31/Dec/2026:15:10:00 +0000", "Chrome/1", " 6.0", "9.9.9.9");
  text += line("01/Jan/2027:14:20:00 +0000", "Chrome/1", " 6.0");
  for (int i = 0; i < 10; i++) {
    for (int k = 0; k <= i; k++) {
      text += line("01/Jan/2027:13:00:00 +0000", "Browser" + std::to_string(i), "",
                   "5.5.5." + std::to_string(k));
    }
  }
  append(f.log("a.log"), text);
  f.c->Collect();
  int64_t end = kDay + 14 * 3600 + 37 * 60;  // 14:37

  Report hourly = f.c->Query("s1", end - 86400, end, false);
  ASSERT_EQ(hourly.Series.size(), 25u);
  EXPECT_EQ(hourly.Series.front().T, kDay - 86400 + 14 * 3600);
  EXPECT_EQ(hourly.Series.front().Hits, 0);  // its hour began before the start
  EXPECT_EQ(hourly.Series.back().Hits, 1);
  EXPECT_EQ(hourly.LatP50, 10000);
  EXPECT_EQ(hourly.LatP99, 10000);

  Report none = f.c->Query("nosite", end - 86400, end, false);
  EXPECT_EQ(none.Series.size(), 25u);
  EXPECT_EQ(none.Hits, 0);
  EXPECT_TRUE(none.Latency.empty());
  EXPECT_NE(ReportJSON(none).find("\"latency\":null"), std::string::npos);
  EXPECT_NE(ReportJSON(none).find("\"pages\":[]"), std::string::npos);

  Report backwards = f.c->Query("s1", end, end - 1, true);
  EXPECT_TRUE(backwards.Series.empty());
  EXPECT_EQ(backwards.Hits, 0);
  EXPECT_NE(ReportJSON(backwards).find("\"series\":null"), std::string::npos);

  Report daily = f.c->Query("s1", kDay - 86400 + 15 * 3600 + 60, end, true);
  ASSERT_EQ(daily.Series.size(), 2u);
  EXPECT_EQ(daily.Series[0].Hits, 0);  // the 15:00 hour begins before the start
  EXPECT_EQ(daily.Series[1].Hits, 56);

  DimSeries top = f.c->DimReport("s1", kDay, end, false, "ips", 8);
  ASSERT_EQ(top.Cats.size(), 8u);
  EXPECT_EQ(top.Cats[0].Key, "5.5.5.0");
  EXPECT_EQ(top.Cats[0].Total, 10);
  ASSERT_EQ(top.Times.size(), 15u);
  EXPECT_EQ(top.Cats[0].Vals[13], 10);
  EXPECT_EQ(top.Cats[0].Vals[14], 0);  // absent in a step shows 0
  for (const char* name : {"lat", "mins", "nonsense"}) {
    SCOPED_TRACE(name);
    DimSeries d = f.c->DimReport("s1", kDay, end, true, name, 8);
    EXPECT_TRUE(d.Cats.empty());
    EXPECT_EQ(d.Times.size(), 1u);
  }

  Totals t = f.c->Summary("s1", kDay - 30 * 86400, end);
  EXPECT_EQ(t.Hits, 2 + 55);
  EXPECT_EQ(t.Human, 2 + 55);
  EXPECT_EQ(t.Uniq, 12);
}

// Six days whose every hour holds 300 pages of its own (a long tail) beside two pages visited
// every hour: the report and the drill-down over them merge far more pages than they keep,
// and the pages that lead still come with their exact counts, hour by hour.
TEST(AnalyticsQuery, ALongTailOfPagesKeepsTheLeadersExact) {
  Fixture f;
  f.start();
  constexpr int kDays = 6;
  for (int d = 0; d < kDays; d++) {
    dayRoll day;
    for (int h = 0; h < 24; h++) {
      Bucket& b = day.Hours[h];
      b.Pages["/home"] = 1000;
      b.Pages["/second"] = 500 + h;
      for (int i = 0; i < 298; i++) {
        b.Pages["/d" + std::to_string(d) + "/h" + std::to_string(h) + "/p" + std::to_string(i)] =
            1 + i % 3;
      }
    }
    ASSERT_TRUE(saveDay(f.c->dayPath("s1", kDay + d * 86400), day));
  }
  const int64_t end = kDay + kDays * 86400 - 1;
  Report r = f.c->Query("s1", kDay, end, true);
  ASSERT_EQ(r.Pages.size(), 25u);
  EXPECT_EQ(r.Pages[0], (KV{"/home", 1000 * 24 * kDays}));
  EXPECT_EQ(r.Pages[1], (KV{"/second", (500 * 24 + 23 * 12) * kDays}));
  EXPECT_EQ(r.Pages[2].Count, 3);

  DimSeries hourly = f.c->DimReport("s1", kDay, end, false, "pages", 8);
  ASSERT_EQ(hourly.Times.size(), 24u * kDays);
  ASSERT_EQ(hourly.Cats.size(), 8u);
  EXPECT_EQ(hourly.Cats[0].Key, "/home");
  EXPECT_EQ(hourly.Cats[0].Vals, std::vector<int64_t>(24 * kDays, 1000));
  EXPECT_EQ(hourly.Cats[1].Key, "/second");
  for (size_t i = 0; i < hourly.Times.size(); i++) {
    EXPECT_EQ(hourly.Cats[1].Vals[i], 500 + static_cast<int64_t>(i % 24)) << i;
  }
  int64_t third = 0;
  for (int64_t v : hourly.Cats[2].Vals) third += v;
  EXPECT_EQ(third, hourly.Cats[2].Total);
  EXPECT_EQ(third, 3);

  DimSeries daily = f.c->DimReport("s1", kDay, end, true, "pages", 2);
  ASSERT_EQ(daily.Cats.size(), 2u);
  EXPECT_EQ(daily.Cats[0].Vals, std::vector<int64_t>(kDays, 1000 * 24));
  EXPECT_EQ(daily.Cats[1].Vals, std::vector<int64_t>(kDays, 500 * 24 + 23 * 12));
}

// Summary keeps what it read of a day, and its totals while the site's directory stays as it
// was; every change of the day files shows in the next answer, and a range that cuts a day or
// an hour still counts only the hours that start within it.
TEST(AnalyticsQuery, SummaryFollowsTheDayFiles) {
  Fixture f;
  f.start(std::chrono::nanoseconds(0));  // settled at once: only a change of the directory counts
  f.sites = {{"s1", f.log("a.log"), "u"}};
  auto at = [](int hour, std::string_view ip) {
    return line(
        "01/Jan/2027:" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":10:00 +0000",
        "Chrome/1", "", ip);
  };
  append(f.log("a.log"), at(3, "1.1.1.1") + at(20, "2.2.2.2"));
  f.c->Collect();
  const int64_t end = kDay + 86399;
  struct Want {
    int64_t from, hits, uniq;
  };
  auto check = [&](std::string_view when, std::initializer_list<Want> wants) {
    // As if the last change were long past, so that the totals are kept from here on and the
    // next change of the directory moves its times.
    if (fs::exists(f.c->siteDir("s1"))) ASSERT_TRUE(testkit::Backdate(f.c->siteDir("s1")));
    for (const Want& w : wants) {
      SCOPED_TRACE(std::string(when) + " from +" + std::to_string(w.from - kDay));
      for (int round = 0; round < 2; round++) {  // read, then kept
        Totals t = f.c->Summary("s1", w.from, end);
        EXPECT_EQ(t.Hits, w.hits);
        EXPECT_EQ(t.Uniq, w.uniq);
      }
    }
  };
  check("first pass", {{kDay - 86400, 2, 2},
                       {kDay + 3 * 3600, 2, 2},
                       {kDay + 3 * 3600 + 1, 1, 1},
                       {kDay + 4 * 3600, 1, 1},
                       {kDay - 86400, 2, 2}});
  append(f.log("a.log"), at(21, "3.3.3.3"));
  f.c->Collect();
  check("a pass rewrote the day", {{kDay - 86400, 3, 3}, {kDay + 4 * 3600, 2, 2}});
  dayRoll other;
  other.Hours[5].Hits = 7;
  ASSERT_TRUE(saveDay(f.c->dayPath("s1", kDay), other));
  check("replaced by hand", {{kDay - 86400, 7, 0}, {kDay + 6 * 3600, 0, 0}});
  fs::remove(f.c->dayPath("s1", kDay));
  check("removed", {{kDay - 86400, 0, 0}});
  ASSERT_TRUE(saveDay(f.c->dayPath("s1", kDay - 86400), other));
  check("another day added", {{kDay - 86400, 7, 0}, {kDay, 0, 0}});
}

// What a look at the totals kept goes by every change made to the stored days outside the
// collector, at the next look: each row changes the days of a site whose totals are kept (s1)
// or of one that has none stored yet (s2) one way, as a hand or another program would.
TEST(AnalyticsQuery, SummariesShowEachChangeOfTheStoredDaysAtTheNextLook) {
  dayRoll other;
  other.Hours[5].Hits = 7;
  auto put = [&](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(saveDay(path, other));
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    int64_t s1, s2;  // hits after it
  };
  const Case cases[] = {
      {"a day replaced through a rename", [&](Fixture& f) { put(f.c->dayPath("s1", kDay)); }, 7, 0},
      {"a day rewritten in place",
       [&](Fixture& f) {
         std::ofstream(f.c->dayPath("s1", kDay), std::ios::binary | std::ios::trunc)
             << encodeDay(other);
       },
       7, 0},
      {"a day removed", [](Fixture& f) { fs::remove(f.c->dayPath("s1", kDay)); }, 0, 0},
      {"a day added", [&](Fixture& f) { put(f.c->dayPath("s1", kDay - 86400)); }, 8, 0},
      {"the site's directory removed", [](Fixture& f) { fs::remove_all(f.c->siteDir("s1")); }, 0,
       0},
      {"the site's directory replaced",
       [&](Fixture& f) {
         put(f.dir() + "/new/" + fs::path(f.c->dayPath("s1", kDay)).filename().string());
         fs::rename(f.c->siteDir("s1"), f.dir() + "/old");
         fs::rename(f.dir() + "/new", f.c->siteDir("s1"));
       },
       7, 0},
      {"the sites directory replaced",
       [&](Fixture& f) {
         fs::rename(f.dir() + "/sites", f.dir() + "/old");
         put(f.c->dayPath("s1", kDay));
       },
       7, 0},
      {"the analytics directory replaced",
       [&](Fixture& f) {
         fs::rename(f.dir(), f.tmp / "old");
         put(f.c->dayPath("s1", kDay));
       },
       7, 0},
      {"a day of a site with none before", [&](Fixture& f) { put(f.c->dayPath("s2", kDay)); }, 1,
       7},
      {"the sites directory's attributes set",
       [](Fixture& f) { fs::permissions(f.dir() + "/sites", fs::perms::owner_all); }, 1, 0},
      {"the sites directory removed", [](Fixture& f) { fs::remove_all(f.dir() + "/sites"); }, 0, 0},
      {"the directory above replaced",
       [&](Fixture& f) {
         fs::rename(f.tmp / "var", f.tmp / "old");
         put(f.c->dayPath("s1", kDay));
       },
       7, 0},
  };
  const int64_t end = kDay + 86399;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.under = "var/analytics";
    f.start();
    f.sites = {{"s1", f.log("a.log"), "u"}};
    append(f.log("a.log"), line("01/Jan/2027:03:10:00 +0000", "Chrome/1"));
    f.c->Collect();
    // As if the last pass were long past, so that the totals are kept from the first look on.
    ASSERT_TRUE(testkit::Backdate(f.c->siteDir("s1")));
    auto look = [&](int64_t s1, int64_t s2) {
      for (int round = 0; round < 2; round++) {  // read, then kept
        std::vector<Totals> t = f.c->Summaries({"s1", "s2"}, kDay - 2 * 86400, end);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[0].Hits, s1) << "look " << round;
        EXPECT_EQ(t[1].Hits, s2) << "look " << round;
      }
    };
    look(1, 0);
    c.change(f);
    look(c.s1, c.s2);
    // What holds the days now is followed as the first was.
    put(f.c->dayPath("s1", kDay - 2 * 86400));
    put(f.c->dayPath("s2", kDay - 2 * 86400));
    look(c.s1 + 7, c.s2 + 7);
  }
}

// The visits a page ranks every site by come from memory: what the passes counted, and after a
// restart what Run read back of the stored days once.
TEST(AnalyticsCollector, KeepsEachSitesRecentVisitsWithoutReadingItsDays) {
  Fixture f;
  f.start();
  f.sites = {{"s1", f.log("a.log"), "u"}, {"s2", f.log("b.log"), "u"}};
  const int64_t now = ::time(nullptr);
  auto stamp = [](int64_t t) {
    char buf[64];
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    ::gmtime_r(&tt, &tm);
    std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    return std::string(buf);
  };
  const int64_t threeDaysAgo = dayStart(now) - 3 * 86400 + 10 * 3600;
  append(f.log("a.log"),
         line(stamp(threeDaysAgo), "Chrome/1") + line(stamp(threeDaysAgo), "Chrome/1") +
             line(stamp(now - 60), "Chrome/1") + line(stamp(now - 60), "Chrome/1") +
             line(stamp(now - 60), "Chrome/1") + line(stamp(now - 60), "Googlebot/2.1"));
  f.c->Collect();
  struct Want {
    const char* name;
    std::string site;
    int64_t from, to, visits;
  };
  const Want wants[] = {
      {"30 days", "s1", now - 30 * 86400, now, 5},
      {"the last hours", "s1", now - 120, now, 3},
      {"before the window", "s1", now - 40 * 86400, now - 35 * 86400, 0},
      {"a site without traffic", "s2", now - 30 * 86400, now, 0},
      {"no such site", "nope", now - 30 * 86400, now, 0},
  };
  auto check = [&](std::string_view when) {
    for (const Want& w : wants) {
      SCOPED_TRACE(std::string(when) + ": " + w.name);
      EXPECT_EQ(f.c->KeptVisits(w.site, w.from, w.to), w.visits);
    }
  };
  check("after the pass");

  // A new collector over the same days knows them once Run has read them back.
  f.c = Collector::New(f.dir(), "", [&f] { return f.sites; });
  {
    std::jthread loop([&](std::stop_token st) { f.c->Run(std::chrono::hours(1), st); });
    for (int i = 0; i < 600 && f.c->KeptVisits("s1", now - 30 * 86400, now) != 5; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  check("after a restart");
  // Memory answers, not the files.
  fs::remove_all(f.dir() + "/sites");
  check("with the day files gone");
}

// A report reads each day file once, flat, and must count what decodeDay reads of it: of a key
// a map names twice the first, of an hour named twice the last, escaped keys as decoded, and
// nothing of a file that is no day.
TEST(AnalyticsQuery, ReadsADayFileAsDecodeDayDoes) {
  struct Case {
    const char* name;
    std::string text;
    int64_t hits, peak;
    std::vector<KV> pages;
  };
  const Case cases[] = {
      {"a key twice in one map",
       R"({"hours":{"1":{"h":3,"p":{"/a":2,"/b":1,"/a":9}}}})",
       3,
       0,
       {{"/a", 2}, {"/b", 1}}},
      {"a map twice in one hour",
       R"({"hours":{"1":{"p":{"/a":2},"p":{"/a":5,"/c":1}}}})",
       0,
       0,
       {{"/a", 2}, {"/c", 1}}},
      {"an hour twice",
       R"({"hours":{"2":{"h":4,"p":{"/a":1}},"2":{"h":6,"p":{"/b":2}}}})",
       6,
       0,
       {{"/b", 2}}},
      {"the same key in two hours",
       R"({"hours":{"2":{"p":{"/a":1},"mn":{"7":4}},"3":{"p":{"/a":2},"mn":{"7":5,"7":9}}}})",
       0,
       5,
       {{"/a", 3}}},
      {"escaped keys",
       R"({"hours":{"0":{"p":{"/\u00e9":1,"/\u00e9x":2,"/\"":3}}}})",
       0,
       0,
       {{"/\"", 3}, {"/\xc3\xa9x", 2}, {"/\xc3\xa9", 1}}},
      {"no day", R"({"hours":{"1":{"h":3}}} x)", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start();
    std::string path = f.c->dayPath("s1", kDay);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << base::GzipBytes(c.text);
    Report r = f.c->Query("s1", kDay, kDay + 86399, true);
    EXPECT_EQ(r.Hits, c.hits);
    EXPECT_EQ(r.PeakRPM, c.peak);
    EXPECT_EQ(r.Pages, c.pages);
    // The report counts what the day's own reader reads.
    bool ok = false;
    dayRoll d = decodeDay(base::GzipBytes(c.text), ok);
    int64_t hits = 0;
    for (const auto& [h, b] : d.Hours) hits += b.Hits;
    EXPECT_EQ(r.Hits, hits);
  }
}

TEST(AnalyticsQuery, PercentilesAndAverage) {
  std::array<int64_t, latClasses.size()> c{};
  EXPECT_EQ(latPercentiles(c), (std::array<int64_t, 3>{0, 0, 0}));
  c[0] = 1;
  EXPECT_EQ(latPercentiles(c), (std::array<int64_t, 3>{10, 10, 10}));
  c = {};
  c[8] = 2;
  EXPECT_EQ(latPercentiles(c), (std::array<int64_t, 3>{10000, 10000, 10000}));
}

}  // namespace
}  // namespace panel::analytics
