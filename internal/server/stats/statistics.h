#pragma once
// The statistics section ("/app/statistics", section "statistics"), open to administrators and
// account users. Its page has three tabs; the Web tab lists the sites with their visits, unique
// visitors and bandwidth of the last 30 days (25 a page), and each site answers its traffic
// report from the web analytics as JSON ("?site=<id>&data=1", with dim one dimension's series).
// The Mail tab lists the mail domains on this server
// with their mailbox and forwarder counts and their traffic of the last 30 days, and opens a
// detail page per domain ("?tab=mail&domain=<name>") whose charts load their figures from the
// same address with data=1; its figures come from the mail statistics collector. The Databases
// tab (stats_db.cpp) is filled by the browser from three JSON feeds under "?tab=db": the
// inventory of both engines ("data=1"), their load ("load=1") and one database's size history
// ("sizeseries=1"). An account user sees only the account the page acts for.
//
//   StatsPage stats({.mail = mail, .store = store, .stats = collector, .kit = kit});
//   section("statistics", page(statsPage, &StatsPage::handleStats));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/httpd/http.h"
#include "internal/server/statsrange.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::analytics {
class Collector;
}
namespace panel::db {
class Manager;
}
namespace panel::metrics {
class Collector;
class DBSizeCollector;
}  // namespace panel::metrics
namespace panel::pg {
class Manager;
}
namespace panel::mail {
class Manager;
}
namespace panel::model {
struct Site;
}
namespace panel::site {
class Manager;
}
namespace panel::mailstats {
class Collector;
}
namespace panel::state {
class Store;
}

namespace panel::server {

class PageKit;
class AccountFacts;

struct MailStatsRow {
  std::string Domain, Owner;
  int64_t Mailboxes = 0, Forwards = 0, Recv = 0, Sent = 0;

  template <class V>
  void fields(V& v) {
    v("Domain", Domain, "");
    v("Owner", Owner, "");
    v("Mailboxes", Mailboxes, "");
    v("Forwards", Forwards, "");
    v("Recv", Recv, "");
    v("Sent", Sent, "");
  }
};

// The body of the Mail tab.
struct MailStatsListView {
  std::vector<MailStatsRow> Rows;
  bool IsAdmin = false;
  std::vector<std::string> Accounts;  // the owners of the administrator's filter
  std::string OwnerFilter, Q;

  template <class V>
  void fields(V& v) {
    v("Rows", Rows, "");
    v("IsAdmin", IsAdmin, "");
    v("Accounts", Accounts, "");
    v("OwnerFilter", OwnerFilter, "");
    v("Q", Q, "");
  }
};

// The body of the template "statistics_mail_detail".
struct MailStatsDetailView {
  std::string Domain, Owner;
};

struct StatsRow {
  std::string ID, Domain, Owner;
  int64_t Visits = 0, Uniques = 0, Bytes = 0;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "");
    v("Domain", Domain, "");
    v("Owner", Owner, "");
    v("Visits", Visits, "");
    v("Uniques", Uniques, "");
    v("Bytes", Bytes, "");
  }
};

// The body of the Web tab: one page of the kept sites, From and To counted from 1 (0 and 0
// when no site is left).
struct StatsListView {
  std::vector<StatsRow> Rows;
  bool IsAdmin = false;
  std::vector<std::string> Accounts;
  bool HasGeo = false;
  std::string Q, OwnerFilter;
  int64_t Page = 1, Pages = 1, Prev = 1, Next = 1, Total = 0, From = 0, To = 0;

  template <class V>
  void fields(V& v) {
    v("Rows", Rows, "");
    v("IsAdmin", IsAdmin, "");
    v("Accounts", Accounts, "");
    v("HasGeo", HasGeo, "");
    v("Q", Q, "");
    v("OwnerFilter", OwnerFilter, "");
    v("Page", Page, "");
    v("Pages", Pages, "");
    v("Prev", Prev, "");
    v("Next", Next, "");
    v("Total", Total, "");
    v("From", From, "");
    v("To", To, "");
  }
};

// The body of the template "statistics": Tab is "web", "mail" or "db". The template reads it in
// place (codec::TemplateValue).
struct StatsPageView {
  StatsListView Web;
  MailStatsListView Mail;
  std::string Tab;

  template <class V>
  void fields(V& v) {
    v("Web", Web, "");
    v("Mail", Mail, "");
    v("Tab", Tab, "");
  }
};

// One listed domain.
struct mailDomainOwner {
  std::string Domain, Owner;
};

// One mailbox's Maildir size on the detail page.
struct mailStorageRow {
  std::string Addr;
  int64_t Bytes = 0;
  int64_t QuotaMB = 0;
};

// One database of the Databases tab. Full is the name the size history knows it by: the
// MySQL name, or the PostgreSQL database's full name when Name is the short one of a narrowed
// view.
struct DBStatsRow {
  std::string Name, Owner, Engine;
  int64_t Tables = 0;
  int64_t Bytes = 0;
  std::string Size, Full;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "", {.json = "name"});
    v("Owner", Owner, "", {.json = "owner"});
    v("Engine", Engine, "", {.json = "engine"});
    v("Tables", Tables, "", {.json = "tables"});
    v("Bytes", Bytes, "", {.json = "bytes"});
    v("Size", Size, "", {.json = "size"});
    v("Full", Full, "", {.json = "full"});
  }
};

// One of an account's largest tables.
struct DBTableRow {
  std::string DB, Table;
  int64_t Rows = 0;
  std::string Size;

