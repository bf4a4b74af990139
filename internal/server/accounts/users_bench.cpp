// Rendering speed of the Users list of a host with 2,000 hosting accounts, half of them owning a
// site (its page also with 1,000): the whole page (all records read, searched, sorted and paged,
// the 25 rows of the page with their plans and usage) and the table an htmx sort swaps in, over a
// panel built by New on a temporary root; and the page served over HTTPS beside nginx serving the
// same bytes.
//
//   build/internal/server/server_bench --benchmark_filter=UsersList

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "internal/account/account.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;

struct UsersHost {
  BenchPanel panel{"users-bench"};
  Server* srv = panel.srv.get();
  std::string cookie;

  explicit UsersHost(int accounts) {
    for (const char* name : {"Bronze", "Silver", "Gold"}) {
      model::Plan p;
      p.Name = name;
      p.DiskMB = 1000;
      p.TrafficMB = 10000;
      benchtest::benchMust(bool(srv->plans->Save(p)), "plan");
    }
    panel.Seed("accounts", accounts, [](int i) {
      const char* plans[] = {"Default", "Bronze", "Silver", "Gold"};
      model::Account a = benchtest::BenchAccount(i);
      a.Plan = plans[i % 4];
      a.Created = base::Time::FromUnix(1'700'000'000 + i * 3600);
      return std::pair{a.Username, a};
    });
    // Half the accounts own a site each, as on a host of 2,000 accounts and 1,000 sites.
    panel.Seed(site::kKind, accounts / 2, [accounts](int i) {
      model::Site s = benchtest::BenchSite(i, accounts);
      return std::pair{s.ID, s};
    });
    cookie = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

// A host with 2,000 accounts, or as many as asked.
UsersHost& usersHost(int accounts = 2000) {
  static std::map<int, std::unique_ptr<UsersHost>> hosts;
  auto& h = hosts[accounts];
  if (!h) h = std::make_unique<UsersHost>(accounts);
  return *h;
}

void runUsers(benchmark::State& state, const std::string& target, bool htmx, int accounts = 2000) {
  benchtest::Headers headers = {{"Cookie", usersHost(accounts).cookie}};
  if (htmx) headers.insert(headers.end(), {{"HX-Request", "true"}, {"HX-Target", "users-table"}});
  benchtest::RenderEach(state, usersHost(accounts).srv->Handler(), target, headers);
}

// The last page of 1,000 accounts, a middle one of 2,000.
void BM_UsersListPage(benchmark::State& state) {
  runUsers(state, "/app/users?page=40", false, static_cast<int>(state.range(0)));
}
void BM_UsersListSortByDisk(benchmark::State& state) {
  runUsers(state, "/app/users?sort=disk&dir=desc&page=3", true);
}
void BM_UsersListSearch(benchmark::State& state) { runUsers(state, "/app/users?q=gold", true); }

// The part of the page that reads the 2,000 records.
void BM_UsersListRecords(benchmark::State& state) {
  Server* srv = usersHost().srv;
  for (auto _ : state) benchmark::DoNotOptimize(srv->accountMgr->List());
}

void BM_UsersListPageServed(benchmark::State& state) {
  benchtest::ServedBesideNginx(state, usersHost().panel, "/app/users?page=40",
                               {{"Cookie", usersHost().cookie}});
}

// The first page of hosts of 100, 1,000 and 10,000 accounts: the handler alone, and served.
void BM_UsersListGrownHost(benchmark::State& state) {
  runUsers(state, "/app/users", false, static_cast<int>(state.range(0)));
}
void BM_UsersListGrownHostServed(benchmark::State& state) {
  UsersHost& host = usersHost(static_cast<int>(state.range(0)));
  benchtest::ServedBesideNginx(state, host.panel, "/app/users", {{"Cookie", host.cookie}});
}

BENCHMARK(BM_UsersListRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersListPage)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersListSortByDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersListSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersListPageServed)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_UsersListGrownHost)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_UsersListGrownHostServed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace panel::server
