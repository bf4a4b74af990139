// The file manager's listing of a folder of 10,000 files (mixed case, numbered names, a few
// hundred folders) in an account's home, as the explorer asks for it: the first page in name
// order, a later page by size (which reads every entry's details) and a search; in the handler
// alone, and the first page over HTTPS beside nginx serving the same bytes, also of a folder of
// 10,000 names that share their stem (File-0000.txt ...).
//
//   build/internal/server/server_bench --benchmark_filter=FileManager

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "internal/files/big_folder_testing.h"
#include "internal/server/page_bench_testing.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

constexpr int64_t kOwner = 10000;  // user10000 of the benchmarks' system users

struct Host {
  BenchPanel panel{"files-bench"};
  std::string home = panel.root.path() + "/home";
  std::string cookie;

  Host() {
    std::string big = home + "/big";
    ::mkdir(home.c_str(), 0755);
    ::mkdir(big.c_str(), 0755);
    files::testing::FillBigFolder(big, kOwner, kOwner);
    std::string stem = home + "/stem";
    ::mkdir(stem.c_str(), 0755);
    files::testing::FillSharedStemFolder(stem, kOwner, kOwner);
    (void)!::chown(home.c_str(), kOwner, kOwner);
    ::chmod(panel.root.path().c_str(), 0755);  // the owner walks in from here
    model::Account a;
    a.Username = "user10000";
    a.UID = a.GID = kOwner;
    a.Home = home;
    a.Plan = "Default";
    (void)state::Save(*panel.srv->store, "accounts", a.Username, a);
    cookie = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

Host& host() {
  static Host h;
  return h;
}

void list(benchmark::State& state, const std::string& query) {
  benchtest::RenderEach(state, host().panel.srv->Handler(),
                        "/app/files/list?user=user10000&path=big" + query,
                        {{"Cookie", host().cookie}});
}

void BM_FileManagerList10000(benchmark::State& state) { list(state, ""); }
void BM_FileManagerList10000BySize(benchmark::State& state) {
  list(state, "&sort=size&dir=desc&page=7");
}
void BM_FileManagerList10000Search(benchmark::State& state) { list(state, "&q=image1"); }

void BM_FileManagerList10000Served(benchmark::State& state) {
  benchtest::ServedBesideNginx(state, host().panel, "/app/files/list?user=user10000&path=big",
                               {{"Cookie", host().cookie}});
}

void BM_FileManagerList10000SharedStemServed(benchmark::State& state) {
  benchtest::ServedBesideNginx(state, host().panel, "/app/files/list?user=user10000&path=stem",
                               {{"Cookie", host().cookie}});
}

BENCHMARK(BM_FileManagerList10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileManagerList10000BySize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileManagerList10000Search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileManagerList10000Served)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FileManagerList10000SharedStemServed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace panel::server
