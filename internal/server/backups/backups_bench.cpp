// Rendering cost of the Backups page over a panel built by New on a temporary root: the tasks
// tab with 500 account tasks, and the run history with its 200 kept runs and with 10,000 (budget
// 50 ms each).
// Each answer carries the open tab's list alone: the other tabs load theirs when shown. And the
// Runs tab served over HTTPS beside nginx serving the same bytes, over histories of 100, 1,000 and
// 10,000 runs (more than the 200 kept: a history written before the trim, or restored), which
// a page of runs shows in the same time.
//
//   build/internal/server/server_bench --benchmark_filter=Backups

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "internal/backup/runs.h"
#include "internal/backup/task.h"
#include "internal/codec/codec.h"
#include "internal/server/page_bench_testing.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

struct BackupsHost {
  BenchPanel panel{"backups-bench"};
  std::string cookie = panel.Cookie("root", "admin");

  // Written straight into the store's directories: hundreds of saves through the store (each
  // synced to disk) would take longer than the benchmarks.
  explicit BackupsHost(int runCount) {
    std::string state = panel.srv->cfg.Root() + "/state/";
    std::string tasks = state + std::string(backup::kTasksKind);
    std::string runs = state + std::string(backup::kRunsKind);
    std::filesystem::create_directories(tasks);
    std::filesystem::create_directories(runs);
    // The accounts the tasks back up.
    panel.Seed("accounts", 100, [](int i) {
      model::Account a = benchtest::BenchAccount(i);
      return std::pair{a.Username, a};
    });
    for (int i = 0; i < 500; ++i) {
      model::BackupTask t;
      char id[16];
      std::snprintf(id, sizeof id, "%012x", 0xb00000 + i);
      t.ID = id;
      t.Name = "Nightly " + std::to_string(i);
      t.Kind = "accounts";
      t.AllAccounts = i % 5 == 0;
      t.Accounts = {"user" + std::to_string(10000 + i % 100),
                    "user" + std::to_string(10000 + (i + 1) % 100)};
      t.Dest.Type = i % 3 == 0 ? "sftp" : i % 3 == 1 ? "s3" : "local";
      t.Dest.Host = "backup.example.test";
      t.Dest.User = "bk";
      t.Dest.Bucket = "panel-backups";
      t.Dest.Path = "/srv/backups/" + std::to_string(i);
      t.Retention = 7;
      t.Enabled = i % 4 != 0;
      t.Schedule.Freq = i % 2 ? "daily" : "weekly";
      t.Schedule.Hour = 2;
      t.LastRun = base::Time::FromUnix(1717100000 + i);
      t.LastStatus = i % 9 == 0 ? "error" : "ok";
      t.LastError = i % 9 == 0 ? "upload: connection refused" : "";
      t.LastJobID = "job" + std::to_string(i);
      t.NextRun = base::Time::FromUnix(1717200000 + i);
      t.Created = base::Time::FromUnix(1717000000 + i);
      std::ofstream(tasks + "/" + t.ID + ".toml") << codec::EncodeTOML(t);
    }
    for (int i = 0; i < runCount; ++i) {
      backup::backupRun r;
      char name[32];
      std::snprintf(name, sizeof name, "20240601-%06d.000", i);
      r.ID = name;
      r.TaskID = "b000000000" + std::to_string(10 + i % 90);
      r.TaskName = "Nightly " + std::to_string(i % 90);
      r.Kind = "accounts";
      r.Started = base::Time::FromUnix(1717200000 + i * 60);
      r.Finished = base::Time::FromUnix(1717200000 + i * 60 + 42);
      r.Status = i % 7 == 0 ? "error" : "ok";
      r.Error = i % 7 == 0 ? "bob: upload: connection refused" : "";
      r.JobID = "job" + std::to_string(i);
      std::ofstream(runs + "/" + r.ID + ".toml") << codec::EncodeTOML(r);
    }
    BenchPanel::Settle();
  }
};

// The host with 500 tasks and runCount runs.
BackupsHost& backupsHost(int runCount = 200) {
  static std::map<int, std::unique_ptr<BackupsHost>> hosts;
  auto& h = hosts[runCount];
  if (!h) h = std::make_unique<BackupsHost>(runCount);
  return *h;
}

void runBackups(benchmark::State& state, const std::string& target, int runCount = 200) {
  BackupsHost& host = backupsHost(runCount);
  benchtest::RenderEach(state, host.panel.srv->Handler(), target, {{"Cookie", host.cookie}});
}

void BM_BackupsTasks500(benchmark::State& state) { runBackups(state, "/app/backups?tab=tasks"); }
void BM_BackupsRuns(benchmark::State& state) {
  runBackups(state, "/app/backups?tab=runs", static_cast<int>(state.range(0)));
}

void BM_BackupsRunsServed(benchmark::State& state) {
  BackupsHost& host = backupsHost(static_cast<int>(state.range(0)));
  benchtest::ServedBesideNginx(state, host.panel, "/app/backups?tab=runs",
                               {{"Cookie", host.cookie}});
}

BENCHMARK(BM_BackupsTasks500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupsRuns)->Arg(200)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupsRunsServed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace panel::server
