// The assessment's cost on a large account: a manifest of 2,000 items (sites with handlers,
// snippets, ModSecurity and certificates, mailboxes, databases, zones), three PHP series with
// their extension lists, against full facts of both servers. The budget is 5 ms per account.
//
//   build/internal/migration/migration_bench --benchmark_filter=CompatChecks

#include <benchmark/benchmark.h>

#include <string>

#include "internal/i18n/i18n.h"
#include "internal/migration/assess.h"

namespace panel::migration {
namespace {

// Both descriptions and a plan lookup are supplied, so none of the checks returns early. With
// these facts one run yields 1430 rows, nearly all of them from the sites.
void BM_CompatChecks2000Items(benchmark::State& state) {
  backup::Manifest m;
  m.Plan = "gold";
  m.PlanLimits =
      backup::PlanLimits{.DiskMB = 10000, .MaxSites = 500, .Caps = {{"shell_access", true}}};
  // 7.4 is not installed here, so it takes the "warn" path and is skipped by the extension check.
  m.PHPSeries = {"7.4", "8.1", "8.3"};
  m.PHPExt = {
      {"7.4", {"gd", "intl"}}, {"8.1", {"gd", "intl", "redis"}}, {"8.3", {"gd", "imagick"}}};
  // Python has no installed series below, so its runtime row is a "block", while node 20 is "ok".
  m.Runtimes = {{"node", "20"}, {"python", "3.11"}};
  m.DBEngine = "mariadb 11.4";
  for (int i = 0; i < 2000; i++) {
    std::string n = "s" + std::to_string(i) + ".example";
    // The remainder splits the 2,000 items into 500 of each kind.
    switch (i % 4) {
      // i is a multiple of 4 here, so i % 8 is 0 or 4 and half of the sites use cgi. i % 3 == 0
      // holds for multiples of 12, which gives 167 sites with a snippet.
      case 0:
        m.Items.push_back({.Kind = "site",
                           .Name = n,
                           .Handler = i % 8 ? "fpm" : "cgi",
                           .TLSMode = "letsencrypt",
                           .NginxCustom = i % 3 == 0,
                           .ModSec = true});
        break;
      case 1:
        m.Items.push_back({.Kind = "mailbox", .Name = "a@" + n});
        break;
      case 2:
        m.Items.push_back({.Kind = "database", .Name = "db" + std::to_string(i)});
        m.Databases.push_back("db" + std::to_string(i));
        break;
      default:
        m.Items.push_back({.Kind = "zone", .Name = n});
        m.Zones.push_back(n);
    }
  }
  MigrateServerInfo here, source;
  here.WebStack = "nginx";
  here.DBEngine = "mariadb 10.11.6";
  here.PHPExt = {{"8.1", {"gd", "intl"}}, {"8.3", {"gd", "imagick"}}};
  here.PHPEnabled = {{"8.1", {"gd"}}, {"8.3", {"gd"}}};
  source.WebStack = "nginx+apache";
  source.MailStack = "postfix";
  source.DNSEngine = "bind";
  CompatEnv env{.WebVariant = "nginx",
                .MailStack = "exim",
                .DNSFamily = "bind",
                .PHPSeries = {"8.1", "8.3"},
                .NodeSeries = {"20"},
                .PythonSeries = {},
                .Plan = [](std::string_view) -> base::Result<model::Plan> {
                  model::Plan p;
                  p.Name = "gold";
                  // Half of the source's 10000 MB, so planShortfalls has a line to format.
                  p.DiskMB = 5000;
                  return p;
                }};
  // Loaded before the timed loop, so only the checks are measured.
  auto T = i18n::For("en");
  size_t rows = 0;
  for (auto _ : state) {
    auto out = migrateCompatChecks(m, &here, &source, env, *T);
    rows = out.size();
    // Keeps the compiler from discarding the unused rows.
    benchmark::DoNotOptimize(out);
  }
  // Reported beside the time, so a change in the amount of work shows up.
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_CompatChecks2000Items)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::migration
