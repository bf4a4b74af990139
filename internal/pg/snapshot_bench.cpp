// Verifying a signed full snapshot of 1 GiB of dump text against "gzip -dc | sha256sum" of the
// same file, and the restore preview's scan of that dump. The budgets: verification within 1.5
// times the pipeline's time; the scan reads the file once with a peak resident set under
// 32 MiB above where it started (counter peak_rss_mib). PGSNAP_BENCH_MIB sets the body's size.
//
//   build/internal/pg/pg_bench --benchmark_filter='Verify|GzipSha|PreviewScan'

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/db/dump.h"
#include "internal/pg/snapshot.h"
#include "internal/pg/util.h"
#include "internal/system/system.h"

namespace panel::pg {
namespace {

int64_t snapBenchKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoll(line.substr(std::string_view(key).size()));
  return 0;
}

// A signed full snapshot whose body is a cluster dump header and COPY data rows of mixed text
// and digits (deflate takes it to about a third), made once.
struct SnapBenchFile {
  base::TempDir dir{"pgsnap-bench"};
  std::string path = dir.path() + "/pg-full-bench-20260101-000000.sql.gz";
  Snapshots snaps{SnapshotDeps{.keyPath = dir.path() + "/etc/pg-snapshot.key",
                               .hostname = [] { return std::string("bench"); },
                               .stamp = [] { return std::string("20260101-000000"); }}};

  SnapBenchFile() {
    const char* mib = std::getenv("PGSNAP_BENCH_MIB");
    int64_t total = (mib ? std::atoll(mib) : 1024) << 20;
    auto r = snaps.writeSignedSnapshot(path, "full", [&](base::Writer& w) -> base::Result<void> {
      TRY(
          w.Write("--\n-- PostgreSQL database cluster dump\n--\n\n"
                  "-- Dumped from database version 15.4\n"
                  "CREATE ROLE ann;\nCREATE DATABASE ann_main;\n"
                  "COPY public.orders (id, customer, note, total) FROM stdin;\n"));
      uint64_t s = 0x9E3779B97F4A7C15ULL;
      static constexpr char kWords[][10] = {"alpha",   "bravo", "charlie", "delta", "echo",
                                            "foxtrot", "golf",  "hotel",   "india", "juliet"};
      std::string chunk;
      for (int64_t written = 0, row = 0; written < total; ++row) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        chunk += std::to_string(row);
        chunk += '\t';
        chunk += kWords[s % 10];
        chunk += '-';
        chunk += std::to_string(s % 100000);
        chunk += "\tnote ";
        chunk += kWords[(s >> 8) % 10];
        chunk += ' ';
        chunk += kWords[(s >> 16) % 10];
        chunk += '\t';
        chunk += std::to_string((s >> 24) % 1000000);
        chunk += ".00\n";
        if (chunk.size() >= 1 << 20) {
          TRY(w.Write(chunk));
          written += static_cast<int64_t>(chunk.size());
          chunk.clear();
        }
      }
      TRY(w.Write(chunk));
      return w.Write("\\.\n\n-- PostgreSQL database cluster dump complete\n");
    });
    if (!r) std::abort();
  }
};

SnapBenchFile& snapBenchFile() {
  static SnapBenchFile* f = new SnapBenchFile;
  return *f;
}

void BM_VerifySnapshot(benchmark::State& state) {
  SnapBenchFile& f = snapBenchFile();
  for (auto _ : state) {
    pgSnapMeta m = f.snaps.pgVerifyAndClassify(f.path);
    if (m.Verify != "verified") state.SkipWithError(("not verified: " + m.Verify).c_str());
  }
  state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(f.path)) / (1 << 20);
}
BENCHMARK(BM_VerifySnapshot)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);

void BM_GzipShaPipeline(benchmark::State& state) {
  SnapBenchFile& f = snapBenchFile();
  for (auto _ : state) {
    base::StringWriter out;
    auto r = system::RunStream(out, "sh", {"-c", "gzip -dc \"$1\" | sha256sum", "sh", f.path});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_GzipShaPipeline)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3);

void BM_PreviewScan(benchmark::State& state) {
  SnapBenchFile& f = snapBenchFile();
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t before = snapBenchKiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    FdReader file(fd);
    db::MaybeGunzipReader body(&file);
    ClusterDumpScan scan = scanClusterDump(body);
    ::close(fd);
    if (!scan.sawHeader || scan.blocked) state.SkipWithError("unexpected scan");
    peak = std::max(peak, snapBenchKiB("VmHWM:") - before);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_PreviewScan)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(2);

}  // namespace
}  // namespace panel::pg
