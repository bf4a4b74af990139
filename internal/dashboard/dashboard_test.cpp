/*
 * Pins down the figures of the dashboard with made-up inputs, so no host, database or account is
 * needed. The first tests call the plain formatters, tone rules and ranking with values on either
 * side of their thresholds. The later ones fill Sources or Live::Deps with lambdas and leave other
 * members as empty functions, which the code under test has to tolerate as subsystems that are
 * absent. Rates are tested with time points passed in, so no test sleeps for seconds; only the
 * test of concurrent builds uses a second thread.
 */
#include "internal/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace panel::dashboard {
namespace {

using namespace std::chrono_literals;

// The edges matter here: 59 s is more than zero, so it reads "0m" and not the dash. 999999 is
// still below a million, so it stays in the thousands and 999.999 rounds to "1000.0k".
TEST(Dashboard, Formatters) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {humanDur(59s), "0m"},        {humanDur(90min), "1h 30m"},     {humanDur(49h), "2d 1h"},
      {humanDur(0s), "\u2014"},     {humanCount(999), "999"},        {humanCount(1000), "1.0k"},
      {humanCount(12345), "12.3k"}, {humanCount(999999), "1000.0k"}, {humanCount(2500000), "2.5M"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Dashboard, LimitRowsBarsAndTones) {
  // The share is used over max, capped at 100: 12 of 10 gives 100, not 120. A max of 0 means no
  // limit and leaves the tone empty, so 5 of 0 must not divide.
  struct Case {
    int64_t used, max, pct;
    const char* tone;
  } cases[] = {{7, 10, 70, "ok"},       {8, 10, 80, "warn"},     {9, 10, 90, "warn"},
               {10, 10, 100, "danger"}, {12, 10, 100, "danger"}, {5, 0, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used);
    LimitRow r = limitRow("Sites", "x", c.used, c.max);
    EXPECT_EQ(r.Pct, c.pct);
    EXPECT_EQ(r.Tone, c.tone);
  }
  // Unlike a limit row, a bar without a limit keeps the tone "ok".
  Bar none = usageBar("Traffic", 1536, 0);
  EXPECT_EQ(none.Detail, "1.5 KiB used \u00b7 no limit");
  EXPECT_EQ(none.Tone, "ok");
  Bar some = usageBar("Disk", 950, 1000);
  EXPECT_EQ(some.Pct, 95);
  EXPECT_EQ(some.Tone, "danger");
  EXPECT_EQ(some.Detail, "950 B / 1000 B");

  // Load is judged per processor: 4.0 on 4 is exactly 1 and warns, 8.0 on 4 is 2, and 3.99 on 4
  // stays just below 1.
  EXPECT_EQ(loadTone(4.0, 4), "warn");
  EXPECT_EQ(loadTone(8.0, 4), "danger");
  EXPECT_EQ(loadTone(3.99, 4), "ok");
  EXPECT_EQ(gaugeTone(89), "warn");
  // Gauges turn to "danger" at 90, where the limit rows above still say "warn" for the same 90 %.
  EXPECT_EQ(gaugeTone(90), "danger");
  EXPECT_EQ(gaugeTone(79), "ok");
}

TEST(Dashboard, RankRows) {
  // The item at 0 is dropped, the rest are sorted, and shares are taken of the largest: 10 of 40
  // is 25 %.
  auto rows = rankRows({{"a", "", "0", 0}, {"b", "", "40", 40}, {"c", "", "10", 10}}, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Label, "b");
  EXPECT_EQ(rows[0].Pct, 100);
  EXPECT_EQ(rows[1].Pct, 25);
  // With every value at 0 the largest is 0 too, so the share has to be 0 without a division; the
  // seven items are also cut to five.
  std::vector<rankItem> seven(7, rankItem{"u", "", "0", 0});
  auto zeros = rankRows(seven, true);
  EXPECT_EQ(zeros.size(), 5u);
  for (const RankRow& r : zeros) EXPECT_EQ(r.Pct, 0);
}

TEST(Dashboard, UserViewFollowsThePlan) {
  Sources src;
  PlanLimits plan{.MaxSites = 10, .TrafficMB = 0, .AllowPostgres = false, .DNSZonesOff = true};
  // Captured by reference, so the changes to plan further down reach the second userDashboard call
  // without a new source.
  src.plan = [&](std::string_view) { return plan; };
  src.userCounts = [](std::string_view) { return Counts{.sites = 8}; };
  src.pgInstalled = [] { return true; };
  src.diskBytes = [](std::string_view) { return int64_t{2048}; };
  auto T = [](std::string_view k) { return std::string(k); };
  Dashboard d = userDashboard(src, "alice", T);
  std::vector<std::string> labels;
  for (const LimitRow& r : d.Limits) labels.push_back(r.Label);
  // PostgreSQL is installed here, yet its row is missing because the plan does not allow it; the
  // DNS row is missing through DNSZonesOff. The order of the labels is checked as well.
  EXPECT_EQ(labels,
            (std::vector<std::string>{"dash.lim.sites", "dash.lim.databases", "dash.lim.mailboxes",
                                      "dash.lim.ftp", "dash.lim.apps", "dash.lim.forwarders"}));
  // 8 sites of 10 is 80 %, the first value that warns.
  EXPECT_EQ(d.Limits[0].Tone, "warn");
  ASSERT_EQ(d.Bars.size(), 2u);
  EXPECT_EQ(d.Bars[0].Detail, "2.0 KiB used \u00b7 no limit");
  ASSERT_EQ(d.Tops.size(), 4u);
  EXPECT_TRUE(d.Tops[0].Rows.empty());

  plan.AllowPostgres = true;
  plan.DNSZonesOff = false;
  // The six rows from before plus PostgreSQL and DNS zones.
  EXPECT_EQ(userDashboard(src, "alice", T).Limits.size(), 8u);
}

TEST(Dashboard, RatesNeedTwoReadings) {
  int64_t last = 0;
  std::optional<std::chrono::steady_clock::time_point> at;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ratePerSec(100, last, at, t0), "\u2014");
  // (300 - 100) / 2 s = 100 per second.
  EXPECT_EQ(ratePerSec(300, last, at, t0 + 2s), "100");
  EXPECT_EQ(ratePerSec(50, last, at, t0 + 4s), "\u2014");  // the counter restarted
  // The restarted counter became the new baseline, so this is (150 - 50) / 2 s = 50.
  EXPECT_EQ(ratePerSec(150, last, at, t0 + 6s), "50");
  EXPECT_EQ(ratePerSec(0, last, at, t0 + 8s), "\u2014");
  // A reading of 0 gives no rate and leaves the earlier baseline in place.
  EXPECT_EQ(last, 150);
}

