/*
 * Serves the panel's databases page: its tabs, the forms posted from them, dump downloads,
 * uploads, name suggestions and the process list. handleDatabases is the main entry; it hands
 * special queries to the serve methods, runs a posted form through action, then lets populate fill
 * the view from the inventory and bodyOf turn it into template data. An account is confined to
 * names that carry its own prefix, while an administrator works with an empty scope, which means
 * everything. Two caches are shared between requests, each behind its own mutex: drawn table rows
 * (markupMu) and the sorted view of an inventory (orderedMu).
 */
#include "internal/server/databases/databases.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/go_format.h"
#include "internal/base/natural_order.h"
#include "internal/base/strings.h"
#include "internal/codec/template.h"
#include "internal/db/dbadmin.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/metrics/dbsizes.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/databases/download.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/system/admin.h"
#include "internal/system/process.h"
#include "internal/web/render.h"

namespace panel::server {
namespace {

constexpr std::string_view kPath = "/app/databases";
// Uploads up to this size are held in memory, larger ones spill to temporary files.
constexpr int64_t kUploadMemory = 256 << 20;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Unknown or empty tab names fall back to "databases", so the view receives one of three known
// values whatever the request says.
std::string tabOf(std::string_view t) {
  return t == "users" || t == "processes" ? std::string(t) : std::string("databases");
}

// The form's typed values, for the form shown again after a refusal.
DatabasesForm formOf(httpd::Request& r, std::string action) {
  // The "password" field is deliberately absent from the copied values: a refused form comes back
  // without the password that was typed.
  DatabasesForm f;
  f.Action = std::move(action);
  f.Owner = trimmed(r.PostFormValue("owner"));
  f.Name = trimmed(r.PostFormValue("name"));
  f.Charset = trimmed(r.PostFormValue("charset"));
  f.DB = trimmed(r.PostFormValue("db"));
  f.User = trimmed(r.PostFormValue("user"));
  f.Remote = !r.PostFormValue("remote").empty();
  // Several privileges can be ticked under one field name, so the whole list is taken from the map
  // rather than a single value. With none ticked the key is missing and Privs stays empty.
  auto it = r.PostForm.Map().find("privs");
  if (it != r.PostForm.Map().end()) f.Privs = it->second;
  return f;
}

// Builds the JSON array by hand: text fields go through QuoteJSON, ID and Time are written bare as
// numbers. No rows give "[]".
std::string jsonList(const std::vector<db::ProcessRow>& rows) {
  std::string out = "[";
  for (const db::ProcessRow& p : rows) {
    // The opening bracket counts as one character, so a size above 1 means a row has already been
    // written and a comma is due.
    if (out.size() > 1) out += ",";
    out += fmt::format(
        "{{\"id\":{},\"user\":{},\"host\":{},\"db\":{},\"command\":{},\"time\":{},\"state\":{},"
        "\"info\":{}}}",
        p.ID, base::QuoteJSON(p.User), base::QuoteJSON(p.Host), base::QuoteJSON(p.DB),
        base::QuoteJSON(p.Command), p.Time, base::QuoteJSON(p.State), base::QuoteJSON(p.Info));
  }
  return out + "]";
}

// The grant form's choices: databases with an owner (the server's own are granted by hand) and
// every database user, as "name@host", in scope.
std::vector<std::string> grantableDatabases(const db::Inventory& inv, std::string_view scope) {
  std::vector<std::string> out;
  for (const db::Database& d : db::scoped(inv, scope).Databases)
    if (!d.Owner.empty()) out.push_back(d.Name);
  return out;
}
std::vector<std::string> grantableUsers(const db::Inventory& inv, std::string_view scope) {
  std::vector<std::string> out;
  for (const db::DBUser& u : db::scoped(inv, scope).Users) out.push_back(u.Name + "@" + u.Host);
  return out;
}

// A database user as the forms name it, "name@host" ("localhost" without "@").
std::pair<std::string, std::string> userAndHost(const std::string& target) {
  // Splits at the last "@", so a name may itself contain one: "a@b@%" gives "a@b" and "%".
  size_t at = target.rfind('@');
  if (at == std::string::npos) return {target, "localhost"};
  return {target.substr(0, at), target.substr(at + 1)};
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps the order of names and marks those also found in chosen. A chosen value that is not among
// names is dropped, so a form cannot add a choice of its own.
std::vector<DBOption> optionsOf(const std::vector<std::string>& names,
                                const std::vector<std::string>& chosen) {
  std::vector<DBOption> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back({n, holds(chosen, n)});
  return out;
}

}  // namespace

// Decides from the name alone, without asking the database server, so it also answers for names
// that do not exist. It is applied to database names and database user names alike. The validOwner
// test comes first so that an unfit account name never matches an owner.
bool ownsDBName(std::string_view user, std::string_view name) {
  return db::validOwner(user) && db::ownerOf(name) == user;
}

// Answers both GET and POST. The order matters: plan check, special queries, form parsing, action,
// listing, and only then the choices that depend on what was typed or filtered.
void DatabasesPage::handleDatabases(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  const std::string& user = page.ActingAs;
  if (!page.IsAdmin && deps.kit.userPlan(user).MySQLOff)
    return renderError(deps.kit, w, r, page, 403);
  // These three queries write their own answer and return before any form is parsed. The plan
  // check above covers them too, but limiting them to the account's own names is left to each
  // serve method.
  if (std::string name = r.URL.Query().Get("dump"); !name.empty())
    return serveDBDump(w, page, name);
  if (std::string name = r.URL.Query().Get("privs"); !name.empty())
    return serveDBPrivs(w, page, name, r.URL.Query().Get("user"));
  if (std::string kind = r.URL.Query().Get("suggest"); !kind.empty())
    return serveSuggest(w, page, kind, r.URL.Query().Get("q"));
  bool post = r.Method == "POST";
  // Parsing must come before the first PostFormValue, which picks the tab just below. The result
  // is ignored here because dbUpload calls the parser again and shows its error.
  if (post) base::Ignore(r.ParseMultipartForm(kUploadMemory));
  DatabasesView v;
  v.IsAdmin = page.IsAdmin;
  v.ActingUser = user;
  v.ActiveTab = tabOf(post ? r.PostFormValue("tab") : r.URL.Query().Get("tab"));
  if (!post) v.Done = trimmed(r.URL.Query().Get("flash"));
  if (deps.mysql.Installed().second) {
    v.Installed = true;
    // The kept inventory answers a view; an action reads what the server holds now.
    auto listed = deps.inventory.Get(post);
    v.Charsets = optionsOf(listed ? (*listed)->Charsets : db::listCharsets(nullptr), {});
    v.RemoteAllowed = deps.mysql.LoadSettings().AllowRemote;
    if (v.IsAdmin) {
      if (auto names = deps.accounts.accountNames()) v.Accounts = *names;
      v.Accounts.push_back("admin");
    }
    // The action borrows a raw pointer into listed, which stays alive until it is assigned again
    // after the action has returned. A null pointer tells the action that the inventory could not
    // be read.
    if (post) {
      Outcome out = action(r, page, v, listed ? listed->get() : nullptr);
      // A location means the action is finished. The 303 makes the browser fetch the tab with GET,
      // so reloading the page does not post the form a second time.
      if (!out.location.empty()) return httpd::Redirect(w, r, out.location, 303);
      // The page shown with the refusal lists what the action left.
      listed = deps.inventory.Get();
    }
    // The listing error is shown only if the action left no message, so the reason for a refusal
    // is not overwritten by a second failure.
    if (listed)
      populate(r, v, v.IsAdmin ? std::string_view() : std::string_view(user), *listed);
    else if (v.Err.empty())
      v.Err = listed.error().message();
  }
  // The refused form's choices are known only now.
  for (DBOption& c : v.Charsets) c.Chosen = c.Name == v.Form.Charset;
  v.Privileges = optionsOf(db::GrantablePrivileges(), v.Form.Privs);
  // An account can only choose itself. For an administrator the typed owner wins, then the owner
  // filter, then the first account: with "ann" typed and the list filtered by "bob", the form
  // opens on "ann".
  if (!v.IsAdmin)
    v.OwnerChoice = v.ActingUser;
  else if (!v.Form.Owner.empty() || !v.OwnerFilter.empty())
    v.OwnerChoice = v.Form.Owner.empty() ? v.OwnerFilter : v.Form.Owner;
  else if (!v.Accounts.empty())
    v.OwnerChoice = v.Accounts.front();
  // Taken before the view is moved into bodyOf, after which v.Err can no longer be relied on.
  bool refused = post && !v.Err.empty();
  page.Body = bodyOf(std::move(v), page.Lang);
  if (refused) {
    // The page with the refused form open and what was typed, as the answer to the form.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // The status has to be written after the header is set and before render sends the body. A
    // successful POST that does not redirect, such as a grant, skips this.
    w.WriteHeader(422);
  }
  deps.kit.render(w, "databases", page);
}

// Adds ready-drawn table rows to the view's data when they can be had. If drawing fails the extra
// key is simply left out and the view's own rows are still passed on.
tmpl::Value DatabasesPage::bodyOf(DatabasesView v, const std::string& lang) {
  // Templates read from disk at every render may change between two views.
  if (deps.render.Rebuilds()) return codec::TemplateValue(std::move(v));
  // Both data functions below read v by reference, so the rows must be drawn before v is moved
  // into the returned value.
  std::vector<tmpl::Map::value_type> more;
  if (!v.Databases.empty()) {
    auto data = [&v] {
      return tmpl::Map{{"IsAdmin", v.IsAdmin}, {"Databases", codec::TemplateValue(v.Databases)}};
    };
    if (auto html =
            rowsMarkup(keptDatabaseRows, lang, v.IsAdmin, v.Databases, "databases/db_rows", data))
      more.emplace_back("DatabaseRowsHTML", std::move(*html));
  }
  if (!v.Users.empty()) {
    auto data = [&v] { return tmpl::Map{{"Users", codec::TemplateValue(v.Users)}}; };
    // The user rows are drawn without IsAdmin in their data, so the flag is fixed to false here
    // and administrators and accounts with equal rows share one entry.
    if (auto html = rowsMarkup(keptUserRows, lang, false, v.Users, "databases/user_rows", data))
      more.emplace_back("UserRowsHTML", std::move(*html));
  }
  return codec::TemplateValueWith(std::move(v), std::move(more));
}

// Looks for markup drawn earlier from the same catalog, admin flag and rows, and draws it only
// when there is none. kept is ordered by last use, newest first. Since the rows themselves are
// compared, a changed size or name misses without any explicit invalidation.
template <class Row>
std::optional<tmpl::Value> DatabasesPage::rowsMarkup(std::vector<KeptRows<Row>>& kept,
                                                     const std::string& lang, bool admin,
                                                     const std::vector<Row>& rows,
                                                     std::string_view name,
                                                     const std::function<tmpl::Value()>& data) {
  // Each entry holds this pointer, not just the language name. That keeps the catalog alive, so
  // its address cannot be reused by another one and comparing pointers is enough to notice a
  // replaced catalog.
  std::shared_ptr<const void> catalog = i18n::For(lang);
  {
    std::lock_guard lock(markupMu);
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].catalog != catalog || kept[i].admin != admin || kept[i].rows != rows) continue;
      // Moves the hit to the front and shifts those before it by one: with entries A, B, C and a
      // hit on C (i = 2) the order becomes C, A, B.
      std::rotate(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(i),
                  kept.begin() + static_cast<ptrdiff_t>(i) + 1);
      return kept.front().html;
    }
  }
  // Drawing happens between the two locked sections, so a slow template does not hold up requests
  // that find their rows ready.
  auto drawn = deps.render.ExecuteText(lang, name, data());
  // A failed drawing is not stored, so the next request tries again.
  if (!drawn) return std::nullopt;
  tmpl::Value html = tmpl::Value::HTML(std::move(*drawn));
  std::lock_guard lock(markupMu);
  kept.insert(kept.begin(), {std::move(catalog), admin, rows, html});
  // One entry is added at a time, so removing one from the back, the least recently used, is
  // enough to hold the limit.
  if (kept.size() > kRowMarkupKept) kept.pop_back();
  return html;
}

