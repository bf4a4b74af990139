#pragma once
// The databases page (section "databases", "/app/databases"): the MySQL databases and
// database users of hosting accounts. An administrator sees and acts for every account; an
// account user sees and acts only on the names its account owns (its name, "_" and a short
// name). Beside the page: the JSON process list ("/app/databases/processlist"), a database's
// gzip dump as a download ("?dump="), what a user holds on a database for the grant form
// ("?privs=", asked when the form's choice changes rather than sent with every page), the
// upload import, the bytes per owner for the metrics and the plan's database limit.
//
//   DatabasesPage page({.mysql = mysql, .kit = kit, .accounts = accounts});
//   section("databases", page(databasesPage, &DatabasesPage::handleDatabases));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/session.h"
#include "internal/db/manager.h"
#include "internal/httpd/http.h"
#include "internal/metrics/dbsizes.h"
#include "internal/web/page.h"

namespace panel::web {
class Renderer;
}  // namespace panel::web

namespace panel::server {

class AccountFacts;
class PageKit;

struct DatabaseRow {
  std::string Name;
  std::string Owner;  // "admin" for a name without owner
  std::string Size;
  int64_t Tables = 0;
  bool System = false;

  bool operator==(const DatabaseRow&) const = default;
  template <class V>
  void fields(V& v) {
    v("Name", Name);
    v("Owner", Owner);
    v("Size", Size);
    v("Tables", Tables);
    v("System", System);
  }
};

// A database user's row: the first kUserRowDatabases of the databases it holds privileges on
// (in natural order, as one text joined by ", "), and how many more it holds. A pattern grant
// of an account with hundreds of databases would otherwise write every name into each of its
// users' rows.
inline constexpr size_t kUserRowDatabases = 10;
struct DBUserRow {
  std::string Name;
  std::string Host;
  std::string Owner;
  std::string Who;  // "name@host", as the forms name the user
  std::string Databases;
  int64_t MoreDatabases = 0;

  bool operator==(const DBUserRow&) const = default;
  template <class V>
  void fields(V& v) {
    v("Name", Name);
    v("Host", Host);
    v("Owner", Owner);
    v("Who", Who);
    v("Databases", Databases);
    v("MoreDatabases", MoreDatabases);
  }
};

// What a refused form keeps of what was typed.
struct DatabasesForm {
  std::string Action;  // the action of the refused form; empty when none was refused
  std::string Owner, Name, Charset, DB, User;
  bool Remote = false;
  std::vector<std::string> Privs;

  template <class V>
  void fields(V& v) {
    v("Action", Action);
    v("Owner", Owner);
    v("Name", Name);
    v("Charset", Charset);
    v("DB", DB);
    v("User", User);
    v("Remote", Remote);
    v("Privs", Privs);
  }
};

// One page of a filtered list: which page of how many, and the filtered total.
struct DBListPage {
  int64_t Page = 1, Pages = 1, Total = 0;

  template <class V>
  void fields(V& v) {
    v("Page", Page);
    v("Pages", Pages);
    v("Total", Total);
  }
};

// A name the grant form offers, with its owner.
struct DBChoice {
  std::string Value, Owner;

  template <class V>
  void fields(V& v) {
    v("Value", Value);
    v("Owner", Owner);
  }
};

// A choice of the create and grant forms (a character set, a privilege), chosen when the
// refused form had it: the template then reads a flag rather than comparing each choice.
struct DBOption {
  std::string Name;
  bool Chosen = false;

  template <class V>
  void fields(V& v) {
    v("Name", Name);
    v("Chosen", Chosen);
  }
};

// The lists show this many rows a page.
inline constexpr int64_t kDBRowsPerPage = 25;

// The body of the template "databases", read in place by the template (codec::TemplateValue).
struct DatabasesView {
  bool Installed = false;
  bool IsAdmin = false;
  std::string ActingUser;
  std::string ActiveTab;
  std::vector<std::string> Accounts;
  bool RemoteAllowed = false;
  std::vector<DBOption> Charsets;
  std::vector<DBOption> Privileges;
  // The search ("q", matched in any letter case against the name and the owner) and, for an
  // administrator, the account ("owner") that both lists are filtered by.
  std::string Q, OwnerFilter;
  // The account the create forms name first: an administrator's refused form's, else the
  // filter's, else the first account; an account user's own.
  std::string OwnerChoice;
  // The rows of the shown pages ("page" of the databases, "upage" of the users).
  std::vector<DatabaseRow> Databases;
  std::vector<DBUserRow> Users;
  DBListPage DBPage, UserPage;
  // Every filtered database (system ones aside) and user, for the grant form, while there are
  // no more than a picker lists; past that the form's fields ask "?suggest=" for their names.
  std::vector<DBChoice> GrantDatabases, GrantUsers;
  bool GrantDBMany = false, GrantUserMany = false;
  std::string Err;
  std::string Done;
  DatabasesForm Form;

