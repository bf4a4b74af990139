// The databases area: the account databases page and the MySQL server page over the
// MySQL-family server.

#include "internal/server/databases/databases.h"

#include "internal/account/account.h"
#include "internal/db/manager.h"
#include "internal/firewall/apply.h"
#include "internal/jail/mounts.h"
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

void wireDatabases(Server& s) {
  s.databasesPage = std::make_unique<DatabasesPage>(
      DatabasesPageDeps{.mysql = *s.mysql, .kit = *s.kit, .accounts = *s.accounts});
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
