// Wall time of the network page over a panel built by New on a temporary root, with the host's
// own inventory ("ip -json addr show"), routes and backend, as an administrator opens it: the
// host's commands, not the rendering, are what it waits for.
//
//   build/internal/server/server_bench --benchmark_filter='NetworkPage'

#include <benchmark/benchmark.h>

#include <string>

#include "internal/server/page_bench_testing.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

struct NetHost {
  BenchPanel panel{"network-bench"};
  std::string cookie = panel.Cookie("root", "admin");
  NetHost() { BenchPanel::Settle(); }
};

void BM_NetworkPage(benchmark::State& state) {
  static NetHost host;
  benchtest::RenderEach(state, host.panel.srv->Handler(), "/app/network",
                        {{"Cookie", host.cookie}});
}
BENCHMARK(BM_NetworkPage)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