  template <class V>
  void fields(V& v) {
    v("DB", DB, "", {.json = "db"});
    v("Table", Table, "", {.json = "table"});
    v("Rows", Rows, "", {.json = "rows"});
    v("Size", Size, "", {.json = "size"});
  }
};

// The inventory of the Databases tab ("?tab=db&data=1").
struct DBStatsView {
  bool Installed = false, IsAdmin = false;
  std::vector<std::string> Accounts;
  std::string OwnerFilter;
  bool MyInstalled = false, PgInstalled = false;
  std::vector<DBStatsRow> MyRows, PgRows;
  int64_t MyCount = 0, PgCount = 0;
  std::string MySize, PgSize;
  std::vector<DBTableRow> MyLargest, PgLargest;
  bool Single = false;
  std::string Owner;
  int64_t QuotaUsed = 0, QuotaMax = 0;
  std::vector<int64_t> SeriesT;
  std::vector<double> SeriesV;
  // When the PostgreSQL sizes of the whole server were measured by the size collector (Unix
  // seconds); 0 when every size shown was measured for this answer.
  int64_t PgSizedAt = 0;

  template <class V>
  void fields(V& v) {
    v("Installed", Installed, "", {.json = "installed"});
    v("IsAdmin", IsAdmin, "", {.json = "is_admin"});
    v("Accounts", Accounts, "", {.json = "accounts"});
    v("OwnerFilter", OwnerFilter, "", {.json = "owner_filter"});
    v("MyInstalled", MyInstalled, "", {.json = "my_installed"});
    v("PgInstalled", PgInstalled, "", {.json = "pg_installed"});
    v("MyRows", MyRows, "", {.json = "my_rows"});
    v("PgRows", PgRows, "", {.json = "pg_rows"});
    v("MyCount", MyCount, "", {.json = "my_count"});
    v("PgCount", PgCount, "", {.json = "pg_count"});
    v("MySize", MySize, "", {.json = "my_size"});
    v("PgSize", PgSize, "", {.json = "pg_size"});
    v("MyLargest", MyLargest, "", {.json = "my_largest"});
    v("PgLargest", PgLargest, "", {.json = "pg_largest"});
    v("Single", Single, "", {.json = "single"});
    v("Owner", Owner, "", {.json = "owner"});
    v("QuotaUsed", QuotaUsed, "", {.json = "quota_used"});
    v("QuotaMax", QuotaMax, "", {.json = "quota_max"});
    v("SeriesT", SeriesT, "", {.json = "series_t"});
    v("SeriesV", SeriesV, "", {.json = "series_v"});
    v("PgSizedAt", PgSizedAt, "", {.json = "pg_sized_at"});
  }
};

// The owner of a PostgreSQL database by its full name: the account among accounts that the
// ownership rule gives it to, else the text before its first "_" (empty without one or when
// the name begins with it).
std::string pgOwnerOf(std::string_view full, const std::vector<std::string>& accounts);
// The rows whose lower-cased name or owner contains search (lower-cased; empty keeps all).
std::vector<DBStatsRow> filterDBRows(std::vector<DBStatsRow> rows, std::string_view search);
// filterDBRows, then largest first.
std::vector<DBStatsRow> sortFilterDBRows(std::vector<DBStatsRow> rows, std::string_view search);

struct StatsPageDeps {
  mail::Manager& mail;
  state::Store& store;
  mailstats::Collector& stats;
  site::Manager& sites;
  analytics::Collector& analytics;
  PageKit& kit;
  AccountFacts& accounts;
  // The database managers; null when the panel has none.
  db::Manager* mysql = nullptr;
  pg::Manager* pg = nullptr;
  // The account metrics and database size collectors, built after this page; null (or absent)
  // while there are none.
  std::function<const metrics::Collector*()> accountMetrics{};
  std::function<const metrics::DBSizeCollector*()> dbSizes{};
  // The clock; the system's when empty.
  std::function<base::Time()> now{};
};

class StatsPage {
 public:
  explicit StatsPage(StatsPageDeps d) : deps(std::move(d)) {}

  void handleStats(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  // The Web tab of any statistics page.
  StatsListView statsListView(httpd::Request& r, const web::Page& page);
  void statsDetail(httpd::ResponseWriter& w, const model::Site& site, web::Page page);
  void statsData(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& site);

  // The Mail tab of any statistics page.
  MailStatsListView mailStatsListView(httpd::Request& r, const web::Page& page);
  // The domains on this server the page may list, by the owner filter and the lower-cased
  // search, and the owners of all of them before filtering.
  std::pair<std::vector<mailDomainOwner>, std::set<std::string>> mailStatsDomains(
      std::string_view owner, std::string_view search, const web::Page& page);
  void mailStatsDetail(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void mailStatsData(httpd::ResponseWriter& w, httpd::Request& r, std::string_view domain);

  // The Databases tab's feeds; whether the request was one of them.
  bool statsDBFeed(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  DBStatsView dbStatsView(httpd::Request& r, const web::Page& page);
  void dbLoadData(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  // 403 "forbidden" for an account user naming a database of another account.
  void dbSizeSeries(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);

 private:
  base::Time now() const { return deps.now ? deps.now() : base::Time::Now(); }
  bool myInstalled() const;
  bool pgInstalled() const;
  // The single-account part of the inventory for v.Owner.
  void dbStatsSingle(DBStatsView& v);
  StatsPageDeps deps;
};

}  // namespace panel::server
