/*
 * Serves the PostgreSQL page: shows an account's databases, login roles, grants and remote rules,
 * and carries out the changes posted from its tabs. handlePgDatabases settles which account the
 * request is about with pgTargetOwner, then streams a dump or, for a POST, runs action; unless
 * that ends in a redirect, it fills a PGDatabasesView that ToValue turns into template data.
 * Changes report through an Outcome: a redirect on success, an error text on refusal, or a
 * generated password the same response must show. The settled owner goes into every manager call
 * that changes something.
 */
#include "internal/server/pgsql/pgdatabases.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/databases/download.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

// 256 MiB, the memory limit importUpload gives the form parser; UploadReader copes with a file
// held in memory or spilled to disk.
constexpr int64_t kUploadMemory = int64_t{256} << 20;

std::string lower(std::string_view s) {
  std::string out(base::TrimSpace(s));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Lets a form post either the full or the short name: for owner "bob", "bob_shop" and "shop" both
// give "shop". Only one prefix goes, so "bob_bob_x" gives "bob_x".
std::string stripPrefix(std::string_view name, const std::string& owner) {
  std::string prefix = owner + "_";
  std::string n(base::TrimSpace(name));
  if (n.starts_with(prefix)) n.erase(0, prefix.size());
  return n;
}

// Matches the exact English text of Label(), so a label reworded there drops to the last line,
// which shows the custom wording followed by a summary of the privileges.
std::string accessLabel(const i18n::Catalog& T, const pg::DBGrant& g) {
  std::string label = g.Label();
  if (label == "Owner (full)") return T.T("db.pg.acc_owner");
  if (label == "Read & write") return T.T("db.pg.acc_readwrite");
  if (label == "Read-only") return T.T("db.pg.acc_readonly");
  if (label == "Custom") return T.T("db.pg.acc_custom");
  return T.T("db.pg.acc_custom") + ": " + g.P.summary();
}

}  // namespace

// AllowRemote and RemoteAllowed are different answers: the first is the server-wide setting, the
// second also weighs the account's plan, as pgRemoteAllowed computes it.
tmpl::Value ToValue(const PGDatabasesView& v) {
  tmpl::List dbs, roles, grants, remote, accounts;
  for (const auto& d : v.Databases)
    dbs.push_back(tmpl::Map{{"Name", d.Name}, {"Full", d.Full}, {"Size", d.Size}});
  for (const auto& r : v.Roles)
    roles.push_back(tmpl::Map{{"Name", r.Name}, {"Full", r.Full}, {"ConnLim", r.ConnLim}});
  for (const auto& g : v.Grants)
    grants.push_back(tmpl::Map{{"Role", g.Role}, {"DB", g.DB}, {"Access", g.Access}});
  for (const auto& r : v.Remote)
    remote.push_back(
        tmpl::Map{{"Role", r.Role}, {"CIDR", r.CIDR}, {"Label", r.Label}, {"Preset", r.Preset}});
  for (const auto& a : v.Accounts) accounts.emplace_back(a);
  tmpl::Map form;
  for (const auto& [k, val] : v.Form) form.emplace(k, val);
  return tmpl::Map{{"ActiveTab", v.ActiveTab},
                   {"Installed", v.Installed},
                   {"AllowRemote", v.AllowRemote},
                   {"RemoteAllowed", v.RemoteAllowed},
                   {"IsAdmin", v.IsAdmin},
                   {"Accounts", accounts},
                   {"Selected", v.Selected},
                   {"Databases", dbs},
                   {"Roles", roles},
                   {"Grants", grants},
                   {"Remote", remote},
                   {"Err", v.Err},
                   {"FormAction", v.FormAction},
                   {"Form", form},
                   {"GeneratedRole", v.GeneratedRole},
                   {"GeneratedPassword", v.GeneratedPassword}};
}

// The flags are filled only for "custom"; for the other levels the name alone carries the access
// and the flags stay at their defaults.
std::pair<std::string, pg::Privs> pgParseLevel(
    std::string_view level, const std::function<std::string(std::string_view)>& field) {
  if (level == "custom") {
    auto on = [&](std::string_view k) { return field(k) == "on"; };
    // Positional initialisation: the order here must follow the order of the members of pg::Privs.
    return {"custom",
            {on("p_select"), on("p_insert"), on("p_update"), on("p_delete"), on("p_truncate"),
             on("p_ddl"), on("p_temp")}};
  }
  if (level == "readonly" || level == "readwrite") return {std::string(level), {}};
  return {"owner", {}};
}

