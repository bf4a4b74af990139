// How fast the restore pages' two reads of an archive are: the analysis with its item view and
// the dry-run plan of an account archive of 500 items whose manifest leads a home member of
// PLAN_BENCH_MIB MiB (2048 by default, zeros), on a server of 1,000 sites of other accounts.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/backup/fdstream.h"
#include "internal/backup/tar.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/restore/bench_archive_testing.h"
#include "internal/restore/restore.h"

namespace panel::restore {
namespace {

struct planBenchFixture {
  base::TempDir root{"restore-bench"};
  std::unique_ptr<state::Store> live;
  config::Store cfg;
  std::unique_ptr<plan::Manager> plans;
  std::unique_ptr<account::Manager> accounts;
  std::unique_ptr<Engine> engine;
  std::string archive;

  planBenchFixture() {
    live = std::move(*state::Store::Open(root.path()));
    auto c = config::Load(root.path());
    if (!c) std::abort();
    cfg.Set(*c);
    plans = std::make_unique<plan::Manager>(*live);
    if (!plans->EnsureDefault()) std::abort();
    accounts = std::make_unique<account::Manager>(*live, cfg, *plans);
    for (int i = 0; i < 1000; ++i) {
      model::Site s;
      s.ID = "s" + std::to_string(i);
      s.Domain = "site" + std::to_string(i) + ".example";
      s.Owner = "user" + std::to_string(i % 50);
      if (!state::Save(*live, "sites", s.ID, s)) std::abort();
    }
    Services svc;
    svc.userExists = [](const std::string&) { return true; };
    engine = std::make_unique<Engine>(
        Deps{*live, cfg, *plans, *accounts, nullptr, nullptr, nullptr, svc});

    archive = root.path() + "/alice.tar.gz";
    testing::WriteBenchArchive(root.path() + "/stage", archive, "PLAN_BENCH_MIB");
  }
};

planBenchFixture& planFixture() {
  static planBenchFixture f;
  return f;
}

void BM_RestoreAnalysisView(benchmark::State& state) {
  planBenchFixture& f = planFixture();
  for (auto _ : state) {
    auto r = f.engine->analyzeRestore(f.archive, "bob");
    if (!r) std::abort();
    benchmark::DoNotOptimize(f.engine->buildRestoreView(*r, "upload:x"));
  }
}
BENCHMARK(BM_RestoreAnalysisView)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreDryRun(benchmark::State& state) {
  planBenchFixture& f = planFixture();
  RestoreOptions opts{.AsUser = "bob", .Full = true};
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->buildRestorePlan(f.archive, opts));
}
BENCHMARK(BM_RestoreDryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace panel::restore
