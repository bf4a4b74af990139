// Listing a folder of 10,000 files (mixed case, numbered names, a few hundred folders) as its
// owner, as the file manager does for a big upload or cache folder: one page of it in name
// order, and the same page by size, which reads every entry's details; and the first page of a
// folder that changes before every listing (an entry made or removed), so that none of it is
// kept from the last.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/files/big_folder_testing.h"
#include "internal/files/files.h"

namespace panel::files {
namespace {

class BigFolder {
 public:
  BigFolder() {
    char tmpl[] = "/tmp/files-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);  // the owner, nobody, reads it
    testing::FillBigFolder(dir);
    // As on a running host, the folder was made more than a second before it is listed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  ~BigFolder() { std::filesystem::remove_all(dir); }
  BigFolder(const BigFolder&) = delete;
  BigFolder& operator=(const BigFolder&) = delete;

  std::string dir;
};

constexpr int64_t kOwner = 65534;
constexpr size_t kPage = 50;

void listPage(benchmark::State& state, ListSort sort, bool changing = false) {
  BigFolder folder;
  auto tree = Tree::Open({.Dir = folder.dir, .Writable = folder.dir, .UID = kOwner, .GID = kOwner});
  if (!tree) {
    state.SkipWithError(tree.error().message().c_str());
    return;
  }
  size_t listed = 0;
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  const std::string marker = folder.dir + "/changed";
  bool made = false;
  for (auto _ : state) {
    if (changing) {
      made = !made;
      if (made)
        ::close(::open(marker.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      else
        ::unlink(marker.c_str());
    }
    auto listing = tree->Scan("", {.Sort = sort});
    listed = listing ? listing->size() : 0;
    std::vector<Entry> page = listing ? listing->Slice(0, kPage) : std::vector<Entry>{};
    benchmark::DoNotOptimize(page);
  }
  ::getrusage(RUSAGE_THREAD, &after);
  auto micros = [](const timeval& a, const timeval& b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) * 1e6 +
           static_cast<double>(b.tv_usec - a.tv_usec);
  };
  // The kernel's share (reading the directory, and one fstatat per entry detailed) apart from
  // the panel's own.
  auto n = static_cast<double>(state.iterations());
  state.counters["user_us"] = micros(before.ru_utime, after.ru_utime) / n;
  state.counters["sys_us"] = micros(before.ru_stime, after.ru_stime) / n;
  state.counters["entries"] = static_cast<double>(listed);
}
void BM_List10000(benchmark::State& state) { listPage(state, ListSort::Name); }
void BM_List10000BySize(benchmark::State& state) { listPage(state, ListSort::Size); }
void BM_List10000Changing(benchmark::State& state) { listPage(state, ListSort::Name, true); }
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List10000BySize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List10000Changing)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::files