// Has three outcomes: a rule, an empty optional when the role is to have no remote access (another
// preset, or "ip" with a blank address), or an error for an address that does not parse. Owner and
// role stay blank in the rule; savePgRemote fills them in.
base::Result<std::optional<pg::RemoteRule>> pgPresetCIDR(std::string_view preset,
                                                         std::string_view addr) {
  if (preset == "any") return pg::RemoteRule{"", "", "0.0.0.0/0", "anywhere"};
  if (preset != "ip" || addr.empty()) return std::optional<pg::RemoteRule>{};
  std::string cidr(addr);
  // A bare address becomes a network of one host: /32 for IPv4, /128 for IPv6. Text that is
  // neither passes on unchanged for validCIDR to judge.
  if (cidr.find('/') == std::string::npos) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, cidr.c_str(), buf) == 1) {
      cidr += "/32";
    } else if (inet_pton(AF_INET6, cidr.c_str(), buf) == 1) {
      cidr += "/128";
    }
  }
  // The message quotes addr rather than cidr, so users see what they typed, without an added
  // suffix.
  if (!pg::validCIDR(cidr)) {
    return base::Err("{} is not an IP address or a network such as 203.0.113.0/24",
                     base::Quote(addr));
  }
  return pg::RemoteRule{"", "", cidr, "specific"};
}

// The second value is the plan's limit, meaningful only when the first is true. Administrators and
// plans with a limit of 0 or less are not held to a count.
std::pair<bool, int64_t> PGDatabasesPage::pgQuotaExceeded(std::string_view account, bool isAdmin) {
  if (isAdmin) return {false, 0};
  model::Plan plan = deps.accounts.userPlan(account);
  if (plan.MaxPGDatabases <= 0) return {false, 0};
  auto dbs = deps.pg.Databases(account);
  int64_t n = dbs ? static_cast<int64_t>(dbs->size()) : 0;
  // Asked before a database is created, hence >=: with a limit of 3, the third is allowed at a
  // count of 2 and a fourth is refused at 3.
  if (n >= plan.MaxPGDatabases) return {true, plan.MaxPGDatabases};
  return {false, 0};
}

// The server-wide switch binds administrators too; they are excused only from the plan's own
// switch.
bool PGDatabasesPage::pgRemoteAllowed(std::string_view account, bool isAdmin) {
  return deps.pg.LoadSettings().AllowRemote &&
         (isAdmin || deps.accounts.userPlan(account).AllowPGRemote);
}

std::string PGDatabasesPage::pgTargetOwner(httpd::Request& r, const web::Page& page) {
  std::string self = page.ActingAs.empty() ? page.User : page.ActingAs;
  // For anyone but an administrator the "user" parameter is ignored, which keeps a request from
  // naming someone else's account.
  if (!page.IsAdmin) return self;
  auto names = deps.accounts.accountNames();
  std::vector<std::string> list = names ? *names : std::vector<std::string>{};
  // The query wins over the posted field. A name counts only if it is in the account list;
  // otherwise the first account is taken, or the administrator's own name when the list is empty
  // or could not be read.
  std::string want(base::TrimSpace(r.URL.Query().Get("user")));
  if (want.empty()) want = base::TrimSpace(r.PostFormValue("user"));
  if (std::find(list.begin(), list.end(), want) != list.end()) return want;
  return list.empty() ? self : list.front();
}

// Finds the login an import can run under: the first role with a DDL grant on db whose password
// can be read from the pgpass file in home. A role without a stored password is passed over, and a
// pair of empty strings means there is none.
std::pair<std::string, std::string> PGDatabasesPage::pgWriteRoleFor(const std::string& owner,
                                                                    const std::string& db,
                                                                    const std::string& home) {
  for (const pg::DBGrant& g : deps.pg.loadGrants(owner).Grants) {
    if (g.DB != db || !g.P.DDL) continue;
    if (std::string pw = pg::ReadPgpassPassword(home, g.Role); !pw.empty()) return {g.Role, pw};
  }
  return {"", ""};
}

void PGDatabasesPage::download(httpd::ResponseWriter& w, const std::string& owner,
                               const std::string& db) {
  // Comes before Download takes hold of the response, so a refusal can still be a 403, and the
  // requested name reaches the file name only after owns has accepted it.
  if (!deps.pg.owns(owner, db) || pg::isSystemDB(db)) return httpd::Error(w, "forbidden", 403);
  Download d(w, "application/gzip", db + ".sql.gz");
  // The dump is written straight into d, and its result goes to Finish, which closes the answer
  // for success and failure alike.
  d.Finish(deps.pg.DumpForBackup(db, d));
}

