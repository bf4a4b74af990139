// Listing a folder of 10,000 files (mixed case, numbered names, a few hundred folders), as the
// file manager does for a big upload or cache folder.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "internal/files/big_folder_testing.h"
#include "internal/files/files.h"

namespace panel::files {
namespace {

using testing::BigFolder;

void BM_List10000(benchmark::State& state) {
  BigFolder folder;
  auto tree = Tree::Open({.Dir = folder.dir, .Writable = folder.dir});
  if (!tree) {
    state.SkipWithError(tree.error().message().c_str());
    return;
  }
  size_t listed = 0;
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  for (auto _ : state) {
    auto entries = tree->List("");
    listed = entries ? entries->size() : 0;
    benchmark::DoNotOptimize(entries);
  }
  ::getrusage(RUSAGE_THREAD, &after);
  auto micros = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 +
           static_cast<double>(b.tv_usec - a.tv_usec);
  };
  // The kernel's share (one fstatat per entry) apart from the panel's own.
  auto n = static_cast<double>(state.iterations());
  state.counters["user_us"] = micros(before.ru_utime, after.ru_utime) / n;
  state.counters["sys_us"] = micros(before.ru_stime, after.ru_stime) / n;
  state.counters["entries"] = static_cast<double>(listed);
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::files
