/*
 * Routes a statistics request to one answer and builds the figures for it. handleStats tries a
 * site's page or JSON first, then the database feeds, then one mail domain, and otherwise renders
 * the tabbed page from statsListView and mailStatsListView. The detail handlers rely on an owner
 * check made before they run, while the list builders narrow their own scope from page.IsAdmin and
 * page.ActingAs. Lists cover a fixed 30 days back from now(); the JSON reports take their span
 * from statsRange.
 */
#include "internal/server/stats/statistics.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "internal/analytics/collector.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/codec/template.h"
#include "internal/httpd/mux.h"
#include "internal/mail/manager.h"
#include "internal/mailstats/collector.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/sysinfo/filesize.h"

namespace panel::server {
namespace {

// In seconds, because it is subtracted from Unix times.
constexpr int64_t kDay = 86400;
constexpr size_t kStorageRows = 12;
// Signed like the totals, so the page arithmetic below stays in one type.
constexpr int64_t kStatsRowsPerPage = 25;

}  // namespace

StatsListView StatsPage::statsListView(httpd::Request& r, const web::Page& page) {
  httpd::Values q = r.URL.Query();
  StatsListView v;
  v.IsAdmin = page.IsAdmin;
  v.Q = base::ToLower(base::TrimSpace(q.Get("q")));
  // For an account user the filter stays empty, so the view does not echo an owner taken from the
  // query.
  if (page.IsAdmin) v.OwnerFilter = std::string(base::TrimSpace(q.Get("owner")));
  int64_t p = std::max<int64_t>(atoi(q.Get("p")), 1);
  auto listed = deps.sites.Index();
  static const site::SiteIndex noSites(std::make_shared<const std::vector<model::Site>>());
  // An index that cannot be had gives an empty list instead of an error. The site pointers below
  // lead into this index, so listed has to live until the rows are copied.
  const site::SiteIndex& index = listed ? **listed : noSites;
  // An account user's list is their own sites whatever the query names; an empty ActingAs is
  // nobody's, not everyone's.
  static const std::vector<const model::Site*> none;
  const std::vector<const model::Site*>& scope = page.IsAdmin            ? index.Of(v.OwnerFilter)
                                                 : page.ActingAs.empty() ? none
                                                                         : index.Of(page.ActingAs);
  std::vector<const model::Site*> found;
  if (!v.Q.empty()) {
    for (const model::Site* s : scope) {
      if (containsFolded(s->Domain, v.Q) || containsFolded(s->Owner, v.Q)) found.push_back(s);
    }
  }
  // Without a search the scope is used in place and found stays empty, which spares a copy of the
  // pointers.
  const std::vector<const model::Site*>& kept = v.Q.empty() ? scope : found;
  v.Total = static_cast<int64_t>(kept.size());
  // Division rounded up, with one page at least: 25 sites give 49 / 25 = 1, 26 give 50 / 25 = 2,
  // and none give 1.
  v.Pages = std::max<int64_t>((v.Total + kStatsRowsPerPage - 1) / kStatsRowsPerPage, 1);
  // A page past the end shows the last one: p=9 with 30 sites becomes 2. Prev and Next stop at the
  // ends in the same way.
  v.Page = std::min(p, v.Pages);
  v.Prev = std::max<int64_t>(v.Page - 1, 1);
  v.Next = std::min(v.Page + 1, v.Pages);
  if (v.Total > 0) {
    // Page 2 of 30 sites runs from 50 - 24 = 26 to min(30, 50) = 30.
    v.From = v.Page * kStatsRowsPerPage - (kStatsRowsPerPage - 1);
    v.To = std::min(v.Total, v.Page * kStatsRowsPerPage);
  }
  int64_t to = now().Unix(), from = to - 30 * kDay;
  std::vector<std::string_view> ids;
  // With no sites From is still 0, so the loop ends at once and ids stays empty.
  for (int64_t i = v.From; i >= 1 && i <= v.To; i++) {
    ids.push_back(kept[static_cast<size_t>(i - 1)]->ID);
  }
  // One call serves the whole page of sites. The loop below pairs totals[i] with ids[i], so the
  // answer must keep the order and number of ids.
  std::vector<analytics::Totals> totals = deps.analytics.Summaries(ids, from, to);
  v.Rows.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    const model::Site& s = *kept[static_cast<size_t>(v.From - 1) + i];
    v.Rows.push_back({s.ID, s.Domain, s.Owner, totals[i].Human, totals[i].Uniq, totals[i].Bytes});
  }
  // The owners of every site the page may list, before the filter and the search.
  if (page.IsAdmin) {
    v.Accounts = index.owners;
  } else if (!scope.empty()) {
    v.Accounts = {page.ActingAs};
  }
  v.HasGeo = deps.analytics.HasGeo();
  return v;
}

