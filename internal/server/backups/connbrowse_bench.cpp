// What conn-browse adds to rclone's own time for a folder of 5,000 entries: reading the lsjson
// output into entries (filtered and ordered) and writing the payload (budget 100 ms).
//
//   build/internal/server/server_bench --benchmark_filter=ConnBrowse

#include <benchmark/benchmark.h>

#include <string>

#include "internal/backupdest/browse.h"
#include "internal/server/backups/connbrowse.h"

namespace panel::server {
namespace {

std::string lsjsonOf(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",\n";
    if (i % 10 == 0) {
      out += "{\"Path\":\"folder-" + std::to_string(i) + "\",\"Name\":\"folder-" +
             std::to_string(i) + "\",\"Size\":-1,\"MimeType\":\"inode/directory\",\"ModTime\":"
             "\"2026-01-01T00:00:00Z\",\"IsDir\":true}";
    } else {
      std::string name = "bob-2026" + std::to_string(10000 + i) + "-020000.tar.gz" +
                         (i % 3 == 0 ? ".enc" : i % 7 == 0 ? ".txt" : "");
      out += "{\"Path\":\"" + name + "\",\"Name\":\"" + name + "\",\"Size\":" +
             std::to_string(1000000 + i * 977) +
             ",\"MimeType\":\"application/gzip\",\"ModTime\":\"2026-01-01T00:00:00Z\","
             "\"IsDir\":false}";
    }
  }
  return out + "]";
}

void BM_ConnBrowseFolderOf5000(benchmark::State& state) {
  std::string out = lsjsonOf(5000);
  backupdest::KindFilter kind = browseKindFilter("");
  for (auto _ : state) {
    auto entries = backupdest::parseLsjson(out, "backups/web1", kind);
    std::string payload = browsePayloadJSON("backups/web1", "SFTP / SSH", entries);
    benchmark::DoNotOptimize(payload);
  }
}
BENCHMARK(BM_ConnBrowseFolderOf5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