// Carries out one posted form. A filled location asks the caller to redirect; an empty Outcome
// means the page is drawn again with what was put into v, either Err with the typed form or Done.
DatabasesPage::Outcome DatabasesPage::action(httpd::Request& r, const web::Page& page,
                                             DatabasesView& v, const db::Inventory* inv) {
  const std::string& user = page.ActingAs;
  bool admin = page.IsAdmin;
  std::string act = r.PostFormValue("action");
  auto mayAct = [&](std::string_view name) { return admin || ownsDBName(user, name); };
  // The posted owner counts only for an administrator. For anyone else it is ignored, so an
  // account cannot create something under another's name.
  std::string owner = admin ? trimmed(r.PostFormValue("owner")) : user;
  const std::string dbsTab = std::string(kPath) + "?tab=databases";
  const std::string usersTab = std::string(kPath) + "?tab=users";
  // The tab again, saying what was made (by the full name the server holds).
  auto made = [](const std::string& tab, std::string_view what, std::string_view owner,
                 std::string_view shortName) {
    // The text travels in the address and is read back as "flash" by the GET that follows.
    // "Database", "ann" and "shop" become "Database ann_shop created.", escaped for the query.
    return tab +
           "&flash=" + httpd::QueryEscape(fmt::format("{} {}_{} created.", what, owner, shortName));
  };
  // A name that is no account (nor "admin") would make a database or user no account owns.
  auto unknown =
      unknownOwner(v.Accounts, owner, *i18n::For(page.Lang), PickOwners::accountsAndAdmin);
  // Only the two creating actions use the posted owner, so a bad or missing one does not block
  // deleting, granting or uploading.
  if ((act == "db-create" || act == "user-create") && admin && unknown) {
    v.Err = *unknown;
    v.Form = formOf(r, act);
    return {};
  }

  if (act == "db-create") {
    // The quota is tested before CreateDatabase is called, and an administrator passes it. Both
    // failing branches fall through to the lines below, which put the typed values back into the
    // form.
    if (auto [over, limit] = dbQuotaExceeded(user, admin); over) {
      v.Err = fmt::format("You've reached your database limit ({}).", limit);
    } else if (auto created = deps.mysql.CreateDatabase(owner, trimmed(r.PostFormValue("name")),
                                                        trimmed(r.PostFormValue("charset")));
               created) {
      return {made(dbsTab, "Database", owner, trimmed(r.PostFormValue("name")))};
    } else {
      v.Err = created.error().message();
    }
    v.Form = formOf(r, act);
    return {};
  }
  if (act == "db-delete") {
    std::string name = trimmed(r.PostFormValue("name"));
    if (mayAct(name)) base::Ignore(deps.mysql.DropDatabase(name));
    return {dbsTab};
  }
  if (act == "db-upload") {
    dbUpload(r, page, v);
    return {};
  }
  if (act == "user-create") {
    // "%" lets the user connect from any host. It takes both the ticked box and the server
    // setting, so posting the field while remote access is off still gives "localhost".
    std::string host = !r.PostFormValue("remote").empty() && v.RemoteAllowed ? "%" : "localhost";
    // The limits come from the plan of the owner, not of whoever is signed in: an administrator
    // creating a user for an account gives it that account's limits.
    model::Plan p = deps.kit.userPlan(owner);
    db::UserLimits limits{p.MySQLMaxQueriesPerHour, p.MySQLMaxUpdatesPerHour,
                          p.MySQLMaxUserConnPerHour, p.MySQLMaxConnections};
    auto created = deps.mysql.CreateDBUser(owner, trimmed(r.PostFormValue("name")), host,
                                           r.PostFormValue("password"), limits);
    if (created) return {made(usersTab, "Database user", owner, trimmed(r.PostFormValue("name")))};
    v.Err = created.error().message();
    v.Form = formOf(r, act);
    return {};
  }
  if (act == "user-delete" || act == "user-password") {
    auto [name, host] = userAndHost(trimmed(r.PostFormValue("user")));
    // Ownership goes by the name part; the host plays no role in it. A name outside the account
    // leads back to the tab without touching the server.
    if (!mayAct(name)) return {usersTab};
    if (act == "user-delete") {
      base::Ignore(deps.mysql.DropDBUser(name, host));
      return {usersTab};
    }
    auto set = deps.mysql.SetDBUserPassword(name, host, r.PostFormValue("password"));
    if (set) return {usersTab};
    v.Err = set.error().message();
    return {};
  }
  if (act == "grant") {
    std::string database = trimmed(r.PostFormValue("db"));
    std::string target = trimmed(r.PostFormValue("user"));
    auto [name, host] = userAndHost(target);
    std::string privs;
    // Joins the ticked privileges into one list: SELECT and INSERT become "SELECT,INSERT". With
    // none ticked, Grant receives an empty string.
    if (auto it = r.PostForm.Map().find("privs"); it != r.PostForm.Map().end())
      privs = fmt::format("{}", fmt::join(it->second, ","));
    // The fields are typed where the lists are long: a name that is not among the choices is
    // refused, as the server would otherwise keep a grant on a database that does not exist.
    std::string_view scope = admin ? std::string_view() : std::string_view(user);
    auto catalog = i18n::For(page.Lang);
    // An account must own both sides, the database and the user. The tests run in this order
    // because the later ones dereference inv, which is null when the inventory could not be read.
    if (!admin && (!ownsDBName(user, database) || !ownsDBName(user, name))) {
      v.Err = "outside your account";
    } else if (inv == nullptr) {
      v.Err = "the database server cannot be reached";
    } else if (!holds(grantableDatabases(*inv, scope), database)) {
      // The split name and host are joined again for this lookup, so a target typed without a
      // host, "ann_web", is looked up as "ann_web@localhost".
      v.Err = catalog->T("pick.unknown_db", {"name", database});
    } else if (!holds(grantableUsers(*inv, scope), name + "@" + host)) {
      v.Err = catalog->T("pick.unknown_dbuser", {"name", target});
    } else if (auto granted = deps.mysql.Grant(database, name, host, privs); granted) {
      // Success does not redirect: Done is set directly and the form is left empty, so the page
      // comes back ready for another grant.
      v.Done = "Privileges granted to " + target + " on " + database;
      return {};
    } else {
      v.Err = granted.error().message();
    }
    v.Form = formOf(r, act);
    return {};
  }
  // An action that matches none of the above changes nothing and returns to the plain page.
  return {std::string(kPath)};
}

