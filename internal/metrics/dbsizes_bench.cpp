// The size collector's history of one database over a year, as the statistics tab asks it, on a
// host of 2,000 databases: 30 days of samples every 30 minutes and 370 older days compacted to
// one sample a day, every line naming all 2,000 databases.
//
//   build/internal/metrics/metrics_bench --benchmark_filter=SizeHistory

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/metrics/dbsizes.h"
#include "internal/metrics/store.h"

namespace panel::metrics {
namespace {

constexpr int64_t kSizeBenchNow = 1772841600 + 400 * 86400;

// One line of the size store as the collector writes it, for 2,000 databases.
std::string sizeLine(int64_t t) {
  std::map<std::string, int64_t> sizes;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "user" + std::to_string(100 + i / 10) + "_db" + std::to_string(i % 10);
    sizes[name] = 7'500'000 + i * 4096 + t % 8192;
    sizes[pgSizeKey(name)] = 7'700'000 + i * 8192 + t % 4096;
  }
  std::string out = "{\"s\":{";
  bool first = true;
  for (const auto& [name, bytes] : sizes) {
    out += (first ? "\"" : ",\"") + name + "\":" + std::to_string(bytes);
    first = false;
  }
  return out + "},\"t\":" + std::to_string(t) + "}";
}

void BM_SizeHistoryYear2000Databases(benchmark::State& state) {
  base::TempDir dir("metrics-bench-sizes");
  for (int d = 0; d < 400; ++d) {
    const int64_t day = (kSizeBenchNow / 86400 - d) * 86400;
    std::ofstream out(dayPath(dir.path(), day));
    if (d < 30) {
      for (int64_t t = day; t < day + 86400 && t <= kSizeBenchNow; t += 1800)
        out << sizeLine(t) << "\n";
    } else {
      out << sizeLine(day) << "\n";
    }
  }
  DBSizeCollector c(
      dir.path(), [] { return std::map<std::string, int64_t>{}; }, 400,
      [] { return base::Time::FromUnix(kSizeBenchNow); });
  for (auto _ : state) {
    DBSizeSeries s = c.Query(kSizeBenchNow - 365 * 86400, kSizeBenchNow, "pg:user150_db3", 240);
    if (s.T.empty()) state.SkipWithError("no history");
  }
}
BENCHMARK(BM_SizeHistoryYear2000Databases)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::metrics
