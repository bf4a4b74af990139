// The audit's cost: a run of the whole catalogue over an instant host with many services and
// certificates, the walk over a large stack tree, and one run against this machine.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "internal/base/temp_dir_testing.h"
#include "internal/integrity/catalogue.h"
#include "internal/integrity/facts.h"
#include "internal/integrity/fake_oper_test.h"

namespace panel::integrity {
namespace {

void registerOnce() { RegisterCatalogue("/nonexistent-root"); }

void BM_RunWithManyServicesAndCerts(benchmark::State& state) {
  registerOnce();
  testing::FakeOper op;
  Input in;
  in.NowUnix = 1'800'000'000;
  for (int i = 0; i < 200; ++i) {
    std::string unit = "svc" + std::to_string(i) + ".service";
    in.Services.push_back({unit, "S" + std::to_string(i), {8000 + i}, {"true"}});
    op.on("systemctl is-active " + unit, "active\n");
    op.on("systemctl is-enabled " + unit, "enabled\n");
  }
  for (int i = 0; i < 500; ++i) {
    in.Certs.push_back({"C" + std::to_string(i),
                        "h" + std::to_string(i) + ".example.com",
                        in.NowUnix + 86400 * (i % 60),
                        {"*.example.com"},
                        false});
  }
  for (auto _ : state) {
    op.ran.clear();
    auto out = runWith(op, in);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunWithManyServicesAndCerts)->Unit(benchmark::kMillisecond);

void BM_StackWalk20000Files(benchmark::State& state) {
  base::TempDir dir("integrity-walk");
  for (int d = 0; d < 100; ++d) {
    std::string sub = dir / ("stack/d" + std::to_string(d));
    std::filesystem::create_directories(sub);
    for (int f = 0; f < 200; ++f) {
      std::ofstream(sub + "/f" + std::to_string(f)) << (f % 10 == 0 ? "\x7f"
                                                                      "ELF...."
                                                                    : "text");
    }
  }
  for (auto _ : state) {
    auto out = enumerateStackELF(dir / "stack");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StackWalk20000Files)->Unit(benchmark::kMillisecond);

// The registered checks against this machine with the facts a bare host has, one at a time
// and kAuditWidth at once.
void BM_RealAuditHere(benchmark::State& state) {
  registerOnce();
  Input in;
  in.Services = {{"panel", "Control panel", {}, {}}};
  in.StackBinaries = enumerateStackELF("/opt/panel/stack");
  in.Ifaces = integrityIfaces(sysOper(), "");
  for (auto _ : state) {
    auto out = runWith(sysOper(), in, {.width = static_cast<size_t>(state.range(0))});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RealAuditHere)
    ->Arg(1)
    ->Arg(static_cast<int64_t>(kAuditWidth))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace panel::integrity
