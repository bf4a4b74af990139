// Rendering speed of the first-run wizard (GET /app/setup) on a host with 2,000 DNS zones and
// 500 hosting plans: the proposed domain scans every zone and the shared addresses every plan,
// over a panel built by New on a temporary root.
//
//   build/internal/server/server_bench --benchmark_filter=SetupPage

#include <benchmark/benchmark.h>

#include <string>

#include "internal/dns/zone.h"
#include "internal/server/page_bench_testing.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

struct SetupHost {
  BenchPanel panel{"setup-bench"};
  Server* srv = panel.srv.get();
  std::string cookie;

  SetupHost() {
    (void)srv->cfg.Update([](config::Config& c) { c.Panel.Hostname = "panel.zone1999.example"; });
    for (int i = 0; i < 2000; ++i) {
      dns::Zone z;
      z.Name = "zone" + std::to_string(i) + ".example";
      z.Type = "master";
      z.Owner = i % 2 ? "user" + std::to_string(i) : "";
      (void)state::Save(*srv->store, "dnszones", z.Name, z);
    }
    for (int i = 0; i < 500; ++i) {
      model::Plan p;
      p.Name = "Plan" + std::to_string(i);
      p.AllowedIPs = {"192.0.2." + std::to_string(i % 250)};
      p.AllIPs = i % 50 == 0;
      (void)srv->plans->Save(p);
    }
    cookie = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

SetupHost& setupHost() {
  static SetupHost h;
  return h;
}

void BM_SetupPage(benchmark::State& state) {
  double cpu = benchtest::CPUSeconds();
  benchtest::RenderEach(state, setupHost().srv->Handler(), "/app/setup", {{"Cookie", setupHost().cookie}});
  state.counters["cpu_ms_per_page"] = benchmark::Counter((benchtest::CPUSeconds() - cpu) * 1000 /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SetupPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
