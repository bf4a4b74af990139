// Mail statistics collection speed: one pass of a fresh collector over a Postfix log of
// 1,000,000 lines (the captured testdata/postfix-maillog repeated), reported as lines per second.
//
//   build/internal/mailstats/mailstats_bench --benchmark_filter=Collect

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/mailstats/civil.h"
#include "internal/mailstats/collector.h"

namespace panel::mailstats {
namespace {

constexpr int64_t kLines = 1000000;

void BM_Collect(benchmark::State& state) {
  std::vector<std::string> sample;
  {
    std::ifstream in(std::string(MAILSTATS_TESTDATA) + "/postfix-maillog");
    for (std::string line; std::getline(in, line);) sample.push_back(line);
  }
  if (sample.empty()) {
    state.SkipWithError("no testdata/postfix-maillog");
    return;
  }
  base::TempDir dir("mailstats-bench");
  std::string log = dir / "mail.log";
  {
    std::ofstream out(log);
    for (int64_t i = 0; i < kLines; ++i) out << sample[i % sample.size()] << '\n';
  }
  // The day the captured lines were logged, so that none is taken for one of next year.
  const auto now = base::Time::FromUnix(daysFromCivil(2026, 12, 16) * 86400 + 23 * 3600);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir / "stats");
    Collector fresh(
        dir / "stats",
        [&] {
          return Source{log, "postfix"};
        },
        [] { return std::set<std::string, std::less<>>{"example.test"}; });
    fresh.setNow([now] { return now; });
    state.ResumeTiming();
    fresh.Collect();
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace panel::mailstats
