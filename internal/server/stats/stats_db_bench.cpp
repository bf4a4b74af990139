// The administrator's inventory of the statistics Databases tab (GET
// /app/statistics?tab=db&data=1) over 2,000 databases of 100 accounts: 1,000 on a real MariaDB
// and 1,000 on a real PostgreSQL 15 cluster, both inside a private mount and network namespace
// like the tests; prints the figures. The cluster's data directory is on disk (a temporary
// directory), as a thousand databases of about 7.5 MB each do not fit a tmpfs here; fsync is off
// while the databases are made. The inventory is measured twice: with every PostgreSQL size
// measured for the request (no size sample yet), then with the size collector's last sample as
// the panel runs. Also the rows alone: the owners, the search and the order of 2,000 rows and
// their JSON, without an engine.
//
//   build/internal/server/server_bench --benchmark_filter=DBInventory

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/codec/codec.h"
#include "internal/db/manager.h"
#include "internal/metrics/dbsizes.h"
#include "internal/pg/manager.h"
#include "internal/server/page_bench_testing.h"
#include "internal/server/stats/statistics.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;
using InventoryClock = std::chrono::steady_clock;

constexpr int kInventoryAccounts = 100;
constexpr int kDBsPerAccount = 10;  // per engine: 1,000 on each
constexpr int kInventoryRounds = 10;

double inventoryMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_DBInventory2000Databases(benchmark::State& state) {
  for (auto _ : state) {
    benchtest::WithBenchEngines(
        "inventory-bench", kInventoryAccounts, kDBsPerAccount, [&](benchtest::EngineHost& host) {
          BenchPanel& panel = host.panel;
          Server& srv = *panel.srv;
          pg::Manager& m = *srv.pgMgr;
          base::StringWriter log;
          std::string cookie = panel.Cookie("root", "admin");
          BenchPanel::Settle();
          httpd::Handler h = srv.Handler();
          auto get = [&](const std::string& target) {
            auto r = benchtest::PageRequest(target, {{"Cookie", cookie}});
            CountingWriter w;
            auto start = InventoryClock::now();
            h(w, *r);
            double ms =
                std::chrono::duration<double, std::milli>(InventoryClock::now() - start).count();
            benchtest::benchMust(w.code == 200, "GET inventory");
            return std::pair{ms, w.bytes};
          };
          const std::string all = "/app/statistics?tab=db&data=1";
          auto [firstMs, bytes] = get(all);  // the first opens the connections
          std::vector<double> full, search;
          for (int i = 0; i < kInventoryRounds; ++i) full.push_back(get(all).first);
          for (int i = 0; i < kInventoryRounds; ++i)
            search.push_back(get(all + "&q=user150").first);
          std::printf(
              "inventory of 2,000 databases (%zu bytes), every size measured now: first %.0f "
              "ms, then median %.0f ms (max %.0f), searched median %.0f ms, over %d "
              "requests each\n",
              bytes, firstMs, inventoryMedian(full), *std::max_element(full.begin(), full.end()),
              inventoryMedian(search), kInventoryRounds);
          // With the size collector's pass behind it, as the panel runs: PostgreSQL sizes from its
          // last sample, and a database made since then sized on the spot.
          srv.dbSizes->sample();
          std::vector<double> sampled, sampledSearch;
          for (int i = 0; i < kInventoryRounds; ++i) sampled.push_back(get(all).first);
          for (int i = 0; i < kInventoryRounds; ++i)
            sampledSearch.push_back(get(all + "&q=user150").first);
          benchtest::benchMust(
              bool(pg::Manager::psqlSuper(log, "CREATE DATABASE user100_fresh;\n")),
              "a database after the sample");
          double fresh = get(all).first;
          std::printf(
              "with the size collector's last sample: median %.0f ms (max %.0f), searched "
              "median %.0f ms; with one database made since the sample %.0f ms\n",
              inventoryMedian(sampled), *std::max_element(sampled.begin(), sampled.end()),
              inventoryMedian(sampledSearch), fresh);
          // The engines' own listings, which the request waits on.
          std::vector<double> myList, pgList;
          for (int i = 0; i < kInventoryRounds; ++i) {
            auto start = InventoryClock::now();
            benchtest::benchMust(bool(srv.mysql->Databases("")), "MySQL listing");
            auto mid = InventoryClock::now();
            benchtest::benchMust(bool(m.AllDatabases()), "PostgreSQL listing");
            myList.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
            pgList.push_back(
                std::chrono::duration<double, std::milli>(InventoryClock::now() - mid).count());
          }
          std::printf(
              "  of which: MySQL listing median %.0f ms, PostgreSQL listing median %.0f ms\n",
              inventoryMedian(myList), inventoryMedian(pgList));
          // Where the PostgreSQL listing's time goes, as the server itself counts it: the names
          // alone, then the names with pg_database_size, which walks each database's files.
          base::StringWriter timing;
          benchtest::benchMust(
              bool(pg::Manager::psqlSuper(
                  timing,
                  "\\timing on\n"
                  "SELECT count(datname) FROM pg_database WHERE NOT datistemplate;\n"
                  "SELECT count(pg_database_size(datname)) FROM pg_database WHERE "
                  "NOT datistemplate;\n")),
              "timing");
          std::printf("  the server's own times, names alone then sized:\n%s",
                      timing.str().c_str());
          std::fflush(stdout);
        });
  }
}
BENCHMARK(BM_DBInventory2000Databases)->Iterations(1)->Unit(benchmark::kMillisecond);

// The rows of the inventory without an engine: 1,000 MySQL and 1,000 PostgreSQL rows of 100
// accounts (bob and bob_x among them, so the owner rule looks past a prefix), their owners,
// the search, the order and the view's JSON, as the administrator's request builds them.
void BM_DBInventoryRows2000(benchmark::State& state) {
  std::vector<std::string> accounts;
  for (int i = 0; i < kInventoryAccounts - 2; ++i) accounts.push_back(benchtest::benchAccount(i));
  accounts.push_back("bob");
  accounts.push_back("bob_x");
  std::vector<DBStatsRow> myRows;
  std::vector<std::string> pgNames;
  for (size_t i = 0; i < accounts.size(); ++i)
    for (int d = 0; d < kDBsPerAccount; ++d) {
      std::string name = accounts[i] + "_blog" + std::to_string(d);
      int64_t bytes = static_cast<int64_t>((i * 7919 + d * 104729) % 50'000'000);
      myRows.push_back({.Name = name,
                        .Owner = accounts[i],
                        .Engine = "MySQL",
                        .Tables = d,
                        .Bytes = bytes,
                        .Size = base::humanBytes(bytes),
                        .Full = name});
      pgNames.push_back(name);
    }
  size_t bytes = 0;
  for (auto _ : state) {
    DBStatsView v;
    v.Installed = v.IsAdmin = v.MyInstalled = v.PgInstalled = true;
    v.Accounts = accounts;
    std::sort(v.Accounts.begin(), v.Accounts.end());
    std::vector<DBStatsRow> pg;
    for (const std::string& full : pgNames)
      pg.push_back({.Name = full,
                    .Owner = pgOwnerOf(full, accounts),
                    .Engine = "PostgreSQL",
                    .Bytes = 7'500'000,
                    .Size = base::humanBytes(7'500'000),
                    .Full = full});
    v.MyRows = sortFilterDBRows(myRows, "");
    v.PgRows = sortFilterDBRows(std::move(pg), "");
    v.MyCount = static_cast<int64_t>(v.MyRows.size());
    v.PgCount = static_cast<int64_t>(v.PgRows.size());
    std::string out = codec::EncodeJSON(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DBInventoryRows2000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
