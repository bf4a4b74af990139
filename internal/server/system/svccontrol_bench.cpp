// Rendering speed of the service control page (GET /app/svccontrol) for the 27 catalogued units
// and 500 PHP-FPM pools, from the service manager's answer parsed on every request, over a
// panel built by New on a temporary root.
//
//   build/internal/server/server_bench --benchmark_filter=ServiceControl

#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "internal/server/page_bench_testing.h"
#include "internal/server/system/svccontrol.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

// The catalogued groups plus one of 500 pools, with a canned service-manager answer covering them
// all. Members are initialised before the constructor body runs, so groups already holds the
// catalogue when the pools are appended.
struct SvcControlUnits {
  std::vector<health::SvcGroupDef> groups = health::panelServiceGroups();
  std::vector<std::string> names;
  std::string show;

  SvcControlUnits() {
    health::SvcGroupDef fpm{"PHP-FPM pools", "obs.svcgroup.fpm", {}};
    for (int i = 0; i < 500; ++i)
      fpm.Defs.push_back({"phpfpm-user" + std::to_string(i), "PHP-FPM user" + std::to_string(i)});
    groups.push_back(std::move(fpm));
    // Runs after the pool group is added, so names also holds phpfpm-user0 to phpfpm-user499.
    for (const health::SvcGroupDef& g : groups)
      for (const health::SvcDef& d : g.Defs) names.push_back(d.Unit);
    // One block of properties per unit, closed by a blank line that separates it from the next.
    for (const std::string& n : names)
      show += "Id=" + n + ".service\nNames=" + n +
              ".service\nLoadState=loaded\nUnitFileState=enabled\nActiveState=active\n\n";
  }
};

struct SvcControlHost {
  BenchPanel panel{"svccontrol-bench"};
  Server* srv = panel.srv.get();
  SvcControlUnits units;
  std::string cookie;

  SvcControlHost() {
    // Replaces the real query with a parse of the canned text on every call, so parsing and row
    // building are part of what is measured. The lambda keeps this, so the host must stay where it
    // was built.
    srv->serviceControlPage->ops().services = [this](const health::Translate& tr) {
      auto states = health::parseUnitShow(units.show, units.names);
      std::set<std::string> shown;
      std::vector<health::PanelSvcGroup> out;
      for (const health::SvcGroupDef& g : units.groups)
        out.push_back({.Name = tr(g.Key),
                       .Svcs = health::svcGroupRows(tr, g.Defs, states, shown),
                       .Collapsible = g.Key == "obs.svcgroup.fpm"});
      return out;
    };
    cookie = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

// Built on the first call and then shared, as the library may run the benchmark function several
// times while it settles on an iteration count.
SvcControlHost& svcControlHost() {
  static SvcControlHost h;
  return h;
}

void BM_ServiceControlPage(benchmark::State& state) {
  double cpu = benchtest::CPUSeconds();
  benchtest::RenderEach(state, svcControlHost().srv->Handler(), "/app/svccontrol",
                        {{"Cookie", svcControlHost().cookie}});
  // CPU seconds spent, turned into milliseconds per iteration: 0.5 s over 100 iterations gives 5.
  state.counters["cpu_ms_per_page"] = benchmark::Counter((benchtest::CPUSeconds() - cpu) * 1000 /
                                                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ServiceControlPage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
