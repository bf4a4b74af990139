#include "internal/server/sites/sites.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "internal/appsvc/env.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/codec/template.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/ipplan/ipplan.h"
#include "internal/plan/catalog.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/site/snippet.h"
#include "internal/webrender/check.h"
#include "internal/webrender/traefik.h"

namespace panel::server {
namespace {

constexpr std::string_view kSites = "/app/sites";

std::string joinedBy(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

site::Form formOf(httpd::Request& r) {
  (void)r.ParseForm();
  site::Form f;
  for (const auto& [k, vals] : r.Form.Map()) {
    for (const auto& v : vals) f.Add(k, v);
  }
  return f;
}

std::string siteURL(std::string_view id) { return std::string(kSites) + "/" + std::string(id); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A Python application's dependencies live in its requirements.txt alone: the owner's file in
// the site's folder, which pip installs from at the apply.
base::Result<void> writeRequirements(PageKit& kit, const model::Site& s, std::string_view text) {
  auto home = kit.homeOf(s.Owner);
  if (!home) return base::Err(home.error());
  return appsvc::WriteAppRequirements(home->home, s.Root, text, home->uid, home->gid);
}

}  // namespace

tmpl::Value ToValue(SitesView v) {
  std::vector<tmpl::Map::value_type> entries;
  entries.reserve(15);
  auto add = [&](std::string_view key, tmpl::Value value) {
    entries.emplace_back(std::string(key), std::move(value));
  };
  add("Sites", codec::TemplateValue(std::move(v.Sites)));
  add("IsAdmin", v.IsAdmin);
  add("WebInstalled", v.WebInstalled);
  add("Accounts", tmpl::List(std::make_move_iterator(v.Accounts.begin()),
                             std::make_move_iterator(v.Accounts.end())));
  add("AccountsMany", v.AccountsMany);
  add("JobID", std::move(v.JobID));
  add("JobTitle", std::move(v.JobTitle));
  add("Query", std::move(v.Query.Text));
  add("Owner", std::move(v.Query.Owner));
  add("Sort", std::move(v.Query.Sort));
  add("SortDesc", v.Query.Desc);
  add("Count", v.Count);
  add("Total", v.Pager.total);
  add("Page", v.Pager.page);
  add("Pages", v.Pager.pages);
  return tmpl::Map(std::move(entries));
}

SitesQuery sitesQueryOf(const httpd::Request& r, bool isAdmin) {
  httpd::Values q = r.URL.Query();
  SitesQuery out;
  out.Text = std::string(base::TrimSpace(q.Get("q")));
  if (isAdmin) out.Owner = std::string(base::TrimSpace(q.Get("owner")));
  std::string key(base::TrimSpace(q.Get("sort")));
  if (key == "owner" || key == "ip" || key == "php" || key == "status") out.Sort = key;
  out.Desc = q.Get("dir") == "desc";
  return out;
}

namespace {

std::string_view siteIP(const model::Site& s) {
  return s.BindIPs.empty() ? std::string_view() : std::string_view(s.BindIPs.front());
}

// A site's place in the list: the chosen column, then what breaks its ties.
using SortKey = std::pair<std::string_view, std::string_view>;
using KeyOf = SortKey (*)(const model::Site&);

KeyOf keyOf(std::string_view sort) {
  if (sort == "owner") return [](const model::Site& s) { return SortKey{s.Owner, s.Domain}; };
  if (sort == "ip") return [](const model::Site& s) { return SortKey{siteIP(s), s.Domain}; };
  if (sort == "php") {
    return [](const model::Site& s) {
      return SortKey{s.IsApp() ? std::string_view() : s.Backend.PHPVersion, s.Domain};
    };
  }
  if (sort == "status") {
    return [](const model::Site& s) { return SortKey{s.Enabled ? "1" : "0", s.Domain}; };
  }
  return [](const model::Site& s) { return SortKey{s.Domain, s.ID}; };
}

// Sites with their keys, worked out once rather than once per comparison.
using Keyed = std::vector<std::pair<SortKey, const model::Site*>>;

// Sorts keyed by its keys, descending with desc; sites of equal keys keep their order.
void sortKeyed(Keyed& keyed, bool desc) {
  auto less = [](const auto& x, const auto& y) { return x.first < y.first; };
  auto greater = [](const auto& x, const auto& y) { return y.first < x.first; };
  // The records come in ID order, which is mostly the domains' order already.
  if (desc) {
    if (!std::is_sorted(keyed.begin(), keyed.end(), greater))
      std::stable_sort(keyed.begin(), keyed.end(), greater);
  } else if (!std::is_sorted(keyed.begin(), keyed.end(), less)) {
    std::stable_sort(keyed.begin(), keyed.end(), less);
  }
}

// sites in the query's sort and direction; sites that sort alike keep their order.
std::vector<const model::Site*> sortedBy(const std::vector<const model::Site*>& sites,
                                         const SitesQuery& q) {
  KeyOf key = keyOf(q.Sort);
  Keyed keyed;
  keyed.reserve(sites.size());
  for (const model::Site* s : sites) keyed.emplace_back(key(*s), s);
  sortKeyed(keyed, q.Desc);
  std::vector<const model::Site*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

// What a search looks in: the owner, the domain and the aliases as one text, separated by
// blanks and in ASCII lower case, so a search may run across them ("tenant1 shop").
std::string searchedText(const model::Site& s) {
  std::string text = s.Owner + " " + s.Domain;
  for (const std::string& a : s.Aliases) {
    text += ' ';
    text += a;
  }
  return base::ToLower(text);
}

}  // namespace

std::vector<const model::Site*> sitesSorted(const std::vector<model::Site>& all,
                                            const SitesQuery& q) {
  std::vector<const model::Site*> listed;
  listed.reserve(all.size());
  for (const model::Site& s : all) listed.push_back(&s);
  return sortedBy(listed, q);
}

std::vector<const model::Site*> sitesShown(const std::vector<const model::Site*>& sorted,
                                           const SitesQuery& q) {
  std::string text = base::ToLower(q.Text);
  if (q.Owner.empty() && text.empty()) return sorted;
  // A stable sort keeps the order of what the filter leaves, so filtering the sorted list
  // gives what sorting the filtered one would.
  std::vector<const model::Site*> out;
  for (const model::Site* s : sorted) {
    if (!q.Owner.empty() && s->Owner != q.Owner) continue;
    if (!text.empty() && searchedText(*s).find(text) == std::string::npos) continue;
    out.push_back(s);
  }
  return out;
}

void SiteOrders::keepList(const std::shared_ptr<const std::vector<model::Site>>& all) {
  if (all == list) return;
  orders.clear();
  texts.reset();
  list = all;
  index.reset();
  if (sites) {
    if (auto kept = sites->Index(); kept && (*kept)->sites == all) index = std::move(*kept);
  }
  if (!index) index = std::make_shared<const site::SiteIndex>(all);
}

SiteOrders::Order SiteOrders::Of(const std::shared_ptr<const std::vector<model::Site>>& all,
                                 const SitesQuery& q) {
  std::scoped_lock lock(mu);
  keepList(all);
  // The index's own order: the domain's, the identifier breaking ties.
  if (q.Sort == "domain" && !q.Desc) return Order(index, &index->Of(q.Owner));
  OrderKey mine{q.Sort, q.Desc, q.Owner};
  if (auto it = orders.find(mine); it != orders.end()) return it->second;
  // An owner's sites come from the index in domain order, as the whole list is in identifier
  // order: sites that sort alike share their domain, so both keep their identifiers' order.
  const std::vector<const model::Site*>& from = index->Of(q.Owner);
  auto sorted = std::make_shared<const std::vector<const model::Site*>>(
      q.Owner.empty() ? sitesSorted(*all, q) : sortedBy(from, q));
  if (sorted->empty()) return sorted;
  return orders[std::move(mine)] = std::move(sorted);
}

SiteOrders::Order SiteOrders::Shown(const std::shared_ptr<const std::vector<model::Site>>& all,
                                    const SitesQuery& q) {
  std::string text = base::ToLower(q.Text);
  if (text.empty()) return Of(all, q);
  // A line break would match across two sites' texts of the piece.
  if (text.find('\n') != std::string::npos)
    return std::make_shared<const std::vector<const model::Site*>>(sitesShown(*Of(all, q), q));
  std::shared_ptr<const Texts> kept;
  auto run = [](std::string_view t, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(t[at])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(t[at + 1])) << 8 |
           static_cast<unsigned char>(t[at + 2]);
  };
  {
    std::scoped_lock lock(mu);
    keepList(all);
    if (!texts) {
      auto t = std::make_shared<Texts>();
      t->starts.reserve(all->size() + 1);
      for (const model::Site& s : *all) {
        auto site = static_cast<uint32_t>(t->starts.size());
        t->starts.push_back(t->text.size());
        std::string searched = searchedText(s);
        for (size_t at = 0; at + 3 <= searched.size(); ++at) {
          std::vector<uint32_t>& sites = t->sitesOf[run(searched, at)];
          if (sites.empty() || sites.back() != site) sites.push_back(site);
        }
        t->text += searched;
        t->text += '\n';
      }
      t->starts.push_back(t->text.size());
      texts = std::move(t);
    }
    kept = texts;
  }
  // The sites whose texts hold the search, in list order, of the owner chosen alone.
  auto out = std::make_shared<std::vector<const model::Site*>>();
  auto found = [&](uint32_t site) {
    const model::Site& s = (*all)[site];
    if (q.Owner.empty() || s.Owner == q.Owner) out->push_back(&s);
  };
  std::string_view hay(kept->text);
  if (text.size() >= 3) {
    // Only the sites that hold the search's rarest run of three can hold the search.
    const std::vector<uint32_t>* fewest = nullptr;
    for (size_t at = 0; at + 3 <= text.size(); ++at) {
      auto it = kept->sitesOf.find(run(text, at));
      if (it == kept->sitesOf.end()) return out;
      if (!fewest || it->second.size() < fewest->size()) fewest = &it->second;
    }
    for (uint32_t site : *fewest) {
      std::string_view mine =
          hay.substr(kept->starts[site], kept->starts[site + 1] - kept->starts[site]);
      if (mine.find(text) != std::string_view::npos) found(site);
    }
  } else {
    // Each match finds its site, and the search goes on from the next site's texts.
    for (size_t at = hay.find(text); at != std::string_view::npos; at = hay.find(text, at)) {
      auto next = std::upper_bound(kept->starts.begin(), kept->starts.end(), at);
      found(static_cast<uint32_t>(next - kept->starts.begin() - 1));
      at = *next;
    }
  }
  // Sorted as the whole order is, ties in list order: what filtering that order gives, without
  // a walk over every site of the list.
  *out = sortedBy(*out, q);
  return out;
}

std::string friendlySiteType(const web::Translate& T, const model::Site& s) {
  const std::string& type = s.Backend.Type;
  if (type == "proxy" && !s.App.Runtime.empty()) {
    std::string name = s.App.Runtime == "node"     ? "Node.js"
                       : s.App.Runtime == "python" ? "Python"
                                                   : s.App.Runtime;
    return s.App.Series.empty() ? name : name + " " + s.App.Series;
  }
  if (type == "proxy") return T("site.type.proxy");
  if (type == "static") return T("site.type.static");
  if (type == "redirect") return T("site.type.redirect");
  if (s.Backend.PHPHandler == "cgi") return "CGI (suEXEC)";
  if (s.Backend.PHPHandler == "itk") return "ITK (mod_php)";
  return "FastCGI (FPM)";
}

std::vector<std::string> SitePages::siteFilterAccounts() {
  auto names = deps.accounts.accountNames();
  return names ? *names : std::vector<std::string>{};
}

void SitePages::handleSites(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST" && handleSitesPost(w, r, page)) return;
  renderSites(w, r, std::move(page));
}

void SitePages::renderSites(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  pageNotice(r, page);
  auto catalog = i18n::For(page.Lang);
  web::Translate T = [&catalog](std::string_view key) { return catalog->T(key); };
  SitesView v;
  v.IsAdmin = page.IsAdmin;
  // The records are shared with other readers; the page reads only the rows it shows.
  auto list = deps.sites.All();
  v.WebInstalled = deps.webServers.NginxInstalled() || deps.webServers.ApacheInstalled();
  if (v.IsAdmin) {
    static const std::vector<std::string> none;
    auto names = deps.accounts.sharedAccountNames();
    PickerNames owners = pickerNames(names ? **names : none);
    v.Accounts = std::move(owners.names);
    v.AccountsMany = owners.many;
  }
  v.Query = sitesQueryOf(r, page.IsAdmin);
  if (!list) base::Logf("sites: list: {}", list.error().message());
  if (list) {
    SitesQuery mine = v.Query;
    if (!page.IsAdmin) mine.Owner = page.ActingAs;
    SiteOrders::Order shown = orders.Shown(*list, mine);
    if (page.IsAdmin) {
      v.Count = static_cast<int64_t>((*list)->size());
    } else {
      // The account's own sites, kept in order: counted without reading the others'.
      v.Count =
          static_cast<int64_t>(orders.Of(*list, {.Text = "", .Owner = page.ActingAs})->size());
    }
    v.Pager = pageOf(static_cast<int64_t>(shown->size()), r.URL.Query().Get("page"), kSitesPerPage);
    v.Sites.reserve(static_cast<size_t>(v.Pager.to - v.Pager.from));
    for (int64_t i = v.Pager.from; i < v.Pager.to; ++i) {
      const model::Site& s = *(*shown)[static_cast<size_t>(i)];
      SiteRow row;
      row.ID = s.ID;
      row.Domain = s.Domain;
      row.Owner = s.Owner;
      row.IP = s.BindIPs.empty() ? "all IPs" : s.BindIPs.front();
      row.Aliases = joinedBy(s.Aliases, " ");
      if (row.Aliases.empty()) row.Aliases = "—";
      row.Dir = s.Root;
      row.Type = friendlySiteType(T, s);
      row.PHPVersion = s.IsApp() || s.Backend.PHPVersion.empty() ? "—" : s.Backend.PHPVersion;
      row.Enabled = s.Enabled;
      row.DeleteConfirm = catalog->T("sites.delete_confirm", {"domain", s.Domain});
      if (auto running = deps.jobs.RunningRef("site:" + s.ID)) {
        row.Running = true;
        row.RunningJob = *running;
      }
      v.Sites.push_back(std::move(row));
    }
  }
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  page.Title = "Sites";
  page.Body = ToValue(std::move(v));
  deps.kit.respondFragment(w, r, "sites", "sites_table", page, "sites-table");
}

std::optional<model::Site> SitePages::ownedSite(const std::string& id, const web::Page& page) {
  if (id.empty()) return std::nullopt;
  auto s = deps.sites.Get(id);
  if (!s) return std::nullopt;
  if (!page.IsAdmin && s->Owner != page.ActingAs) return std::nullopt;
  return *s;
}

std::vector<std::string> SitePages::allowedIPs(const std::string& user, bool isAdmin) {
  std::vector<std::string> host = deps.hostIPs ? deps.hostIPs() : std::vector<std::string>{};
  if (isAdmin) return host;
  return ipplan::planIPs(deps.accounts.userPlan(user).AllowedIPs, host,
                         deps.cfg.Get()->Panel.MainIP);
}

std::vector<std::string> SitePages::allowedIP6s(const std::string& user, bool isAdmin,
                                                const config::Config& cfg) {
  if (!cfg.Network.IPv6Enabled || !deps.hostIP6s) return {};
  return plan::BindIP6s(deps.accounts.userPlan(user), isAdmin, cfg.Network.IPv6Enabled,
                        deps.hostIP6s());
}

site::FormContext SitePages::formContext(const web::Page& page, const config::Config& cfg) {
  site::FormContext ctx;
  ctx.IsAdmin = page.IsAdmin;
  ctx.ActingAs = page.ActingAs;
  ctx.Cfg = &cfg;
  ctx.Sites = &deps.sites;
  ctx.Plan = [this](const std::string& user) { return deps.accounts.userPlan(user); };
  ctx.AllowedIPs = [this](const std::string& user) { return allowedIPs(user, false); };
  ctx.AllowedIP6s = [this, &cfg](const std::string& user) { return allowedIP6s(user, false, cfg); };
  ctx.Home = [this](const std::string& user) -> std::string {
    auto h = deps.sites.OwnerHome(user);
    return h ? *h : std::string();
  };
  return ctx;
}

bool SitePages::handleSitesPost(httpd::ResponseWriter& w, httpd::Request& r,
                                const web::Page& page) {
  (void)r.ParseForm();
  std::string action = r.FormValue("action");
  if (action == "create" || action == "save") {
    handleSiteCreateSave(w, r, action, page);
    return true;
  }
  if (action == "delete") {
    handleSiteDelete(w, r, page);
    return true;
  }
  if (action == "save-nginxcfg" || action == "save-apachecfg" || action == "save-traefikcfg") {
    handleSiteVhostCfg(w, r, action, page);
    return true;
  }
  if (action == "save-logs") {
    handleSaveLogs(w, r, page);
    return true;
  }
  if (action == "rotate-now") {
    handleRotateNow(w, r, page);
    return true;
  }
  if (action == "save-app" || action == "save-build") {
    handleSiteBuildForm(w, r, action, page);
    return true;
  }
  if (action == "rebuild") {
    handleRebuild(w, r, page);
    return true;
  }
  if (action.starts_with("ssl-")) return handleSiteSSL(w, r, action, page);
  if (action.starts_with("cert-")) return deps.certManager && deps.certManager(w, r, page);
  std::string id = r.FormValue("id");
  site::Form form = formOf(r);
  if (action == "toggle") {
    bool enable = !form.Get("enable").empty();
    siteEditJob(
        w, r, id, "Toggle site",
        [enable](model::Site& s) -> base::Result<void> {
          s.Enabled = enable;
          return {};
        },
        page, "main");
    return true;
  }
  if (action == "save-php") {
    model::PHPSettings php = site::ParsePHP(form);
    bool keepWorkers = !page.IsAdmin && !deps.accounts.userPlan(page.ActingAs).AllowFPMWorkers;
    siteEditJob(
        w, r, id, "Apply PHP settings",
        [php, keepWorkers](model::Site& s) -> base::Result<void> {
          int64_t workers = s.PHP.FPMMaxChildren;
          s.PHP = php;
          if (keepWorkers) s.PHP.FPMMaxChildren = workers;
          return {};
        },
        page, "php");
    return true;
  }
  if (action == "save-options") {
    model::SiteLimits limits = site::ParseOptions(form);
    siteEditJob(
        w, r, id, "Apply site options",
        [limits](model::Site& s) -> base::Result<void> {
          s.Limits = limits;
          return site::CheckSiteCtrlChars(s);
        },
        page, "options");
    return true;
  }
  if (action == "save-traefik") {
    model::SiteTraefik tk = site::ParseSiteTraefik(form);
    siteEditJob(
        w, r, id, "Apply Traefik settings",
        [tk](model::Site& s) -> base::Result<void> {
          s.Traefik = tk;
          return site::CheckSiteCtrlChars(s);
        },
        page, "traefikcfg");
    return true;
  }
  if (action == "save-redirects") {
    bool force = !form.Get("force_https").empty();
    std::string canonical = form.Get("canonical");
    if (canonical != "nonwww" && canonical != "www") canonical.clear();
    std::vector<model::SiteRedirect> redirects = site::ParseRedirects(form);
    siteEditJob(
        w, r, id, "Apply redirects",
        [force, canonical, redirects](model::Site& s) -> base::Result<void> {
          s.TLS.ForceHTTPS = force;
          s.HTTP.Canonical = canonical;
          s.HTTP.Redirects = redirects;
          return site::CheckSiteCtrlChars(s);
        },
        page, "redirects");
    return true;
  }
  return false;
}

void SitePages::handleSiteCreateSave(httpd::ResponseWriter& w, httpd::Request& r,
                                     const std::string& action, const web::Page& page) {
  auto cfg = deps.cfg.Get();
  site::Form form = formOf(r);
  bool create = action == "create" || form.Get("id").empty();
  // What can be told without touching the host is refused in the request: the form comes back
  // with what was typed and the reason beside it, instead of a job that can only fail.
  Session who;
  who.User = page.User;
  who.Role = page.IsAdmin ? "admin" : "user";
  auto refuse = [&](std::string err, std::string field) {
    SiteRefusal refused{form, std::move(err), std::move(field)};
    renderSiteEdit(w, r, who, create ? "new" : form.Get("id"), &refused);
  };
  site::FormContext ctx = formContext(page, *cfg);
  // The owner is typed where the accounts are many; only a new site takes it.
  if (page.IsAdmin && form.Get("id").empty()) {
    auto accounts = deps.accounts.accountNames().value_or(std::vector<std::string>{});
    if (auto unknown = unknownOwner(accounts, site::FormOwner(form, ctx), *i18n::For(page.Lang)))
      return refuse(*unknown, "owner");
  }
  auto built = site::BuildSiteFromForm(form, ctx);
  if (!built) {
    std::string msg = built.error().message();
    if (msg == "forbidden") return renderError(deps.kit, w, r, &who, 403);
    return refuse(msg, msg.starts_with("document root") ? "root" : "");
  }
  model::Site s = std::move(*built);
  if (create) s.ID.clear();
  if (create) {
    std::string domain(base::TrimSpace(s.Domain));
    if (domain.empty()) return refuse("Enter the site's domain name.", "domain");
    if (!site::ValidDomain(lower(domain))) {
      return refuse(fmt::format("{} is not a valid domain name.", domain), "domain");
    }
    if (deps.sites.Get(site::Slug(s.Domain))) {
      return refuse(fmt::format("A site for {} already exists.", domain), "domain");
    }
  }
  for (const std::string& alias : s.Aliases) {
    if (!site::ValidDomain(lower(alias))) {
      return refuse(fmt::format("{} is not a valid domain name for an alias.", alias), "aliases");
    }
  }
  std::string id = create ? site::Slug(s.Domain) : s.ID;
  // A name of another site (or, for an account user, in another account's zone) is refused
  // here, before a job could serve it.
  if (auto names = deps.checks.CheckSiteNames(s, deps.sites, create, page.IsAdmin); !names) {
    std::string msg = names.error().message();
    return refuse(msg, msg.starts_with(s.Domain + " ") ? "domain" : "aliases");
  }
  std::string lane = "site:" + id;
  bool isAdmin = page.IsAdmin;
  site::Lifecycle* life = &deps.life;
  // A new Python application's requirements go into its folder once the job has made it, before
  // the application's first apply installs them. Only typed ones: a folder that was there before
  // keeps its own file.
  site::Lifecycle::Seed seed;
  if (std::string typed = form.Get("app_deps");
      create && s.IsApp() && s.App.Runtime == "python" && !base::TrimSpace(typed).empty()) {
    seed = [kit = &deps.kit, typed](const model::Site& made, base::Writer& log) {
      if (auto wrote = writeRequirements(*kit, made, typed); !wrote)
        base::Ignore(log.Write("!! requirements.txt: " + wrote.error().message() + "\n"));
    };
  }
  job::Work work = [life, s, create, isAdmin, seed](job::Job& log) {
    return life->ApplySite(s, create, isAdmin, log, seed);
  };
  // An edit runs after the jobs already in the site's lane, so it is made to the record as it
  // stands then: what the other tabs saved meanwhile stays.
  if (!create)
    work = [life, form, ctx, cfg, isAdmin](job::Job& log) -> base::Result<void> {
      site::FormContext now = ctx;
      now.Cfg = cfg.get();
      model::Site edited = TRY(site::BuildSiteFromForm(form, now));
      return life->ApplySite(std::move(edited), /*create=*/false, isAdmin, log);
    };
  auto j = deps.jobs.StartOwnedRef("Apply site " + s.Domain, lane, page.ActingAs, std::move(work));
  // A new site's form has nothing left to show once its job has succeeded: the browser goes on
  // to the new site's editor.
  if (create) return jobResponseURL(w, r, j->ID, siteURL(id) + "?job=" + j->ID);
  jobResponse(w, r, j->ID, siteURL(id) + "?job=" + j->ID);
}

void SitePages::siteEditJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id,
                            const std::string& title, Change change, const web::Page& page,
                            const std::string& tab, bool applyApp) {
  auto s = ownedSite(id, page);
  if (!s) return jobResponse(w, r, "", kSites);
  std::string lane = "site:" + s->ID;
  std::string back = siteURL(s->ID) + "?tab=" + tab + "&job=";
  site::Lifecycle* life = &deps.life;
  auto j = deps.jobs.StartOwnedRef(
      title, lane, page.ActingAs,
      [life, id = s->ID, change = std::move(change), applyApp](job::Job& log) {
        return applyApp ? life->RunAppEdit(id, change, log) : life->RunEdit(id, change, log);
      });
  jobResponse(w, r, j->ID, back + j->ID);
}

void SitePages::handleSiteVhostCfg(httpd::ResponseWriter& w, httpd::Request& r,
                                   const std::string& action, const web::Page& page) {
  std::string id = r.FormValue("id");
  auto s = ownedSite(id, page);
  if (!s) return jobResponse(w, r, "", kSites);
  if (!page.IsAdmin && !deps.accounts.userPlan(page.ActingAs).AllowVhostCustom) {
    return jobResponse(w, r, "", siteURL(id));
  }
  std::string kind, field, title, tab;
  if (action == "save-nginxcfg") {
    kind = "nginx", field = "nginx_custom", title = "Apply Nginx vHost config", tab = "options";
  } else if (action == "save-apachecfg") {
    kind = "apache", field = "apache_custom", title = "Apply Apache vHost config",
    tab = "apachecfg";
  } else {
    kind = "traefik", field = "traefik_custom", title = "Apply Traefik config", tab = "traefikcfg";
  }
  std::string text = site::NormSnippet(r.FormValue(field));
  siteEditJob(
      w, r, s->ID, title,
      [kind, text](model::Site& site) -> base::Result<void> {
        if (kind == "nginx") site.Custom.NginxCustom = text;
        if (kind == "apache") site.Custom.ApacheCustom = text;
        if (kind == "traefik") site.Custom.TraefikCustom = text;
        TRY(site::ValidateSnippet(kind, text));
        // Refused here with the directive's name, rather than the site being left out of
        // the next apply.
        if (kind == "nginx") {
          return webrender::CheckCustomDirectives(text, webrender::Dialect::kNginx);
        }
        if (kind == "apache") {
          return webrender::CheckCustomDirectives(text, webrender::Dialect::kApache);
        }
        return webrender::VetTraefikCustom(site).transform([](const std::string&) {});
      },
      page, tab);
}

void SitePages::handleSiteDelete(httpd::ResponseWriter& w, httpd::Request& r,
                                 const web::Page& page) {
  auto s = ownedSite(r.FormValue("id"), page);
  if (!s) return jobResponse(w, r, "", kSites);
  // In the site's lane: an edit queued before the delete runs first, and one queued after it
  // finds no record, so nothing can store the deleted site back.
  site::Lifecycle* life = &deps.life;
  auto j = deps.jobs.StartOwnedRef(
      "Delete site", "site:" + s->ID, page.ActingAs,
      [life, id = s->ID](job::Job& log) { return life->DeleteSite(id, log); });
  jobResponse(w, r, j->ID, std::string(kSites) + "?job=" + j->ID);
}

std::string rotatePeriodOf(std::string_view period) {
  if (period == "hour" || period == "day" || period == "week" || period == "month") {
    return std::string(period);
  }
  return "week";
}

void SitePages::handleSaveLogs(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page) {
  auto s = ownedSite(r.FormValue("id"), page);
  if (!s) return httpd::Redirect(w, r, kSites, 303);
  std::string period = rotatePeriodOf(r.FormValue("rotate_period"));
  int64_t keep = site::FormInt(r.FormValue("rotate_keep"), 5);
  std::string back = siteURL(site::Slug(s->Domain)) + "?tab=logs&";
  auto saved = deps.sites.Update(s->ID, [&](model::Site& rec) -> base::Result<void> {
    rec.Logs.RotatePeriod = period;
    rec.Logs.RotateKeep = keep;
    return {};
  });
  if (!saved) {
    return httpd::Redirect(
        w, r, back + "err=" + httpd::QueryEscape("Could not save: " + saved.error().message()),
        303);
  }
  httpd::Redirect(w, r, back + "flash=" + httpd::QueryEscape("Log rotation settings saved."), 303);
}

void SitePages::handleRotateNow(httpd::ResponseWriter& w, httpd::Request& r,
                                const web::Page& page) {
  auto s = ownedSite(r.FormValue("id"), page);
  if (!s) return jobResponse(w, r, "", kSites);
  site::Manager* sites = &deps.sites;
  auto j = deps.jobs.StartOwned("Rotate logs", page.ActingAs,
                                [sites, id = s->ID](job::Job& log) -> base::Result<void> {
                                  model::Site now = TRY(sites->Get(id));
                                  return site::RotateNow(*sites, now, log, base::Time::Now());
                                });
  jobResponse(w, r, j->ID, siteURL(site::Slug(s->Domain)) + "?tab=logs&job=" + j->ID);
}

void SitePages::handleSiteBuildForm(httpd::ResponseWriter& w, httpd::Request& r,
                                    const std::string& action, const web::Page& page) {
  std::string id = r.FormValue("id");
  auto s = ownedSite(id, page);
  if (!s) return jobResponse(w, r, "", kSites);
  bool app = action == "save-app";
  if (app ? !s->IsApp() : s->Backend.Type != "static") return jobResponse(w, r, "", siteURL(id));
  auto cfg = deps.cfg.Get();
  // The settings forms carry no type: the site's own decides which reader applies.
  // An application keeps its runtime (the form cannot change it) and, when the form names
  // none, its series.
  site::Form form;
  for (const auto& [k, vals] : r.Form.Map()) {
    if (k == "type" || (app && k == "app_runtime")) continue;
    if (app && k == "app_series" && base::TrimSpace(r.FormValue(k)).empty()) continue;
    for (const auto& v : vals) form.Add(k, v);
  }
  form.Add("type", app ? "app" : "static");
  if (app) {
    form.Add("app_runtime", s->App.Runtime);
    if (form.Get("app_series").empty()) form.Add("app_series", s->App.Series);
  }
  model::Site changed = *s;
  // The form is checked against the site as it stands now; the job stores the outcome or fails
  // with the check's message, storing nothing.
  auto checked = app ? site::ApplyAppForm(changed, form, formContext(page, *cfg))
                     : site::ApplyStaticForm(changed, form, formContext(page, *cfg));
  std::string refused = checked ? "" : checked.error().message();
  // A failed write of the requirements leaves the save going on.
  if (app && s->App.Runtime == "python") {
    changed.App.Deps.clear();
    if (auto wrote = writeRequirements(deps.kit, *s, r.FormValue("app_deps")); !wrote) {
      base::Logf("sites: requirements.txt of {}: {}", base::Quote(s->ID), wrote.error().message());
    }
  }
  siteEditJob(
      w, r, s->ID, app ? "Apply application" : "Apply build settings",
      [app, changed, refused](model::Site& rec) -> base::Result<void> {
        if (!refused.empty()) return base::Err("{}", refused);
        if (app) {
          std::string applied = rec.App.EnvSig;  // what the last apply installed stays known
          rec.App = changed.App;
          rec.App.EnvSig = applied;
          rec.Backend.ProxyWebsockets = changed.Backend.ProxyWebsockets;
        } else {
          base::Time built = rec.Build.BuiltAt;
          rec.Build = changed.Build;
          rec.Build.BuiltAt = built;
          rec.Index = changed.Index;
        }
        return site::CheckSiteCtrlChars(rec);
      },
      page, app ? "app" : "build", app);
}

void SitePages::handleRebuild(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page) {
  auto s = ownedSite(r.FormValue("id"), page);
  if (!s) return jobResponse(w, r, "", kSites);
  std::string lane = "site:" + s->ID;
  std::string back = siteURL(s->ID) + "?tab=build&job=";
  site::Lifecycle* life = &deps.life;
  site::Manager* sites = &deps.sites;
  auto j = deps.jobs.StartOwnedRef("Build site " + s->Domain, lane, page.ActingAs,
                                   [life, sites, id = s->ID](job::Job& log) -> base::Result<void> {
                                     model::Site now = TRY(sites->Get(id));
                                     return life->ApplyBuildStep(now, /*create=*/false, log);
                                   });
  jobResponse(w, r, j->ID, back + j->ID);
}

}  // namespace panel::server
