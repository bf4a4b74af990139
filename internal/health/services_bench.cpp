// What reading the services costs once systemctl has answered: the "systemctl show" output of
// the 27 catalogued units and 500 PHP-FPM pools parsed into states and built into the page's
// groups and rows (the process itself is the service manager's time).
//
//   build/internal/health/health_bench --benchmark_filter=Services

#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "internal/health/services.h"

namespace panel::health {
namespace {

struct Host {
  std::vector<SvcGroupDef> groups = panelServiceGroups();
  std::vector<std::string> units;
  std::string out;

  Host() {
    SvcGroupDef fpm{"PHP-FPM pools", "obs.svcgroup.fpm", {}};
    for (int i = 0; i < 500; ++i) {
      std::string name = "user" + std::to_string(i);
      fpm.Defs.push_back({"phpfpm-" + name, "PHP-FPM " + name});
    }
    groups.push_back(std::move(fpm));
    for (const SvcGroupDef& g : groups)
      for (const SvcDef& d : g.Defs) units.push_back(d.Unit);
    for (size_t i = 0; i < units.size(); ++i) {
      if (i) out += "\n";
      bool known = i % 3 != 1 || i >= 27;  // a third of the catalogue is not installed
      out += "Id=" + units[i] + ".service\nNames=" + units[i] + ".service\nLoadState=" +
             (known ? "loaded" : "not-found") + "\nUnitFileState=enabled\nActiveState=" +
             (i % 7 ? "active" : "failed") + "\n";
    }
  }
};

const Host& host() {
  static const Host h;
  return h;
}

std::string english(std::string_view key) { return std::string(key); }

void BM_ServicesParseAndRows(benchmark::State& state) {
  const Host& h = host();
  size_t rows = 0;
  for (auto _ : state) {
    auto states = parseUnitShow(h.out, h.units);
    std::set<std::string> shown;
    rows = 0;
    for (const SvcGroupDef& g : h.groups) rows += svcGroupRows(english, g.Defs, states, shown).size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ServicesParseAndRows)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::health
