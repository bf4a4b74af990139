// What the long lists and the account pickers cost on a host with 2,000 hosting accounts: the
// Mailboxes page of an account with 2,000 mailboxes (its first page with 11 and with 101 zones,
// a search, and as the administrator sees it with the owner picker), the Domains page with one
// zone and the Sites page with 50 sites, both with the account pickers of 2,000 accounts, and
// one answer of the pickers' suggestions. CPU time per request in the handler alone; page_bytes
// is the answer. The account's zones each take mail here. The Mailboxes page's first page is
// also served over HTTPS beside nginx serving the same bytes, with the account's 2,000
// mailboxes in one of its 11 or 101 zones, as a reseller's account grows.
//
//   build/internal/server/server_bench --benchmark_filter='ListOf2000'

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "internal/dns/config.h"
#include "internal/dns/zone.h"
#include "internal/mail/manager.h"
#include "internal/model/mail.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

struct MailListsHost {
  BenchPanel panel{"lists-bench"};
  Server* srv = panel.srv.get();
  std::string admin, owner;

  explicit MailListsHost(int zones) {
    panel.Seed("accounts", 2000, [](int i) {
      model::Account a = benchtest::BenchAccount(i);
      return std::pair{a.Username, a};
    });
    benchtest::SeedMailboxes(panel, 2000, [](int i) {
      model::Mailbox box;
      box.Local = "box" + std::to_string(i);
      box.Domain = "shop.example.test";
      box.Address = box.Local + "@" + box.Domain;
      box.Owner = "user10000";
      box.Maildir = "/home/user10000/mail/" + box.Domain + "/" + box.Local;
      box.QuotaMB = i % 3 == 0 ? 1024 : 0;
      return box;
    });
    // A DNS engine on record, so that the Domains page shows its list and forms.
    dns::Record engine;
    engine.Family = "bind";
    benchtest::benchMust(bool(state::Save(*srv->store, "dns", "server", engine)), "dns record");
    for (int i = 0; i < zones; ++i) {
      dns::Zone zone;
      zone.Name = i == 0 ? "shop.example.test" : "zone" + std::to_string(i) + ".example.test";
      zone.Owner = "user10000";
      zone.Type = "master";
      benchtest::benchMust(bool(state::Save(*srv->store, "dnszones", zone.Name, zone)), "zone");
      model::MailDomain md;
      md.Domain = zone.Name;
      md.Owner = zone.Owner;
      md.Mode = "server";
      benchtest::benchMust(bool(state::Save(*srv->store, mail::kDomainKind, zone.Name, md)),
                           "mail domain");
    }
    panel.Seed(site::kKind, 50, [](int i) {
      model::Site s = benchtest::BenchSite(i, 50);
      return std::pair{s.ID, s};
    });
    admin = panel.Cookie("root", "admin");
    owner = panel.Cookie("user10000", "user");
    BenchPanel::Settle();
  }
};

MailListsHost& mailListsHost(int zones = 1) {
  static std::map<int, std::unique_ptr<MailListsHost>> hosts;
  std::unique_ptr<MailListsHost>& h = hosts[zones];
  if (!h) h = std::make_unique<MailListsHost>(zones);
  return *h;
}

void runMailList(benchmark::State& state, const std::string& cookie, const std::string& target) {
  benchtest::RenderEach(state, mailListsHost().srv->Handler(), target, {{"Cookie", cookie}});
}

void BM_ListOf2000MailboxesFirstPage(benchmark::State& state) {
  MailListsHost& host = mailListsHost(static_cast<int>(state.range(0)));
  benchtest::RenderEach(state, host.srv->Handler(), "/app/mailboxes", {{"Cookie", host.owner}});
}
void BM_ListOf2000MailboxesSearch(benchmark::State& state) {
  runMailList(state, mailListsHost().owner, "/app/mailboxes?q=box19");
}
void BM_ListOf2000MailboxesAsAdministrator(benchmark::State& state) {
  runMailList(state, mailListsHost().admin, "/app/mailboxes?owner=user10000");
}
void BM_ListOf2000AccountsDomains(benchmark::State& state) {
  runMailList(state, mailListsHost().admin, "/app/domains");
}
void BM_ListOf2000AccountsSites(benchmark::State& state) {
  runMailList(state, mailListsHost().admin, "/app/sites");
}
void BM_ListOf2000AccountsSuggest(benchmark::State& state) {
  runMailList(state, mailListsHost().admin, "/app/accounts/suggest?q=user11");
}

void BM_ListOf2000MailboxesFirstPageServed(benchmark::State& state) {
  MailListsHost& host = mailListsHost(static_cast<int>(state.range(0)));
  benchtest::ServedBesideNginx(state, host.panel, "/app/mailboxes", {{"Cookie", host.owner}});
}

BENCHMARK(BM_ListOf2000MailboxesFirstPage)->Arg(11)->Arg(101)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListOf2000MailboxesSearch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListOf2000MailboxesAsAdministrator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListOf2000AccountsDomains)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListOf2000AccountsSites)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListOf2000AccountsSuggest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListOf2000MailboxesFirstPageServed)
    ->Arg(11)
    ->Arg(101)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace panel::server
