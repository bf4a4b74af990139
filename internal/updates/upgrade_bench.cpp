// The Updates page reads the whole upgradable list on every view: a parse of a large listing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/updates/upgrade.h"

namespace panel::updates {
namespace {

void BM_ParseUpgradable5000(benchmark::State& state) {
  std::string text = "Listing... Done\n";
  for (int i = 0; i < 5000; ++i) {
    text += fmt::format(
        "lib-package-{}/stable-updates,stable-security 1.{}.3-2+deb12u1 amd64 "
        "[upgradable from: 1.{}.2-1]\n",
        i, i, i);
  }
  for (auto _ : state) {
    std::vector<UpdatePkg> list = parseUpgradable(text);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ParseUpgradable5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::updates
