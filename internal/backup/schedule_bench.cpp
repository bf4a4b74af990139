// The scheduler's minute tick over 1,000 stored tasks of which none is due (budget 20 ms),
// within and past the decoded list's recheck time, and
// the memory an upload of a 1 GiB archive takes (budget 8 MiB more than before it): a local
// destination's copy, measured in a child process as the growth of its peak resident set.
//
//   build/internal/backup/backup_bench --benchmark_filter='Tick|Upload'

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "internal/backup/schedule.h"
#include "internal/backup/task.h"
#include "internal/backupdest/transport.h"
#include "internal/base/io.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"

namespace panel::backup {
namespace {

namespace fs = std::filesystem;

struct ManyTasks {
  base::TempDir root{"backup-bench"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  BackupTasks tasks{{.store = store.get(),
                     .root = root.path(),
                     .accounts = [] { return std::vector<std::string>{}; },
                     .now = [] { return base::Time::FromUnix(1717200000); }}};
  BackupScheduler sched{tasks, [](const std::string&, const std::string&) {}};

  // Written straight into the store's directory: a thousand saves through the store (each
  // synced to disk) would take longer than the benchmark.
  ManyTasks() {
    std::string dir = root.path() + "/state/" + std::string(kTasksKind);
    fs::create_directories(dir);
    for (int i = 0; i < 1000; ++i) {
      model::BackupTask t;
      char id[16];
      std::snprintf(id, sizeof id, "%012x", 0xa00000 + i);
      t.ID = id;
      t.Name = "Task " + std::to_string(i);
      t.Kind = "accounts";
      t.Accounts = {"user" + std::to_string(i % 50), "user" + std::to_string(i % 50 + 1)};
      t.Dest.Type = i % 2 ? "sftp" : "local";
      t.Dest.Host = "backup.example.test";
      t.Dest.User = "bk";
      t.Dest.Path = "/srv/backups/" + std::to_string(i);
      t.Dest.Password = "enc1:c2VhbGVkIHNlY3JldCBvZiB0aGUgYmVuY2htYXJr";
      t.Retention = 7;
      t.Enabled = true;
      t.Schedule.Freq = "daily";
      t.Schedule.Hour = 2;
      t.NextRun = base::Time::FromUnix(1717200000 + 3600 + i);
      t.Created = base::Time::FromUnix(1717000000 + i);
      std::ofstream(dir + "/" + t.ID + ".toml") << codec::EncodeTOML(t);
    }
    // Files younger than a second are read again on every list, as their times may not move.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
};

void BM_Tick1000TasksNoneDue(benchmark::State& state) {
  static ManyTasks* m = new ManyTasks;
  for (auto _ : state) {
    int started = m->sched.tick(base::Time::FromUnix(1717200000));
    if (started != 0) state.SkipWithError("a task was due");
  }
}
BENCHMARK(BM_Tick1000TasksNoneDue)->Unit(benchmark::kMillisecond);

// As the ticks a minute apart find the tasks: the decoded list is past its recheck time, so
// every record file's stamp is looked at again (none is decoded again).
void BM_Tick1000TasksNoneDueAfterRecheck(benchmark::State& state) {
  static ManyTasks* m = new ManyTasks;
  m->sched.tick(base::Time::FromUnix(1717200000));
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    state.ResumeTiming();
    int started = m->sched.tick(base::Time::FromUnix(1717200000));
    if (started != 0) state.SkipWithError("a task was due");
  }
}
BENCHMARK(BM_Tick1000TasksNoneDueAfterRecheck)->Unit(benchmark::kMillisecond)->Iterations(4);

long peakKiB(bool upload, const std::string& source, const std::string& destDir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 0;
    if (upload) {
      model::BackupDest d;
      d.Type = "local";
      d.Path = destDir;
      auto t = backupdest::newBackupTransport(d);
      base::NullWriter log;
      rc = t && (*t)->upload(source, "bench-20240601-000000.tar.gz", log) ? 0 : 1;
    }
    ::_exit(rc);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

// Counter UploadGrowthKiB: the child's peak resident set after the upload less that of a child
// that did nothing.
void BM_Upload1GiBLocalMemory(benchmark::State& state) {
  base::TempDir tmp{"backup-bench"};
  std::string source = tmp.path() + "/archive.tar.gz";
  std::string destDir = tmp.path() + "/dest";
  fs::create_directories(destDir);
  {
    int fd = ::open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // Sparse: the copy still reads and writes every byte.
    if (fd < 0 || ::ftruncate(fd, int64_t{1} << 30) != 0) state.SkipWithError("no source");
    ::close(fd);
  }
  long growth = 0;
  for (auto _ : state) {
    long base = peakKiB(false, source, destDir);
    long after = peakKiB(true, source, destDir);
    if (base < 0 || after < 0) state.SkipWithError("upload failed");
    growth = std::max(growth, after - base);
    fs::remove(destDir + "/bench-20240601-000000.tar.gz");
  }
  state.counters["UploadGrowthKiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_Upload1GiBLocalMemory)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace panel::backup
