#pragma once
// The account PostgreSQL page (section "pgdatabases", "/app/pgdatabases"): an account owner, or
// an administrator for any account, manages the account's databases, login roles, access
// levels and remote access, downloads a database as a gzip SQL dump (?dump=) and uploads one.
// The work is the PostgreSQL manager's (internal/pg); this page reads forms, checks the plan
// and the target account, and shows refusals inline with the input kept (422).
//
//   PGDatabasesPage page({.pg = pg, .kit = kit, .accounts = accounts});
//   section("pgdatabases", page(pgDatabasesPage, &PGDatabasesPage::handlePgDatabases));

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/pg/manager.h"
#include "internal/server/facts.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// The database facts of the shell, from the PostgreSQL manager.
class PGDatabaseFacts : public DatabaseFacts {
 public:
  explicit PGDatabaseFacts(pg::Manager& pg) : pg(pg) {}
  bool pgInstalled() override { return pg.Installed().second; }

 private:
  pg::Manager& pg;
};

struct PGDBRow {
  std::string Name, Full, Size;
};
struct PGRoleRow {
  std::string Name, Full;
  int64_t ConnLim = 0;
};
struct PGGrantRow {
  std::string Role, DB, Access;
};
struct PGRemoteRow {
  std::string Role, CIDR, Label, Preset;
};

// The body of the template "pgdatabases".
struct PGDatabasesView {
  std::string ActiveTab = "databases";
  bool Installed = false;
  bool AllowRemote = false;
  bool RemoteAllowed = false;
  bool IsAdmin = false;
  std::vector<std::string> Accounts;
  std::string Selected;
  std::vector<PGDBRow> Databases;
  std::vector<PGRoleRow> Roles;
  std::vector<PGGrantRow> Grants;
  std::vector<PGRemoteRow> Remote;
  std::string Err;
  // The refused form's input, shown again: the action and its fields.
  std::string FormAction;
  std::map<std::string, std::string> Form;
  // A password the panel generated for a role just created or changed, shown in this one reply
  // only; it is never stored with the page or written to a log.
  std::string GeneratedRole, GeneratedPassword;
};
tmpl::Value ToValue(const PGDatabasesView& v);

// The access level and flags of the assign form: "custom" with the seven "p_" boxes ticked
// ("on"), "readonly" and "readwrite" as they are, anything else the owner level.
std::pair<std::string, pg::Privs> pgParseLevel(
    std::string_view level, const std::function<std::string(std::string_view)>& field);
// The network of a remote preset: "ip" with an address (a bare IPv4 address gets "/32", a bare
// IPv6 one "/128"; empty gives none), "any" 0.0.0.0/0, anything else none. Fails when the
// address is not a network in prefix notation.
base::Result<std::optional<pg::RemoteRule>> pgPresetCIDR(std::string_view preset,
                                                         std::string_view addr);

struct PGDatabasesPageDeps {
  pg::Manager& pg;
  PageKit& kit;
  AccountFacts& accounts;
};

class PGDatabasesPage {
 public:
  explicit PGDatabasesPage(PGDatabasesPageDeps deps) : deps(deps) {}

  void handlePgDatabases(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // Whether the account has as many databases as its plan allows, and the limit.
  std::pair<bool, int64_t> pgQuotaExceeded(std::string_view account, bool isAdmin);
  bool pgRemoteAllowed(std::string_view account, bool isAdmin);

 private:
  struct Outcome {
    std::string redirect;  // success: the page to go to
    std::string err;       // refusal: the banner text
    // success with a generated password: the role and the password, shown once
    std::string generatedRole = {}, generatedPassword = {};
  };
  std::string pgTargetOwner(httpd::Request& r, const web::Page& page);
  Outcome action(httpd::Request& r, const std::string& owner, bool isAdmin);
  // A role action's success: back to the roles tab, or, for a generated password, this page
  // showing it once.
  static Outcome roleDone(std::string role, std::pair<std::string, bool> pw);
  Outcome importUpload(httpd::Request& r, const std::string& owner);
  Outcome savePgRemote(httpd::Request& r, const std::string& owner, bool isAdmin);
  // The first role with DDL on db whose password ~/.pgpass holds, with that password.
  std::pair<std::string, std::string> pgWriteRoleFor(const std::string& owner,
                                                     const std::string& db,
                                                     const std::string& home);
  void download(httpd::ResponseWriter& w, const std::string& owner, const std::string& db);

  PGDatabasesPageDeps deps;
};

}  // namespace panel::server
