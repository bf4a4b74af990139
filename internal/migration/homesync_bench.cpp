// The per-file migration's costs at either end:
// - ListingHashesTheHome: the home listing, which hashes every byte of the home with MD5 (a home
//   of 50,000 files and about 5 GB; budget 400 MB/s). Counter MB_per_s.
// - ListingOfSmallFiles: the listing of a home of 100,000 files of 4 KB, where the walk costs as
//   much as the hashing. Counter entries_per_s.
// - ListingEncode, ListingDecode: the listing endpoint's reply for those 100,000 entries
//   written, and read back the way the destination's client reads it.
// - JournalledPass: the destination's pass over those 100,000 entries when its journal vouches
//   for every one: the listing fetched over loopback HTTPS and read, the journal loaded, no file
//   fetched, the run saved as it goes (budget: under 2 s).
// - FileOverLoopback: one file served over loopback HTTPS the way the file endpoint serves it,
//   fetched by the client (1 GiB, budget 300 MB/s). Counter MB_per_s.
//
// - SmallFilesBesideRsync: a home of 20,000 files of 4 KB and 4 of 256 MiB copied over
//   loopback HTTPS (the listing, batch and file endpoints served from the real home as the
//   source serves them), then continued after 100 small files changed and 3 were added, so
//   that the continue's cost shows whether it follows what changed or the home's bytes; beside
//   it `rsync -a` of the same home
//   over ssh to this machine (an sshd of its own), first and second run. Counters: wall seconds
//   and CPU seconds of each, both ends (the panel's share this process; rsync's, ssh's and
//   sshd's are its children).
//
//   build/internal/migration/migration_bench --benchmark_filter=Listing
//   build/internal/migration/migration_bench --benchmark_filter=JournalledPass
//   build/internal/migration/migration_bench --benchmark_filter=FileOverLoopback
//   build/internal/migration/migration_bench --benchmark_filter=SmallFilesBesideRsync

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"
#include "internal/httpd/test_server.h"
#include "internal/job/manager.h"
#include "internal/migration/client.h"
#include "internal/migration/filetar.h"
#include "internal/migration/homefetch.h"
#include "internal/migration/homesync.h"
#include "internal/migration/listing.h"
#include "internal/state/state.h"

namespace panel::migration {
namespace {

constexpr int kFiles = 50'000;
constexpr int64_t kFileBytes = 100'000;  // 5 GB in all
constexpr int64_t kServedBytes = int64_t(1) << 30;

// Bytes that differ from file to file.
std::string contentOf(int i, int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(i);
  for (size_t k = 0; k + 8 <= s.size(); k += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[k], &x, 8);
  }
  return s;
}

void BM_ListingHashesTheHome(benchmark::State& state) {
  base::TempDir dir("migration-bench");
  std::filesystem::path home = std::filesystem::path(dir.path()) / "home";
  for (int i = 0; i < kFiles; i++) {
    std::filesystem::path p = home / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i));
    if (i % 500 == 0) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contentOf(i, kFileBytes);
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    auto list = listHome(home.string(), true);
    if (!list || list->size() != static_cast<size_t>(kFiles)) state.SkipWithError("listing");
    bytes += int64_t(kFiles) * kFileBytes;
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListingHashesTheHome)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Counts what it is given.
class countingSink : public base::Writer {
 public:
  base::Result<void> Write(std::string_view d) override {
    n += static_cast<int64_t>(d.size());
    return {};
  }
  int64_t n = 0;
};

