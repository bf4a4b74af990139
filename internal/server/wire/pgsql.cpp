// The PostgreSQL area: the account PostgreSQL page and the PostgreSQL server page, whose
// install and removal bring the jailed accounts' cages and PHP along.

#include "internal/firewall/apply.h"
#include "internal/pg/manager.h"
#include "internal/server/page_kit.h"
#include "internal/server/pgsql/pgdatabases.h"
#include "internal/server/pgsql/pgserver.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/sysinfo/sysinfo.h"

namespace panel::server {

std::pair<bool, int64_t> pgQuotaExceeded(Server& s, std::string_view account, bool isAdmin) {
  return s.pgDatabasesPage->pgQuotaExceeded(account, isAdmin);
}

void wirePgSQL(Server& s) {
  s.pgDatabasesPage = std::make_unique<PGDatabasesPage>(
      PGDatabasesPageDeps{.pg = *s.pgMgr, .kit = *s.kit, .accounts = *s.accounts});
  s.pgServerPage = std::make_unique<PGServerPage>(PGServerPageDeps{
      .pg = *s.pgMgr,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .work = {.refreshJails = [&s](base::Writer& log) { refreshJailsPostgres(s, log); },
               .unmountJails = [&s](base::Writer& log) { unmountJailsPostgres(s, log); },
               .enablePHP = enablePHPForPostgres,
               .firewallApply = [&s] { s.firewall->fwBootApply(); },
               .ramKB = [] { return static_cast<int64_t>(sysinfo::Collect("/").MemTotalKB); }}});
}

}  // namespace panel::server