  template <class V>
  void fields(V& v) {
    v("Installed", Installed);
    v("IsAdmin", IsAdmin);
    v("ActingUser", ActingUser);
    v("ActiveTab", ActiveTab);
    v("Accounts", Accounts);
    v("RemoteAllowed", RemoteAllowed);
    v("Charsets", Charsets);
    v("Privileges", Privileges);
    v("Q", Q);
    v("OwnerFilter", OwnerFilter);
    v("OwnerChoice", OwnerChoice);
    v("Databases", Databases);
    v("Users", Users);
    v("DBPage", DBPage);
    v("UserPage", UserPage);
    v("GrantDatabases", GrantDatabases);
    v("GrantUsers", GrantUsers);
    v("GrantDBMany", GrantDBMany);
    v("GrantUserMany", GrantUserMany);
    v("Err", Err);
    v("Done", Done);
    v("Form", Form);
  }
};

// Whether the account user may act on name: the account can own MySQL names and the name's
// owner is the account.
bool ownsDBName(std::string_view user, std::string_view name);

struct DatabasesPageDeps {
  db::Manager& mysql;
  // The server's databases, users and grants, kept between views and shared with the other
  // pages that list them.
  db::KeptInventory& inventory;
  PageKit& kit;
  AccountFacts& accounts;
  // Draws the lists' rows on their own, for the markup the page keeps of them.
  web::Renderer& render;
  // The size collector, whose last sample gives the sizes and table counts the page shows; none
  // (or none yet): the shown rows are measured when asked.
  std::function<const metrics::DBSizeCollector*()> dbSizes{};
};

class DatabasesPage {
 public:
  explicit DatabasesPage(DatabasesPageDeps deps) : deps(deps) {}

  // The section handler: downloads, the actions of a POST and the page.
  void handleDatabases(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // {"installed": true, "rows": [...]} of the connections the session may see.
  void handleDBProcesslist(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The MySQL bytes of every owner (any name prefix, "admin" included).
  std::map<std::string, int64_t> dbStorageByOwner();
  // Whether an account is at its plan's database limit, and the limit; never for an
  // administrator.
  std::pair<bool, int64_t> dbQuotaExceeded(std::string_view account, bool isAdmin);

 private:
  struct Outcome {
    std::string location;  // a redirect, when set
  };
  // inv is what the server holds; null when it cannot be reached.
  Outcome action(httpd::Request& r, const web::Page& page, DatabasesView& v,
                 const db::Inventory* inv);
  void dbUpload(httpd::Request& r, const web::Page& page, DatabasesView& v);
  void serveDBDump(httpd::ResponseWriter& w, const web::Page& page, const std::string& name);
  // {"privs": [...]} of what a database user holds on a database, for the grant form's pre-fill
  // ("?privs=<database>&user=<name>@<host>").
  void serveDBPrivs(httpd::ResponseWriter& w, const web::Page& page, const std::string& database,
                    const std::string& target);
  // {"names": [...], "more": bool} of the databases (system ones aside) or the database users
  // ("name@host") in the session's scope whose names hold what was typed, for the grant form.
  void serveSuggest(httpd::ResponseWriter& w, const web::Page& page, std::string_view kind,
                    std::string_view typed);
  // The lists of the view, from inv.
  void populate(httpd::Request& r, DatabasesView& v, std::string_view scope,
                const std::shared_ptr<const db::Inventory>& inv);
  // An inventory's databases and users in natural order of their names, and the databases each
  // user's grants cover in that order: made once per reading rather than at each view, as an
  // account's pattern grant covers every one of its databases.
  struct Ordered {
    std::shared_ptr<const db::Inventory> of;
    std::vector<const db::Database*> databases;
    std::vector<const db::DBUser*> users;
    // By the user's place in of->Users.
    std::vector<std::vector<const db::Database*>> held;
    // The databases above by the owner the page shows ("admin" for a name without owner), for
    // an account's view and the filter by account.
    std::map<std::string, std::vector<const db::Database*>, std::less<>> byOwner;
  };
  std::shared_ptr<const Ordered> orderedOf(const std::shared_ptr<const db::Inventory>& inv);
  // The sizes or the table counts of names: from the size collector's last sample where it is
  // recent, else (and for a database made since) measured.
  std::map<std::string, int64_t> figuresOf(metrics::DBSizeCollector::Figure figure,
                                           const std::vector<std::string>& names);

  // The view as the template reads it, with the markup of its rows where it is kept.
  tmpl::Value bodyOf(DatabasesView v, const std::string& lang);
  // The markup of rows as the template name draws them (in lang, for an administrator or not):
  // the kept one where the same rows were drawn so before, else drawn from what data gives and
  // kept; none when the drawing fails.
  template <class Row>
  struct KeptRows;
  template <class Row>
  std::optional<tmpl::Value> rowsMarkup(std::vector<KeptRows<Row>>& kept, const std::string& lang,
                                        bool admin, const std::vector<Row>& rows,
                                        std::string_view name,
                                        const std::function<tmpl::Value()>& data);

  DatabasesPageDeps deps;
  std::mutex orderedMu;  // guards ordered
  std::shared_ptr<const Ordered> ordered;
  // The rows of a page take most of its drawing, and are the same from one view to the next
  // until what they print changes: their markup is kept with the rows it was drawn from and the
  // catalog it was drawn in, so that a changed row is drawn again, never shown as it was. The
  // latest first; a few pages of both lists.
  template <class Row>
  struct KeptRows {
    std::shared_ptr<const void> catalog;
    bool admin = false;
    std::vector<Row> rows;
    tmpl::Value html;
  };
  static constexpr size_t kRowMarkupKept = 8;
  std::mutex markupMu;  // guards the two below
  std::vector<KeptRows<DatabaseRow>> keptDatabaseRows;
  std::vector<KeptRows<DBUserRow>> keptUserRows;
};

}  // namespace panel::server
