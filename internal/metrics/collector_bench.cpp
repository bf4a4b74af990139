// The account collector's costs: one sampling pass over 1,000 accounts (slice counters faked,
// so the figure is the panel's own work) and 2,000 quiet access logs; the same pass and the
// application collector's pass over 300 applications with the service-manager stand-in
// answering (the panel's own CPU, with the systemctl runs of a pass counted); a query of one
// day of samples of 1,000 accounts (1,440 lines); the dashboard leader board's window of 180 s
// at the end of a day; one account's 30-day curve as the statistics read it (two raw days and
// 28 days in hourly means), and one application's among 300; the one-time rewrite of a raw
// day; and the bytes "var/metrics" holds at 1,000 accounts, from a day the sampler wrote.
//
//   build/internal/metrics/metrics_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/metrics/app.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/store.h"
#include "internal/system/process.h"

namespace panel::metrics {
namespace {

constexpr int64_t kBenchDay = 1772841600;  // 2026-03-07T00:00:00Z

// The benchmarks' logs lie outside an account's log directory: opened as the collector opens
// them, but without the directory's checks.
base::Result<int> openLog(const std::string& path, const std::string&) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Err("open");
  return fd;
}

// 1,000 accounts user0 … user999 and 2,000 quiet access logs in logs/ of dir, two a user.
struct QuietHost {
  std::vector<Account> accounts;
  std::vector<SiteInfo> sites;
  explicit QuietHost(const base::TempDir& dir) {
    std::string logs = dir.path() + "/logs";
    ::mkdir(logs.c_str(), 0755);
    for (int i = 0; i < 1000; ++i) accounts.push_back({"user" + std::to_string(i)});
    for (int i = 0; i < 2000; ++i) {
      std::string path = logs + "/site" + std::to_string(i) + ".log";
      std::ofstream(path) << "1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 512 \"-\" \"-\"\n";
      sites.push_back({accounts[i % 1000].Name, path});
    }
  }
};

void BM_SamplePass(benchmark::State& state) {
  base::TempDir dir("metrics-bench");
  QuietHost host(dir);
  auto& [accounts, sites] = host;
  int64_t now = kBenchDay + 3600;
  Collector c(dir.path(), {.accounts = [&] { return accounts; },
                           .sites = [&] { return sites; },
                           .slices =
                               [](const std::vector<std::string>& names) {
                                 std::map<std::string, SliceCounters> out;
                                 for (const std::string& n : names)
                                   out[n] = SliceCounters{1000, 1 << 20};
                                 return out;
                               },
                           .openLog = openLog,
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

// The dashboard leader board's window, the last 180 s, at the end of a day after a whole raw
// one: the store's reader visits yesterday's and today's files of 1,000 accounts.
void BM_LeaderBoardWindow(benchmark::State& state) {
  base::TempDir dir("metrics-bench-window");
  writeDay(dir.path(), kBenchDay, 60);
  writeDay(dir.path(), kBenchDay + 86400, 60);
  const int64_t now = kBenchDay + 2 * 86400 - 1;
  Collector c(dir.path(), {.now = [&] { return base::Time::FromUnix(now); }});
  for (auto _ : state) {
    Series s = c.Query(now - 180, now, 360);
    if (s.Users.size() != 1000) state.SkipWithError("no accounts");
  }
}
BENCHMARK(BM_LeaderBoardWindow)->Unit(benchmark::kMillisecond);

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

// The service-manager stand-in behind a systemctl that counts its runs in a file; the stand-in
// is turned off again when it goes.
struct CountingServiceManager {
  base::TempDir root{"metrics-bench-svcman"};
  std::string count = root.path() + "/runs";
  CountingServiceManager() {
    const std::string bin = root.path() + "/bin", units = root.path() + "/etc/systemd/system";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(units);
    std::filesystem::create_directories(root.path() + "/state");
    ::setenv("SVCMAN_ROOT", root.path().c_str(), 1);
    ::setenv("SVCMAN_STATE", (root.path() + "/state").c_str(), 1);
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\necho >> '" << count << "'\nexec '"
                                      << SVCMAN_BIN_DIR << "/systemctl' \"$@\"\n";
    ::chmod((bin + "/systemctl").c_str(), 0755);
    system::SetServiceManagerStandIn(bin);
  }
  ~CountingServiceManager() { system::SetServiceManagerStandIn(""); }
  // A stopped unit of the given name, so that systemctl describes it as the host would.
  void unit(const std::string& name, const std::string& text) {
    std::ofstream(root.path() + "/etc/systemd/system/" + name) << text;
  }
  int64_t runs() const {
    std::ifstream in(count);
    int64_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
};

// Primes collector, then times a pass a minute apart on the clock now, and counts the systemctl
// runs of a pass.
template <class C>
void timePasses(benchmark::State& state, const CountingServiceManager& svc, C& collector,
                int64_t& now) {
  collector.prime();
  const int64_t before = svc.runs();
  int64_t passes = 0;
  for (auto _ : state) {
    now += 60;
    collector.sample();
    ++passes;
  }
  state.counters["systemctl_runs"] = static_cast<double>(svc.runs() - before) / passes;
}

// The account pass with the slices read through systemctl: CPU time is the panel's own (the
// stand-in's processes are not counted), and "systemctl_runs" the runs of one pass.
void BM_SamplePassOverServiceManager(benchmark::State& state) {
  CountingServiceManager svc;
  base::TempDir dir("metrics-bench-svc");
  QuietHost host(dir);
  auto& [accounts, sites] = host;
  for (const Account& a : accounts) svc.unit("hosting-" + a.Name + ".slice", "[Slice]\n");
  int64_t now = kBenchDay + 3600;
  Collector c(dir.path(), {.accounts = [&] { return accounts; },
                           .sites = [&] { return sites; },
                           .openLog = openLog,
                           .now = [&] { return base::Time::FromUnix(now); }});
  timePasses(state, svc, c, now);
}
BENCHMARK(BM_SamplePassOverServiceManager)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(10);

// The application pass over 300 applications' services through systemctl.
void BM_AppPassOverServiceManager(benchmark::State& state) {
  CountingServiceManager svc;
  base::TempDir dir("metrics-bench-apps");
  std::vector<AppRef> apps;
  for (int i = 0; i < 300; ++i) {
    apps.push_back({"user" + std::to_string(i % 100), "app" + std::to_string(i) + ".example"});
    svc.unit(appsvc::UnitName(apps.back().Owner, apps.back().ID),
             "[Service]\nExecStart=/bin/sleep 600\n");
  }
  int64_t now = kBenchDay + 3600;
  AppCollector c(dir.path(),
                 {.apps = [&] { return apps; }, .now = [&] { return base::Time::FromUnix(now); }});
  timePasses(state, svc, c, now);
}
BENCHMARK(BM_AppPassOverServiceManager)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(10);

int64_t fileBytes(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// What "var/metrics" holds at 1,000 accounts at its fullest (just before midnight: today and
// yesterday raw, 28 days in hourly means): a whole day written by the sampler itself, with
// figures of realistic width (memory in the hundreds of MiB, disk in GiB, traffic from a log
// line per account and minute of varying size, storage for half the accounts), then that day
// rewritten once to hourly means.
void BM_StorageFootprint1000Accounts(benchmark::State& state) {
  for (auto _ : state) {
    base::TempDir dir("metrics-bench-footprint");
    std::string logs = dir.path() + "/logs", store = dir.path() + "/metrics";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(store);
    std::vector<Account> accounts;
    std::vector<SiteInfo> sites;
    for (int i = 0; i < 1000; ++i) {
      accounts.push_back({"user" + std::to_string(i)});
      sites.push_back({accounts.back().Name, logs + "/" + accounts.back().Name + ".log"});
      std::ofstream(sites.back().AccessLog);
    }
    int64_t now = kBenchDay;
    uint64_t seed = 88172645463325252ull;
    auto next = [&] {  // xorshift: the same figures every run
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    std::map<std::string, SliceCounters> slices;
    std::map<std::string, int64_t> disk, storage;
    for (int i = 0; i < 1000; ++i) {
      disk[accounts[i].Name] = static_cast<int64_t>(next() % (20ull << 30));
      if (i % 2 == 0) storage[accounts[i].Name] = static_cast<int64_t>(next() % (2ull << 30));
    }
    Collector c(store, {.accounts = [&] { return accounts; },
                        .sites = [&] { return sites; },
                        .disk = [&] { return disk; },
                        .dbSize = [&] { return storage; },
                        .slices =
                            [&](const std::vector<std::string>& names) {
                              for (const std::string& n : names) {
                                slices[n].cpu += next() % 30'000'000'000ull;
                                slices[n].mem =
                                    static_cast<int64_t>((50ull << 20) + next() % (450ull << 20));
                              }
                              return slices;
                            },
                        .openLog = openLog,
                        .now = [&] { return base::Time::FromUnix(now); }});
    c.prime();
    for (int minute = 0; minute < 1440; ++minute) {
      for (const SiteInfo& s : sites)
        std::ofstream(s.AccessLog, std::ios::app)
            << "1.2.3.4 - - [x] \"GET / HTTP/1.1\" 200 " << next() % 5'000'000 << " \"-\" \"-\"\n";
      now += 60;
      c.sample();
    }
    const std::string raw = dayPath(store, kBenchDay);
    const int64_t rawBytes = fileBytes(raw);
    std::set<std::string> done;
    compactLocked(store, kBenchDay + 3 * 86400, 2, 3600, kLineLimit, accountMeanLine, done);
    const int64_t hourlyBytes = fileBytes(raw);
    const double total = 2.0 * rawBytes + 28.0 * hourlyBytes;
    state.counters["raw_day_MB"] = rawBytes / 1e6;
    state.counters["hourly_day_MB"] = hourlyBytes / 1e6;
    state.counters["var_metrics_MB"] = total / 1e6;
    std::printf("raw day %.1f MB, hourly day %.2f MB, var/metrics at its fullest %.1f MB\n",
                rawBytes / 1e6, hourlyBytes / 1e6, total / 1e6);
  }
}
BENCHMARK(BM_StorageFootprint1000Accounts)->Unit(benchmark::kSecond)->Iterations(1);

// One application's 30-day curve, as its site's route may be asked by the account, on a host
// of 300 applications: two raw days and 28 days in hourly means.
void BM_AppCurve30Days300Apps(benchmark::State& state) {
  base::TempDir dir("metrics-bench-appcurve");
  const int64_t today = kBenchDay + 29 * 86400;
  for (int d = 0; d < 30; ++d) {
    const int64_t day = kBenchDay + d * 86400;
    std::ofstream out(dayPath(dir.path(), day));
    for (int64_t t = day; t < day + 86400; t += d >= 28 ? 60 : 3600) {
      std::string line = "{\"a\":{";
      for (int i = 0; i < 300; ++i) {
        if (i) line += ",";
        line +=
            "\"app" + std::to_string(i) + ".example\":{\"c\":1.5,\"m\":73400320,\"r\":0,\"up\":1}";
      }
      out << line << "},\"t\":" << t << "}\n";
    }
  }
  const int64_t now = today + 86399;
  AppCollector c(dir.path(), {.now = [&] { return base::Time::FromUnix(now); }});
  for (auto _ : state) {
    AppSeries s = c.Query("app150.example", now - 2592000, now, 360);
    if (s.T.empty()) state.SkipWithError("no curve");
  }
}
BENCHMARK(BM_AppCurve30Days300Apps)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::metrics
