// The jobs area: the jobs and events pages and the dashboard with what it counts and ranks of
// the other subsystems; the plans' job-log view.

#include "internal/server/jobs/jobs.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/analytics/collector.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"
#include "internal/dns/bind.h"
#include "internal/dns/manager.h"
#include "internal/firewall/fail2ban.h"
#include "internal/ftp/ftp.h"
#include "internal/job/logview.h"
#include "internal/mail/manager.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/dbsizes.h"
#include "internal/notify/notify.h"
#include "internal/pg/activity.h"
#include "internal/pg/manager.h"
#include "internal/php/build.h"
#include "internal/server/jobs/dashboard.h"
#include "internal/server/jobs/events.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/site/manager.h"
#include "internal/state/decoded.h"
#include "internal/usage/usage.h"

namespace panel::server {
namespace {

using metrics::DBSizeCollector;

// The MySQL-family databases of the kept inventory, counted and ranked by owner once per reading
// of it, with the sizes of the size collector's last pass (measured here only for databases
// made since): a view asks the server nothing while the inventory stands.
class DashMySQLIndex {
 public:
  DashDBTally Of(Server& s, std::string_view owner) {
    if (!s.mysql->Installed().second) return {};
    auto inventory = s.mysqlInventory->Get();
    if (!inventory) return {};
    std::scoped_lock lock(mu);
    if (*inventory != from) rebuild(s, *inventory);
    auto it = tallies.find(owner);
    return it == tallies.end() ? DashDBTally{} : it->second;
  }

 private:
  void rebuild(Server& s, const std::shared_ptr<const db::Inventory>& inventory) {
    std::vector<std::string> names;
    names.reserve(inventory->Databases.size());
    for (const db::Database& d : inventory->Databases) names.push_back(d.Name);
    auto measure = [](const std::vector<std::string>& fresh) -> std::map<std::string, int64_t> {
      auto c = db::lease();
      if (!c) return {};
      auto got = db::databaseSizes(**c, fresh);
      return got ? std::move(*got) : std::map<std::string, int64_t>{};
    };
    std::map<std::string, int64_t> sizes = DBSizeCollector::RecentOr(
        s.dbSizes.get(), DBSizeCollector::Figure::Sizes, names, "", measure);
    tallies.clear();
    DashDBTally& server = tallies[""];
    for (const db::Database& d : inventory->Databases) {
      auto size = sizes.find(d.Name);
      DashDB row{d.Name, d.Owner, size == sizes.end() ? 0 : size->second};
      tallyDatabase(server, row);
      if (!d.Owner.empty()) tallyDatabase(tallies[d.Owner], row);
    }
    from = inventory;
  }

