// Rendering cost of the Backups page's System backup tab with 500 server archives stored in
// var/backups (budget 50 ms): the listing stats each file and the facts read the newest
// archive's manifest.
//
//   build/internal/server/server_bench --benchmark_filter=SystemTab

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/backup/system.h"
#include "internal/server/page_bench_testing.h"
#include "internal/server/server.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

struct SystemTabHost {
  BenchPanel panel{"systemtab-bench"};
  std::string cookie = panel.Cookie("root", "admin");

  SystemTabHost() {
    std::string dir = panel.srv->serverArchives->backupDir();
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 500; ++i) {
      char name[80];
      std::snprintf(name, sizeof name, "%s-panel.example.test-202406%02d-%06d.tar.gz%s",
                    i % 4 == 0 ? "full" : "system", 1 + i % 28, i, i % 5 == 0 ? ".enc" : "");
      std::ofstream(dir + "/" + name) << std::string(1024 + i, 'x');
    }
    BenchPanel::Settle();
  }
};

SystemTabHost& systemTabHost() {
  static SystemTabHost* h = new SystemTabHost;
  return *h;
}

void BM_SystemTab500(benchmark::State& state) {
  benchtest::RenderEach(state, systemTabHost().panel.srv->Handler(), "/app/backups?tab=system",
                        {{"Cookie", systemTabHost().cookie}});
}

BENCHMARK(BM_SystemTab500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
