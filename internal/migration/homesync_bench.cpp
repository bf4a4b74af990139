// The per-file source's two costs: the home listing, which hashes every byte of the home with
// MD5 (a home of 50,000 files and about 5 GB, the budget 400 MB/s on one core), and one file
// served over loopback HTTPS the way the file endpoint serves it, fetched by the client
// (1 GiB, the budget 300 MB/s). Counter MB_per_s.
//
//   build/internal/migration/migration_bench --benchmark_filter=Listing
//   build/internal/migration/migration_bench --benchmark_filter=FileOverLoopback

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/migration/client.h"
#include "internal/migration/homesync.h"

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

}  // namespace
}  // namespace panel::migration
