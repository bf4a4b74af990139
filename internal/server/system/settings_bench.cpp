// Rendering speed of the settings page (GET /app/settings) with 600 time zones offered, over a
// panel built by New on a temporary root; the host's probes answer from memory.
//
//   build/internal/server/server_bench --benchmark_filter=SettingsPage

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/server/page_bench_testing.h"
#include "internal/server/system/settings.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

// Member order matters: members initialise from top to bottom, so the panel exists before srv
// takes its pointer, and the constructor body can then replace the host probes and sign in.
struct SettingsHost {
  BenchPanel panel{"settings-bench"};
  Server* srv = panel.srv.get();
  std::string cookie;

  SettingsHost() {
    std::vector<std::string> zones;
    // Dividing by 40 spreads the 600 zones over 15 regions of 40. Number 300 becomes
    // "Region7/City300", the zone timeStatus reports, so the current zone is among those offered.
    for (int i = 0; i < 600; ++i) zones.push_back("Region" + std::to_string(i / 40) + "/City" + std::to_string(i));
    SettingsOps& ops = srv->settingsPage->ops();
    // The list is captured by value because the local vector is gone once the constructor returns.
    ops.timezones = [zones] { return zones; };
    ops.timeStatus = [] { return system::TimeInfo{"Region7/City300", true}; };
    ops.jailProfiles = [] { return std::vector<std::string>{"default", "strict"}; };
    ops.phpVersions = [] { return std::vector<std::string>{"8.2", "8.3", "8.4"}; };
    ops.acmeInstalled = [] { return true; };
    ops.acmeRegistered = [](bool) { return true; };
    cookie = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

SettingsHost& settingsHost() {
  // Built on the first call and reused afterwards, so repeated benchmark runs share one panel and
  // cookie.
  static SettingsHost h;
  return h;
}

void BM_SettingsPage(benchmark::State& state) {
  double cpu = benchtest::CPUSeconds();
  benchtest::RenderEach(state, settingsHost().srv->Handler(), "/app/settings",
                        {{"Cookie", settingsHost().cookie}});
  // Seconds become milliseconds before the division: 0.5 s over 100 iterations reads as 5.
  state.counters["cpu_ms_per_page"] = benchmark::Counter((benchtest::CPUSeconds() - cpu) * 1000 /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SettingsPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