// The facts source blocks on a gate, which holds the first build open for as long as the test
// needs to make a second call. The gate must be opened before first.get(), or both threads would
// wait for each other.
TEST(Dashboard, LivePayloadIsSharedAndBuiltOnceAtATime) {
  std::atomic<int> builds{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Live live({.facts =
                 [&] {
                   ++builds;
                   gate.wait();
                   sysinfo::Info i;
                   i.CPUs = 4;
                   i.Load1 = 4.0;
                   return i;
                 },
             .services = {},
             .accounts = {},
             .blockedIPs = {},
             .ftpConns = {},
             .ftpAccounts = {},
             .sqlStatus = {},
             .pgVitals = {}});
  auto first = std::async(std::launch::async, [&] { return live.livePayload(); });
  while (builds.load() == 0) std::this_thread::sleep_for(1ms);
  // A call during the build, before any payload exists, gets an empty payload at once.
  dashLivePayload during = live.livePayload();
  EXPECT_FALSE(during.Services.has_value());
  EXPECT_EQ(during.Metrics.Load, "");
  release.set_value();
  dashLivePayload built = first.get();
  EXPECT_EQ(built.Metrics.LoadTone, "warn");
  // bindQueries is not set at all, so there is no counter to take a rate from.
  EXPECT_EQ(built.Metrics.DNSQps, "\u2014");
  ASSERT_TRUE(built.TopAccounts.has_value());
  // Without a source of accounts the board still carries its five lists.
  EXPECT_EQ(built.TopAccounts->size(), 5u);
  // Within 8 s nothing is built again.
  EXPECT_EQ(live.livePayload().Metrics.Load, built.Metrics.Load);
  EXPECT_EQ(builds.load(), 1);
}

// Memory the host gives no figure for is not ranked at 0: such accounts are left out of the
// memory list, and with none measured the list is missing (the page then says memory is not
// measured); the other lists rank every account.
TEST(Dashboard, AccountsWithoutAMemoryFigureAreNotRankedAtZero) {
  struct Case {
    const char* name;
    std::vector<AccountMetrics> accounts;
    std::optional<std::vector<std::string>> mem;  // labels and values, none for a missing list
  };
  const Case cases[] = {
      {"one measured",
       {{"alice", 5, 100, 0, 0, 0}, {"bob", 9, std::nullopt, 0, 0, 0}},
       std::vector<std::string>{"alice 100.0 MiB"}},
      {"measured at 0", {{"alice", 5, 0.0, 0, 0, 0}}, std::vector<std::string>{"alice 0 B"}},
      {"none measured",
       {{"alice", 5, std::nullopt, 0, 0, 0}, {"bob", 9, std::nullopt, 0, 0, 0}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Live for each case, since the leader board is cached for 60 s and would otherwise
    // carry over from the case before.
    Live live({.facts = [] { return sysinfo::Info(); },
               .services = {},
               .accounts = [&] { return c.accounts; },
               .blockedIPs = {},
               .ftpConns = {},
               .ftpAccounts = {},
               .sqlStatus = {},
               .pgVitals = {}});
    auto board = live.livePayload().TopAccounts;
    ASSERT_TRUE(board.has_value());
    EXPECT_EQ((*board)["cpu"].size(), c.accounts.size());
    auto mem = board->find("mem");
    ASSERT_EQ(mem != board->end(), c.mem.has_value());
    // With no list expected, mem is the end iterator and must not be dereferenced below.
    if (!c.mem) continue;
    std::vector<std::string> got;
    for (const RankRow& r : mem->second) got.push_back(r.Label + " " + r.Value);
    EXPECT_EQ(got, *c.mem);
  }
}

// The PostgreSQL gauge: hidden without an answer; backends, their share of max_connections
// and a rate from the second reading on. The SQL figures of a build come from the server's
// status, and a host without MySQL reads 0 connections and no rate.
TEST(Dashboard, DatabaseFiguresOfTheLivePayload) {
  std::optional<PGReading> pg;
  std::optional<SQLReading> sql;
  // The lambdas read pg and sql by reference at call time, so the steps change the answer while
  // one Live keeps its baseline between them.
  Live live({.facts = {},
             .services = [] { return std::vector<health::PanelSvcGroup>{}; },
             .accounts = [] { return std::vector<AccountMetrics>{}; },
             .blockedIPs = {},
             .ftpConns = [] { return int64_t{0}; },
             .ftpAccounts = {},
             .sqlStatus = [&] { return sql; },
             .pgVitals = [&] { return pg; }});
  auto t0 = std::chrono::steady_clock::now();
  dashMetrics none;
  live.pgVitals(none, t0);
  EXPECT_FALSE(none.PGInstalled);
  struct Step {
    const char* name;
    PGReading reading;
    std::chrono::seconds at;
    std::string qps;
    int64_t pct;
  } steps[] = {
      {"first reading has no rate", {25, 100, 1000}, 0s, "\u2014", 25},
      {"400 transactions in 2 s", {10, 100, 1400}, 2s, "200", 10},
      {"no max_connections gives no share", {10, 0, 1400}, 4s, "0", 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    pg = s.reading;
    dashMetrics m;
    live.pgVitals(m, t0 + s.at);
    EXPECT_TRUE(m.PGInstalled);
    EXPECT_EQ(m.PGConns, s.reading.backends);
    EXPECT_EQ(m.PGQps, s.qps);
    EXPECT_EQ(m.PGConnPct, s.pct);
  }
  pg.reset();
  sql = SQLReading{.questions = 500, .conns = 7};
  // The first livePayload call on this object, so it builds afresh. Connections are a plain
  // reading and show at once, while the 500 questions only set the baseline.
  dashLivePayload p = live.livePayload();
  EXPECT_EQ(p.Metrics.SQLConns, 7);
  EXPECT_EQ(p.Metrics.SQLQps, "\u2014");
  EXPECT_FALSE(p.Metrics.PGInstalled);
}

}  // namespace
}  // namespace panel::dashboard