// Imports an uploaded dump and reports through v alone. The form is filled first so that every
// early return shows it again; only a finished import clears it.
void DatabasesPage::dbUpload(httpd::Request& r, const web::Page& page, DatabasesView& v) {
  v.Form = formOf(r, "db-upload");
  if (auto parsed = r.ParseMultipartForm(kUploadMemory); !parsed) {
    v.Err = parsed.error().message();
    return;
  }
  std::string database = trimmed(r.PostFormValue("db"));
  if (!page.IsAdmin && !ownsDBName(page.ActingAs, database)) {
    v.Err = "forbidden";
    return;
  }
  // An administrator's import uses the server's root credentials. An account's import is switched
  // to the credentials file in its own home, so the database server applies that account's rights
  // to the statements in the upload.
  std::string credentials(db::kRootMyCnf);
  if (!page.IsAdmin) {
    auto ids = system::Lookup(page.ActingAs);
    if (!ids) {
      v.Err = ids.error().message();
      return;
    }
    credentials = ids->Home + "/.my.cnf";
    // lstat looks at the entry itself rather than what a link points to. A missing entry or a
    // directory stops here with a hint the user can act on, before the import is started.
    struct stat st {};
    // A link is left for the import to refuse: it never follows one.
    if (::lstat(credentials.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      v.Err = "create a database user first (so the import can run as your account)";
      return;
    }
  }
  auto file = r.FormFile("file");
  // Two cases end here: the lookup failed, or it succeeded without a file. Both must be ruled out
  // before the double dereference below.
  if (!file || !*file) {
    v.Err = "choose a .sql or .sql.gz file";
    return;
  }
  UploadReader in(**file);
  auto accounts = deps.accounts.accountNames();
  if (!accounts) {
    v.Err = accounts.error().message();
    return;
  }
  if (auto imported = deps.mysql.ImportUpload(database, credentials, *accounts, in); !imported) {
    v.Err = imported.error().message();
    return;
  }
  v.Form = {};
  v.Done = "Imported into " + database;
}

// Sends the dump as a gzip attachment. Ownership is tested before the form of the name, so an
// account gets 403 for anything not its own.
void DatabasesPage::serveDBDump(httpd::ResponseWriter& w, const web::Page& page,
                                const std::string& name) {
  if (!page.IsAdmin && !ownsDBName(page.ActingAs, name)) return httpd::Error(w, "forbidden", 403);
  // Only a plain name becomes a file name in a header.
  if (!db::validName(name)) return httpd::Error(w, "invalid database name", 400);
  Download d(w, "application/gzip", name + ".sql.gz");
  // The dump is written into d while it runs, and Finish is called afterwards with its result,
  // since an argument is evaluated before the call.
  d.Finish(deps.mysql.DumpDatabase(name, d));
}

// Suggests names for the grant form's typed fields, drawn from the same grantable lists that
// action checks against, so a suggestion is accepted as long as the inventory still holds it.
// Without an installed server the answer is an empty result, not an error.
void DatabasesPage::serveSuggest(httpd::ResponseWriter& w, const web::Page& page,
                                 std::string_view kind, std::string_view typed) {
  if (kind != "databases" && kind != "users") return httpd::Error(w, "unknown kind", 400);
  Suggestions found;
  if (deps.mysql.Installed().second) {
    auto listed = deps.inventory.Get();
    if (!listed) return httpd::Error(w, listed.error().message(), 503);
    std::string_view scope = page.IsAdmin ? std::string_view() : std::string_view(page.ActingAs);
    found = suggestNames(
        kind == "databases" ? grantableDatabases(**listed, scope) : grantableUsers(**listed, scope),
        base::ToLower(base::TrimSpace(typed)));
  }
  // The names change as databases and users are made or dropped, so the browser must not keep an
  // answer.
  w.Header().Set("Cache-Control", "no-store");
  writeJSON(w, found);
}

// Returns the privileges a user holds on one database as JSON. A server error is answered with
// status 200 and an "error" text beside an empty "privs", so the list is present in both cases.
void DatabasesPage::serveDBPrivs(httpd::ResponseWriter& w, const web::Page& page,
                                 const std::string& database, const std::string& target) {
  auto [name, host] = userAndHost(target);
  if (!page.IsAdmin && (!ownsDBName(page.ActingAs, database) || !ownsDBName(page.ActingAs, name)))
    return httpd::Error(w, "forbidden", 403);
  auto held = deps.mysql.PrivilegesOn(database, name, host, db::GrantablePrivileges());
  if (!held)
    return writeJSONText(
        w, 200, "{\"error\":" + base::QuoteJSON(held.error().message()) + ",\"privs\":[]}");
  std::string list = "[";
  for (const std::string& p : *held) list += (list.size() > 1 ? "," : "") + base::QuoteJSON(p);
  writeJSONText(w, 200, "{\"privs\":" + list + "]}");
}

// Returns sizes or table counts for the given names. If no connection can be had or the query
// fails, the names it was asked for are missing from the map, and callers must cope with that.
std::map<std::string, int64_t> DatabasesPage::figuresOf(metrics::DBSizeCollector::Figure figure,
                                                        const std::vector<std::string>& names) {
  return metrics::DBSizeCollector::RecentOr(
      deps.dbSizes ? deps.dbSizes() : nullptr, figure, names, "",
      [figure](const std::vector<std::string>& fresh) {
        // A connection only for what the collector has not measured (or without its sample).
        auto c = db::lease();
        if (!c) return std::map<std::string, int64_t>{};
        auto got = figure == metrics::DBSizeCollector::Figure::Sizes ? db::databaseSizes(**c, fresh)
                                                                     : db::tableCounts(**c, fresh);
        return got ? std::move(*got) : std::map<std::string, int64_t>{};
      });
}

// Returns the inventory sorted for display, rebuilt only when a different inventory object
// arrives. The result holds a reference to its inventory, which keeps the raw pointers inside
// valid and the address from being reused, so comparing pointers is a sound test.
std::shared_ptr<const DatabasesPage::Ordered> DatabasesPage::orderedOf(
    const std::shared_ptr<const db::Inventory>& inv) {
  std::lock_guard lock(orderedMu);
  if (ordered && ordered->of == inv) return ordered;
  auto o = std::make_shared<Ordered>();
  o->of = inv;
  for (const db::Database& d : inv->Databases) o->databases.push_back(&d);
  for (const db::DBUser& u : inv->Users) o->users.push_back(&u);
  // Names in natural order (shop2 before shop10), as the other lists of names have them.
  auto natural = [](const auto* a, const auto* b) { return base::NaturalLess(a->Name, b->Name); };
  // The stable sort leaves entries with equal names, such as one user on several hosts, in the
  // order of the inventory.
  std::stable_sort(o->databases.begin(), o->databases.end(), natural);
  std::stable_sort(o->users.begin(), o->users.end(), natural);

  // Filled from the sorted list, so each owner's databases are in natural order without sorting
  // again. Databases without an owner go under "admin", the name the page shows for them.
  for (const db::Database* d : o->databases)
    o->byOwner[d->Owner.empty() ? "admin" : d->Owner].push_back(d);

  // Maps a position in the inventory to a position in natural order. With shop10 and shop2 stored
  // in that order, natural order is shop2, shop10, so rank is 1, 0.
  std::vector<size_t> rank(inv->Databases.size());
  for (size_t i = 0; i < o->databases.size(); ++i)
    rank[static_cast<size_t>(o->databases[i] - inv->Databases.data())] = i;
  std::vector<const db::DBUser*> everyone;
  for (const db::DBUser& u : inv->Users) everyone.push_back(&u);
  std::map<std::string, std::vector<std::string>> byUser =
      db::databasesByUser(*inv, everyone, inv->Databases);
  // held runs parallel to inv->Users, not to the sorted users; populate finds a user's entry by
  // its position in the inventory. A user without databases keeps an empty entry.
  o->held.resize(inv->Users.size());
  for (size_t i = 0; i < inv->Users.size(); ++i) {
    auto it = byUser.find(inv->Users[i].Name + "@" + inv->Users[i].Host);
    if (it == byUser.end()) continue;
    std::vector<size_t> ranks;
    for (const std::string& name : it->second) {
      // The binary search needs inv->Databases in plain byte order by name, and names that come
      // from that same list, because the position found is used directly as an index into rank.
      auto at =
          std::lower_bound(inv->Databases.begin(), inv->Databases.end(), name,
                           [](const db::Database& d, const std::string& n) { return d.Name < n; });
      ranks.push_back(rank[static_cast<size_t>(at - inv->Databases.begin())]);
    }
    // Sorting the numbers puts the user's databases in natural order without comparing names
    // again.
    std::sort(ranks.begin(), ranks.end());
    for (size_t r : ranks) o->held[i].push_back(o->databases[r]);
  }
  ordered = o;
  return ordered;
}

// Fills the view's tables, paging and grant choices from one inventory. scope is the account's
// name, or empty for an administrator; the search text and the owner filter narrow the lists
// further.
void DatabasesPage::populate(httpd::Request& r, DatabasesView& v, std::string_view scope,
                             const std::shared_ptr<const db::Inventory>& inv) {
  // A refused POST keeps the filter of the page it came from.
  httpd::Values q = r.Method == "POST" ? r.PostForm : r.URL.Query();
  v.Q = base::ToLower(base::TrimSpace(q.Get("q")));
  if (v.IsAdmin) {
    std::string owner = trimmed(q.Get("owner"));
    // Only an account the filter offers; anything else shows every account.
    if (std::find(v.Accounts.begin(), v.Accounts.end(), owner) != v.Accounts.end())
      v.OwnerFilter = owner;
  }
  // Both views: a conditional of "admin" and the string would make a temporary string, and the
  // view would outlive it.
  auto ownerShown = [](const std::string& owner) {
    return owner.empty() ? std::string_view("admin") : std::string_view(owner);
  };
  // An entry passes if its owner matches the filter, when one is set, and the search text occurs
  // in its name or in its owner as shown. Searching "admin" therefore also finds the server's own
  // databases.
  auto kept = [&](std::string_view name, const std::string& owner) {
    std::string_view shown = ownerShown(owner);
    return (v.OwnerFilter.empty() || shown == v.OwnerFilter) &&
           (containsFolded(name, v.Q) || containsFolded(shown, v.Q));
  };
  std::shared_ptr<const Ordered> order = orderedOf(inv);

  // An account's view, or the filter by an account, looks at that account's names alone.
  std::string_view owner = !scope.empty() ? scope : std::string_view(v.OwnerFilter);

  // The grant form lists the names (in the server's order, where an account's names are
  // together) while they are few; past that it asks for suggestions.
  auto grantable = std::span<const db::Database>(inv->Databases);
  // Databases shown under "admin" have no owner and thus no common prefix, so that filter cannot
  // be narrowed this way and the whole list is walked.
  if (!owner.empty() && owner != "admin") {
    // The sorted list keeps equal prefixes together: for "ann_", among ann_blog, ann_shop and
    // bob_web, the search lands on ann_blog and the run ends before bob_web. The underscore keeps
    // "anna_x" out of ann's names.
    std::string prefix = std::string(owner) + "_";
    auto first =
        std::lower_bound(inv->Databases.begin(), inv->Databases.end(), prefix,
                         [](const db::Database& d, const std::string& p) { return d.Name < p; });
    auto last = std::find_if_not(first, inv->Databases.end(),
                                 [&](const db::Database& d) { return d.Name.starts_with(prefix); });
    grantable = std::span<const db::Database>(first, last);
  }
  std::vector<const db::Database*> grantDBs;
  for (const db::Database& d : grantable) {
    if (d.Owner.empty() || !db::inScope(d.Name, scope) || !kept(d.Name, d.Owner)) continue;
    // Reached only by an entry beyond the limit: exactly kPickSelectMax names are still listed,
    // one more switches the form to suggestions and leaves the list empty.
    if (grantDBs.size() == kPickSelectMax) {
      v.GrantDBMany = true;
      break;
    }
    grantDBs.push_back(&d);
  }
  if (!v.GrantDBMany)
    for (const db::Database* d : grantDBs) v.GrantDatabases.push_back({d->Name, d->Owner});
  // candidates points at a list instead of copying one, so an owner without databases needs an
  // empty list that outlives the branch.
  static const std::vector<const db::Database*> none;
  const std::vector<const db::Database*>* candidates = &order->databases;
  if (!owner.empty()) {
    auto it = order->byOwner.find(owner);
    candidates = it == order->byOwner.end() ? &none : &it->second;
  }
  // The administrator's whole list is shown as it is kept.
  std::vector<const db::Database*> filtered;
  if (!scope.empty() || !v.OwnerFilter.empty() || !v.Q.empty()) {
    for (const db::Database* d : *candidates)
      if (db::inScope(d->Name, scope) && kept(d->Name, d->Owner)) filtered.push_back(d);
    candidates = &filtered;
  }
  const std::vector<const db::Database*>& shownDBs = *candidates;
  Paging dp = pageOf(static_cast<int64_t>(shownDBs.size()), q.Get("page"), kDBRowsPerPage);
  v.DBPage = {dp.page, dp.pages, dp.total};
  // Figures are asked for the names on this page only, which keeps the cost independent of how
  // many databases the server holds.
  std::vector<std::string> pageNames;
  pageNames.reserve(static_cast<size_t>(dp.to - dp.from));
  for (int64_t i = dp.from; i < dp.to; ++i)
    pageNames.push_back(shownDBs[static_cast<size_t>(i)]->Name);
  std::map<std::string, int64_t> sizes =
      figuresOf(metrics::DBSizeCollector::Figure::Sizes, pageNames);
  std::map<std::string, int64_t> tables =
      figuresOf(metrics::DBSizeCollector::Figure::Tables, pageNames);
  for (int64_t i = dp.from; i < dp.to; ++i) {
    const db::Database& d = *shownDBs[static_cast<size_t>(i)];
    // Looking a name up with [] yields 0 where no figure was obtained, so the row still appears.
    v.Databases.push_back({.Name = d.Name,
                           .Owner = std::string(ownerShown(d.Owner)),
                           .Size = base::humanBytes(sizes[d.Name]),
                           .Tables = tables[d.Name],
                           .System = d.Owner.empty()});
  }

  std::vector<const db::DBUser*> grantUsers;
  for (const db::DBUser& u : inv->Users) {
    // Unlike the databases above, users without an owner are offered too, shown as belonging to
    // "admin".
    if (!db::userInScope(u.Name, scope) || !kept(u.Name, u.Owner)) continue;
    if (grantUsers.size() == kPickSelectMax) {
      v.GrantUserMany = true;
      break;
    }
    grantUsers.push_back(&u);
  }
  if (!v.GrantUserMany)
    for (const db::DBUser* u : grantUsers)
      v.GrantUsers.push_back({u->Name + "@" + u->Host, std::string(ownerShown(u->Owner))});
  std::vector<const db::DBUser*> shownUsers;
  for (const db::DBUser* u : order->users)
    if (db::userInScope(u->Name, scope) && kept(u->Name, u->Owner)) shownUsers.push_back(u);
  // The users have a page parameter of their own, "upage", so paging one table does not depend on
  // the number given for the other.
  Paging up = pageOf(static_cast<int64_t>(shownUsers.size()), q.Get("upage"), kDBRowsPerPage);
  v.UserPage = {up.page, up.pages, up.total};
  for (int64_t i = up.from; i < up.to; ++i) {
    const db::DBUser* u = shownUsers[static_cast<size_t>(i)];
    DBUserRow row{.Name = u->Name,
                  .Host = u->Host,
                  .Owner = std::string(ownerShown(u->Owner)),
                  .Who = u->Name + "@" + u->Host,
                  .Databases = {},
                  .MoreDatabases = 0};
    // The pointer's distance from the start of inv->Users is the index into held. This works
    // because order was built from this very inventory.
    const auto& held = order->held[static_cast<size_t>(u - inv->Users.data())];
    // Every database is in the administrator's scope: the rest is counted without a look.
    size_t listed = 0;
    for (const db::Database* d : held) {
      if (!db::inScope(d->Name, scope)) continue;
      // Were kUserRowDatabases 3 and five databases held, three names are written and the fourth
      // pass sets MoreDatabases to 5 - 3 = 2 and stops. An account's view instead goes on to the
      // end, counting only databases in its scope.
      if (listed == kUserRowDatabases && scope.empty()) {
        row.MoreDatabases = static_cast<int64_t>(held.size() - kUserRowDatabases);
        break;
      }
      if (listed == kUserRowDatabases) {
        ++row.MoreDatabases;
        continue;
      }
      if (listed++ > 0) row.Databases += ", ";
      row.Databases += d->Name;
    }
    v.Users.push_back(std::move(row));
  }
}

// Answers the process list as JSON for the signed-in session. The "installed" flag lets the caller
// tell a missing server from an idle one; a failing server gives an "error" text with empty rows.
void DatabasesPage::handleDBProcesslist(httpd::ResponseWriter& w, httpd::Request&,
                                        const auth::Session& s) {
  if (!s.IsAdmin() && deps.kit.userPlan(s.User).MySQLOff) return httpd::Error(w, "forbidden", 403);
  if (!deps.mysql.Installed().second)
    return writeJSONText(w, 200, R"({"installed":false,"rows":[]})");
  auto rows = deps.mysql.Processlist();
  if (!rows)
    return writeJSONText(w, 200,
                         "{\"error\":" + base::QuoteJSON(rows.error().message()) + ",\"rows\":[]}");
  std::vector<db::ProcessRow> shown;
  // An account sees a process if either its database user or its database belongs to it, so a
  // connection made by another user to the account's database is listed as well.
  for (db::ProcessRow& p : *rows)
    if (s.IsAdmin() || ownsDBName(s.User, p.User) || ownsDBName(s.User, p.DB))
      shown.push_back(std::move(p));
  writeJSONText(w, 200, "{\"installed\":true,\"rows\":" + jsonList(shown) + "}");
}

// Adds up database sizes per owning account. Ownerless databases are left out, and an absent
// server or a failed listing gives an empty map.
std::map<std::string, int64_t> DatabasesPage::dbStorageByOwner() {
  std::map<std::string, int64_t> out;
  if (!deps.mysql.Installed().second) return out;
  auto listed = deps.inventory.Get();
  if (!listed) return out;
  std::vector<std::string> owned;
  for (const db::Database& d : (*listed)->Databases)
    if (!d.Owner.empty()) owned.push_back(d.Name);
  // Asked each minute by the metrics collector: the size collector's sample serves where it is
  // recent, rather than the server opening every table of every database.
  for (const auto& [name, bytes] : figuresOf(metrics::DBSizeCollector::Figure::Sizes, owned))
    out[db::ownerOf(name)] += bytes;
  return out;
}

// Tells whether the account may make no further database, and the limit to name in the message.
// Administrators and plans with a limit of zero or less are not restricted.
std::pair<bool, int64_t> DatabasesPage::dbQuotaExceeded(std::string_view account, bool isAdmin) {
  if (isAdmin) return {false, 0};
  int64_t limit = deps.kit.userPlan(account).MaxDatabases;
  if (limit <= 0) return {false, 0};
  // Their number as the server has it now: the check stands before a database is made. An
  // error counts as no databases.
  int64_t have = 0;
  if (auto listed = deps.inventory.Get(true))
    have = static_cast<int64_t>(db::scoped(**listed, account).Databases.size());
  // The count is taken before the new database exists, so reaching the limit already refuses: with
  // a limit of 5, an account holding 4 may create one more and an account holding 5 gets {true,
  // 5}.
  if (have >= limit) return {true, limit};
  return {false, 0};
}

}  // namespace panel::server