// Renders only the site's identity, without figures; the traffic comes from statsData. The caller
// must have checked that this page may see the site.
void StatsPage::statsDetail(httpd::ResponseWriter& w, const model::Site& site, web::Page page) {
  page.Body = tmpl::Map{{"ID", site.ID},
                        {"Domain", site.Domain},
                        {"Owner", site.Owner},
                        {"HasGeo", deps.analytics.HasGeo()}};
  deps.kit.render(w, "statistics_detail", page);
}

// Without dim the answer is the whole traffic report, with dim the series of that one dimension.
// Both use the same span, and rng.Daily sets the step. Access is the caller's to check, as for
// statsDetail.
void StatsPage::statsData(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& site) {
  httpd::Values q = r.URL.Query();
  StatsRange rng = statsRange(q, now());
  std::string dim = q.Get("dim");
  std::string body = dim.empty() ? analytics::ReportJSON(deps.analytics.Query(
                                       site.ID, rng.From.Unix(), rng.To.Unix(), rng.Daily))
                                 : analytics::DimSeriesJSON(deps.analytics.DimReport(
                                       site.ID, rng.From.Unix(), rng.To.Unix(), rng.Daily, dim, 8));
  writeJSONText(w, 200, body + "\n");
}

void StatsPage::handleStats(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  httpd::Values q = r.URL.Query();
  // A site id wins over the tab parameter, and data=1 is looked at only after the owner check, so
  // page and JSON follow the same rule.
  if (std::string id = q.Get("site"); !id.empty()) {
    base::Result<model::Site> s = deps.sites.Get(id);
    // Another account's site looks exactly like a missing one.
    if (!s || (!page.IsAdmin && s->Owner != page.ActingAs)) {
      return httpd::Redirect(w, r, "/app/statistics", 303);
    }
    if (q.Get("data") == "1") return statsData(w, r, *s);
    return statsDetail(w, *s, std::move(page));
  }
  // True means the feed has already written its answer, so nothing more may be written to w.
  if (statsDBFeed(w, r, page)) return;
  std::string tab = q.Get("tab");
  if (tab == "mail" && !q.Get("domain").empty()) return mailStatsDetail(w, r, std::move(page));
  StatsPageView view;
  // An unknown or absent tab falls back to the Web tab.
  view.Tab = tab == "db" ? "db" : tab == "mail" ? "mail" : "web";
  // Both lists are built whichever tab is shown, and both read the same q and owner parameters.
  view.Web = statsListView(r, page);
  view.Mail = mailStatsListView(r, page);
  page.Body = codec::TemplateValue(std::move(view));
  deps.kit.render(w, "statistics", page);
}

// Collects owners before the access, owner and search tests, so the set holds other accounts'
// names even for an account user; a caller may show it only to an administrator. The set also
// sorts the names and drops duplicates.
std::pair<std::vector<mailDomainOwner>, std::set<std::string>> StatsPage::mailStatsDomains(
    std::string_view owner, std::string_view search, const web::Page& page) {
  std::vector<mailDomainOwner> kept;
  std::set<std::string> owners;
  for (const model::MailDomain& d : deps.mail.AllDomains()) {
    if (!d.OnServer()) continue;
    owners.insert(d.Owner);
    if (!page.IsAdmin && d.Owner != page.ActingAs) continue;
    if (!owner.empty() && d.Owner != owner) continue;
    // Only the owner is lowered here, so search must arrive in lower case and the domain is
    // compared as stored: "ali" keeps the domains of alice.
    if (!search.empty() && d.Domain.find(search) == std::string::npos &&
        base::ToLower(d.Owner).find(search) == std::string::npos)
      continue;
    kept.push_back({d.Domain, d.Owner});
  }
  return {std::move(kept), std::move(owners)};
}

