// What the SQL studio's answer to a query of 1,000 rows costs the panel (POST /app/sql/query, as
// the administrator runs it, over a real MariaDB in a sandbox as the tests run it): served over
// HTTPS beside nginx serving the same bytes, with the handler's own share and MariaDB's CPU time
// per request (mariadb_us).
//
//   build/internal/server/server_bench --benchmark_filter='SQLStudio'

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "internal/db/manager.h"
#include "internal/server/page_bench_testing.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

void BM_SQLStudioQuery1000RowsServed(benchmark::State& state) {
  for (auto _ : state) {
    benchtest::WithBenchMariaDB(state, "studio-bench", [](BenchPanel& panel) {
      // An online shop's orders: numbers, text, a decimal, a date, and a NULL now and then.
      auto made = db::Manager::runSQLRoot(
          "mariadb",
          "CREATE DATABASE user10000_shop; CREATE TABLE user10000_shop.orders (id INT "
          "PRIMARY KEY, customer VARCHAR(64), total DECIMAL(10,2), note TEXT, placed "
          "DATETIME); USE user10000_shop; INSERT INTO orders SELECT seq, CONCAT('customer ', seq), "
          "seq * 1.25, IF(seq % 7 = 0, NULL, REPEAT('note ', seq % 9)), '2026-01-01' + "
          "INTERVAL seq MINUTE FROM seq_1_to_1000;");
      if (!made) std::fprintf(stderr, "orders: %s\n", made.error().message().c_str());
      benchtest::benchMust(bool(made), "orders");
      std::string admin = panel.Cookie("root", "admin");
      BenchPanel::Settle();
      constexpr int kRequests = 2'000;
      pid_t server = benchtest::benchMariaDBPid();
      double serverCPU = benchtest::detail::procCPUSeconds(server);
      httpd::Handler h = panel.srv->Handler();
      benchtest::Served served(h, "/app/sql/query",
                               {{"Cookie", admin},
                                {"X-CSRF-Token", panel.CSRF(admin)},
                                {"Content-Type", "application/json"}},
                               kRequests,
                               R"({"db":"user10000_shop","sql":"SELECT * FROM orders"})");
      constexpr int kRounds = 2;
      for (int i = 0; i < kRounds; ++i)
        benchtest::benchMust(served.Round(), served.Error().c_str());
      benchtest::Counters counters = served.PerRequest().Counters();
      counters.emplace_back("mariadb_us", (benchtest::detail::procCPUSeconds(server) - serverCPU) *
                                              1e6 / (kRounds * kRequests));
      return counters;
    });
  }
}

BENCHMARK(BM_SQLStudioQuery1000RowsServed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