void BM_FileOverLoopback(benchmark::State& state) {
  base::TempDir dir("migration-bench");
  std::string home = dir.path() + "/home";
  std::filesystem::create_directories(home);
  {
    std::ofstream out(home + "/big.bin", std::ios::binary);
    std::string chunk = contentOf(7, 1 << 20);
    for (int64_t k = 0; k < kServedBytes; k += chunk.size()) out << chunk;
  }
  httpd::httptest::TestServer srv([&](httpd::ResponseWriter& w, httpd::Request&) {
    SyncOpen f = openSyncable(home, "big.bin");
    if (!f.ok()) return w.WriteHeader(404);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    (void)sendFile(f.fd, w);
    ::close(f.fd);
  });
  auto pin = probeFingerprint("https://127.0.0.1:" + srv.Port());
  auto c = newMigClient("https://127.0.0.1:" + srv.Port(), "k", pin ? *pin : "");
  int64_t bytes = 0;
  for (auto _ : state) {
    countingSink sink;
    auto resp = (*c)->doRequest("POST", "/api/v1/migration/file", std::string("{}"), false, &sink);
    if (!resp || resp->status != 200 || sink.n != kServedBytes) state.SkipWithError("fetch");
    bytes += sink.n;
  }
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr int kSmallFiles = 100'000;
constexpr int64_t kSmallBytes = 4096;

// A home of kSmallFiles files of 4 KB in one folder, as a site's uploads folder holds them.
std::string smallFilesHome(const std::string& under) {
  std::filesystem::path site = std::filesystem::path(under) / "home/www/shop.example/f";
  std::filesystem::create_directories(site);
  for (int i = 0; i < kSmallFiles; i++)
    std::ofstream(site / std::to_string(i), std::ios::binary) << contentOf(i, kSmallBytes);
  ::sync();  // written back, as the files of a home that has been there a while are
  return under + "/home";
}

void BM_ListingOfSmallFiles(benchmark::State& state) {
  base::TempDir dir("migration-bench");
  std::string home = smallFilesHome(dir.path());
  for (auto _ : state) {
    auto list = listHome(home, true);
    if (!list || list->size() != static_cast<size_t>(kSmallFiles)) state.SkipWithError("listing");
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(kSmallFiles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListingOfSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::vector<syncFile> syntheticListing() {
  std::vector<syncFile> out;
  for (int i = 0; i < kSmallFiles; i++) {
    out.push_back(
        {.Path = "www/shop.example/f/" + std::to_string(i),
         .Size = kSmallBytes,
         .MTime = 1700000000 + i,
         .Mode = 0644,
         .MD5 = fmt::format("{:032x}", static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ULL)});
  }
  return out;
}

void BM_ListingEncode(benchmark::State& state) {
  std::vector<syncFile> files = syntheticListing();
  for (auto _ : state) benchmark::DoNotOptimize(listingJSON(files));
}
BENCHMARK(BM_ListingEncode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ListingDecode(benchmark::State& state) {
  std::string text = listingJSON(syntheticListing());
  for (auto _ : state) {
    auto files = readListing(text);
    if (!files || files->size() != static_cast<size_t>(kSmallFiles)) state.SkipWithError("read");
  }
}
BENCHMARK(BM_ListingDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The destination's pass over a listing that its journal vouches for entirely: the listing
// fetched over loopback and parsed, the journal loaded, every entry skipped, the run saved as
// it goes. Budget: under 2 s.
void BM_JournalledPass(benchmark::State& state) {
  base::TempDir dir("migration-bench");
  std::string root = dir.path() + "/panel";
  std::string text = listingJSON(syntheticListing());
  httpd::httptest::TestServer srv([&](httpd::ResponseWriter& w, httpd::Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(text);
  });
  auto store = *state::Store::Open(root);
  job::Manager jobs{int64_t{0}};
  MigrationRuns runs{
      {.store = *store, .root = root, .sessionSecret = std::string(32, 'k'), .jobs = jobs}};
  model::MigrationRun run;
  run.SourceAccount = "alice";
  run.Owner = "root";
  (void)runs.saveMigrationRun(run);
  for (const syncFile& f : syntheticListing())
    runs.migProgressAppend(run.ID, f.Path, f.Size, f.MD5);
  auto pin = probeFingerprint("https://127.0.0.1:" + srv.Port());
  auto c = newMigClient("https://127.0.0.1:" + srv.Port(), "k", pin ? *pin : "");
  HomeTarget home{.Home = dir.path() + "/home", .UID = -1, .GID = -1};
  for (auto _ : state) {
    base::NullWriter log;
    auto done = transferHome(run, **c, nullptr, home, log, runs);
    if (!done || run.FilesDone != kSmallFiles) state.SkipWithError("pass");
  }
}
BENCHMARK(BM_JournalledPass)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// CPU seconds (user and system) of who (RUSAGE_SELF or RUSAGE_CHILDREN) so far.
double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Wall and CPU seconds of work, CPU counted for who.
std::pair<double, double> timed(int who, const std::function<void()>& work) {
  double cpu0 = cpuSeconds(who);
  auto t0 = std::chrono::steady_clock::now();
  work();
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - t0;
  return {wall.count(), cpuSeconds(who) - cpu0};
}

// The rsync command that copies over ssh to this machine, the server side an sshd of its own
// in inetd mode as the ssh's proxy command (no port, and its CPU is the command's): keys and
// configuration made in dir; empty when ssh or sshd cannot be had. sshd wants its privilege
// separation directory, made when missing (and left, as the package would make it).
std::string rsyncOverSSH(const std::string& dir) {
  if (std::system("command -v ssh ssh-keygen rsync >/dev/null && test -x /usr/sbin/sshd") != 0)
    return "";
  std::filesystem::create_directories("/run/sshd");
  std::string keys = fmt::format(
      "ssh-keygen -q -t ed25519 -N '' -f {0}/host >/dev/null && "
      "ssh-keygen -q -t ed25519 -N '' -f {0}/user >/dev/null && cp {0}/user.pub {0}/authorized",
      dir);
  if (std::system(keys.c_str()) != 0) return "";
  std::ofstream(dir + "/sshd_config") << "HostKey " << dir << "/host\n"
                                      << "AuthorizedKeysFile " << dir << "/authorized\n"
                                      << "PermitRootLogin yes\nPasswordAuthentication no\n"
                                      << "KbdInteractiveAuthentication no\nUsePAM no\n"
                                      << "StrictModes no\nPidFile none\n";
  return fmt::format(
      "rsync -a -e \"ssh -F /dev/null -i {0}/user -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR "
      "-o ProxyCommand='/usr/sbin/sshd -i -f {0}/sshd_config'\"",
      dir);
}

void BM_SmallFilesBesideRsync(benchmark::State& state) {
  constexpr int kCount = 20'000;
  constexpr int kLargeFiles = 4;
  constexpr int64_t kLargeBytes = int64_t(256) << 20;
  base::TempDir dir("migration-bench");
  std::filesystem::path root(dir.path());
  std::string src = (root / "src").string();
  for (int i = 0; i < kCount; i++) {
    std::filesystem::path p = root / "src" / fmt::format("d{:03}", i % 200) / fmt::format("f{}", i);
    if (i < 200) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contentOf(i, 4096);
  }
  std::filesystem::create_directories(root / "src/big");
  for (int i = 0; i < kLargeFiles; i++) {
    std::ofstream out(root / "src/big" / fmt::format("b{}", i), std::ios::binary);
    std::string chunk = contentOf(kCount + 1000 + i, 1 << 20);
    for (int64_t k = 0; k < kLargeBytes; k += static_cast<int64_t>(chunk.size())) out << chunk;
  }
  ::sync();
  httpd::httptest::TestServer srv([&](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string body = r.Body ? httpd::ReadAll(*r.Body).value_or("") : "";
    if (r.URL.Path == "/api/v1/migration/files") {
      migReqListing req;
      (void)codec::DecodeJSON(body, req);
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(listingReply(src, req).value_or(""));
      return;
    }
    if (r.URL.Path == "/api/v1/migration/files/tar") {
      migReqFiles batch;
      (void)codec::DecodeJSON(body, batch);
      w.Header().Set("Content-Type", "application/x-tar");
      (void)sendFilesTar(src, batch.Paths, w);
      return;
    }
    migReqFile req;
    (void)codec::DecodeJSON(body, req);
    SyncOpen f = openSyncable(src, req.Path);
    if (!f.ok()) return w.WriteHeader(404);
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)sendFile(f.fd, w);
    ::close(f.fd);
  });
  std::string panelRoot = (root / "panel").string();
  auto store = *state::Store::Open(panelRoot);
  job::Manager jobs{int64_t{0}};
  MigrationRuns runs{
      {.store = *store, .root = panelRoot, .sessionSecret = std::string(32, 'k'), .jobs = jobs}};
  auto pin = probeFingerprint("https://127.0.0.1:" + srv.Port());
  auto c = newMigClient("https://127.0.0.1:" + srv.Port(), "k", pin ? *pin : "");
  HomeTarget home{.Home = (root / "dst").string(), .UID = -1, .GID = -1};
  std::filesystem::create_directories(home.Home);
  // What rsync's children leave behind comes to this process, which reaps it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string rsync = rsyncOverSSH(root.string());
  if (rsync.empty()) {
    state.SkipWithError("no ssh, ssh-keygen or sshd");
    return;
  }
  rsync += " " + src + "/ root@bench:" + (root / "rsync").string() + "/";
  for (auto _ : state) {
    model::MigrationRun run;
    run.SourceAccount = "alice";
    run.Owner = "root";
    (void)runs.saveMigrationRun(run);
    base::NullWriter log;
    auto copy = [&] {
      auto done = transferHome(run, **c, nullptr, home, log, runs);
      if (!done || !run.FailedFiles.empty()) state.SkipWithError("panel copy");
    };
    auto viaRsync = [&] {
      if (std::system(rsync.c_str()) != 0) state.SkipWithError("rsync");
      // ssh leaves its proxy command (the sshd) to end on its own: reaped here, its CPU counts.
      while (::waitpid(-1, nullptr, 0) > 0) {
      }
    };
    auto [panelWall, panelCPU] = timed(RUSAGE_SELF, copy);
    auto [rsyncWall, rsyncCPU] = timed(RUSAGE_CHILDREN, viaRsync);
    for (int i = 0; i < 100; i++) {
      std::filesystem::path p =
          root / "src" / fmt::format("d{:03}", i % 200) / fmt::format("f{}", i);
      std::ofstream(p, std::ios::binary) << contentOf(i + kCount, 4096);
    }
    for (int i = 0; i < 3; i++)
      std::ofstream(root / "src" / fmt::format("new{}", i), std::ios::binary)
          << contentOf(-i, 4096);
    auto [contWall, contCPU] = timed(RUSAGE_SELF, copy);
    auto [rsync2Wall, rsync2CPU] = timed(RUSAGE_CHILDREN, viaRsync);
    state.counters["panel_first_s"] = panelWall;
    state.counters["panel_first_cpu_s"] = panelCPU;
    state.counters["rsync_first_s"] = rsyncWall;
    state.counters["rsync_first_cpu_s"] = rsyncCPU;
    state.counters["panel_cont_s"] = contWall;
    state.counters["panel_cont_cpu_s"] = contCPU;
    state.counters["rsync_second_s"] = rsync2Wall;
    state.counters["rsync_second_cpu_s"] = rsync2CPU;
  }
}
BENCHMARK(BM_SmallFilesBesideRsync)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace panel::migration
