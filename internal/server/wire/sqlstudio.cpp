// The SQL studio area: its page and the JSON APIs of the two engines, each refusing a write
// that would take the account over its plan's database quota.

#include "internal/db/manager.h"
#include "internal/pg/manager.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/sqlstudio/pgsql_api.h"
#include "internal/server/sqlstudio/sql.h"
#include "internal/server/sqlstudio/sql_api.h"
#include "internal/server/wire/wire.h"

namespace panel::server {

void wireSQLStudio(Server& s) {
  s.sqlPage = std::make_unique<SQLStudioPage>(SQLStudioPageDeps{
      .mysql = *s.mysql, .pg = s.pgMgr.get(), .kit = *s.kit, .accounts = *s.accounts});
  s.pgsqlAPI = std::make_unique<PgSQLAPI>(
      PgSQLAPIDeps{.pg = s.pgMgr.get(),
                   .kit = *s.kit,
                   .accounts = *s.accounts,
                   .pgQuotaExceeded = [&s](std::string_view account, bool isAdmin) {
                     return pgQuotaExceeded(s, account, isAdmin);
                   }});
  s.sqlAPI = std::make_unique<SQLAPI>(SQLAPIDeps{.mysql = *s.mysql,
                                                 .kit = *s.kit,
                                                 .accounts = *s.accounts,
                                                 .dbQuotaExceeded = [&s](std::string_view account) {
                                                   return dbQuotaExceeded(s, account, false);
                                                 }});
}

}  // namespace panel::server
