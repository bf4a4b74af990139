/*
 * Answers administrators' requests about database health. The two report handlers pass a manager
 * pointer to dbload and send the JSON it builds, while the enable handler turns its work into a
 * job and replies through jobResponse. The role is checked before a manager is used, and a refusal
 * is a 403.
 */
#include "internal/server/monitoring/dbobs.h"

#include <string>

#include "internal/dbload/reports.h"
#include "internal/httpd/mux.h"
#include "internal/job/manager.h"
#include "internal/pg/manager.h"
#include "internal/server/jobreply.h"
#include "internal/server/respond.h"

namespace panel::server {

void DBObsPage::handleObsMysql(httpd::ResponseWriter& w, httpd::Request&, const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  writeJSONText(w, 200, dbload::myDiagData(deps.mysql));
}

void DBObsPage::handleObsPg(httpd::ResponseWriter& w, httpd::Request&, const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  writeJSONText(w, 200, dbload::pgDiagData(deps.pg));
}

void DBObsPage::handleObsPgEnable(httpd::ResponseWriter& w, httpd::Request& r,
                                  const auth::Session& s) {
  if (s.Role != "admin" || r.Method != "POST") return httpd::Error(w, "forbidden", 403);
  // The null test has to come first, because Installed() is called through the pointer.
  if (!deps.pg || !deps.pg->Installed().second)
    return writeJSONText(w, 200, R"({"error":"PostgreSQL is not installed"})");
  // The closure copies this pointer and holds neither the page nor the request, so only the
  // manager must still exist when the job runs.
  pg::Manager* pg = deps.pg;
  auto j = deps.jobs.StartRef("Enable pg_stat_statements", "postgres",
                              [pg](job::Job& log) { return pg->EnableStatStatements(log); });
  jobResponse(w, r, j->ID, "/app/observability?tab=databases&job=" + j->ID);
}

}  // namespace panel::server
