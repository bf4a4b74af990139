// Analytics collection speed: one pass over 100 sites whose logs gained 5,000,000 lines in
// all (50,000 each, from a seeded generator of realistic agents, paths and addresses spread
// over two days), reported as lines per second; a 30-day report of a busy site; and the Web
// tab's figures, 30-day summaries of 25 busy sites with 31 full day files each, the first time
// (every day read), again (the days kept) and after a pass rewrote each site's last day.
//
//   build/internal/analytics/analytics_bench --benchmark_filter=Collect

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/analytics/collector.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::analytics {
namespace {

constexpr int kSites = 100;
constexpr int kLinesPerSite = 50000;

const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "-",
};

void writeLogs(const base::TempDir& dir, std::vector<SiteInfo>& sites) {
  std::mt19937_64 rng(42);
  for (int s = 0; s < kSites; s++) {
    std::string path = dir / ("logs/site" + std::to_string(s) + ".log");
    std::filesystem::create_directories(dir / "logs");
    std::ofstream out(path);
    for (int i = 0; i < kLinesPerSite; i++) {
      int hour = i * 48 / kLinesPerSite;
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "%02d/Jan/2027:%02d:%02d:%02d +0000", 1 + hour / 24,
                    hour % 24, static_cast<int>(rng() % 60), static_cast<int>(rng() % 60));
      out << "10." << rng() % 256 << '.' << rng() % 256 << '.' << rng() % 256 << " - - [" << stamp
          << "] \"GET /articles/" << rng() % 2000 << "?utm=x HTTP/1.1\" "
          << (rng() % 20 == 0 ? 404 : 200) << ' ' << rng() % 50000
          << " \"https://ref" << rng() % 300 << ".example/\" \"" << kAgents[rng() % 5] << "\" 0."
          << rng() % 900 << '\n';
    }
    sites.push_back({"site" + std::to_string(s), path, "u"});
  }
}

void BM_Collect(benchmark::State& state) {
  base::TempDir dir("analytics-bench");
  std::vector<SiteInfo> sites;
  writeLogs(dir, sites);
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir / "analytics");
    auto c = Collector::New(dir / "analytics", "", [&] { return sites; });
    state.ResumeTiming();
    c->Collect();
    lines += int64_t{kSites} * kLinesPerSite;
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Query30Days(benchmark::State& state) {
  base::TempDir dir("analytics-bench");
  std::vector<SiteInfo> sites;
  writeLogs(dir, sites);
  auto c = Collector::New(dir / "analytics", "", [&] { return sites; });
  c->Collect();
  const int64_t end = 1798761600 + 2 * 86400 - 1;
  for (auto _ : state) benchmark::DoNotOptimize(c->Query("site0", end - 30 * 86400, end, true));
}
BENCHMARK(BM_Query30Days)->Unit(benchmark::kMillisecond);

constexpr int kTabSites = 25;
constexpr int64_t kTabEnd = 1798761600 + 31 * 86400 - 1;

// 25 sites whose last 31 days each hold one full day: every hour 3,000 requests over 2,000
// pages, referrers and addresses (the day file at its caps).
void writeBusyDays(const std::string& dir, Collector& c) {
  dayRoll day;
  std::mt19937_64 rng(7);
  for (int hour = 0; hour < 24; hour++) {
    for (int i = 0; i < 3000; i++) {
      std::string ip = "10.0." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
      std::string path = "/articles/" + std::to_string(rng() % 2000);
      std::string ref = "ref" + std::to_string(rng() % 2000) + ".example";
      logHit h;
      h.Time = 1798761600 + hour * 3600 + i % 3600;
      h.IP = ip;
      h.Path = path;
      h.Ref = ref;
      h.Status = rng() % 20 == 0 ? 404 : 200;
      h.Bytes = static_cast<int64_t>(rng() % 50000);
      h.Method = "GET";
      h.UA = kAgents[0];
      h.OS = "Windows";
      h.Device = "Desktop";
      h.ReqMs = static_cast<int64_t>(rng() % 900);
      day.Hours[hour].add(h);
    }
  }
  std::string data = encodeDay(day);
  for (int s = 0; s < kTabSites; s++) {
    for (int d = 0; d < 31; d++) {
      std::string path = c.dayPath("site" + std::to_string(s), kTabEnd - int64_t{d} * 86400);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path, std::ios::binary) << data;
    }
  }
  (void)dir;
}

void webTab(Collector& c) {
  for (int s = 0; s < kTabSites; s++) {
    // From midday 31 days back: the first day is cut, as the tab's range mostly cuts it.
    benchmark::DoNotOptimize(
        c.Summary("site" + std::to_string(s), kTabEnd - 30 * 86400 - 12 * 3600, kTabEnd));
  }
}

void BM_WebTabFirst(benchmark::State& state) {
  base::TempDir dir("analytics-bench");
  auto c = Collector::New(dir / "analytics", "", [] { return std::vector<SiteInfo>{}; });
  writeBusyDays(dir / "analytics", *c);
  for (auto _ : state) {
    state.PauseTiming();
    c = Collector::New(dir / "analytics", "", [] { return std::vector<SiteInfo>{}; });
    state.ResumeTiming();
    webTab(*c);
  }
}
BENCHMARK(BM_WebTabFirst)->Unit(benchmark::kMillisecond);

void BM_WebTabAgain(benchmark::State& state) {
  base::TempDir dir("analytics-bench");
  auto c = Collector::New(dir / "analytics", "", [] { return std::vector<SiteInfo>{}; });
  writeBusyDays(dir / "analytics", *c);
  webTab(*c);
  for (auto _ : state) webTab(*c);
}
BENCHMARK(BM_WebTabAgain)->Unit(benchmark::kMillisecond);

// The Web tab right after a pass that counted a request into the last day of each of those
// sites, which the pass rewrote.
void BM_WebTabAfterPass(benchmark::State& state) {
  base::TempDir dir("analytics-bench");
  std::filesystem::create_directories(dir / "logs");
  std::vector<SiteInfo> sites;
  for (int s = 0; s < kTabSites; s++) {
    sites.push_back({"site" + std::to_string(s), dir / ("logs/site" + std::to_string(s) + ".log"), "u"});
  }
  auto c = Collector::New(dir / "analytics", "", [&] { return sites; });
  writeBusyDays(dir / "analytics", *c);
  webTab(*c);
  for (auto _ : state) {
    state.PauseTiming();
    for (const SiteInfo& s : sites) {
      std::ofstream(s.AccessLog, std::ios::app)
          << "10.1.1.1 - - [01/Feb/2027:23:00:00 +0000] \"GET / HTTP/1.1\" 200 10 \"-\" \""
          << kAgents[0] << "\" 0.010\n";
    }
    c->Collect();
    state.ResumeTiming();
    webTab(*c);
  }
}
BENCHMARK(BM_WebTabAfterPass)->Unit(benchmark::kMillisecond);

// The 30-day report of one of those sites (31 full day files read).
void BM_Query30DaysBusy(benchmark::State& state) {
  base::TempDir dir("analytics-bench");
  auto c = Collector::New(dir / "analytics", "", [] { return std::vector<SiteInfo>{}; });
  writeBusyDays(dir / "analytics", *c);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c->Query("site0", kTabEnd - 30 * 86400 - 12 * 3600, kTabEnd, true));
  }
}
BENCHMARK(BM_Query30DaysBusy)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::analytics
