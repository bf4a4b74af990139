// The statistics Web tab (GET /app/statistics, its first page of 25 sites) of a host with
// 100, 1,000 and 10,000 sites of 100 accounts, each site with a day of traffic stored
// today; CPU time per request in the handler, and (StatsWebTabServed) over HTTPS beside nginx
// serving the same bytes.
//
//   build/internal/server/server_bench --benchmark_filter=StatsWebTab

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "internal/analytics/collector.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

struct WebTabHost {
  BenchPanel panel;
  std::string cookie;

  explicit WebTabHost(int sites) : panel("stats-webtab-bench") {
    Server& srv = *panel.srv;
    panel.Seed("accounts", 100, [](int i) {
      model::Account a = benchtest::BenchAccount(i);
      return std::pair{a.Username, a};
    });
    const int64_t now = std::time(nullptr);
    analytics::dayRoll day;
    for (int h = 0; h < 24; h++) {
      for (int k = 0; k < 20; k++) {
        analytics::logHit hit;
        hit.Time = now - now % 86400 + h * 3600;
        hit.IP = "10.0.0." + std::to_string(k);
        hit.Path = "/p" + std::to_string(k);
        hit.Status = 200;
        hit.Bytes = 1000;
        hit.Method = "GET";
        hit.UA = "Mozilla/5.0 Chrome/120";
        day.Hours[h].add(hit);
      }
    }
    panel.Seed(site::kKind, sites, [&](int i) {
      model::Site s = benchtest::BenchSite(i, 100);
      std::string path = srv.analytics->dayPath(s.ID, now);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      benchtest::benchMust(bool(analytics::saveDay(path, day)), "a day of traffic");
      return std::pair{s.ID, s};
    });
    cookie = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

// The host of sites sites, after one request has decoded its site records, as a running panel
// has them.
WebTabHost& webTabHost(int64_t sites) {
  static std::map<int64_t, std::unique_ptr<WebTabHost>> hosts;
  auto& host = hosts[sites];
  if (!host) {
    host = std::make_unique<WebTabHost>(static_cast<int>(sites));
    auto r = benchtest::PageRequest("/app/statistics", {{"Cookie", host->cookie}});
    benchtest::CountingWriter w;
    host->panel.srv->Handler()(w, *r);
  }
  return *host;
}

void BM_StatsWebTab(benchmark::State& state) {
  WebTabHost& host = webTabHost(state.range(0));
  benchtest::RenderEach(state, host.panel.srv->Handler(), "/app/statistics",
                        {{"Cookie", host.cookie}});
}
BENCHMARK(BM_StatsWebTab)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_StatsWebTabServed(benchmark::State& state) {
  WebTabHost& host = webTabHost(state.range(0));
  benchtest::ServedBesideNginx(state, host.panel, "/app/statistics", {{"Cookie", host.cookie}});
}
BENCHMARK(BM_StatsWebTabServed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The first request after start: the site records decoded for it.
void BM_StatsWebTabCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto host = std::make_unique<WebTabHost>(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    auto r = benchtest::PageRequest("/app/statistics", {{"Cookie", host->cookie}});
    benchtest::CountingWriter w;
    host->panel.srv->Handler()(w, *r);
    state.PauseTiming();
    host.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StatsWebTabCold)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
