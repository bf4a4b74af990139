// The wizard's configure step on a large batch: 50 selected, assessed accounts of 100 sites
// each, from a source on loopback that answers at once with canned replies. A view fetches
// each account's manifest once and evaluates its work row (checks and decision rows) and its
// bulk decisions; the analysis is a stand-in that returns at once, so the figure is the
// wizard's own cost plus the client's. The budget is 150 ms of the destination's CPU (the CPU
// column: this thread; the source's handler runs on the server's threads).
//
//   build/internal/migration/migration_bench --benchmark_filter=ConfigureStep

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"
#include "internal/httpd/test_server.h"
#include "internal/migration/wizard.h"

namespace panel::migration {
namespace {

void BM_ConfigureStep50Accounts(benchmark::State& state) {
  constexpr int kAccounts = 50, kSites = 100;
  backup::Manifest m;
  m.Plan = "gold";
  m.PlanLimits = backup::PlanLimits{.DiskMB = 10000};
  m.PHPSeries = {"8.2"};
  m.Databases = {"acct_shop"};
  m.DBEngine = "mariadb 10.11.6";
  for (int i = 0; i < kSites; i++)
    m.Items.push_back({.Kind = "site",
                       .Name = "s" + std::to_string(i) + ".example",
                       .PHP = "8.2",
                       .TLSMode = "letsencrypt",
                       .App = i % 10 ? "" : "node 18",
                       .IPs = {"192.0.2.1"}});
  m.Items.push_back({.Kind = "database", .Name = "acct_shop"});
  std::string manifestJSON = codec::EncodeJSON(m);
  MigrateServerInfo info;
  info.WebStack = "nginx";
  info.DBEngine = "mariadb 10.11.6";
  std::string infoJSON = codec::EncodeJSON(info);
  std::string whoJSON = codec::EncodeJSON(migWhoami{"1.0", "root", "admin", "rw"});
  httpd::httptest::TestServer source([&](httpd::ResponseWriter& w, httpd::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    const std::string& path = r.URL.Path;
    (void)w.Write(path == "/api/v1/whoami"               ? whoJSON
                  : path == "/api/v1/migration/server"   ? infoJSON
                  : path == "/api/v1/migration/manifest" ? manifestJSON
                                                         : std::string("{}"));
  });

  base::TempDir dir("migration-wizard-bench");
  auto store = *state::Store::Open(dir.path());
  std::string secret(32, 'k');
  PanelConns conns(*store, secret);
  model::PanelConn c;
  c.Owner = "root";
  c.Label = "old box";
  c.URL = source.URL("");
  c.Token = "k";
  c.Fingerprint = *probeFingerprint(c.URL);
  std::string connID = conns.savePanelConn(c)->ID;
  MigrationBatches batches({.store = *store, .sessionSecret = secret});
  job::Manager jobs{int64_t{0}};
  MigrationRuns runs({.store = *store, .root = dir.path(), .sessionSecret = secret, .jobs = jobs});
  model::MigrationBatch b = batches.getBatch("root", connID);
  for (int i = 0; i < kAccounts; i++) {
    std::string name = "acct" + std::to_string(i);
    b.Selected.push_back(name);
    b.Assessed[name] = {.Done = true, .Feasible = true};
  }
  (void)batches.saveBatch(b);
  Wizard wiz({.conns = conns,
              .batches = batches,
              .runs = runs,
              .analyze = [](const backup::Manifest& man,
                            std::string_view target) -> base::Result<restore::RestoreReport> {
                restore::RestoreReport rep;
                rep.Manifest = man;
                rep.Target = std::string(target);
                rep.MissingPHP = {"8.2"};
                return rep;
              },
              .localInfo = [&] { return info; },
              .localFacts =
                  [](const MigrateServerInfo&) {
                    return LocalFacts{.DBEngine = "mariadb 10.11.6",
                                      .DBInstalled = true,
                                      .PHPSeries = {"8.1", "8.3"}};
                  },
              .compatEnv =
                  [] {
                    return CompatEnv{.WebVariant = "nginx", .PHPSeries = {"8.1", "8.3"}};
                  },
              .localAccounts = [] { return std::vector<std::string>{"root"}; }});
  size_t rows = 0;
  for (auto _ : state) {
    MigrateWizard w = wiz.buildWizard("root", connID, "configure", "en", true);
    if (!w.Err.empty() || w.Work.size() != kAccounts) state.SkipWithError(w.Err.c_str());
    rows = w.Work.size();
  }
  state.counters["accounts"] = static_cast<double>(rows);
}
BENCHMARK(BM_ConfigureStep50Accounts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::migration
