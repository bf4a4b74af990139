// Rendering cost of the pages that read records, over a panel built by New on a temporary
// root: the sites list of a host with 1,000 sites (the first page, a search, a later page in
// another order) and the dashboard of a host with 100 hosting accounts, each owning a site. CPU
// time per request, in the handler alone and (the *Served benchmarks) over HTTPS beside nginx
// serving the same bytes. The grown hosts hold 100, 1,000 and 10,000 accounts, each owning a
// site: a page of the list shows the same rows at every size, so its cost should not follow the
// host's.
//
//   build/internal/server/server_bench --benchmark_filter='SitesList|Dashboard|PageFrame'

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/mail/manager.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;

struct SitesBenchHost {
  BenchPanel panel;
  Server* srv = panel.srv.get();
  std::string cookie;

  SitesBenchHost(const char* name, int sites, int accounts) : panel(name) {
    panel.Seed("accounts", accounts, [](int i) {
      model::Account a = benchtest::BenchAccount(i);
      return std::pair{a.Username, a};
    });
    panel.Seed(site::kKind, sites, [accounts](int i) {
      model::Site s = benchtest::BenchSite(i, accounts);
      s.Enabled = i % 7 != 0;
      s.Aliases = {"www." + s.Domain};
      return std::pair{s.ID, s};
    });
    cookie = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

void runSitesPage(benchmark::State& state, SitesBenchHost& host, const std::string& target) {
  benchtest::RenderEach(state, host.srv->Handler(), target, {{"Cookie", host.cookie}});
}

// A host as hosts grow: 100 accounts owning the sites, two mailboxes a site (up to 2,000),
// each with its Maildir on disk, as the dashboard ranks them.
struct GrownBenchHost : SitesBenchHost {
  base::TempDir mail{"dashboard-grown-mail"};

  explicit GrownBenchHost(int sites) : SitesBenchHost("dashboard-grown", 0, 100) {
    panel.Seed(site::kKind, sites, [](int i) {
      model::Site s = benchtest::BenchSite(i, 100);
      return std::pair{s.ID, s};
    });
    benchtest::SeedMailboxes(panel, std::min(2 * sites, 2000), [this](int i) {
      model::Mailbox box;
      box.Local = "box" + std::to_string(i);
      box.Domain = "site" + std::to_string(i / 2) + ".example.test";
      box.Address = box.Local + "@" + box.Domain;
      box.Owner = "user" + std::to_string(10000 + (i / 2) % 100);
      box.Maildir = mail.path() + "/" + box.Address;
      std::filesystem::create_directories(box.Maildir + "/cur");
      std::ofstream(box.Maildir + "/cur/1") << std::string(static_cast<size_t>(i % 7) * 512, 'm');
      return box;
    });
    BenchPanel::Settle();
  }
};

GrownBenchHost& grownHost(int sites) {
  static std::map<int, std::unique_ptr<GrownBenchHost>> hosts;
  auto& host = hosts[sites];
  if (!host) host = std::make_unique<GrownBenchHost>(sites);
  return *host;
}

// A host of records accounts, each owning a site.
SitesBenchHost& sitesGrownHost(int records) {
  static std::map<int, std::unique_ptr<SitesBenchHost>> hosts;
  auto& host = hosts[records];
  if (!host) host = std::make_unique<SitesBenchHost>("sites-grown", records, records);
  return *host;
}

SitesBenchHost& sitesHost() {
  static SitesBenchHost host("sites-bench", 1000, 50);
  return host;
}
// 100 accounts, each owning a site and its two mailboxes.
SitesBenchHost& dashboardHost() { return grownHost(100); }

void BM_SitesListFirstPage(benchmark::State& state) {
  runSitesPage(state, sitesHost(), "/app/sites");
}
void BM_SitesListSearch(benchmark::State& state) {
  runSitesPage(state, sitesHost(), "/app/sites?q=site99");
}
void BM_SitesListByOwnerPage(benchmark::State& state) {
  runSitesPage(state, sitesHost(), "/app/sites?sort=owner&dir=desc&page=30");
}
void BM_Dashboard100Accounts(benchmark::State& state) {
  runSitesPage(state, dashboardHost(), "/app/dashboard");
}
// What every page costs: the session check and the frame around a body of a few lines.
void BM_PageFrame(benchmark::State& state) { runSitesPage(state, dashboardHost(), "/app/migrate"); }

void BM_SitesListFirstPageServed(benchmark::State& state) {
  benchtest::ServedBesideNginx(state, sitesHost().panel, "/app/sites",
                               {{"Cookie", sitesHost().cookie}});
}
void BM_SitesListByOwnerPageServed(benchmark::State& state) {
  benchtest::ServedBesideNginx(state, sitesHost().panel, "/app/sites?sort=owner&dir=desc&page=30",
                               {{"Cookie", sitesHost().cookie}});
}
// The dashboard of hosts of 100, 1,000 and 10,000 sites: what a view costs as the host grows.
void BM_DashboardGrownHostServed(benchmark::State& state) {
  GrownBenchHost& host = grownHost(static_cast<int>(state.range(0)));
  // The first view starts the mailbox measurement; the figures are of the views after it.
  {
    auto r = benchtest::PageRequest("/app/dashboard", {{"Cookie", host.cookie}});
    CountingWriter w;
    host.srv->Handler()(w, *r);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  benchtest::ServedBesideNginx(state, host.panel, "/app/dashboard", {{"Cookie", host.cookie}});
}
// The same views in the handler alone.
void BM_DashboardGrownHost(benchmark::State& state) {
  GrownBenchHost& host = grownHost(static_cast<int>(state.range(0)));
  runSitesPage(state, host, "/app/dashboard");
}
void BM_SitesListGrownHostServed(benchmark::State& state) {
  SitesBenchHost& host = sitesGrownHost(static_cast<int>(state.range(0)));
  benchtest::ServedBesideNginx(state, host.panel, "/app/sites", {{"Cookie", host.cookie}});
}
// The same search in the handler alone.
void BM_SitesListSearchGrownHost(benchmark::State& state) {
  runSitesPage(state, sitesGrownHost(static_cast<int>(state.range(0))), "/app/sites?q=site99");
}
void BM_SitesListSearchGrownHostServed(benchmark::State& state) {
  SitesBenchHost& host = sitesGrownHost(static_cast<int>(state.range(0)));
  benchtest::ServedBesideNginx(state, host.panel, "/app/sites?q=site99", {{"Cookie", host.cookie}});
}

BENCHMARK(BM_SitesListFirstPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SitesListSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SitesListByOwnerPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Dashboard100Accounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SitesListFirstPageServed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SitesListByOwnerPageServed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DashboardGrownHostServed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(BM_DashboardGrownHost)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_SitesListGrownHostServed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SitesListSearchGrownHost)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SitesListSearchGrownHostServed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace panel::server
