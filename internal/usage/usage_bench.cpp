// Traffic counting speed: one collection pass over fresh combined-format access logs of
// realistic lines (about 190 bytes each), reported as lines per second. The log size is the
// benchmark's argument in MiB; the first pass of each iteration reads the whole file.
// The disk pass: a pass measuring 200 homes of 60 files in 12 folders each, with the CPU time
// of the panel and of the programs it starts per pass.
//
//   build/internal/usage/usage_bench --benchmark_filter=Collect/1024
//   build/internal/usage/usage_bench --benchmark_filter=DiskPass

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/usage/usage.h"

namespace panel::usage {
namespace {

std::string sampleLine(int i) {
  return "198.51.100." + std::to_string(i % 250) + " - - [15/Dec/2026:13:05:0" +
         std::to_string(i % 10) + " +0000] \"GET /wp-content/uploads/2026/12/image-" +
         std::to_string(i % 1000) + ".jpg HTTP/1.1\" 200 " + std::to_string(1000 + i % 50000) +
         " \"https://example.com/blog/\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0\"\n";
}

void BM_Collect(benchmark::State& state) {
  base::TempDir dir("usage-bench");
  std::string log = dir / "access.log";
  int64_t lines = 0;
  {
    std::ofstream out(log);
    std::string chunk;
    const int64_t want = state.range(0) << 20;
    int64_t written = 0;
    for (int i = 0; written < want; ++i) {
      chunk += sampleLine(i);
      ++lines;
      if (chunk.size() > (1 << 20)) {
        out << chunk;
        written += chunk.size();
        chunk.clear();
      }
    }
    out << chunk;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // A state file without logs: the log is new to it and counted from its start.
    std::ofstream(dir / "usage.json") << "{\"month\": \"\"}";
    Collector fresh(
        dir / "usage.json",
        [&] {
          return std::vector<SiteInfo>{{"alice", log}};
        },
        [] { return std::vector<AccountInfo>{}; });
    state.ResumeTiming();
    benchmark::DoNotOptimize(fresh.Collect());
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}
BENCHMARK(BM_Collect)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResponseBytes(benchmark::State& state) {
  std::string line = sampleLine(7);
  line.pop_back();
  for (auto _ : state) benchmark::DoNotOptimize(ResponseBytes(line));
}
BENCHMARK(BM_ResponseBytes);

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

void BM_DiskPass(benchmark::State& state) {
  base::TempDir dir("usage-bench");
  std::vector<AccountInfo> accounts;
  for (int a = 0; a < 200; ++a) {
    std::string home = dir / ("home/user" + std::to_string(a));
    for (int f = 0; f < 60; ++f) {
      std::string folder = home + "/www/d" + std::to_string(f % 12);
      std::filesystem::create_directories(folder);
      std::ofstream(folder + "/f" + std::to_string(f)) << std::string(100 + f * 37, 'x');
    }
    accounts.push_back({"user" + std::to_string(a), home});
  }
  std::ofstream(dir / "usage.json") << "{\"month\": \"\"}";
  Collector c(
      dir / "usage.json", [] { return std::vector<SiteInfo>{}; }, [&] { return accounts; });
  double self = cpuSeconds(RUSAGE_SELF), children = cpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) benchmark::DoNotOptimize(c.Collect());
  auto n = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] =
      (cpuSeconds(RUSAGE_SELF) - self + cpuSeconds(RUSAGE_CHILDREN) - children) * 1e3 / n;
}
BENCHMARK(BM_DiskPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace panel::usage
