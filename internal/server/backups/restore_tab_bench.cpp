// The Backups page's Restore tab over an account archive of 500 items whose manifest leads a
// home member of RESTORE_TAB_BENCH_MIB MiB (2048 by default, zeros), on a panel of 1,000 sites
// of other accounts: the analysis step rendered (the archive a download left in the upload
// area, analysed from its manifest) and the dry run of the restore form (budget 100 ms each).
//
//   build/internal/server/server_bench --benchmark_filter=RestoreTab

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/backup/fdstream.h"
#include "internal/backup/manifest.h"
#include "internal/backup/tar.h"
#include "internal/codec/codec.h"
#include "internal/model/site.h"
#include "internal/restore/bench_archive_testing.h"
#include "internal/restore/restore.h"
#include "internal/server/page_bench_testing.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

struct RestoreTabHost {
  BenchPanel panel{"restore-tab-bench"};
  std::string cookie = panel.Cookie("root", "admin");
  std::string token = "0123456789abcdef0123456789abcdef";

  RestoreTabHost() {
    std::string sites = panel.srv->cfg.Root() + "/state/sites";
    std::filesystem::create_directories(sites);
    for (int i = 0; i < 1000; ++i) {
      model::Site s;
      s.ID = "s" + std::to_string(i);
      s.Domain = "site" + std::to_string(i) + ".example";
      s.Owner = "user" + std::to_string(i % 50);
      std::ofstream(sites + "/" + s.ID + ".toml") << codec::EncodeTOML(s);
    }
    std::string uploads = panel.srv->cfg.Path("var/restore-uploads");
    std::filesystem::create_directories(uploads);
    restore::testing::WriteBenchArchive(panel.root.path() + "/stage",
                                        uploads + "/" + token + ".tar.gz", "RESTORE_TAB_BENCH_MIB");
    BenchPanel::Settle();
  }
};

RestoreTabHost& restoreHost() {
  static RestoreTabHost* h = new RestoreTabHost;
  return *h;
}

void BM_RestoreTabAnalysis500(benchmark::State& state) {
  RestoreTabHost& h = restoreHost();
  benchtest::RenderEach(state, h.panel.srv->Handler(), "/app/backups?tab=restore&dl=" + h.token,
                        {{"Cookie", h.cookie}});
}

void BM_RestoreTabDryRun500(benchmark::State& state) {
  RestoreTabHost& h = restoreHost();
  httpd::Handler handler = h.panel.srv->Handler();
  std::string csrf = h.panel.srv->sessions->CSRFToken(
      *benchtest::PageRequest("/app/backups", {{"Cookie", h.cookie}}));
  std::string body = "action=restore-dryrun&ref=upload%3A" + h.token +
                     "&target=bob&scope=components&sel_db=alice_db3&sel_site=site0.example";
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = benchtest::PageRequest("/app/backups",
                                    {{"Cookie", h.cookie},
                                     {"X-CSRF-Token", csrf},
                                     {"Content-Type", "application/x-www-form-urlencoded"}});
    r->Method = "POST";
    r->ContentLength = static_cast<int64_t>(body.size());
    r->Body = std::make_unique<servertest::StringBody>(body);
    benchtest::detail::KeepingWriter w;
    handler(w, *r);
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
    // The answer is the plan, not the form with a refusal.
    if (w.body.find("Database bob_db3") == std::string::npos) state.SkipWithError("no plan");
    bytes = w.bytes;
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_RestoreTabAnalysis500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RestoreTabDryRun500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace panel::server
