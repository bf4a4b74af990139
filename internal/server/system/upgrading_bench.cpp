// The start-up migrations of the first start after an upgrade, over the panel's own sites, log
// placement and site provisioning, on a host of 250 or 1,000 sites of 100 accounts whose logs
// (each with two rotated copies and its error log) lie in one old folder; the web apply is left
// out (it is any apply's). Inside a private mount namespace like the tests; the wall time is the
// benchmark's, and the time per site shows whether the work grows with the sites alone.
//
//   build/internal/server/server_bench --benchmark_filter=StartupMigrations

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/migrate/migrate.h"
#include "internal/model/site.h"
#include "internal/server/facts.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

constexpr int kUpgradeAccounts = 100;

void BM_StartupMigrations(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  base::TempDir out("upgrade-bench");
  const std::string seconds = out.path() + "/seconds";
  for (auto _ : state) {
    system::testing::InSandbox([&] {
      std::string passwd = system::testing::ReadText("/etc/passwd");
      std::string group = system::testing::ReadText("/etc/group");
      for (int i = 0; i < kUpgradeAccounts; ++i) {
        std::string n = std::to_string(20000 + i);
        passwd += "acct" + n + ":x:" + n + ":" + n + "::/home/acct" + n + ":/bin/bash\n";
        group += "acct" + n + ":x:" + n + ":\n";
        std::string home = "/home/acct" + n;
        if (::mkdir(home.c_str(), 0755) != 0 || ::chown(home.c_str(), 20000 + i, 20000 + i) != 0)
          std::abort();
      }
      system::testing::WriteFile("/etc/passwd", passwd);
      system::testing::WriteFile("/etc/group", group);
      benchtest::BenchPanel panel("upgrade-bench");
      Server& srv = *panel.srv;
      const std::string old = "/srv/old-logs";
      for (int i = 0; i < sites; ++i) {
        model::Site s;
        s.ID = s.Domain = "site" + std::to_string(i) + ".example";
        s.Owner = "acct" + std::to_string(20000 + i % kUpgradeAccounts);
        s.Root = "/home/" + s.Owner + "/www/" + s.Domain;
        s.Logs.Access = old + "/" + s.Domain + "-access.log";
        s.Logs.Error = old + "/" + s.Domain + "-error.log";
        if (!state::Save(*srv.store, site::kKind, s.ID, s)) std::abort();
        for (const std::string& p :
             {s.Logs.Access, s.Logs.Access + ".1", s.Logs.Access + ".2.gz", s.Logs.Error})
          system::testing::WriteFile(p, "line\n");
      }
      // As the store of the version before: no step done.
      if (!state::Save(*srv.store, "meta", "migrations", migrate::migrationState{0})) std::abort();
      migrate::Hooks hooks = srv.sites->migrationHooks();
      hooks.applyWeb = [](base::Writer&) -> base::Result<void> { return {}; };
      benchtest::BenchPanel::Settle();
      auto start = std::chrono::steady_clock::now();
      migrate::runMigrations(*srv.store, migrate::Steps(hooks));
      std::ofstream(seconds)
          << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (migrate::migrationLevel(*srv.store) != 2) std::abort();
    });
    std::ifstream in(seconds);
    double took = 0;
    in >> took;
    state.SetIterationTime(took);
    state.counters["us_per_site"] = took * 1e6 / sites;
  }
}
BENCHMARK(BM_StartupMigrations)
    ->Arg(250)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
