// How long a visibility wait that never succeeds takes and what CPU it uses: the steady clock,
// both resolvers asked every 20 s (each query refused at once by a port nothing listens on), the
// wait giving up after its 120 s. One iteration takes about 100 s of wall time.
//
//   build/internal/setup/setup_bench --benchmark_filter=VisibilityWait

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/mail/health.h"
#include "internal/setup/visibility.h"

namespace panel::setup {
namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

void BM_VisibilityWait(benchmark::State& state) {
  SteadyClock clock;
  auto refused = [](const std::string&, const std::string& name) {
    auto got = mail::dnsQuery("127.0.0.1", 9, name, "A",
                              std::chrono::steady_clock::now() + std::chrono::seconds(5));
    return got ? *got : std::vector<std::string>{};
  };
  Visibility vis({.resolvers = {"127.0.0.1", "127.0.0.2"},
                  .clock = &clock,
                  .nameservers = {},
                  .serverAddrs = [] { return std::vector<std::string>{"192.0.2.10"}; },
                  .resolveA = refused,
                  .resolveNS = refused});
  // The first query initialises OpenSSL's random source and ldns: once per process, not per wait.
  benchmark::DoNotOptimize(refused("127.0.0.1", "warm.example.test"));
  for (auto _ : state) {
    double cpu = cpuSeconds();
    auto start = std::chrono::steady_clock::now();
    base::NullWriter log;
    benchmark::DoNotOptimize(vis.waitHostnamePublic("panel.example.test", log));
    state.counters["wall_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_ms"] = (cpuSeconds() - cpu) * 1000;
  }
}
BENCHMARK(BM_VisibilityWait)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace panel::setup
