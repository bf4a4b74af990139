// The archive's three figures beside their anchors, on one generated home of FIGURES_FILES files
// (10,000 by default) and FIGURES_MIB MiB (1,024 by default), half text and half random bytes:
//   - an account archive on one processor against "tar -czf" of the home (tar -I gzip),
//   - an account archive on four processors against "tar -I 'pigz -p4' -cf" (when pigz is
//     installed),
//   - the restore job of that archive (staging, checks, home, reconcile) on one processor
//     against "tar -xzf" of the archive and of the home archive in it.
// Each pair runs on the same processors (the calling thread pinned, so the panel's threads and
// the anchors' processes share its mask). Figures are printed, never judged. Run as root:
//
//   build/internal/restore/restore_bench --benchmark_filter=Figure
//       --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true   (one line)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/backup/bench_home_testing.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/stage_testing.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/restore/bench_archive_testing.h"
#include "internal/restore/restore.h"

namespace panel::restore {
namespace {

// The calling thread on n of the processors it may use while this lives; what it starts (the
// compressor's threads, tar and pigz) inherits the mask.
class Pinned {
 public:
  explicit Pinned(int n) {
    sched_getaffinity(0, sizeof old, &old);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
      if (CPU_ISSET(cpu, &old)) CPU_SET(cpu, &set), ++taken;
    sched_setaffinity(0, sizeof set, &set);
  }
  ~Pinned() { sched_setaffinity(0, sizeof old, &old); }

 private:
  cpu_set_t old{};
};

// The generated home inside the account "bench" of a stage fixture, and its archive.
struct Figures {
  backup::testing::StageFixture f;
  std::string home = f.root / "home";
  std::string archive = f.root / "bench.tar.gz";
  Figures() {
    backup::testing::WriteBenchHome(home, static_cast<int>(testing::EnvOr("FIGURES_FILES", 10000)),
                                    testing::EnvOr("FIGURES_MIB", 1024) << 20);
    model::Account a;
    a.Username = "bench";
    a.Home = home;
    a.Plan = "Default";
    base::Ignore(state::Save(*f.store, "accounts", "bench", a));
    if (!writeArchive(archive)) std::abort();
  }
  base::Result<void> writeArchive(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    backup::FdWriter sink(fd);
    base::NullWriter log;
    auto r = f.stager->backupAccount("bench", sink, log);
    ::close(fd);
    return r;
  }
};

Figures& figures() {
  static Figures* fig = new Figures;
  return *fig;
}

void run(benchmark::State& state, const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

void mib(benchmark::State& state, const std::string& path) {
  state.counters["archive_mib"] = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
}

void BM_FigureArchive(benchmark::State& state) {
  Figures& fig = figures();
  std::string out = fig.f.root / "panel.tar.gz";
  Pinned pin(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (auto r = fig.writeArchive(out); !r) state.SkipWithError(r.error().message().c_str());
  mib(state, out);
}
BENCHMARK(BM_FigureArchive)->Arg(1)->Arg(4)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The anchor of the archive on cores processors: GNU tar compressing through tool.
void BM_FigureTar(benchmark::State& state, int cores, const std::string& tool) {
  Figures& fig = figures();
  std::string program = tool.substr(0, tool.find(' '));
  if (std::system(("command -v " + program + " >/dev/null").c_str()) != 0) {
    state.SkipWithError((program + " is not installed (scripts/setup installs it)").c_str());
    return;
  }
  std::string out = fig.f.root / "anchor.tar.gz";
  Pinned pin(cores);
  for (auto _ : state) run(state, "tar -I '" + tool + "' -cf " + out + " -C " + fig.home + " .");
  mib(state, out);
}
BENCHMARK_CAPTURE(BM_FigureTar, gzip_1, 1, "gzip")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FigureTar, pigz_4, 4, "pigz -p4")
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The restore job of the archive over an existing account (nobody's ids), its previous home
// set aside each time and removed outside the timing.
void BM_FigureRestoreJob(benchmark::State& state) {
  Figures& fig = figures();
  base::TempDir root("restore-figures");
  auto store = state::Store::Open(root.path() + "/root");
  if (!store) std::abort();
  config::Store cfg;
  cfg.Set(*config::Load(root.path() + "/root"));
  plan::Manager plans(**store);
  base::Ignore(plans.EnsureDefault());
  account::Manager accounts(**store, cfg, plans);
  model::Account target;
  target.Username = "bench";
  target.UID = 65534;
  target.GID = 65534;
  target.Home = root.path() + "/home/bench";
  target.Plan = "Default";
  base::Ignore(state::Save(**store, "accounts", "bench", target));
  Services svc;
  svc.userExists = [](const std::string&) { return true; };
  svc.stamp = [] { return std::string("20261217-101500"); };
  Engine e(Deps{**store, cfg, plans, accounts, nullptr, nullptr, nullptr, svc});
  Pinned pin(1);
  for (auto _ : state) {
    base::NullWriter log;
    if (auto r = e.restoreAccount(fig.archive, log, {.CleanMode = "replace", .Full = true}); !r)
      state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    std::filesystem::remove_all(target.Home + ".restore-old-20261217-101500");
    state.ResumeTiming();
  }
  mib(state, fig.archive);
  // What came back, to tell a whole restore from one that skipped the home.
  int64_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(target.Home + "/www"))
    files += e.is_regular_file();
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_FigureRestoreJob)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_FigureTarXzf(benchmark::State& state) {
  Figures& fig = figures();
  std::string out = fig.f.root / "tar-out";
  Pinned pin(1);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out + "/home");
    state.ResumeTiming();
    run(state, "tar -xzf " + fig.archive + " -C " + out + " && tar -xzf " + out +
                   "/home.tar.gz -C " + out + "/home");
  }
  mib(state, fig.archive);
}
BENCHMARK(BM_FigureTarXzf)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace panel::restore
