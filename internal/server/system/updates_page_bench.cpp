// Rendering speed of the Updates page (GET /app/updates) with 1,500 upgradable packages and 200
// release-note entries, apt and the other host questions answered from memory, over a panel
// built by New on a temporary root.
//
//   build/internal/server/server_bench --benchmark_filter=UpdatesPage

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/server/page_bench_testing.h"
#include "internal/server/system/updates_page.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

// Measures how fast the Updates page renders when its host questions are answered from memory.
// UpdatesHost builds a panel, replaces the page's slow host functions with fixed data and obtains
// an administrator's cookie; BM_UpdatesPage then requests the page through the server's handler.
// The host is created once, on first use, and shared by all runs.
struct UpdatesHost {
  BenchPanel panel{"updates-bench"};
  Server* srv = panel.srv.get();
  std::string cookie;

  UpdatesHost() {
    std::vector<updates::UpdatePkg> pkgs;
    // Every seventh package, starting with the first, is a security fix: 215 of the 1,500.
    for (int i = 0; i < 1500; ++i)
      pkgs.push_back({.Name = "libpkg" + std::to_string(i),
                      .Current = "1.2." + std::to_string(i),
                      .Candidate = "1.3." + std::to_string(i),
                      .Arch = "amd64",
                      .Security = i % 7 == 0});
    std::vector<updates::ChangelogEntry> history;
    for (int i = 0; i < 200; ++i)
      history.push_back({.Version = "v0." + std::to_string(i) + ".0",
                         .Date = "2026-01-15",
                         .Changes = {"<b>Faster</b> pages", "<code>apt</code> holds kept",
                                     "Fixed the &lt;i&gt; escaping"}});
    UpdatesOps& ops = srv->updatesPage->ops();
    // Captured by value and returned as a fresh copy on each call, which matters because
    // buildUpdatesView moves packages out of the list it gets.
    ops.listUpgradable = [pkgs] { return pkgs; };
    ops.unattendedInstalled = [] { return true; };
    // The lists always look new, so no page view starts a check for updates in the middle of the
    // measurement.
    ops.listsModTime = [] { return std::chrono::system_clock::now(); };
    ops.installedBrelvaneStack = [](const UpdatesOps::Candidates&) {
      return std::vector<updates::UpdatePkg>{};
    };
    ops.installedLangRows = [](const UpdatesOps::Candidates&) {
      return std::vector<updates::LangUpdRow>{};
    };
    ops.migrationRows = [] { return std::vector<updates::MigrationRow>{}; };
    ops.changelog = [history] { return history; };
    cookie = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

UpdatesHost& updatesHost() {
  static UpdatesHost h;
  return h;
}

void BM_UpdatesPage(benchmark::State& state) {
  double cpu = benchtest::CPUSeconds();
  benchtest::RenderEach(state, updatesHost().srv->Handler(), "/app/updates",
                        {{"Cookie", updatesHost().cookie}});
  // CPU seconds become milliseconds and are divided by the iterations: 2 s over 400 pages is 5 ms
  // per page.
  state.counters["cpu_ms_per_page"] = benchmark::Counter((benchtest::CPUSeconds() - cpu) * 1000 /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UpdatesPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
