// The log relocation of the first start after an upgrade on a host of 1,000 sites of 100
// accounts whose logs (each with two rotated copies and its error log) share one old folder:
// the step's own CPU time, the web apply left out.
//
//   build/internal/migrate/migrate_bench --benchmark_filter=RelocateLogs

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/migrate/migrate.h"

namespace panel::migrate {
namespace {

namespace fs = std::filesystem;

void BM_RelocateLogs(benchmark::State& state) {
  base::TempDir root("migrate-bench");
  std::string old = root / "old";
  std::vector<model::Site> sites;
  for (int i = 0; i < 1000; ++i) {
    model::Site s;
    s.Domain = s.ID = "site" + std::to_string(i) + ".example";
    s.Owner = "user" + std::to_string(i % 100);
    s.Logs.Access = old + "/" + s.Domain + "-access.log";
    s.Logs.Error = old + "/" + s.Domain + "-error.log";
    sites.push_back(s);
  }
  Hooks hooks{
      .listSites = [&]() -> base::Result<std::vector<model::Site>> { return sites; },
      .siteLogDir = [&](const std::string& owner) { return root / ("accounts/" + owner); },
      .ensureLogDir = [](const std::string&,
                         const std::string& dir) { fs::create_directories(dir); },
      .groupOf = [](const std::string&) -> base::Result<gid_t> { return gid_t{0}; },
      .syncSiteLogPaths = [] {},
      .applyWeb = [](base::Writer&) -> base::Result<void> { return {}; },
      .provisionSiteDir = {},
  };
  size_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "accounts");
    fs::create_directories(old);
    for (const model::Site& s : sites) {
      for (const std::string& p :
           {s.Logs.Access, s.Logs.Access + ".1", s.Logs.Access + ".2.gz", s.Logs.Error}) {
        std::ofstream(p) << "line\n";
      }
    }
    state.ResumeTiming();
    base::StringWriter report;
    benchmark::DoNotOptimize(migrateRelocateLogs(hooks, report));
    moved = report.str().size();
  }
  state.counters["report_bytes"] = static_cast<double>(moved);
}
BENCHMARK(BM_RelocateLogs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::migrate
