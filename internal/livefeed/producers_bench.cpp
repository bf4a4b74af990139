// The cost of one process snapshot of the live system view over a process table of 500
// processes (a fixture tree in the layout of /proc), and over this host's own /proc.
//
//   build/internal/livefeed/livefeed_bench

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/livefeed/producers.h"

namespace panel::livefeed {
namespace {

void BM_TopSnapshotOf500Processes(benchmark::State& state) {
  base::TempDir dir("livefeed-bench");
  const std::string root = dir.path();
  std::ofstream(root + "/stat") << "cpu  100 0 100 800 0 0 0 0 0 0\n"
                                   "cpu0 50 0 50 400 0 0 0 0 0 0\n"
                                   "cpu1 50 0 50 400 0 0 0 0 0 0\n";
  std::ofstream(root + "/meminfo") << "MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n";
  std::ofstream(root + "/loadavg") << "0.50 1.25 2.00 1/99 4242\n";
  std::ofstream(root + "/uptime") << "3700.5 100.0\n";
  for (int pid = 1000; pid < 1500; ++pid) {
    const std::string p = root + "/" + std::to_string(pid);
    std::filesystem::create_directories(p);
    std::ofstream(p + "/stat") << pid << " (php-fpm8.2) S 1 1 1 0 -1 0 0 0 0 0 " << pid
                               << " 50 0 0 20 0 1 0 1 100 2500 0\n";
    std::ofstream(p + "/cmdline") << std::string("php-fpm: pool www\0", 18);
  }
  TopSampler top(root);
  top.obsTopSnapshot();
  for (auto _ : state) benchmark::DoNotOptimize(top.obsTopSnapshot());
}
BENCHMARK(BM_TopSnapshotOf500Processes)->Unit(benchmark::kMillisecond);

void BM_TopSnapshotOfThisHost(benchmark::State& state) {
  TopSampler top("/proc");
  top.obsTopSnapshot();
  for (auto _ : state) benchmark::DoNotOptimize(top.obsTopSnapshot());
  state.counters["procs"] = static_cast<double>(top.obsTopSnapshot().Procs.size());
}
BENCHMARK(BM_TopSnapshotOfThisHost)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::livefeed