PGDatabasesPage::Outcome PGDatabasesPage::importUpload(httpd::Request& r,
                                                       const std::string& owner) {
  std::string db(base::TrimSpace(r.URL.Query().Get("db")));
  // Parsed before the checks because the database name may arrive as a form field. A parse error
  // is held back until ownership and the write role have been checked.
  auto parsed = r.ParseMultipartForm(kUploadMemory);
  if (db.empty()) db = base::TrimSpace(r.PostFormValue("db"));
  if (!deps.pg.owns(owner, db) || pg::isSystemDB(db)) return {"", "That database isn't yours."};
  auto home = deps.kit.homeOf(owner);
  auto [role, pw] = pgWriteRoleFor(owner, db, home ? home->home : "");
  if (role.empty()) {
    return {"",
            "Assign a login role with full access to this database (Access tab) before "
            "uploading a dump."};
  }
  if (!parsed) return {"", parsed.error().message()};
  auto file = r.FormFile("file");
  // Two cases end here: the lookup failed, or it succeeded without a file.
  if (!file || !*file) return {"", "Choose a .sql or .sql.gz file to upload."};
  UploadReader raw(**file);
  // Reads through raw, which in turn refers to the form's file, so both must stay alive until the
  // import returns.
  db::MaybeGunzipReader plain(&raw);
  auto imported = deps.pg.UIImport({.Role = role, .Password = pw}, db, plain, owner);
  // Looked at before the import's own result, so that a failure while reading or unpacking the
  // upload is reported as such.
  if (!plain.status()) return {"", "Import failed: " + plain.status().error().message()};
  if (!imported) return {"", "Import failed: " + imported.error().message()};
  return {"/app/pgdatabases?tab=databases", ""};
}

// Walks the owner's roles as the manager lists them, not the names in the form, so posted fields
// for foreign roles have no effect. Nothing is stored until every role's input has passed; one bad
// address leaves all rules as they were.
PGDatabasesPage::Outcome PGDatabasesPage::savePgRemote(httpd::Request& r, const std::string& owner,
                                                       bool isAdmin) {
  if (!pgRemoteAllowed(owner, isAdmin))
    return {"", "Remote access isn't available for this account."};
  auto roles = deps.pg.Roles(owner);
  if (!roles) return {"", "Remote access not saved: " + roles.error().message()};
  std::vector<pg::RemoteRule> rules;
  for (const pg::Role& role : *roles) {
    std::string preset = r.PostFormValue("preset_" + role.Full);
    std::string addr(base::TrimSpace(r.PostFormValue("cidr_" + role.Full)));
    auto rule = pgPresetCIDR(preset, addr);
    if (!rule)
      return {"", fmt::format("Remote access for {}: {}", role.Full, rule.error().message())};
    // No rule for this role: it is simply left out of the list handed to SetRemoteRules.
    if (!*rule) continue;
    (*rule)->Owner = owner;
    (*rule)->Role = role.Full;
    rules.push_back(**rule);
  }
  base::NullWriter quiet;
  if (auto s = deps.pg.SetRemoteRules(owner, rules, quiet); !s) return {"", s.error().message()};
  return {"/app/pgdatabases?tab=remote", ""};
}

namespace {

// The typed password, or a generated one when the field is blank; second tells which.
base::Result<std::pair<std::string, bool>> passwordOrGenerated(std::string typed) {
  // Spaces are not trimmed, so a field holding only blanks counts as a typed password.
  if (!typed.empty()) return std::pair{std::move(typed), false};
  return std::pair{TRY(pg::genPassword()), true};
}

}  // namespace

// A typed password is known to the user, so the usual redirect follows. A generated one is
// returned without a redirect, because the next request would have no way to show it.
PGDatabasesPage::Outcome PGDatabasesPage::roleDone(std::string role,
                                                   std::pair<std::string, bool> pw) {
  if (!pw.second) return {"/app/pgdatabases?tab=roles", ""};
  return {"", "", std::move(role), std::move(pw.first)};
}

