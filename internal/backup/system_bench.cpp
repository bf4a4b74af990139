// The system archive of a host with 3,000 installed packages (a dpkg-query stand-in prints
// them) and 10,000 server-level state records, written to a file (budget 5 s).
//
//   build/internal/backup/backup_bench --benchmark_filter=SystemArchive

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/backup/fdstream.h"
#include "internal/backup/system.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backup {
namespace {

// Members are built in the order declared and destroyed in reverse: the store needs root to exist,
// and archives, which refers to store and cfg, goes first.
struct SystemHost {
  base::TempDir root{"system-bench"};
  base::TempDir host{"system-bench"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  config::Store cfg;
  system::testing::FakeTools tools;
  std::unique_ptr<ServerArchives> archives;

  SystemHost() {
    auto c = config::Load(root.path());
    c->Panel.Hostname = "bench.example.test";
    (void)c->Save();
    cfg.Set(*c);
    std::string list = host.path() + "/packages.tsv";
    {
      std::ofstream out(list);
      for (int i = 0; i < 3000; ++i) {
        // The same three tab-separated columns that captureAPT asks dpkg-query for, one package to
        // a line.
        out << "package-" << i << "\t1:2." << i << "-1+deb12u1\tamd64\n";
      }
    }
    tools.Add("dpkg-query", "cat " + list);
    tools.Add("apt-mark", "echo held-package");
    // Written straight into the store's directories: 10,000 synced saves would take longer
    // than the benchmark.
    const char* kinds[] = {"plans", "jailprofiles", "backuptasks", "remoteconns", "php-ext"};
    for (const char* k : kinds) std::filesystem::create_directories(root.path() + "/state/" + k);
    for (int i = 0; i < 10000; ++i) {
      // Spreads the records evenly, 2,000 to each of the five kinds; record 7, for example, has 7
      // % 5 = 2 and becomes backuptasks/r7.toml. All five kinds are among those a system archive
      // copies.
      std::ofstream(root.path() + "/state/" + kinds[i % 5] + "/r" + std::to_string(i) + ".toml")
          << "name = \"record " << i << "\"\nvalue = \"" << std::string(200, 'v') << "\"\n";
    }
    // None of these three host paths is created, so the ACME, apt tree and credential steps find
    // nothing, and the run is spent on the etc tree, the records and the package list.
    archives = std::make_unique<ServerArchives>(
        ServerArchivesDeps{.store = *store,
                           .cfg = cfg,
                           .host = {.acmeHome = host.path() + "/acme.sh",
                                    .aptDir = host.path() + "/apt",
                                    .rootHome = host.path() + "/root"}});
  }
};

void BM_SystemArchive(benchmark::State& state) {
  // Built before the loop, so preparing the records is not timed.
  SystemHost h;
  std::string out = h.host.path() + "/system.tar.gz";
  for (auto _ : state) {
    // Each iteration truncates and rewrites the same file.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FdWriter w(fd);
    base::StringWriter log;
    if (auto r = h.archives->backupSystem(w, log); !r)
      state.SkipWithError(r.error().message().c_str());
    ::close(fd);
  }
}

BENCHMARK(BM_SystemArchive)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace panel::backup
