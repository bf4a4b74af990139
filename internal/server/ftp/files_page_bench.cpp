// What the file manager's listing of a folder of 10,000 files costs (GET /app/files/list, as the
// account that owns the folder sees it): CPU time per request in the handler alone, and served
// over HTTPS beside nginx serving the same bytes.
//
//   build/internal/server/server_bench --benchmark_filter='FilesList'

#include <benchmark/benchmark.h>

#include <string>

#include "internal/files/big_folder_testing.h"
#include "internal/server/page_bench_testing.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

// An account whose home is the big folder.
struct Host {
  files::testing::BigFolder folder;
  BenchPanel panel{"files-bench"};
  std::string owner;

  Host() {
    model::Account a;
    a.Username = "user10000";
    a.UID = a.GID = 10000;
    a.Home = folder.dir;
    a.Plan = "Default";
    benchtest::benchMust(bool(state::Save(*panel.srv->store, "accounts", a.Username, a)),
                         "account");
    owner = panel.Cookie(a.Username, "user");
    BenchPanel::Settle();
  }
};

Host& host() {
  static Host h;
  return h;
}

constexpr const char* kListing = "/app/files/list?path=";

void BM_FilesList10000(benchmark::State& state) {
  benchtest::RenderEach(state, host().panel.srv->Handler(), kListing, {{"Cookie", host().owner}});
}
void BM_FilesList10000Served(benchmark::State& state) {
  benchtest::ServedBesideNginx(state, host().panel.srv->Handler(), kListing,
                               {{"Cookie", host().owner}});
}

BENCHMARK(BM_FilesList10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilesList10000Served)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace panel::server
