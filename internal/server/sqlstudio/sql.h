#pragma once
// The SQL studio pages ("/app/sql" for the host's MySQL-family server, "/app/pgsql" for its
// PostgreSQL cluster): the page frame with the studio application and its boot record, or the
// card that says the engine is not installed; and the MySQL identity rule of the studio's JSON
// API: an administrator acts as the server's root, an account user as the account's own
// database user named in ~/.my.cnf.
//
//   SQLStudioPage page({.mysql = mysql, .kit = kit, .accounts = accounts});
//   section("sql", page(sqlPage, &SQLStudioPage::handleSQL));

#include <string>
#include <vector>

#include "internal/auth/session.h"
#include "internal/db/manager.h"
#include "internal/pg/manager.h"
#include "internal/httpd/http.h"
#include "internal/web/page.h"

namespace panel::server {

class AccountFacts;
class PageKit;

// The MySQL identity file of the session: "/root/.my.cnf" for an administrator, the account's
// ~/.my.cnf when it is a regular file the account owns (not a link), else "" (no identity).
std::string dbDefaultsFor(const auth::Session& s);

struct SQLStudioPageDeps {
  db::Manager& mysql;
  pg::Manager* pg;  // nullptr: PostgreSQL counts as not installed
  PageKit& kit;
  AccountFacts& accounts;
};

class SQLStudioPage {
 public:
  explicit SQLStudioPage(SQLStudioPageDeps deps) : deps(deps) {}

  // "/app/sql" (any method) and the section "sql".
  void handleSQLPage(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleSQL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // "/app/pgsql" (any method) and the section "pgsql".
  void handlePgSQLPage(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handlePgSQL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

 private:
  void renderSQLStudio(httpd::ResponseWriter& w, bool installed, web::Page page,
                       const std::string& engine, std::vector<std::string> roles = {});
  SQLStudioPageDeps deps;
};

}  // namespace panel::server
