// The Databases tab of the statistics section: the inventory of both engines' databases with
// their sizes (and, for one account, its largest tables, quota and storage curve), their load,
// and one database's size history. Every feed only reads; a listing that fails is an empty
// list, and the only refusal is a size history of a database another account owns.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"
#include "internal/dbload/load.h"
#include "internal/httpd/mux.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/dbsizes.h"
#include "internal/pg/activity.h"
#include "internal/pg/manager.h"
#include "internal/server/facts.h"
#include "internal/server/respond.h"
#include "internal/server/stats/statistics.h"

namespace panel::server {
namespace {

// Answers the JSON requests of the tab: statsDBFeed picks the feed from the query, and
// dbStatsView, dbLoadData or dbSizeSeries builds the reply. The scope, a single account or empty
// for the whole server, is the query's owner for an administrator and the page's acting account
// for other users, so it steers both the inventory and the load. In the inventory each engine's
// listing becomes rows and a total, the rows are then searched and sorted, and a non-empty scope
// adds the account's own part. The engine managers are dereferenced only once myInstalled or
// pgInstalled has said yes.
constexpr int64_t kCurveSpan = 2'592'000;  // 30 days
// Spread evenly over the 30 days, 180 points lie 14,400 seconds, or four hours, apart.
constexpr int kCurvePoints = 180;
constexpr int kSizePoints = 240;
constexpr int kLargestTables = 10;

// A value of nothing but spaces becomes empty, which the feeds treat as no owner, no search or no
// database.
std::string firstTrimmed(const httpd::Values& q, std::string_view key) {
  return std::string(base::TrimSpace(q.Get(std::string(key))));
}

// Whether an account user may read the size history of name: a MySQL database when the
// engine's ownership rule gives it to user, a "pg:" one when the PostgreSQL rule does among
// the accounts (so bob never reads bob_x's bob_x_shop).
bool sizeHistoryAllowed(std::string_view name, std::string_view user,
                        const std::vector<std::string>& accounts) {
  // The prefix decides the rule: pg:bob_shop is checked as bob_shop among the accounts, while a
  // bare bob_x_shop falls to the MySQL rule below, which gives it to bob.
  if (name.starts_with("pg:")) return pg::ownedBy(name.substr(3), user, accounts);
  // An empty user is refused first, as it would otherwise equal the empty owner of a name that has
  // none.
  return !user.empty() && db::ownerOf(name) == user;
}

// Returns the rows with the sum of their bytes, taken before any search. An absent engine or a
// failed listing gives no rows and 0. An empty scope lists every account's databases.
std::pair<std::vector<DBStatsRow>, int64_t> myStatsRows(const db::Manager* my, bool installed,
                                                        std::string_view scope) {
  std::vector<DBStatsRow> rows;
  int64_t total = 0;
  if (!installed || my == nullptr) return {rows, total};
  auto dbs = my->Databases(scope);
  if (!dbs) return {rows, total};
  for (const db::Database& d : *dbs) {
    rows.push_back({.Name = d.Name,
                    .Owner = d.Owner,
                    .Engine = "MySQL",
                    .Tables = d.Tables,
                    .Bytes = d.SizeBytes,
                    .Size = base::humanBytes(d.SizeBytes),
                    .Full = d.Name});
    total += d.SizeBytes;
  }
  return {rows, total};
}

// The PostgreSQL databases of an account under their short names.
std::vector<pg::DB> pgDatabasesOf(const pg::Manager& pg, std::string_view account) {
  auto dbs = pg.Databases(account);
  return dbs ? std::move(*dbs) : std::vector<pg::DB>{};
}

// Every PostgreSQL database under its full name with the size the size collector measured last
// (recently), and those it has not measured yet (made since) sized now: sizing all of them here
// walks every file of every database on each load of the tab. sizedAt is the sample's time, 0
// when there is no such sample (all of them are sized then).
std::vector<pg::DB> pgDatabasesFromSample(const pg::Manager& pg,
                                          const metrics::DBSizeCollector* sizes, int64_t& sizedAt) {
  sizedAt = 0;
  // The names are read from the server now and not from the sample, so a database made since the
  // sample is still listed.
  auto names = pg.AllDatabaseNames();
  if (!names) return {};
  auto measured = metrics::DBSizeCollector::RecentOr(
      sizes, metrics::DBSizeCollector::Figure::Sizes, *names, "pg:",
      [&](const std::vector<std::string>& fresh) {
        // Called for the names the sample lacks. A failed measurement hands back an empty map
        // instead of failing the whole listing.
        auto got = pg.DatabaseSizes(fresh);
        return got ? std::move(*got) : std::map<std::string, int64_t>{};
      },
      &sizedAt);
  std::vector<pg::DB> out;
  // Name and Full are the same here: across the server a short name such as shop could belong to
  // several accounts.
  for (const auto& [name, bytes] : measured) out.push_back({name, name, bytes});
  return out;
}

std::pair<std::vector<DBStatsRow>, int64_t> pgStatsRows(const pg::Manager* pg, bool installed,
                                                        std::string_view scope,
                                                        const std::vector<std::string>& accounts,
                                                        const metrics::DBSizeCollector* sizes,
                                                        int64_t& sizedAt) {
  std::vector<DBStatsRow> rows;
  int64_t total = 0;
  // Stays 0 for a single account, whose databases are listed without the sample.
  sizedAt = 0;
  if (!installed || pg == nullptr) return {rows, total};
  for (const pg::DB& d :
       scope.empty() ? pgDatabasesFromSample(*pg, sizes, sizedAt) : pgDatabasesOf(*pg, scope)) {
    // One account's row shows shop and keeps bob_shop in Full; its owner is the scope itself.
    // Server-wide the owner is worked out from the full name, and is empty for a name such as
    // plain. Tables is a fixed 0, not a count.
    rows.push_back({.Name = d.Name,
                    .Owner = scope.empty() ? pgOwnerOf(d.Full, accounts) : std::string(scope),
                    .Engine = "PostgreSQL",
                    .Tables = 0,
                    .Bytes = d.SizeBytes,
                    .Size = base::humanBytes(d.SizeBytes),
                    .Full = d.Full});
    total += d.SizeBytes;
  }
  return {rows, total};
}

}  // namespace

// The accounts settle names with several possible prefixes: bob_x_shop is bob_x's when both bob
// and bob_x exist. A prefix that is no account still counts, so carol_db gives carol.
std::string pgOwnerOf(std::string_view full, const std::vector<std::string>& accounts) {
  return pg::ownerOf(full, accounts);
}

// The search must already be in lower case, as only the row's side is lowered here; dbStatsView
// does that for the query.
std::vector<DBStatsRow> filterDBRows(std::vector<DBStatsRow> rows, std::string_view search) {
  if (search.empty()) return rows;
  // A row goes only when both name and owner miss: blog keeps MyBlog, and also ann_x when its
  // owner is blogger.
  std::erase_if(rows, [&](const DBStatsRow& r) {
    return base::ToLower(r.Name).find(search) == std::string::npos &&
           base::ToLower(r.Owner).find(search) == std::string::npos;
  });
  return rows;
}

std::vector<DBStatsRow> sortFilterDBRows(std::vector<DBStatsRow> rows, std::string_view search) {
  rows = filterDBRows(std::move(rows), search);
  // Largest first; the stable sort leaves databases of equal size in the order of the listing.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const DBStatsRow& a, const DBStatsRow& b) { return a.Bytes > b.Bytes; });
  return rows;
}

// A missing manager counts as not installed, which is what lets the feeds dereference the manager
// after a yes.
bool StatsPage::myInstalled() const { return deps.mysql && deps.mysql->Installed().second; }
bool StatsPage::pgInstalled() const { return deps.pg && deps.pg->Installed().second; }

// True means the response has been written, a refusal included. False leaves the request to the
// caller, as for a plain tab=db, which draws the page.
bool StatsPage::statsDBFeed(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page) {
  httpd::Values q = r.URL.Query();
  if (q.Get("tab") != "db") return false;
  if (q.Get("data") == "1") {
    writeJSON(w, dbStatsView(r, page));
    return true;
  }
  if (q.Get("load") == "1") {
    dbLoadData(w, r, page);
    return true;
  }
  if (q.Get("sizeseries") == "1") {
    dbSizeSeries(w, r, page);
    return true;
  }
  return false;
}

DBStatsView StatsPage::dbStatsView(httpd::Request& r, const web::Page& page) {
  httpd::Values q = r.URL.Query();
  DBStatsView v;
  v.MyInstalled = myInstalled();
  v.PgInstalled = pgInstalled();
  v.Installed = v.MyInstalled || v.PgInstalled;
  v.IsAdmin = page.IsAdmin;
  std::string search = base::ToLower(firstTrimmed(q, "q"));
  // An account user's owner parameter is ignored: bob asking for owner=ann still gets bob.
  std::string scope = page.IsAdmin ? firstTrimmed(q, "owner") : page.ActingAs;
  auto names = deps.accounts.accountNames();
  std::vector<std::string> accounts = names ? *names : std::vector<std::string>{};
  if (page.IsAdmin) {
    v.OwnerFilter = scope;
    v.Accounts = accounts;
    std::sort(v.Accounts.begin(), v.Accounts.end());
  }

  auto [my, myTotal] = myStatsRows(deps.mysql, v.MyInstalled, scope);
  auto [pg, pgTotal] = pgStatsRows(deps.pg, v.PgInstalled, scope, accounts,
                                   deps.dbSizes ? deps.dbSizes() : nullptr, v.PgSizedAt);
  // The totals cover the whole scope while the counts below follow the search: q=blog may count
  // one database and leave the size unchanged. An engine that is not installed keeps an empty
  // text.
  if (v.MyInstalled) v.MySize = base::humanBytes(myTotal);
  if (v.PgInstalled) v.PgSize = base::humanBytes(pgTotal);
  v.MyRows = sortFilterDBRows(std::move(my), search);
  v.PgRows = sortFilterDBRows(std::move(pg), search);
  v.MyCount = static_cast<int64_t>(v.MyRows.size());
  v.PgCount = static_cast<int64_t>(v.PgRows.size());
  if (!scope.empty()) {
    // Set before the call, since dbStatsSingle looks everything up by v.Owner.
    v.Owner = scope;
    dbStatsSingle(v);
  }
  return v;
}

void StatsPage::dbStatsSingle(DBStatsView& v) {
  v.Single = true;
  v.QuotaUsed = v.MyCount;
  // The account is looked up before its plan, so an owner the administrator mistyped gets a quota
  // of 0.
  v.QuotaMax =
      deps.accounts.loadAccount(v.Owner) ? deps.accounts.userPlan(v.Owner).MaxDatabases : 0;
  if (v.MyInstalled) {
    if (auto tables = deps.mysql->OwnerTables(v.Owner, kLargestTables))
      for (const db::MyTable& t : *tables)
        v.MyLargest.push_back({t.Schema, t.Name, t.Rows, base::humanBytes(t.SizeBytes())});
  }
  if (v.PgInstalled) {
    if (auto tables = deps.pg->OwnerTables(v.Owner, kLargestTables))
      for (const pg::PGTable& t : *tables)
        v.PgLargest.push_back({t.DB, t.Name, t.Rows, base::humanBytes(t.SizeBytes)});
  }
  const metrics::Collector* c = deps.accountMetrics ? deps.accountMetrics() : nullptr;
  // The curve comes last, so without a collector the quota and the largest tables are already in
  // place.
  if (c == nullptr) return;
  int64_t to = now().Unix();
  metrics::Series s = c->Query(to - kCurveSpan, to, kCurvePoints, v.Owner);
  // Times and values are set together or not at all, which keeps both lists the same length.
  if (auto it = s.DBStore.find(v.Owner); it != s.DBStore.end()) {
    v.SeriesT = s.T;
    v.SeriesV = it->second;
  }
}

void StatsPage::dbLoadData(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page) {
  httpd::Values q = r.URL.Query();
  std::string owner = page.IsAdmin ? firstTrimmed(q, "owner") : page.ActingAs;
  std::string name = firstTrimmed(q, "db");
  // An empty name matches every database; otherwise the match is exact and case-sensitive. It
  // holds name by reference, so it must not outlive this call.
  dbload::NameMatch match = [&name](std::string_view n) { return name.empty() || n == name; };
  using json = nlohmann::ordered_json;
  json out;
  bool my = myInstalled(), pg = pgInstalled();
  out["myInstalled"] = my;
  out["pgInstalled"] = pg;
  out["owner"] = owner;
  out["db"] = name;
  // The key is left out when the engine is absent. The load arrives as JSON text and is parsed so
  // that it nests as an object, not as a quoted string.
  if (my)
    out["mysql"] =
        base::ParseOrderedJSONText(dbload::loadJSON(dbload::myLoad(*deps.mysql, owner, match)));
  if (pg)
    out["pg"] =
        base::ParseOrderedJSONText(dbload::loadJSON(dbload::pgLoad(*deps.pg, owner, match)));
  // Bytes that are not valid UTF-8, possible in the echoed owner and db, are replaced; by default
  // dump would throw on them.
  writeJSONText(w, 200, out.dump(-1, ' ', false, json::error_handler_t::replace));
}

void StatsPage::dbSizeSeries(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page) {
  httpd::Values q = r.URL.Query();
  std::string name = firstTrimmed(q, "db");
  // Naming no database reveals nothing, so this empty series comes before the ownership check.
  if (name.empty()) return writeJSONText(w, 200, metrics::ToJSON(metrics::DBSizeSeries{}));
  if (!page.IsAdmin) {
    auto names = deps.accounts.accountNames();
    // Checked before the collector is looked up, so another account's database gives 403 even when
    // there is no history to read.
    if (!sizeHistoryAllowed(name, page.ActingAs, names ? *names : std::vector<std::string>{})) {
      return httpd::Error(w, "forbidden", 403);
    }
  }
  const metrics::DBSizeCollector* c = deps.dbSizes ? deps.dbSizes() : nullptr;
  if (c == nullptr) return writeJSONText(w, 200, metrics::ToJSON(metrics::DBSizeSeries{}));
  StatsRange rng = statsRange(q, now());
  // The name keeps its pg: prefix here, because the samples are keyed that way.
  writeJSONText(w, 200,
                metrics::ToJSON(c->Query(rng.From.Unix(), rng.To.Unix(), name, kSizePoints)));
}

}  // namespace panel::server