MailStatsListView StatsPage::mailStatsListView(httpd::Request& r, const web::Page& page) {
  httpd::Values q = r.URL.Query();
  MailStatsListView v;
  v.IsAdmin = page.IsAdmin;
  v.Q = base::ToLower(base::TrimSpace(q.Get("q")));
  if (page.IsAdmin) v.OwnerFilter = std::string(base::TrimSpace(q.Get("owner")));
  auto [domains, owners] = mailStatsDomains(v.OwnerFilter, v.Q, page);
  // An account user's filter offers no other account's name.
  if (page.IsAdmin) v.Accounts.assign(owners.begin(), owners.end());

  // Has to come before counts is filled: sorting moves the strings that its string_view keys point
  // at.
  std::sort(domains.begin(), domains.end(),
            [](const mailDomainOwner& a, const mailDomainOwner& b) { return a.Domain < b.Domain; });
  // The mailboxes and forwarders of the listed domains only, counted over the records as the
  // mail manager shares them; the counts point into domains, which stays as it is from here.
  std::unordered_map<std::string_view, std::pair<int64_t, int64_t>> counts;
  // Each listed domain starts at 0 and 0. The loops below use find, so records of other domains
  // add no entries.
  for (const mailDomainOwner& d : domains) counts.try_emplace(d.Domain);
  // If the mailbox or forwarder records cannot be read, those counts stay 0 and the page still
  // renders.
  if (auto list = deps.mail.Records(); list && *list) {
    for (const model::Mailbox& b : **list) {
      if (auto it = counts.find(b.Domain); it != counts.end()) ++it->second.first;
    }
  }
  if (auto list = deps.mail.ListForwards()) {
    for (const model::Forward& f : *list) {
      if (auto it = counts.find(f.Domain); it != counts.end()) ++it->second.second;
    }
  }
  // The clock is read once, so the rows share the same 30 days.
  base::Time to = now();
  base::Time from = base::Time::FromUnix(to.Unix() - 30 * kDay);
  for (const mailDomainOwner& d : domains) {
    auto [recv, sent] = deps.stats.Summary(d.Domain, from, to);
    auto [mailboxes, forwards] = counts[d.Domain];
    v.Rows.push_back({d.Domain, d.Owner, mailboxes, forwards, recv, sent});
  }
  return v;
}

void StatsPage::mailStatsDetail(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  httpd::Values q = r.URL.Query();
  std::string domain = base::ToLower(base::TrimSpace(q.Get("domain")));
  // The name is checked before it is used as a record key; an invalid one becomes a failed result
  // and ends in the same redirect as a missing or foreign domain. OnServer is not asked here, so a
  // domain left out of the list can still be opened by name.
  base::Result<model::MailDomain> md =
      mailstats::validDomain(domain)
          ? state::Load<model::MailDomain>(deps.store, mail::kDomainKind, domain)
          : base::Result<model::MailDomain>(base::Err("invalid domain"));
  if (!md || (!page.IsAdmin && md->Owner != page.ActingAs)) {
    return httpd::Redirect(w, r, "/app/statistics?tab=mail", 303);
  }
  if (q.Get("data") == "1") return mailStatsData(w, r, domain);
  page.Body = tmpl::Map{{"Domain", domain}, {"Owner", md->Owner}};
  deps.kit.render(w, "statistics_mail_detail", page);
}

// Joins the collector's report for the span with the present Maildir sizes, which do not depend on
// the span. The caller has already checked the owner.
void StatsPage::mailStatsData(httpd::ResponseWriter& w, httpd::Request& r,
                              std::string_view domain) {
  StatsRange rng = statsRange(r.URL.Query(), now());
  mailstats::Report report = deps.stats.Query(domain, rng.From, rng.To);

  std::vector<mailStorageRow> storage;
  if (auto boxes = deps.mail.Records(); boxes && *boxes) {
    for (const model::Mailbox& b : **boxes) {
      if (b.Domain != domain) continue;
      // Each mailbox of the domain is measured, since the largest are known only afterwards. One
      // without a Maildir path counts as 0 bytes.
      storage.push_back(
          {b.Address, b.Maildir.empty() ? 0 : sysinfo::dirSize(b.Maildir), b.QuotaMB});
    }
  }
  // Largest first, with equal sizes ordered by address so that the answer does not depend on
  // record order.
  std::sort(storage.begin(), storage.end(), [](const mailStorageRow& a, const mailStorageRow& b) {
    return a.Bytes != b.Bytes ? a.Bytes > b.Bytes : a.Addr < b.Addr;
  });
  // The test matters because resize would also grow a shorter list with blank rows: 15 become 12,
  // but 3 stay 3.
  if (storage.size() > kStorageRows) storage.resize(kStorageRows);

  using json = nlohmann::ordered_json;
  // The report is parsed back so that storage can be added to it; the ordered type keeps the
  // report's own key order.
  json out = base::ParseOrderedJSONText(mailstats::reportJSON(report));
  json rows = json::array();
  for (const mailStorageRow& s : storage) {
    rows.push_back({{"addr", s.Addr}, {"bytes", s.Bytes}, {"quotaMB", s.QuotaMB}});
  }
  out["storage"] = std::move(rows);
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default handler
  // would throw and lose the whole answer.
  writeJSONText(w, 200, out.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace panel::server
