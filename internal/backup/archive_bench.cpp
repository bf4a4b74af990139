// The account archive against GNU tar over the same home of 10,000 files and 1 GiB (half text,
// half random data), and the manifest read of a 2 GiB archive. The budgets: the archive within
// 1.25 times the time of "tar -czf" of the home, with a peak resident set under 16 MiB above
// where it started (counter peak_rss_mib); the manifest read under 20 ms.
//
//   build/internal/backup/backup_bench --benchmark_filter='Archive|Tar'
//   build/internal/backup/backup_bench --benchmark_filter=Inspect

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/backup/account.h"
#include "internal/backup/bench_home_testing.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/manifest.h"
#include "internal/backup/stage_testing.h"
#include "internal/backup/tar.h"

namespace panel::backup {
namespace {

constexpr int kFiles = 10'000;
constexpr int64_t kHomeBytes = int64_t(1) << 30;

int64_t statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoll(line.substr(std::string_view(key).size()));
  return 0;
}

// The peak resident set starts again from the current one.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A panel root with the account "bench" whose home holds the benchmark's files, made once.
struct BenchHome {
  testing::StageFixture f;
  std::string home = f.root / "home";
  BenchHome() {
    testing::WriteBenchHome(home, kFiles, kHomeBytes);
    model::Account a;
    a.Username = "bench";
    a.Home = home;
    a.Plan = "Default";
    base::Ignore(state::Save(*f.store, "accounts", "bench", a));
  }
};

BenchHome& benchHome() {
  static BenchHome* h = new BenchHome;
  return *h;
}

void BM_AccountArchive(benchmark::State& state) {
  BenchHome& h = benchHome();
  std::string out = h.f.root / "bench.tar.gz";
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t before = statusKiB("VmRSS:");
    resetPeak();
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FdWriter sink(fd);
    base::NullWriter log;
    auto r = h.f.stager->backupAccount("bench", sink, log);
    ::close(fd);
    if (!r) state.SkipWithError(r.error().message().c_str());
    peak = std::max(peak, statusKiB("VmHWM:") - before);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
  state.counters["archive_mib"] = static_cast<double>(std::filesystem::file_size(out)) / (1 << 20);
}
BENCHMARK(BM_AccountArchive)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(2);

void BM_GNUTarCzf(benchmark::State& state) {
  BenchHome& h = benchHome();
  std::string out = h.f.root / "gnu.tar.gz";
  for (auto _ : state) {
    std::string cmd = "tar -czf " + out + " -C " + h.home + " .";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar -czf failed");
  }
  state.counters["archive_mib"] = static_cast<double>(std::filesystem::file_size(out)) / (1 << 20);
}
BENCHMARK(BM_GNUTarCzf)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(2);

// An account archive of 2 GiB: its manifest, then a nested home archive of that size.
std::string& bigArchive() {
  static std::string* path = [] {
    auto* root = new system::testing::TempDir("backup-bench-big");
    std::string stage = *root / "stage";
    std::filesystem::create_directories(stage);
    Manifest m;
    m.Kind = "account";
    m.Account = "bench";
    for (int i = 0; i < 200; ++i)
      m.Checksums["state/sites/site" + std::to_string(i) + ".toml"] = std::string(64, 'a');
    base::Ignore(m.Write(stage));
    {
      std::ofstream home(stage + "/home.tar.gz");
      testing::XorShift rnd;
      std::string buf(1 << 20, '\0');
      for (int64_t done = 0; done < (int64_t(2) << 30); done += buf.size()) {
        rnd.fill(buf);
        if (done == 0) buf[0] = '\x1f', buf[1] = '\x8b';
        home.write(buf.data(), buf.size());
      }
    }
    auto* out = new std::string(*root / "big.tar.gz");
    int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FdWriter sink(fd);
    base::Ignore(TarGzWith(stage, &sink, {.First = {kManifestName}}));
    ::close(fd);
    std::filesystem::remove_all(stage);
    return out;
  }();
  return *path;
}

void BM_InspectManifestFile2GiB(benchmark::State& state) {
  const std::string& path = bigArchive();
  for (auto _ : state) {
    auto m = InspectManifestFile(path);
    if (!m || m->Account != "bench") state.SkipWithError("no manifest");
  }
  state.counters["archive_gib"] =
      static_cast<double>(std::filesystem::file_size(path)) / (int64_t(1) << 30);
}
BENCHMARK(BM_InspectManifestFile2GiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::backup
