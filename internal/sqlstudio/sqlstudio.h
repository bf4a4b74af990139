#pragma once
// The SQL studio's browser application: its compiled bundle (built from ui/ into ui/dist and
// part of the program, served under "/static/sqlstudio/" without a session), and the page data
// that places it: the boot record as a JSON data block (the panel's security policy runs no
// inline script; the bundle reads the block into window.__SQLBOOT before it mounts on
// #sqlstudio-app) and the hashed script and style names from the bundle manifest.
//
//   auto page = TRY(sqlstudio::Page(boot));
//   view["Studio"] = sqlstudio::ToValue(page);

#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/embed/embed.h"
#include "internal/httpd/http.h"

namespace panel::sqlstudio {

// What the application learns from the page.
struct Boot {
  std::string Engine;   // "mysql" or "postgres"
  std::string APIBase;  // "/app/sql" or "/app/pgsql"
  bool IsAdmin = false;
  std::vector<std::string> Accounts;  // administrators: the accounts (MySQL: and "admin")
  std::vector<std::string> Roles;     // PostgreSQL account users: the account's login roles
  std::string Me;
  std::string Lang;
  std::map<std::string, std::string> T;  // the "sqls." texts without the prefix

  template <class V>
  void fields(V& v) {
    v("Engine", Engine, "-", {.json = "engine"});
    v("APIBase", APIBase, "-", {.json = "apiBase"});
    v("IsAdmin", IsAdmin, "-", {.json = "isAdmin"});
    v("Accounts", Accounts, "-", {.json = "accounts"});
    v("Roles", Roles, "-", {.json = "roles"});
    v("Me", Me, "-", {.json = "me"});
    v("Lang", Lang, "-", {.json = "lang"});
    v("T", T, "-", {.json = "t"});
  }
};

// What the page template places.
struct StudioPage {
  std::string Boot;              // the boot record as JSON, safe inside a script element
  std::string JS;                // the script inside the bundle
  std::vector<std::string> CSS;  // its style sheets inside the bundle, in manifest order
};

// The boot record as JSON in which "<", ">", "&", U+2028 and U+2029 are \u escapes.
std::string BootJSON(const Boot& b);

// The page data from the compiled-in bundle or the given one; fails when the manifest is
// missing, unreadable or has no "index.html" entry.
base::Result<StudioPage> Page(const Boot& boot);
base::Result<StudioPage> Page(const embed::FS& bundle, const Boot& boot);

// The handler of "/static/sqlstudio/": the bundle's files.
httpd::Handler Assets();
httpd::Handler Assets(const embed::FS& bundle);

}  // namespace panel::sqlstudio
