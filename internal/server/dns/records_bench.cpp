// What the records editor's first page of a zone with 1,000 and 10,000 records costs (GET
// /app/domains/<zone>, as its owner sees it): CPU time per request in the handler alone, and
// served over HTTPS beside nginx serving the same bytes; and the Domains list of hosts of 100,
// 1,000 and 10,000 accounts, each owning a zone and a site, served the same way. The zones are kept
// in memory as the BIND engine writes them, so that the page's own work is measured and not the
// engine's files.
//
//   build/internal/server/server_bench --benchmark_filter='ZoneRecordsEditor|DomainsList'

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/dns/zone.h"
#include "internal/server/dns/domains.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;

constexpr const char* kRecordsZone = "shop.example.test";
constexpr const char* kRecordsOwner = "user10000";

// One of the zone's records: mostly addresses, with the mail, alias and text records a shop's
// zone holds.
dns::RR zoneRecord(int i) {
  std::string n = std::to_string(i);
  switch (i % 5) {
    case 0:
      return {"host" + n, "AAAA", 0, "2001:db8::" + std::to_string(i % 9000 + 1)};
    case 1:
      return {"alias" + n, "CNAME", 0, "host" + std::to_string(i - 1) + "." + kRecordsZone + "."};
    case 2:
      return {"txt" + n, "TXT", 3600,
              "\"v=spf1 ip4:192.0.2." + std::to_string(i % 250 + 1) + " -all\""};
    case 3:
      return {"mx" + n, "MX", 0, "10 host" + std::to_string(i - 3) + "." + kRecordsZone + "."};
    default:
      return {"host" + n, "A", 300, "192.0.2." + std::to_string(i % 250 + 1)};
  }
}

// A panel whose DNS engine keeps its zones in memory, with two nameservers.
struct ZonesHost {
  BenchPanel panel;
  Server* srv = panel.srv.get();
  std::map<std::string, std::string> zones;
  std::mutex mu;
  int calls = 0;
  dns::Manager m{*srv->store,
                 [this](const dns::Record&,
                        const dns::Config&) -> base::Result<std::unique_ptr<dns::Provider>> {
                   return std::unique_ptr<dns::Provider>(
                       std::make_unique<dns::testing::MemoryEngine>(zones, mu, calls));
                 }};

  explicit ZonesHost(const char* name) : panel(name) {
    dns::Record engine;
    engine.Family = "bind";
    benchtest::benchMust(bool(state::Save(*srv->store, "dns", "server", engine)), "dns record");
    benchtest::benchMust(bool(m.AddNameserver("ns1.panel.test", "192.0.2.1")), "nameserver");
    benchtest::benchMust(bool(m.AddNameserver("ns2.panel.test", "192.0.2.2")), "nameserver");
    srv->domainsPages = std::make_unique<DomainsPages>(
        DomainsPagesDeps{.dns = m, .kit = *srv->kit, .accounts = *srv->accounts, .cfg = srv->cfg});
  }
  // The account user<uid>, which owns the zone name.
  void addAccountWithZone(int uid, const std::string& name) {
    model::Account a;
    a.Username = "user" + std::to_string(uid);
    a.UID = a.GID = uid;
    a.Home = "/home/" + a.Username;
    a.Plan = "Default";
    benchtest::benchMust(bool(state::Save(*srv->store, "accounts", a.Username, a)), "account");
    benchtest::benchMust(bool(m.CreateMasterZone(name, a.Username)), "zone");
  }
};

struct RecordsHost : ZonesHost {
  std::string owner;

  explicit RecordsHost(int records) : ZonesHost("records-bench") {
    addAccountWithZone(10000, kRecordsZone);
    std::vector<dns::RR> rows;
    for (int i = 0; i < records; ++i) rows.push_back(zoneRecord(i));
    auto applied = m.ApplyRecords(kRecordsZone, rows);
    if (!applied) std::fprintf(stderr, "records: %s\n", applied.error().message().c_str());
    benchtest::benchMust(bool(applied), "records");
    owner = panel.Cookie(kRecordsOwner, "user");
    BenchPanel::Settle();
  }
};

// The Domains list of a host of records accounts, each owning a zone and a site, as the
// administrator sees it.
struct DomainsHost : ZonesHost {
  std::string admin;

  explicit DomainsHost(int records) : ZonesHost("domains-bench") {
    panel.Seed("accounts", records, [](int i) {
      model::Account a = benchtest::BenchAccount(i);
      return std::pair{a.Username, a};
    });
    panel.Seed(site::kKind, records, [records](int i) {
      model::Site s = benchtest::BenchSite(i, records);
      return std::pair{s.ID, s};
    });
    // Each zone made in the engine as CreateMasterZone makes it, and its record seeded.
    dns::testing::MemoryEngine engine(zones, mu, calls);
    const std::vector<dns::Nameserver> ns = m.Config().Nameservers;
    const dns::ZoneDefaults defaults = m.Defaults();
    const uint32_t serial = dns::NextSerial(0, defaults.SerialFmt);
    panel.Seed("dnszones", records, [&](int i) {
      dns::Zone z;
      z.Name = "zone" + std::to_string(i) + ".example.test";
      z.Owner = "user" + std::to_string(10000 + i);
      z.Type = "master";
      z.Created = base::Time::Now().UTC();
      benchtest::benchMust(bool(engine.CreateMasterZone(z.Name, ns, serial, defaults)), "zone");
      return std::pair{z.Name, z};
    });
    admin = panel.Cookie("root", "admin");
    BenchPanel::Settle();
  }
};

DomainsHost& domainsHost(int records) {
  static std::map<int, std::unique_ptr<DomainsHost>> hosts;
  auto& host = hosts[records];
  if (!host) host = std::make_unique<DomainsHost>(records);
  return *host;
}

RecordsHost& recordsHost(int records) {
  static std::map<int, std::unique_ptr<RecordsHost>> hosts;
  auto& host = hosts[records];
  if (!host) host = std::make_unique<RecordsHost>(records);
  return *host;
}

const std::string kRecordsEditor = std::string("/app/domains/") + kRecordsZone;

void BM_ZoneRecordsEditor(benchmark::State& state) {
  RecordsHost& host = recordsHost(static_cast<int>(state.range(0)));
  benchtest::RenderEach(state, host.srv->Handler(), kRecordsEditor, {{"Cookie", host.owner}});
}
void BM_ZoneRecordsEditorServed(benchmark::State& state) {
  RecordsHost& host = recordsHost(static_cast<int>(state.range(0)));
  benchtest::ServedBesideNginx(state, host.panel, kRecordsEditor, {{"Cookie", host.owner}});
}

// The handler alone, for a profile of the page's own work.
void BM_DomainsListGrownHost(benchmark::State& state) {
  DomainsHost& host = domainsHost(static_cast<int>(state.range(0)));
  benchtest::RenderEach(state, host.srv->Handler(), "/app/domains", {{"Cookie", host.admin}});
}

void BM_DomainsListGrownHostServed(benchmark::State& state) {
  DomainsHost& host = domainsHost(static_cast<int>(state.range(0)));
  benchtest::ServedBesideNginx(state, host.panel, "/app/domains", {{"Cookie", host.admin}});
}

BENCHMARK(BM_ZoneRecordsEditor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoneRecordsEditorServed)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DomainsListGrownHost)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_DomainsListGrownHostServed)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace panel::server
