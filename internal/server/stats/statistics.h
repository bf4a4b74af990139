#pragma once
// The statistics section ("/app/statistics", section "statistics"), open to administrators and
// account users. Its page has three tabs; the Mail tab lists the mail domains on this server
// with their mailbox and forwarder counts and their traffic of the last 30 days, and opens a
// detail page per domain ("?tab=mail&domain=<name>") whose charts load their figures from the
// same address with data=1. The Web and Databases tabs are not built yet and say so. The
// figures come from the mail statistics collector; an account user sees only the domains of the
// account the page acts for.
//
//   StatsPage stats({.mail = mail, .store = store, .stats = collector, .kit = kit});
//   section("statistics", page(statsPage, &StatsPage::handleStats));

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"
#include "internal/httpd/http.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::mail {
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

// The time range of a statistics request: from and to as Unix seconds when from is a positive
// integer (a positive to replaces the present as the end); otherwise range "24h", "30d" or
// "90d" back from now, anything else 7 days. Daily tells whether the range exceeds 8 days.
struct StatsRange {
  base::Time From, To;
  bool Daily = false;
};
StatsRange statsRange(const httpd::Values& q, base::Time now);

struct MailStatsRow {
  std::string Domain, Owner;
  int64_t Mailboxes = 0, Forwards = 0, Recv = 0, Sent = 0;
};

// The body of the Mail tab.
struct MailStatsListView {
  std::vector<MailStatsRow> Rows;
  bool IsAdmin = false;
  std::vector<std::string> Accounts;  // the owners of the administrator's filter
  std::string OwnerFilter, Q;
};

// The body of the template "statistics_mail_detail".
struct MailStatsDetailView {
  std::string Domain, Owner;
};

// The body of the template "statistics": Tab is "web", "mail" or "db".
struct StatsPageView {
  MailStatsListView Mail;
  std::string Tab;
};
tmpl::Value ToValue(const StatsPageView& v);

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

struct StatsPageDeps {
  mail::Manager& mail;
  state::Store& store;
  mailstats::Collector& stats;
  PageKit& kit;
  // The clock; the system's when empty.
  std::function<base::Time()> now{};
};

class StatsPage {
 public:
  explicit StatsPage(StatsPageDeps d) : deps(std::move(d)) {}

  void handleStats(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  // The Mail tab of any statistics page.
  MailStatsListView mailStatsListView(httpd::Request& r, const web::Page& page);
  // The domains on this server the page may list, by the owner filter and the lower-cased
  // search, and the owners of all of them before filtering.
  std::pair<std::vector<mailDomainOwner>, std::set<std::string>> mailStatsDomains(
      std::string_view owner, std::string_view search, const web::Page& page);
  void mailStatsDetail(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void mailStatsData(httpd::ResponseWriter& w, httpd::Request& r, std::string_view domain);

 private:
  base::Time now() const { return deps.now ? deps.now() : base::Time::Now(); }
  StatsPageDeps deps;
};

}  // namespace panel::server
