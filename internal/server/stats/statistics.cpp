#include "internal/server/stats/statistics.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/mail/manager.h"
#include "internal/mailstats/collector.h"
#include "internal/model/mail.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/state/state.h"
#include "internal/sysinfo/filesize.h"

namespace panel::server {
namespace {

constexpr int64_t kDay = 86400;
constexpr size_t kStorageRows = 12;

// A base-10 signed 64-bit integer above 0, or 0.
int64_t positiveSeconds(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v <= 0) return 0;
  return v;
}

tmpl::Value toValue(const MailStatsListView& v) {
  tmpl::List rows;
  for (const MailStatsRow& r : v.Rows) {
    rows.push_back(tmpl::Map{{"Domain", r.Domain},
                             {"Owner", r.Owner},
                             {"Mailboxes", r.Mailboxes},
                             {"Forwards", r.Forwards},
                             {"Recv", r.Recv},
                             {"Sent", r.Sent}});
  }
  return tmpl::Map{{"Rows", std::move(rows)},
                   {"IsAdmin", v.IsAdmin},
                   {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
                   {"OwnerFilter", v.OwnerFilter},
                   {"Q", v.Q}};
}

}  // namespace

StatsRange statsRange(const httpd::Values& q, base::Time now) {
  StatsRange out{.From = now, .To = now};
  if (int64_t from = positiveSeconds(q.Get("from")); from > 0) {
    out.From = base::Time::FromUnix(from);
    if (int64_t to = positiveSeconds(q.Get("to")); to > 0) out.To = base::Time::FromUnix(to);
  } else {
    std::string range = q.Get("range");
    int64_t back = range == "24h" ? kDay : range == "30d" ? 30 * kDay : range == "90d" ? 90 * kDay
                                                                                     : 7 * kDay;
    out.From = base::Time::FromUnix(now.Unix() - back);
  }
  out.Daily = out.To.Unix() - out.From.Unix() > 8 * kDay;
  return out;
}

tmpl::Value ToValue(const StatsPageView& v) {
  return tmpl::Map{{"Mail", toValue(v.Mail)}, {"Tab", v.Tab}};
}

void StatsPage::handleStats(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  httpd::Values q = r.URL.Query();
  std::string tab = q.Get("tab");
  if (tab == "mail" && !q.Get("domain").empty()) return mailStatsDetail(w, r, std::move(page));
  StatsPageView view;
  view.Tab = tab == "db" ? "db" : tab == "mail" ? "mail" : "web";
  view.Mail = mailStatsListView(r, page);
  page.Body = ToValue(view);
  deps.kit.render(w, "statistics", page);
}

std::pair<std::vector<mailDomainOwner>, std::set<std::string>> StatsPage::mailStatsDomains(
    std::string_view owner, std::string_view search, const web::Page& page) {
  std::vector<mailDomainOwner> kept;
  std::set<std::string> owners;
  for (const model::MailDomain& d : deps.mail.AllDomains()) {
    if (!d.OnServer()) continue;
    owners.insert(d.Owner);
    if (!page.IsAdmin && d.Owner != page.ActingAs) continue;
    if (!owner.empty() && d.Owner != owner) continue;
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

  std::map<std::string, int64_t, std::less<>> boxes, forwards;
  if (auto list = deps.mail.List()) {
    for (const model::Mailbox& b : *list) ++boxes[b.Domain];
  }
  if (auto list = deps.mail.ListForwards()) {
    for (const model::Forward& f : *list) ++forwards[f.Domain];
  }
  base::Time to = now();
  base::Time from = base::Time::FromUnix(to.Unix() - 30 * kDay);
  std::sort(domains.begin(), domains.end(),
            [](const mailDomainOwner& a, const mailDomainOwner& b) { return a.Domain < b.Domain; });
  for (const mailDomainOwner& d : domains) {
    auto [recv, sent] = deps.stats.Summary(d.Domain, from, to);
    auto count = [&d](const auto& m) {
      auto it = m.find(d.Domain);
      return it == m.end() ? int64_t{0} : it->second;
    };
    v.Rows.push_back({d.Domain, d.Owner, count(boxes), count(forwards), recv, sent});
  }
  return v;
}

void StatsPage::mailStatsDetail(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  httpd::Values q = r.URL.Query();
  std::string domain = base::ToLower(base::TrimSpace(q.Get("domain")));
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

void StatsPage::mailStatsData(httpd::ResponseWriter& w, httpd::Request& r,
                              std::string_view domain) {
  StatsRange rng = statsRange(r.URL.Query(), now());
  mailstats::Report report = deps.stats.Query(domain, rng.From, rng.To);

  std::vector<mailStorageRow> storage;
  if (auto boxes = deps.mail.List()) {
    for (const model::Mailbox& b : *boxes) {
      if (b.Domain != domain) continue;
      storage.push_back({b.Address, b.Maildir.empty() ? 0 : sysinfo::dirSize(b.Maildir),
                         b.QuotaMB});
    }
  }
  std::sort(storage.begin(), storage.end(), [](const mailStorageRow& a, const mailStorageRow& b) {
    return a.Bytes != b.Bytes ? a.Bytes > b.Bytes : a.Addr < b.Addr;
  });
  if (storage.size() > kStorageRows) storage.resize(kStorageRows);

  using json = nlohmann::ordered_json;
  json out = json::parse(mailstats::reportJSON(report));
  json rows = json::array();
  for (const mailStorageRow& s : storage) {
    rows.push_back({{"addr", s.Addr}, {"bytes", s.Bytes}, {"quotaMB", s.QuotaMB}});
  }
  out["storage"] = std::move(rows);
  writeJSONText(w, 200, out.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace panel::server