// Runs the one change named by "action". Every redirect returned here already has a query, which
// lets handlePgDatabases append "&user=". An unknown action gives an empty Outcome, and the page
// is then shown as for a GET.
PGDatabasesPage::Outcome PGDatabasesPage::action(httpd::Request& r, const std::string& owner,
                                                 bool isAdmin) {
  std::string act = r.PostFormValue("action");
  base::NullWriter quiet;
  auto field = [&](std::string_view k) { return r.PostFormValue(k); };
  if (act == "db-create") {
    if (auto [full, limit] = pgQuotaExceeded(owner, isAdmin); full) {
      return {"", fmt::format("You've reached your PostgreSQL database limit ({}).", limit)};
    }
    if (auto c = deps.pg.CreateDatabase(owner, lower(field("name")), quiet); !c) {
      return {"", "Create database failed: " + c.error().message()};
    }
    return {"/app/pgdatabases?tab=databases", ""};
  }
  if (act == "db-drop") {
    if (auto d = deps.pg.DropDatabase(owner, stripPrefix(field("name"), owner), quiet); !d) {
      return {"", "Drop failed: " + d.error().message()};
    }
    return {"/app/pgdatabases?tab=databases", ""};
  }
  if (act == "db-import") return importUpload(r, owner);
  if (act == "role-create") {
    auto home = deps.kit.homeOf(owner);
    // Creation stops without a home, since the path and its ids are handed to CreateRole.
    if (!home) return {"", "Account home not found: " + home.error().message()};
    int64_t lim = deps.accounts.userPlan(owner).PGMaxConnections;
    std::string login = lower(field("login"));
    auto pw = passwordOrGenerated(field("password"));
    if (!pw) return {"", "Create role failed: " + pw.error().message()};
    // A plan value of 0 or less is passed as 0.
    if (auto c = deps.pg.CreateRole(owner, login, pw->first, lim > 0 ? static_cast<int>(lim) : 0,
                                    home->home, home->uid, home->gid, quiet);
        !c) {
      return {"", "Create role failed: " + c.error().message()};
    }
    // Rebuilds the full name for display: owner "bob" and login "app" give "bob_app".
    return roleDone(owner + "_" + login, *pw);
  }
  if (act == "role-password") {
    auto home = deps.kit.homeOf(owner);
    PageKit::Home h = home ? *home : PageKit::Home{};
    std::string login = stripPrefix(field("login"), owner);
    auto pw = passwordOrGenerated(field("password"));
    if (!pw) return {"", "Password change failed: " + pw.error().message()};
    if (auto c = deps.pg.SetRolePassword(owner, login, pw->first, h.home, h.uid, h.gid, quiet);
        !c) {
      return {"", "Password change failed: " + c.error().message()};
    }
    return roleDone(owner + "_" + login, *pw);
  }
  if (act == "role-drop") {
    auto home = deps.kit.homeOf(owner);
    // A home that cannot be found does not stop the drop; an empty path is passed instead.
    if (auto c = deps.pg.DropRole(owner, stripPrefix(field("login"), owner), home ? home->home : "",
                                  quiet);
        !c) {
      return {"", "Drop role failed: " + c.error().message()};
    }
    return {"/app/pgdatabases?tab=roles", ""};
  }
  if (act == "grant-add") {
    auto [level, flags] = pgParseLevel(field("level"), field);
    // Without this a custom grant could be asked for with no privilege in it.
    if (level == "custom" && !flags.any()) {
      return {"", "Pick at least one privilege for a custom access level."};
    }
    // Role and database go on as posted, only trimmed; the owner prefix is not stripped as it is
    // for drops.
    if (auto g = deps.pg.GrantDatabase(owner, base::TrimSpace(field("role")),
                                       base::TrimSpace(field("db")), level, flags, quiet);
        !g) {
      return {"", "Assign failed: " + g.error().message()};
    }
    return {"/app/pgdatabases?tab=access", ""};
  }
  if (act == "grant-remove") {
    if (auto g = deps.pg.RevokeDatabase(owner, base::TrimSpace(field("role")),
                                        base::TrimSpace(field("db")), quiet);
        !g) {
      return {"", "Revoke failed: " + g.error().message()};
    }
    return {"/app/pgdatabases?tab=access", ""};
  }
  if (act == "remote-save") return savePgRemote(r, owner, isAdmin);
  return {};
}

