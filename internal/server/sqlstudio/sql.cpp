/*
 * Builds the page frame for the MySQL and PostgreSQL studios. The session entry points turn a
 * session into a page and pass it to the page-level handlers, which test a non-administrator's
 * permission, find out whether the engine is installed and end in one shared renderer. That
 * renderer adds the studio's boot record and assets only for an installed engine, and otherwise
 * renders the same template without them.
 */
#include "internal/server/sqlstudio/sql.h"

#include <utility>

#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/sqlstudio/sqlstudio.h"

namespace panel::server {

std::string dbDefaultsFor(const auth::Session& s) {
  if (s.IsAdmin()) return std::string(db::kRootMyCnf);
  return db::AccountIdentity(s.User);
}

void SQLStudioPage::handleSQLPage(httpd::ResponseWriter& w, httpd::Request& r,
                                  const auth::Session& s) {
  handleSQL(w, r, deps.kit.appPageFor(&r, s, "sql", "SQL"));
}

void SQLStudioPage::handleSQL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (!page.IsAdmin) {
    // The permission lookup wants a session but only the page arrives here, so one is rebuilt for
    // the account the page acts as.
    auth::Session s{.User = page.ActingAs, .Role = "user", .Expires = {}};
    if (!deps.kit.navPerms(s)["mysql"]) return renderError(deps.kit, w, r, page, 403);
  }
  renderSQLStudio(w, deps.mysql.Installed().second, std::move(page), "mysql");
}

void SQLStudioPage::handlePgSQLPage(httpd::ResponseWriter& w, httpd::Request& r,
                                    const auth::Session& s) {
  handlePgSQL(w, r, deps.kit.appPageFor(&r, s, "pgsql", "PostgreSQL"));
}

void SQLStudioPage::handlePgSQL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  // Stays empty for an administrator and when the role lookup fails; the page is rendered in both
  // cases.
  std::vector<std::string> roles;
  if (!page.IsAdmin) {
    auth::Session s{.User = page.ActingAs, .Role = "user", .Expires = {}};
    if (!deps.kit.navPerms(s)["postgres"]) return renderError(deps.kit, w, r, page, 403);
    if (deps.pg) {
      if (auto list = deps.pg->Roles(page.ActingAs)) {
        for (const pg::Role& role : *list) roles.push_back(role.Full);
      }
    }
  }
  // The pointer is tested first, so a null manager gives false and is never called.
  bool installed = deps.pg && deps.pg->Installed().second;
  renderSQLStudio(w, installed, std::move(page), "postgres", std::move(roles));
}

void SQLStudioPage::renderSQLStudio(httpd::ResponseWriter& w, bool installed, web::Page page,
                                    const std::string& engine, std::vector<std::string> roles) {
  tmpl::Map view{{"Engine", engine}, {"Installed", installed}};
  if (installed) {
    sqlstudio::Boot boot;
    boot.Engine = engine;
    boot.APIBase = engine == "mysql" ? "/app/sql" : "/app/pgsql";
    boot.IsAdmin = page.IsAdmin;
    boot.Me = page.ActingAs;
    boot.Lang = page.Lang;
    boot.T = i18n::For(page.Lang)->PrefixMap("sqls.");
    boot.Roles = std::move(roles);
    if (page.IsAdmin) {
      // A failed lookup leaves the list empty. "admin" must be appended after this assignment,
      // which would otherwise overwrite it: alice and bob become alice, bob, admin for MySQL.
      if (auto names = deps.accounts.accountNames()) boot.Accounts = *names;
      if (engine == "mysql") boot.Accounts.push_back("admin");
    }
    auto studio = sqlstudio::Page(boot);
    if (!studio) return httpd::Error(w, studio.error().message(), 500);
    tmpl::List css(studio->CSS.begin(), studio->CSS.end());
    view["Studio"] = tmpl::Map{
        {"Boot", tmpl::Value::JS(studio->Boot)}, {"JS", studio->JS}, {"CSS", std::move(css)}};
  }
  // Moved in last, after the boot record has read what it needs from the page.
  page.Body = std::move(view);
  deps.kit.render(w, "sqlstudio", page);
}

}  // namespace panel::server
