// The database collectors' passes over 2,000 databases of 100 accounts (1,000 on a real MariaDB,
// 1,000 on a real PostgreSQL 15 cluster, inside a private mount and network namespace like the
// tests), as the panel runs them: the size collector's pass (every database sized), the counter
// collector's pass (the MySQL status and the two PostgreSQL statistics reads) and the account
// collector's storage source (both engines' sizes credited to their owners). Each is timed over
// ten passes, wall time and the panel's own CPU, and the psql processes a pass starts (through
// sudo, the only way the panel starts one) are counted. Prints the figures.
//
//   build/internal/server/server_bench --benchmark_filter=CollectorPasses

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/metrics/dbcounters.h"
#include "internal/metrics/dbsizes.h"
#include "internal/server/page_bench_testing.h"
#include "internal/server/wire/wire.h"

namespace panel::server {
namespace {

using PassClock = std::chrono::steady_clock;

constexpr int kPassRounds = 10;

size_t lineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

void BM_CollectorPasses2000Databases(benchmark::State& state) {
  for (auto _ : state) {
    benchtest::WithBenchEngines("collectors-bench", 100, 10, [&](benchtest::EngineHost& host) {
      Server& srv = *host.panel.srv;
      system::testing::FakeTools& tools = host.tools;
      const std::vector<std::string>& accounts = host.accounts;
      // Every psql the panel starts goes through sudo; the wrapper notes each run.
      tools.Add("sudo", "exec /usr/bin/sudo \"$@\"");
      auto measure = [&](const char* what, const std::function<void()>& pass) {
        pass();  // the first opens the connections
        std::vector<double> wall;
        const size_t runsBefore = lineCount(tools.calls());
        const double cpuBefore = benchtest::CPUSeconds();
        for (int i = 0; i < kPassRounds; ++i) {
          auto start = PassClock::now();
          pass();
          wall.push_back(
              std::chrono::duration<double, std::milli>(PassClock::now() - start).count());
        }
        const double cpu = (benchtest::CPUSeconds() - cpuBefore) * 1000 / kPassRounds;
        const double runs =
            static_cast<double>(lineCount(tools.calls()) - runsBefore) / kPassRounds;
        std::sort(wall.begin(), wall.end());
        std::printf("%s: median %.0f ms (max %.0f), panel CPU %.1f ms, psql runs %.1f a pass\n",
                    what, wall[wall.size() / 2], wall.back(), cpu, runs);
      };
      measure("size pass over 2,000 databases", [&] { srv.dbSizes->sample(); });
      measure("counter pass", [&] { srv.dbMetrics->sample(); });
      measure("storage per account over 2,000 databases",
              [&] { benchmark::DoNotOptimize(dbStorageByOwner(srv, accounts)); });
      std::fflush(stdout);
    });
  }
}
BENCHMARK(BM_CollectorPasses2000Databases)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
