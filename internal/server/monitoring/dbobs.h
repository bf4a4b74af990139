#pragma once
// The database health reports of the monitoring page, one JSON document per engine, and the
// switch that turns pg_stat_statements on as a job. Administrators only.
//
//   DBObsPage obs({.mysql = mysql.get(), .pg = pgMgr.get(), .jobs = *jobs});
//   routes.handle("/app/observability-pg", requireAuth(guarded(obs, &DBObsPage::handleObsPg)));

#include "internal/auth/session.h"
#include "internal/httpd/http.h"

namespace panel::db {
class Manager;
}
namespace panel::pg {
class Manager;
}
namespace panel::job {
class Manager;
}

namespace panel::server {

struct DBObsPageDeps {
  db::Manager* mysql;  // null without a MySQL handle
  pg::Manager* pg;     // null without a PostgreSQL handle
  job::Manager& jobs;
};

class DBObsPage {
 public:
  explicit DBObsPage(DBObsPageDeps deps) : deps(deps) {}

  void handleObsMysql(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleObsPg(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // POST: starts "Enable pg_stat_statements" in the lane "postgres".
  void handleObsPgEnable(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  DBObsPageDeps deps;
};

}  // namespace panel::server
