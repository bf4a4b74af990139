// How much a 1 GiB download from an NFS connection grows the panel's memory (budget 8 MiB): the
// copy runs in the panel's own process (rclone's copies run in a process of their own). The
// export is a directory bind-mounted in a mount namespace of the benchmark's own; the copy runs
// in a forked child whose peak resident size is read before and after.
//
//   build/internal/backupdest/backupdest_bench --benchmark_filter=NFSDownload

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/backupdest/browse.h"
#include "internal/backupdest/mount_testing.h"
#include "internal/base/file.h"

namespace panel::backupdest {
namespace {

int64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

void BM_NFSDownloadMemory(benchmark::State& state) {
  std::string dir = "/tmp/panel-nfsbench-XXXXXX";
  if (!::mkdtemp(dir.data())) return state.SkipWithError("mkdtemp");
  std::string exp = dir + "/export", scratch = dir + "/scratch";
  (void)base::MkdirAll(exp + "/backups", 0755);
  (void)base::MkdirAll(scratch, 0700);
  {
    int fd = ::open((exp + "/backups/big.tar.gz").c_str(), O_WRONLY | O_CREAT, 0644);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i) (void)!::write(fd, chunk.data(), chunk.size());
    ::close(fd);
  }
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) return state.SkipWithError("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      int64_t grown = -1;
      if (::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        ::setenv("TMPDIR", scratch.c_str(), 1);
        testing::BindMounter m(exp);
        DestScope scope{.mounter = &m};
        model::BackupDest d;
        d.Type = "nfs";
        d.Host = "nfs.example";
        d.Export = "/x";
        d.Path = "backups";
        auto h = connRemoteFor(d, scope);
        base::NullWriter log;
        int64_t before = peakKiB();
        if (h && downloadStream(*h, scope, "big.tar.gz", scratch + "/staged.tar.gz", log)) {
          grown = peakKiB() - before;
        }
      }
      (void)!::write(fds[1], &grown, sizeof grown);
      ::_exit(0);
    }
    ::close(fds[1]);
    int64_t grown = -1;
    (void)!::read(fds[0], &grown, sizeof grown);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (grown < 0) return state.SkipWithError("the download failed");
    state.counters["peak_growth_KiB"] = static_cast<double>(grown);
  }
  std::remove((scratch + "/staged.tar.gz").c_str());
  std::remove((exp + "/backups/big.tar.gz").c_str());
}
BENCHMARK(BM_NFSDownloadMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace panel::backupdest
