// The extractor against GNU tar over archives of 1,000, 8,000 and 30,000 nested folders, as an
// account's "mkdir d; cd d" loop makes them, each archive written by the panel's own writer and
// extracted by both. The budget: at most 1.5 times the time of "tar -xzf" of the same archive
// at each depth. Run as root (both set owners).
//
//   build/internal/backup/backup_bench --benchmark_filter=Nested

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "internal/backup/archive_testing.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/tar.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::backup {
namespace {

// Removes a tree deeper than a path can name: GNU rm walks it by handles.
void removeDeep(const std::string& path) { std::system(("rm -rf " + path).c_str()); }

// A folder holding the archive of depth nested folders, made once per depth.
struct NestedArchive {
  base::TempDir dir{"backup-bench-nested"};
  std::string archive = dir / "nested.tar.gz";
  std::string out = dir / "out";

  explicit NestedArchive(int depth) {
    std::string tree = dir / "tree";
    std::filesystem::create_directory(tree);
    int at = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && at >= 0; i++) {
      ::mkdirat(at, "d", 0755);
      int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
    }
    if (at < 0 || !testing::tarTo(tree, archive)) std::abort();
    ::close(at);
    removeDeep(tree);
  }
  ~NestedArchive() { removeDeep(out); }
};

NestedArchive& nestedArchive(int depth) {
  static std::map<int, NestedArchive*> made;
  NestedArchive*& a = made[depth];
  if (a == nullptr) a = new NestedArchive(depth);
  return *a;
}

void freshOut(benchmark::State& state, const std::string& out) {
  state.PauseTiming();
  removeDeep(out);
  std::filesystem::create_directory(out);
  state.ResumeTiming();
}

// The depths both extractions run at, each once a repetition, by the wall clock.
void depths(benchmark::internal::Benchmark* b) {
  b->Arg(1000)
      ->Arg(8000)
      ->Arg(30000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(3)
      ->UseRealTime();
}

void BM_ExtractNested(benchmark::State& state) {
  NestedArchive& a = nestedArchive(static_cast<int>(state.range(0)));
  // The owners a restore gives: each member's own here, as tar keeps them.
  auto remap = [](int64_t uid, int64_t gid) {
    return std::pair<uid_t, gid_t>(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  };
  for (auto _ : state) {
    freshOut(state, a.out);
    int fd = ::open(a.archive.c_str(), O_RDONLY | O_CLOEXEC);
    FdReader in(fd);
    auto r = UntarGzSelect(in, a.out, remap);
    ::close(fd);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ExtractNested)->Apply(depths);

// GNU tar names each member from the destination, so past about 2,000 levels ("d/" a level
// against PATH_MAX) it refuses the members one by one ("File name too long") while still
// reading and decompressing the whole archive; counter complete says whether it placed them all.
void BM_GNUTarXzfNested(benchmark::State& state) {
  NestedArchive& a = nestedArchive(static_cast<int>(state.range(0)));
  bool complete = true;
  for (auto _ : state) {
    freshOut(state, a.out);
    std::string cmd = "tar -xzf " + a.archive + " -C " + a.out + " 2>/dev/null";
    complete = std::system(cmd.c_str()) == 0;
  }
  state.counters["complete"] = complete ? 1 : 0;
}
BENCHMARK(BM_GNUTarXzfNested)->Apply(depths);

}  // namespace
}  // namespace panel::backup
