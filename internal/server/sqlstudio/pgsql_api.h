#pragma once
// The SQL studio's PostgreSQL JSON API under "/app/pgsql/<operation>", the same operations and
// reply shapes as the MySQL API: every data operation acts as the caller's own PostgreSQL
// identity (the role "postgres" for an administrator, one of the account's login roles with
// its password from ~/.pgpass for an account user). Only creating and dropping databases act as
// the superuser, through the PostgreSQL manager's ownership checks.
//
//   handle("/app/pgsql/", requireAuth(guarded(pgsqlAPI, &PgSQLAPI::handlePgSQLAPI)));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/pg/manager.h"

namespace panel::server {

class AccountFacts;
class PageKit;

// The account a PostgreSQL studio request is scoped to: for an administrator the "user"
// parameter (query, then form; may be empty), for anyone else the session's user.
std::string pgSQLScope(const auth::Session& s, httpd::Request& r);

struct PgSQLAPIDeps {
  pg::Manager* pg;  // nullptr: PostgreSQL is not part of this panel
  PageKit& kit;
  AccountFacts& accounts;
  // Whether the account is at its plan's PostgreSQL database limit, and the limit.
  std::function<std::pair<bool, int64_t>(std::string_view account, bool isAdmin)> pgQuotaExceeded;
};

class PgSQLAPI {
 public:
  explicit PgSQLAPI(PgSQLAPIDeps deps) : deps(std::move(deps)) {}
  void handlePgSQLAPI(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The full name of the account's login role to act as: the "role" parameter when it names
  // one of the account's roles, else the account's first; "" when it has none.
  std::string pgSQLRole(std::string_view account, httpd::Request& r);
  // The identity of the request: the superuser for an administrator, else the role with its
  // password from the account's ~/.pgpass.
  base::Result<pg::Identity> pgUICreds(const auth::Session& s, std::string_view account,
                                       std::string_view role);

 private:
  // Whether op is a read operation; answered when it is.
  bool pgSQLRead(httpd::ResponseWriter& w, httpd::Request& r, std::string_view op,
                 const pg::Identity& id, const auth::Session& s, const std::string& account,
                 const std::string& role);
  bool pgSQLWrite(httpd::ResponseWriter& w, httpd::Request& r, std::string_view op,
                  const pg::Identity& id, const auth::Session& s, const std::string& account,
                  const std::string& role);
  PgSQLAPIDeps deps;
};

}  // namespace panel::server
