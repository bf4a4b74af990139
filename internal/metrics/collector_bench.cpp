// The account collector's costs: one sampling pass over 1,000 accounts (slice counters faked,
// so the figure is the panel's own work) and 2,000 quiet access logs; a query of one day of
// samples of 1,000 accounts (1,440 lines); one account's 30-day curve as the statistics read it
// (two raw days and 28 days in hourly means); and the one-time rewrite of a raw day.
//
//   build/internal/metrics/metrics_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/store.h"

namespace panel::metrics {
namespace {

constexpr int64_t kBenchDay = 1772841600;  // 2026-03-07T00:00:00Z

void BM_SamplePass(benchmark::State& state) {
  base::TempDir dir("metrics-bench");
  std::string logs = dir.path() + "/logs";
  ::mkdir(logs.c_str(), 0755);
  std::vector<Account> accounts;
  std::vector<SiteInfo> sites;
  for (int i = 0; i < 1000; ++i) accounts.push_back({"user" + std::to_string(i)});
  for (int i = 0; i < 2000; ++i) {
    std::string path = logs + "/site" + std::to_string(i) + ".log";
    std::ofstream(path) << "1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 512 \"-\" \"-\"\n";
    sites.push_back({accounts[i % 1000].Name, path});
  }
  int64_t now = kBenchDay + 3600;
  Collector c(dir.path(),
              {.accounts = [&] { return accounts; },
               .sites = [&] { return sites; },
               .slices =
                   [](const std::vector<std::string>& names) {
                     std::map<std::string, SliceCounters> out;
                     for (const std::string& n : names) out[n] = SliceCounters{1000, 1 << 20};
                     return out;
                   },
               .openLog = [](const std::string& p, const std::string&) -> base::Result<int> {
                 int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                 if (fd < 0) return base::Err("open");
                 return fd;
               },
               .now = [&] { return base::Time::FromUnix(now); }});
  c.prime();
  for (auto _ : state) {
    now += 60;
    c.sample();
  }
}
BENCHMARK(BM_SamplePass)->Unit(benchmark::kMillisecond);

// A day file of 1,000 accounts, one line every step seconds, as the sampler writes it.
void writeDay(const std::string& dir, int64_t day, int step) {
  std::ofstream out(dayPath(dir, day));
  for (int64_t t = day; t < day + 86400; t += step) {
    std::string line = "{\"t\":" + std::to_string(t) + ",\"u\":{";
    for (int i = 0; i < 1000; ++i) {
      if (i) line += ",";
      line += "\"user" + std::to_string(i) +
              "\":{\"c\":1.5,\"d\":4096,\"m\":1048576,\"s\":5242880,\"x\":12.5}";
    }
    out << line << "}}\n";
  }
}

void BM_QueryDay(benchmark::State& state) {
  base::TempDir dir("metrics-bench-q");
  writeDay(dir.path(), kBenchDay, 60);
  Collector c(dir.path(), {.now = [] { return base::Time::FromUnix(kBenchDay + 86399); }});
  for (auto _ : state) benchmark::DoNotOptimize(c.Query(kBenchDay, kBenchDay + 86399, 180));
}
BENCHMARK(BM_QueryDay)->Unit(benchmark::kMillisecond);

void BM_StorageCurve30Days(benchmark::State& state) {
  base::TempDir dir("metrics-bench-curve");
  const int64_t today = kBenchDay + 29 * 86400;
  for (int d = 0; d < 30; ++d) writeDay(dir.path(), kBenchDay + d * 86400, d >= 28 ? 60 : 3600);
  const int64_t now = today + 86399;
  Collector c(dir.path(), {.now = [&] { return base::Time::FromUnix(now); }});
  for (auto _ : state) {
    Series s = c.Query(now - 2592000, now, 180, "user500");
    if (s.DBStore["user500"].empty()) state.SkipWithError("no curve");
  }
}
BENCHMARK(BM_StorageCurve30Days)->Unit(benchmark::kMillisecond);

void BM_CompactRawDay(benchmark::State& state) {
  base::TempDir dir("metrics-bench-compact");
  for (auto _ : state) {
    state.PauseTiming();
    writeDay(dir.path(), kBenchDay, 60);
    std::set<std::string> done;
    state.ResumeTiming();
    compactLocked(dir.path(), kBenchDay + 3 * 86400, 2, 3600, kLineLimit, accountMeanLine, done);
  }
}
BENCHMARK(BM_CompactRawDay)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace panel::metrics
