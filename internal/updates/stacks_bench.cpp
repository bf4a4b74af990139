// The Migrations tab is built on every view of the Updates page: four stacks over this host's
// real dpkg database (one listing), with unit states answered at once.

#include <benchmark/benchmark.h>

#include "internal/base/temp_dir_testing.h"
#include "internal/updates/stacks.h"

namespace panel::updates {
namespace {

struct HostDpkg : stackmig::oper {
  system::Output out(const std::string& name, const std::vector<std::string>& args) override {
    if (name == "dpkg-query") return system::RunOutputFull(name, args);
    return {"active\n", {}};
  }
  base::Result<void> run(base::Writer&, const std::string&,
                         const std::vector<std::string>&) override {
    return {};
  }
  base::Result<void> shell(base::Writer&, const std::string&) override { return {}; }
};

void BM_BuildMigrationRows(benchmark::State& state) {
  base::TempDir dir("updates-bench");
  auto store = std::move(*state::Store::Open(dir / "state"));
  StackJobs jobs(StackJobsDeps{.store = *store,
                               .catalogue = {.nginxInstalled = [] { return true; },
                                             .apacheInstalled = [] { return true; },
                                             .mailInstalled = [] { return true; },
                                             .dnsEngine = [] { return std::string("bind"); }},
                               .op = std::make_shared<HostDpkg>(),
                               .paths = stackmig::HostPaths::Under(dir.path())});
  for (auto _ : state) {
    std::vector<MigrationRow> rows = jobs.buildMigrationRows();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_BuildMigrationRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace panel::updates
