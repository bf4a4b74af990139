// A teardown of 50 recorded components with 200 files each (10,000 files; budget 2 s), the host
// tools (the service manager, nft, apt through env) stood in by programs that exit at once.
// The benchmark runs in a private mount namespace of its own with an empty file system over
// /var/lib, so that the cage step finds no cage of this host to unmount or remove.
//
//   sudo build/internal/uninstall/uninstall_bench

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/base/io.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/ledger/ledger.h"
#include "internal/state/state.h"
#include "internal/uninstall/uninstall.h"

namespace panel::uninstall {
namespace {

namespace fs = std::filesystem;

void BM_Teardown(benchmark::State& st) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/var/lib", "tmpfs", 0, nullptr) != 0) {
    st.SkipWithError("needs root for a private mount namespace");
    return;
  }
  base::TempDir root("uninstall-bench"), files("uninstall-bench-files"), bin("uninstall-bench-bin");
  for (const char* tool : {"systemctl", "nft", "env", "dpkg-query"}) {
    std::ofstream(fs::path(bin.path()) / tool) << "#!/bin/sh\nexit 0\n";
    fs::permissions(fs::path(bin.path()) / tool, fs::perms::owner_all);
  }
  ::setenv("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str(), 1);
  auto store = state::Store::Open(root.path());
  ledger::Init(**store);
  std::vector<std::string> all;
  for (int c = 0; c < 50; ++c) {
    ledger::Entry e;
    e.Component = "component-" + std::to_string(c);
    e.Title = "Component " + std::to_string(c);
    fs::path dir = fs::path(files.path()) / e.Component;
    for (int f = 0; f < 200; ++f) e.Files.push_back(dir / ("file-" + std::to_string(f) + ".conf"));
    e.Dirs = {dir};
    all.insert(all.end(), e.Files.begin(), e.Files.end());
    if (!ledger::Record(e)) {
      st.SkipWithError("ledger");
      return;
    }
  }
  auto cfg = config::Load(root.path());
  for (auto _ : st) {
    st.PauseTiming();
    for (const auto& f : all) {
      fs::create_directories(fs::path(f).parent_path());
      std::ofstream(f) << "x";
    }
    st.ResumeTiming();
    base::NullWriter out;
    benchmark::DoNotOptimize(Run(*cfg, false, out));
  }
}
BENCHMARK(BM_Teardown)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace panel::uninstall

BENCHMARK_MAIN();
