// The databases area: the account databases page and the MySQL server page over the
// MySQL-family server.

#include "internal/server/databases/databases.h"

#include <algorithm>

#include "internal/account/account.h"
#include "internal/db/manager.h"
#include "internal/firewall/apply.h"
#include "internal/jail/mounts.h"
#include "internal/pg/manager.h"
#include "internal/server/databases/dbserver.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/system/system.h"

namespace panel::server {

std::pair<bool, int64_t> dbQuotaExceeded(Server& s, std::string_view account, bool isAdmin) {
  return s.databasesPage->dbQuotaExceeded(account, isAdmin);
}

std::map<std::string, int64_t> dbStorageByOwner(Server& s,
                                                const std::vector<std::string>& accounts) {
  // Each engine by its own ownership rule, credited only to the accounts asked for: a MySQL
  // name belongs to the text before its first "_" (MySQL owners hold no "_", so bob_x_shop is
  // bob's "x_shop"), a PostgreSQL name to the longest account prefix (bob_x_shop is bob_x's).
  std::map<std::string, int64_t> out;
  for (const auto& [owner, bytes] : s.databasesPage->dbStorageByOwner())
    if (std::find(accounts.begin(), accounts.end(), owner) != accounts.end()) out[owner] = bytes;
  if (s.pgMgr && s.pgMgr->Installed().second) {
    if (auto pg = s.pgMgr->StorageByOwner(accounts))
      for (const auto& [owner, bytes] : *pg) out[owner] += bytes;
  }
  return out;
}

void wireDatabases(Server& s) {
  s.databasesPage = std::make_unique<DatabasesPage>(
      DatabasesPageDeps{.mysql = *s.mysql,
                        .inventory = *s.mysqlInventory,
                        .kit = *s.kit,
                        .accounts = *s.accounts,
                        .render = *s.render,
                        .dbSizes = [&s] { return s.dbSizes.get(); }});
  s.dbServerPage = std::make_unique<DBServerPage>(
      DBServerPageDeps{.mysql = *s.mysql,
                       .jobs = *s.jobs,
                       .kit = *s.kit,
                       .cfg = s.cfg,
                       .firewallApply = [&s](base::Writer&) -> base::Result<void> {
                         s.firewall->fwBootApply();
                         return {};
                       },
                       .remountJails =
                           [&s](base::Writer& log) {
                             auto all = s.accountMgr->List();
                             if (!all) return;
                             for (const model::Account& a : *all)
                               if (a.Jailed) base::Ignore(jail::RemountMySQL(a.Username, log));
                           },
                       .unitActive = [](std::string_view unit) { return unitActive(unit); },
                       .serverIPs = [] { return system::ServerIPs(); },
                       .pdnsUsesMySQL = [] { return powerDNSUsesMySQL(); },
                       .memMB = [] { return memTotalMB(); }});
}

}  // namespace panel::server