void PGDatabasesPage::handlePgDatabases(httpd::ResponseWriter& w, httpd::Request& r,
                                        web::Page page) {
  std::string self = page.ActingAs.empty() ? page.User : page.ActingAs;
  // The plan is that of the account acted for, and the test precedes both the dump and any change.
  if (!page.IsAdmin && !deps.accounts.userPlan(self).AllowPostgres)
    return renderError(deps.kit, w, r, page, 403);
  std::string owner = pgTargetOwner(r, page);
  if (std::string db = r.URL.Query().Get("dump"); !db.empty()) return download(w, owner, db);

  PGDatabasesView v;
  v.IsAdmin = page.IsAdmin;
  v.Selected = owner;
  std::string tab = r.URL.Query().Get("tab");
  // Any other value leaves the view's default tab in place.
  if (tab == "roles" || tab == "access" || tab == "remote") v.ActiveTab = tab;
  bool refused = false;
  if (r.Method == "POST") {
    Outcome o = action(r, owner, page.IsAdmin);
    if (!o.redirect.empty()) {
      std::string to = o.redirect;
      // Brings the administrator back to the account just changed instead of the first in the
      // list.
      if (page.IsAdmin) to += "&user=" + httpd::QueryEscape(owner);
      return httpd::Redirect(w, r, to, 303);
    }
    // Neither redirect nor error is set here, so the page is rendered with the new password in it.
    if (!o.generatedPassword.empty()) {
      v.ActiveTab = "roles";
      v.GeneratedRole = o.generatedRole;
      v.GeneratedPassword = o.generatedPassword;
    }
    if (!o.err.empty()) {
      refused = true;
      v.Err = o.err;
      v.FormAction = r.PostFormValue("action");
      // Puts the posted input back into the form. The password field is deliberately not in this
      // list, so it is not echoed into the page.
      for (const char* k : {"name", "login", "role", "db", "level"}) {
        v.Form[k] = r.PostFormValue(k);
      }
      for (const char* k :
           {"p_select", "p_insert", "p_update", "p_delete", "p_truncate", "p_ddl", "p_temp"}) {
        v.Form[k] = r.PostFormValue(k) == "on" ? "on" : "";
      }
      if (std::string t = r.PostFormValue("tab");
          t == "databases" || t == "roles" || t == "access" || t == "remote") {
        v.ActiveTab = t;
      }
    }
  }
  if (page.IsAdmin) {
    auto names = deps.accounts.accountNames();
    if (names) v.Accounts = *names;
  }
  // While this is false the lists below stay empty and the remote switches keep their defaults.
  v.Installed = deps.pg.Installed().second;
  if (v.Installed) {
    auto catalog = i18n::For(page.Lang);
    if (auto dbs = deps.pg.Databases(owner)) {
      for (const pg::DB& d : *dbs)
        v.Databases.push_back({d.Name, d.Full, base::humanBytes(d.SizeBytes)});
    }
    // Kept outside the if because the remote rows further down need the same roles; a failed
    // lookup leaves both lists empty.
    std::vector<pg::Role> roles;
    if (auto rs = deps.pg.Roles(owner)) roles = *rs;
    for (const pg::Role& role : roles) v.Roles.push_back({role.Name, role.Full, role.ConnLim});
    for (const pg::DBGrant& g : deps.pg.loadGrants(owner).Grants) {
      v.Grants.push_back({g.Role, g.DB, accessLabel(*catalog, g)});
    }
    std::vector<pg::RemoteRule> rules = deps.pg.RemoteRulesFor(owner);
    for (const pg::Role& role : roles) {
      // Every role gets a row, "local" unless a stored rule matches. If several match, the last
      // one shows.
      PGRemoteRow row{role.Full, "", "", "local"};
      for (const pg::RemoteRule& rule : rules) {
        if (rule.Role != role.Full) continue;
        row.CIDR = rule.CIDR;
        row.Label = rule.Label;
        // The reverse of pgPresetCIDR: only the exact network it writes for "any" reads back as
        // "any".
        row.Preset = rule.CIDR == "0.0.0.0/0" ? "any" : "ip";
      }
      // After a refused save the rows show what was posted, not what is stored, so one wrong
      // address can be corrected without retyping the others.
      if (refused && v.FormAction == "remote-save") {
        row.Preset = r.PostFormValue("preset_" + role.Full);
        row.CIDR = base::TrimSpace(r.PostFormValue("cidr_" + role.Full));
      }
      v.Remote.push_back(row);
    }
    v.AllowRemote = deps.pg.LoadSettings().AllowRemote;
    v.RemoteAllowed = pgRemoteAllowed(owner, page.IsAdmin);
  }
  page.Title = "PostgreSQL";
  page.Body = ToValue(v);
  if (refused) {
    // Headers are fixed once the status is written, and the status must precede the body, so both
    // steps come before render.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "pgdatabases", page);
}

}  // namespace panel::server
