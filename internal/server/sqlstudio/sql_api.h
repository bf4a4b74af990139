#pragma once
// The SQL studio's MySQL JSON API under "/app/sql/<operation>": one back-end call per request
// under the caller's own identity (dbDefaultsFor), its result as one JSON object ({"error": ...}
// on failure). Only creating and dropping databases use the panel's root connection, with the
// account's name checks.
//
//   handle("/app/sql/", requireAuth(guarded(sqlAPI, &SQLAPI::handleSQLAPI)));

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "internal/auth/session.h"
#include "internal/db/manager.h"
#include "internal/httpd/http.h"

namespace panel::server {

class AccountFacts;
class PageKit;

struct SQLAPIDeps {
  db::Manager& mysql;
  PageKit& kit;
  AccountFacts& accounts;
  // Whether the account is at its plan's database limit, and the limit.
  std::function<std::pair<bool, int64_t>(std::string_view account)> dbQuotaExceeded;
};

class SQLAPI {
 public:
  explicit SQLAPI(SQLAPIDeps deps) : deps(std::move(deps)) {}
  void handleSQLAPI(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  SQLAPIDeps deps;
};

}  // namespace panel::server