  // Guards both below; held through a rebuild, so that views arriving meanwhile wait for it
  // rather than each reading the sizes again.
  std::mutex mu;
  std::shared_ptr<const db::Inventory> from;
  std::map<std::string, DashDBTally, std::less<>> tallies;  // by owner, "" for the server
};

// Every PostgreSQL database under its full name, its owner by the ownership rule over the
// accounts; or one account's under their short names.
std::vector<DashDB> dashPG(Server& s, std::string_view owner) {
  std::vector<DashDB> out;
  if (!s.pgMgr || !s.pgMgr->Installed().second) return out;
  if (!owner.empty()) {
    if (auto dbs = s.pgMgr->Databases(owner))
      for (const pg::DB& d : *dbs) out.push_back({d.Name, std::string(owner), d.SizeBytes});
    return out;
  }
  std::vector<std::string> accounts;
  if (auto names = s.accounts->accountNames()) accounts = std::move(*names);
  // Sizes from the size collector's last pass where it is recent: the page is not cached, and
  // sizing walks every file of every database.
  auto names = s.pgMgr->AllDatabaseNames();
  if (!names) return out;
  std::map<std::string, int64_t> sizes =
      DBSizeCollector::RecentOr(s.dbSizes.get(), DBSizeCollector::Figure::Sizes, *names,
                                "pg:", [&](const std::vector<std::string>& fresh) {
                                  auto got = s.pgMgr->DatabaseSizes(fresh);
                                  return got ? std::move(*got) : std::map<std::string, int64_t>{};
                                });
  for (const auto& [name, bytes] : sizes) out.push_back({name, pg::ownerOf(name, accounts), bytes});
  return out;
}

std::optional<dashboard::SQLReading> dashSQL(Server& s) {
  if (!s.mysql->Installed().second) return std::nullopt;
  auto st = s.mysql->GlobalStatus({"Questions", "Threads_connected"});
  if (!st) return std::nullopt;
  auto get = [&](const char* name) {
    auto it = st->find(name);
    return it == st->end() ? int64_t{0} : it->second;
  };
  return dashboard::SQLReading{.questions = get("Questions"), .conns = get("Threads_connected")};
}

std::optional<dashboard::PGReading> dashPGVitals(Server& s) {
  if (!s.pgMgr || !s.pgMgr->Installed().second) return std::nullopt;
  auto v = s.pgMgr->Vitals();
  if (!v) return std::nullopt;
  return dashboard::PGReading{.backends = v->Backends, .maxConns = v->MaxConns, .xacts = v->Xacts};
}

}  // namespace

void wireJobs(Server& s) {
  s.jobsPage = std::make_unique<JobsPage>(JobsPageDeps{.store = *s.store,
                                                       .jobs = *s.jobs,
                                                       .kit = *s.kit,
                                                       .accounts = *s.accounts,
                                                       .notifier = *s.notifier});
  s.eventsPage = std::make_unique<EventsPage>(EventsPageDeps{.bus = *s.events});
  // FTP logins of an owner, or of everyone for "": the counts and the live vitals alike. The
  // records are kept decoded while their files stand; listing them through the FTP manager
  // would read and parse every one at every view.
  auto ftpUsers =
      std::make_shared<state::DecodedRecords<model::FTPUser>>(*s.store, std::string(ftp::kKind));
  auto ftpAccounts = [ftpUsers](std::string_view owner) {
    auto users = ftpUsers->Readable();
    if (!users) return int64_t{0};
    if (owner.empty()) return static_cast<int64_t>((*users)->size());
    return static_cast<int64_t>(
        std::count_if((*users)->begin(), (*users)->end(),
                      [&](const model::FTPUser& u) { return u.Owner == owner; }));
  };
  s.dashboardPage = std::make_unique<DashboardPage>(DashboardPageDeps{
      .cfg = s.cfg,
      .store = *s.store,
      .accounts = *s.accounts,
      .databases = *s.databases,
      .kit = *s.kit,
      .phpSeries = [] { return php::InstalledSeries(); },
      .sites = [&s]() -> std::shared_ptr<const std::vector<model::Site>> {
        auto all = siteRecords(s).All();
        return all ? std::move(*all) : nullptr;
      },
      .usage = [&s](std::string_view user) { return s.usage->Get(user); },
      .siteVisits = [&s](std::string_view id, int64_t from,
                         int64_t to) { return s.analytics->KeptVisits(id, from, to); },
      .accountSeries =
          [&s](int64_t from, int64_t to, int points) {
            return s.accountMetrics ? s.accountMetrics->Query(from, to, points) : metrics::Series{};
          },
      .mysqlDatabases = [&s, index = std::make_shared<DashMySQLIndex>()](
                            std::string_view owner) { return index->Of(s, owner); },
      .pgDatabases = [&s](std::string_view owner) { return dashPG(s, owner); },
      .mailboxes =
          [&s] {
            auto boxes = s.mail->Records();
            return boxes ? std::move(*boxes) : nullptr;
          },
      .ftpAccounts = ftpAccounts,
      .dnsZones =
          [&s](std::string_view owner) {
            auto all = siteZones(s).AllZones();
            if (owner.empty()) return static_cast<int64_t>(all->size());
            return static_cast<int64_t>(std::count_if(
                all->begin(), all->end(), [&](const dns::Zone& z) { return z.Owner == owner; }));
          },
      .forwarders =
          [&s](std::string_view owner) {
            auto fw = owner.empty() ? s.mail->ListForwards() : s.mail->ListForwardsByOwner(owner);
            return fw ? static_cast<int64_t>(fw->size()) : int64_t{0};
          },
      .appStatuses = {},
      .dirSize = {},
      .live = {.facts = {},
               .services = {},
               .accounts = {},
               .blockedIPs =
                   [&s] {
                     return static_cast<int64_t>(
                         firewall::fwBlockedIPs(s.cfg.Get()->Firewall).size());
                   },
               .ftpConns = {},
               .ftpAccounts = [ftpAccounts] { return ftpAccounts(""); },
               .sqlStatus = [&s] { return dashSQL(s); },
               .pgVitals = [&s] { return dashPGVitals(s); },
               .bindQueries = [&s]() -> std::optional<int64_t> {
                 if (dnsEngineFamily(s) != "bind") return std::nullopt;
                 return dns::BindQueryCount();
               }}});
  job::SetPlanJobLogView([&s](std::string_view user) { return s.kit->userPlan(user).JobLogView; });
}

}  // namespace panel::server
