/*
 * Gathers the figures of the dashboard page and of its live JSON feed. A page request makes a
 * Build, which remembers look-ups for that one page, and wraps it in callbacks from which the
 * dashboard code draws counts, rankings and server facts. Rankings of sites and mailboxes outlast
 * a request: two indexes, each under its own mutex, hand out shared read-only views and renew them
 * by age or when the list changes. Mailbox sizes are measured on a background thread, so a page
 * shows those known so far. The live feed takes its account figures from the same site index.
 */
#include "internal/server/jobs/dashboard.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/codec/template.h"
#include "internal/health/services.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/livefeed/producers.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/version.h"
#include "internal/sysinfo/filesize.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/system/system.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/engine.h"

namespace panel::server {
namespace {

constexpr std::string_view kNone = "\u2014";

std::string joinOrDash(const std::vector<std::string>& items) {
  if (items.empty()) return std::string(kNone);
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Fills in just the sources the caller left empty; one that was passed in stays in force.
dashboard::Live::Deps liveDeps(dashboard::Live::Deps d,
                               std::function<std::vector<dashboard::AccountMetrics>()> accounts,
                               std::function<std::vector<health::PanelSvcGroup>()> services) {
  if (!d.facts) d.facts = [] { return sysinfo::Collect("/"); };
  if (!d.accounts) d.accounts = std::move(accounts);
  if (!d.services) d.services = std::move(services);
  if (!d.ftpConns) d.ftpConns = [] { return livefeed::obsConnsSnapshot()["ftp"]; };
  return d;
}

// Keeps the five largest of a ranking whose entries come in the list's order: an equal figure
// goes after those already there, as the dashboard's top lists order equals.
template <class Ranked>
void keepFive(std::vector<Ranked>& top, Ranked r, int64_t Ranked::*figure) {
  // The strict comparison passes over equals: 9, 7, 5 and a new 7 stop at the 5 and become 9, 7,
  // 7, 5.
  auto at =
      std::find_if(top.begin(), top.end(), [&](const Ranked& t) { return t.*figure < r.*figure; });
  // No smaller entry and a full list: the newcomer would be sixth.
  if (at == top.end() && top.size() >= 5) return;
  top.insert(at, r);
  if (top.size() > 5) top.pop_back();
}

// The tally of owner in an index's view: the server's for "", an empty one for an owner with
// nothing.
template <class Tally>
const Tally& tallyOf(const Tally& server, const std::map<std::string, Tally, std::less<>>& owners,
                     std::string_view owner) {
  // Static because a reference is returned: the empty tally has to outlive the call.
  static const Tally none;
  if (owner.empty()) return server;
  auto it = owners.find(owner);
  return it == owners.end() ? none : it->second;
}

// The Unix time of the last local midnight before now.
int64_t localMidnight(time_t now) {
  struct tm local {};
  ::localtime_r(&now, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // Lets mktime work out whether summer time holds at midnight. The flag copied from now would put
  // the result an hour off on a day when the clocks change.
  local.tm_isdst = -1;
  return ::mktime(&local);
}

// The unit of each web server the stack page installs.
constexpr std::pair<std::string_view, std::string_view> kWebUnits[] = {
    {"nginx", "nginx.service"},
    {"apache", "apache2.service"},
    {"haproxy", "haproxy.service"},
    {"traefik", "traefik.service"}};

}  // namespace

// Rewrites the status of a web server's row when its unit is not running and the detected stack
// uses that server neither in front nor behind. A running unit keeps its status even outside the
// stack, and rows of other units are left alone.
void markUninstalledWebServers(std::vector<health::PanelSvcGroup>& groups,
                               std::string_view variant) {
  webstack::Detected used = webstack::Detect(variant);
  for (health::PanelSvcGroup& g : groups) {
    for (health::PanelSvcRow& row : g.Svcs) {
      for (const auto& [server, unit] : kWebUnits) {
        if (row.Unit != unit || row.Active || server == used.front || server == used.back) continue;
        row.Status = "Not installed";
        row.StatusClass = "none";
      }
    }
  }
}

// The two fallback sources capture this and are stored in live, so the page object must stay at
// its address for as long as live may call them.
DashboardPage::DashboardPage(DashboardPageDeps deps)
    : deps(deps),
      live(liveDeps(
          std::move(deps.live), [this] { return accountMetrics(); },
          [this] {
            std::vector<health::PanelSvcGroup> groups = health::buildPanelServices();
            markUninstalledWebServers(groups, webVariant());
            return groups;
          })) {
  // The parameter hides the member of the same name; without this-> the defaults would go into the
  // copy that ends with the constructor.
  if (!this->deps.appStatuses) this->deps.appStatuses = metrics::appStatuses;
  if (!this->deps.dirSize) this->deps.dirSize = sysinfo::dirSize;
}

// The tally belongs to the view, or is the shared empty one, so a caller must hold the view while
// reading it.
const DashboardPage::SiteIndex::Tally& DashboardPage::SiteIndex::View::of(
    std::string_view owner) const {
  return tallyOf(server, owners, owner);
}

// Returns the last view while it was made from the very same list object, is younger than kRankAge
// and its day has not ended; otherwise counts and ranks anew. Lists are compared by address, which
// is sound because the view keeps its list alive and so the address cannot be reused. A null list
// gives a null view.
std::shared_ptr<const DashboardPage::SiteIndex::View> DashboardPage::SiteIndex::Of(
    const std::shared_ptr<const std::vector<model::Site>>& list) {
  if (!list) return nullptr;
  // Age is measured on the steady clock, which a change of the system time does not move; the
  // day's end needs the wall clock.
  const auto now = std::chrono::steady_clock::now();
  const time_t wall = ::time(nullptr);
  // Held through the ranking too, so requests that arrive together wait for one ranking instead of
  // each doing their own.
  std::scoped_lock lock(mu);
  if (last && last->list == list && now - last->ranked < kRankAge && wall < last->nextMidnight)
    return last;
  auto v = std::make_shared<View>();
  // The view shares ownership of the list because its apps and rankings are pointers to the sites
  // in it.
  v->list = list;
  v->midnight = localMidnight(wall);
  // Noon of the next day, whatever the length of this one, lies past the next midnight.
  v->nextMidnight = localMidnight(static_cast<time_t>(v->midnight + 36 * 3600));
  // Counted afresh with each ranking: the ranking's look-up of every site's visits costs far
  // more than the count beside it.
  for (const model::Site& site : *list) {
    Tally& mine = v->owners[site.Owner];
    ++v->server.sites;
    ++mine.sites;
    if (site.IsApp()) {
      v->server.apps.push_back(&site);
      mine.apps.push_back(&site);
    }
  }
  rank(*v);
  // Read before the ranking began, so the time the ranking took counts towards its age.
  v->ranked = now;
  last = std::move(v);
  return last;
}

// Looks up two spans per site: since local midnight, summed by owner, and the last 30 days, which
// decide the ranking. It runs with mu held and before the view is shared, so it may still change
// the view.
void DashboardPage::SiteIndex::rank(View& v) const {
  // Without a source of visits the counts still stand; the rankings and today's sums stay empty.
  if (!visits) return;
  int64_t now = base::Time::Now().Unix();
  for (const model::Site& site : *v.list) {
    // An owner without visits today gets no entry, so readers must treat a missing name as
    // nothing.
    if (int64_t today = visits(site.ID, v.midnight, now); today > 0) v.today[site.Owner] += today;
    int64_t n = visits(site.ID, now - 30 * 86400, now);
    if (n <= 0) continue;  // never ranked
    // One site can enter both lists: the server's and its owner's are cut to five separately.
    keepFive(v.server.busiest, {&site, n}, &Ranked::visits);
    keepFive(v.owners[site.Owner].busiest, {&site, n}, &Ranked::visits);
  }
}

std::shared_ptr<const DashboardPage::SiteIndex::View> DashboardPage::siteView() {
  return siteIndex.Of(deps.sites ? deps.sites() : nullptr);
}

// Asks for the view once per page, so counts and rankings on it come from the same state. A null
// view is remembered as well; the inner pointer, not the optional, tells that there is no list.
const DashboardPage::SiteIndex::View* DashboardPage::sitesOf(Build& build) {
  if (!build.sites) build.sites = siteView();
  return build.sites->get();
}

// Kept for the page like the site view, so a pass that ends meanwhile cannot make its count and
// ranking disagree.
const DashboardPage::MailboxIndex::View* DashboardPage::mailboxesOf(Build& build) {
  if (!build.mailboxes) build.mailboxes = mailboxView();
  return build.mailboxes->get();
}

// Remembered so that the server facts and the missing-server flag of one page agree.
const std::string& DashboardPage::webOf(Build& build) {
  if (!build.web) build.web = webVariant();
  return *build.web;
}

// The items follow the view's ranking. The owner's name is added just in the server-wide list,
// where owner is empty; in an account's own list it would say nothing new.
std::vector<dashboard::rankItem> DashboardPage::topSites(Build& build, std::string_view owner) {
  std::vector<dashboard::rankItem> out;
  const SiteIndex::View* view = sitesOf(build);
  if (!view) return out;
  for (const SiteIndex::Ranked& r : view->of(owner).busiest) {
    out.push_back({r.site->Domain, owner.empty() ? r.site->Owner : "",
                   dashboard::humanCount(r.visits) + " visits", static_cast<double>(r.visits)});
  }
  return out;
}

// Returns a copy, since the view may go once this call ends. The sums can lag by as much as the
// index lets a ranking age.
std::map<std::string, int64_t> DashboardPage::requestsToday() {
  auto view = siteView();
  return view ? view->today : std::map<std::string, int64_t>();
}

// Lists the apps in the order of the site list, neither sorted nor cut here, with the memory each
// one uses as its figure.
std::vector<dashboard::rankItem> DashboardPage::topApps(Build& build, std::string_view owner) {
  std::vector<dashboard::rankItem> out;
  const SiteIndex::View* view = sitesOf(build);
  if (!view) return out;
  const std::vector<const model::Site*>& apps = view->of(owner).apps;
  if (apps.empty()) return out;
  std::vector<metrics::AppRef> refs;
  refs.reserve(apps.size());
  for (const model::Site* site : apps) refs.push_back({site->Owner, site->ID});
  // One call covers all the apps; an app missing from the answer is shown with 0 bytes.
  std::map<std::string, appsvc::Status> states = deps.appStatuses(refs);
  for (const model::Site* site : apps) {
    auto it = states.find(site->ID);
    int64_t mem = it == states.end() ? 0 : it->second.MemoryBytes;
    out.push_back(
        {site->Domain, site->App.Runtime, base::humanBytes(mem), static_cast<double>(mem)});
  }
  return out;
}

const DashboardPage::MailboxIndex::Tally& DashboardPage::MailboxIndex::View::of(
    std::string_view owner) const {
  return tallyOf(server, owners, owner);
}

// Does not wait for sizes: it starts a pass in the background when one is due and answers from the
// sizes already stored. Until the first pass ends, a view has its mailbox counts but empty
// rankings.
std::shared_ptr<const DashboardPage::MailboxIndex::View> DashboardPage::MailboxIndex::Of(
    const std::shared_ptr<const std::vector<model::Mailbox>>& list) {
  if (!list) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  std::scoped_lock lock(mu);
  // A list that changes during a pass is not lost: passedList still differs afterwards, so the
  // next call starts another pass.
  if (!running && (list != passedList || now - passedAt >= kAge)) startPass(list, now);
  // A finished pass raises passes, which makes a view built from the older sizes out of date even
  // though its list is the same.
  if (!last || last->list != list || last->pass != passes) last = made(list);
  return last;
}

// The caller holds mu. Collects the directories without a recent size and hands them to a new
// worker.
void DashboardPage::MailboxIndex::startPass(
    const std::shared_ptr<const std::vector<model::Mailbox>>& list,
    std::chrono::steady_clock::time_point now) {
  // Noted even when nothing turns out to be due, so the same list is not searched again on each
  // request until kAge has passed.
  passedList = list;
  passedAt = now;
  std::vector<std::string> due;  // not measured yet, or too long ago
  for (const model::Mailbox& box : *list) {
    if (box.Maildir.empty()) continue;
    auto it = sizes.find(box.Maildir);
    if (it == sizes.end() || now - it->second.at >= kAge) due.push_back(box.Maildir);
  }
  if (due.empty()) return;
  running = true;
  // The last worker has said it is done (running false); it only has to return.
  if (worker.joinable()) worker.join();
  // The worker gets its own copy of the directory names and measures without the lock, so pages
  // are served while it runs.
  worker = std::jthread([this, due = std::move(due)](std::stop_token stop) {
    std::vector<std::pair<std::string, int64_t>> fresh;
    for (const std::string& dir : due) {
      // Destroying or replacing the jthread asks for a stop. It is seen between two directories: a
      // measurement under way is finished first, and the sizes gathered so far are still stored.
      if (stop.stop_requested()) break;
      fresh.emplace_back(dir, measure(dir));
    }
    // Taken after the last measurement, so the whole pass gets one time and its sizes fall due
    // together.
    const auto at = std::chrono::steady_clock::now();
    std::scoped_lock done(mu);
    for (auto& [dir, bytes] : fresh) sizes[dir] = {bytes, at};
    // Mailboxes no list has named for a while (deleted ones) are forgotten.
    std::erase_if(sizes, [&](const auto& e) { return at - e.second.at >= 3 * kAge; });
    ++passes;
    // Cleared under mu, with no further locking in the worker. That is why startPass can join it
    // while holding mu without a deadlock.
    running = false;
  });
}

// The caller holds mu, since sizes and passes are read here. The view keeps the list alive for the
// mailbox pointers in its rankings.
std::shared_ptr<const DashboardPage::MailboxIndex::View> DashboardPage::MailboxIndex::made(
    const std::shared_ptr<const std::vector<model::Mailbox>>& list) {
  auto v = std::make_shared<View>();
  v->list = list;
  v->pass = passes;
  std::vector<const model::Mailbox*> byAddress;
  byAddress.reserve(list->size());
  for (const model::Mailbox& box : *list) byAddress.push_back(&box);
  // Sorting by address first makes equal sizes rank alphabetically, because keepFive puts an equal
  // figure behind those already there.
  std::sort(
      byAddress.begin(), byAddress.end(),
      [](const model::Mailbox* a, const model::Mailbox* b) { return a->Address < b->Address; });
  for (const model::Mailbox* box : byAddress) {
    Tally& mine = v->owners[box->Owner];
    // Counted before the size is looked at, so a mailbox not yet measured is missing from the
    // ranking but not from the count.
    ++v->server.mailboxes;
    ++mine.mailboxes;
    auto it = box->Maildir.empty() ? sizes.end() : sizes.find(box->Maildir);
    if (it == sizes.end() || it->second.bytes <= 0) continue;  // not measured yet, or never ranked
    keepFive(v->server.largest, {box, it->second.bytes}, &Ranked::bytes);
    keepFive(mine.largest, {box, it->second.bytes}, &Ranked::bytes);
  }
  return v;
}

std::shared_ptr<const DashboardPage::MailboxIndex::View> DashboardPage::mailboxView() {
  return mailboxIndex.Of(deps.mailboxes ? deps.mailboxes() : nullptr);
}

// Follows the view's order, largest first, and names the owner just in the server-wide list.
std::vector<dashboard::rankItem> DashboardPage::topMailboxes(Build& build, std::string_view owner) {
  std::vector<dashboard::rankItem> out;
  const MailboxIndex::View* view = mailboxesOf(build);
  if (!view) return out;
  for (const MailboxIndex::Ranked& r : view->of(owner).largest) {
    out.push_back({r.box->Address, owner.empty() ? r.box->Owner : "", base::humanBytes(r.bytes),
                   static_cast<double>(r.bytes)});
  }
  return out;
}

// Counts every database passed in but keeps just the five largest, so a caller can feed it one by
// one without storing them all.
void tallyDatabase(DashDBTally& t, const DashDB& d) {
  ++t.count;
  constexpr size_t kShown = 5;
  // With five kept, one no larger than the last cannot enter. For 9, 8, 7, 6, 5 a new 5 stops
  // here, while a new 6 goes behind the old 6 and pushes out the 5.
  if (t.largest.size() == kShown && t.largest.back().bytes >= d.bytes) return;
  // After every one at least as large: among equals the earlier name stays ahead.
  auto at = std::find_if(t.largest.begin(), t.largest.end(),
                         [&](const DashDB& kept) { return kept.bytes < d.bytes; });
  t.largest.insert(at, d);
  if (t.largest.size() > kShown) t.largest.pop_back();
}

// Puts the MySQL databases, already ranked and cut by their tally, before all the PostgreSQL ones
// in the order given. The two groups are not merged by size here; " (pg)" tells apart equal names.
std::vector<dashboard::rankItem> DashboardPage::topDatabases(const DashDBTally& mysql,
                                                             const std::vector<DashDB>& pg,
                                                             std::string_view owner) {
  std::vector<dashboard::rankItem> out;
  // The second text names the owner in the server-wide list, with a dash for a database that has
  // none, and stays empty in an account's list.
  auto sub = [&](const DashDB& d) {
    if (!owner.empty()) return std::string();
    return d.owner.empty() ? std::string(kNone) : d.owner;
  };
  for (const DashDB& d : mysql.largest)
    out.push_back({d.name, sub(d), base::humanBytes(d.bytes), static_cast<double>(d.bytes)});
  for (const DashDB& d : pg)
    out.push_back(
        {d.name + " (pg)", sub(d), base::humanBytes(d.bytes), static_cast<double>(d.bytes)});
  return out;
}

// Joins four sources by account name: the list of accounts, today's requests, recent CPU and
// memory samples, and usage. The list decides who appears; a source that is absent or lacks the
// name leaves that figure at its default.
std::vector<dashboard::AccountMetrics> DashboardPage::accountMetrics() {
  auto names = deps.accounts.accountNames();
  if (!names) return {};
  std::map<std::string, int64_t> today = requestsToday();
  metrics::Series series;
  if (deps.accountSeries) {
    int64_t now = base::Time::Now().Unix();
    // Asks for the last 180 seconds, so that earlier buckets can stand in for one still without a
    // sample.
    series = deps.accountSeries(now - 180, now, 360);
  }
  // The newest figure above 0: the latest bucket may not have its sample yet.
  auto lastAbove0 = [](const std::map<std::string, std::vector<double>>& m,
                       const std::string& user) {
    auto it = m.find(user);
    if (it == m.end()) return 0.0;
    // Walks from the newest bucket back: 2, 3.5, 0 gives 3.5. NaN fails the comparison too and is
    // passed over.
    for (auto v = it->second.rbegin(); v != it->second.rend(); ++v)
      if (*v > 0) return *v;
    return 0.0;
  };
  // The same for memory, which has no figure (NaN) where the host does not count it: nothing when
  // no bucket has one, 0 when those that have are all 0.
  auto newestMemory = [](const std::map<std::string, std::vector<double>>& m,
                         const std::string& user) -> std::optional<double> {
    auto it = m.find(user);
    if (it == m.end()) return std::nullopt;
    std::optional<double> out;
    // From the newest back, 512, 0, NaN gives 512; 0, NaN gives 0; NaN alone gives nothing.
    for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) {
      if (std::isnan(*v)) continue;
      if (*v > 0) return *v;
      out = 0.0;
    }
    return out;
  };
  std::vector<dashboard::AccountMetrics> out;
  for (const std::string& user : *names) {
    dashboard::AccountMetrics m;
    m.user = user;
    if (auto it = today.find(user); it != today.end()) m.requestsToday = it->second;
    if (deps.usage) {
      usage::Figures f = deps.usage(user);
      m.trafficBytes = f.Traffic;
      m.diskBytes = f.Disk;
    }
    m.cpuPct = lastAbove0(series.CPU, user);
    m.memMiB = newestMemory(series.Mem, user);
    out.push_back(std::move(m));
  }
  return out;
}

// Shows the title of the variant in the "web" module. A key the module does not list is shown as
// it stands, so the row is not left blank.
std::string DashboardPage::webStackLabel(const dashboard::Translate& T,
                                         std::string_view webVariant) {
  if (webVariant.empty()) return T("dash.srv.not_installed");
  if (const webstack::Module* mod = webstack::FindModule("web")) {
    for (const webstack::Variant& v : mod->Variants)
      if (v.Key == webVariant) return v.Title;
  }
  return std::string(webVariant);
}

// Joins family and version with a blank, uses either alone when the other is empty, and falls back
// to the record's key when both are.
std::string DashboardPage::databaseLabel(const dashboard::Translate& T) {
  auto rec = dbRecords.Get("server");
  if (!rec) return T("dash.srv.not_installed");
  std::string label = rec->Family;
  if (!rec->Version.empty()) label += (label.empty() ? "" : " ") + rec->Version;
  return label.empty() ? rec->Key : label;
}

// Gives no rows while applications are switched off, else one per enabled runtime; a runtime
// enabled without an installed series shows a dash.
std::vector<dashboard::SpecRow> DashboardPage::appRuntimeRows(const dashboard::Translate& T) {
  std::vector<dashboard::SpecRow> rows;
  auto c = deps.cfg.Get();
  if (!c->Applications.Enabled) return rows;
  auto seriesOf = [](const config::RuntimeConfig& rt) {
    std::vector<std::string> names;
    for (const config::InstalledSeries& s : rt.Series) names.push_back(s.Series);
    return joinOrDash(names);
  };
  if (c->Applications.Python.Enabled)
    rows.push_back({T("dash.srv.python"), seriesOf(c->Applications.Python), true});
  if (c->Applications.Node.Enabled)
    rows.push_back({T("dash.srv.node"), seriesOf(c->Applications.Node), true});
  return rows;
}

// Builds the rows in the order they are listed. The main IP and the runtimes are left out when
// there is nothing to tell; the web, mail and database rows stay and say so in words.
std::vector<dashboard::SpecRow> DashboardPage::serverInfo(const dashboard::Translate& T,
                                                          std::string_view webVariant) {
  auto c = deps.cfg.Get();
  std::vector<dashboard::SpecRow> rows;
  rows.push_back({T("dash.srv.panel_version"), "v" + BuildVersion(), true});
  rows.push_back({T("dash.srv.hostname"), c->Panel.Hostname, true});
  if (!c->Panel.MainIP.empty()) rows.push_back({T("dash.srv.main_ip"), c->Panel.MainIP, true});
  rows.push_back({T("dash.srv.web"),
                  webVariant.empty() ? T("dash.srv.no_web") : webStackLabel(T, webVariant), false});
  // The mail subsystem names its stacks; until it does, the configured key stands for it.
  std::string mail = c->Mail.Installed
                         ? (c->Mail.Stack.empty() ? std::string("exim-rspamd") : c->Mail.Stack)
                         : T("dash.srv.not_installed");
  rows.push_back({T("dash.srv.mail"), mail, false});
  rows.push_back({T("dash.srv.database"), databaseLabel(T), false});
  rows.push_back({T("dash.srv.php"),
                  joinOrDash(deps.phpSeries ? deps.phpSeries() : std::vector<std::string>()),
                  true});
  for (dashboard::SpecRow& row : appRuntimeRows(T)) rows.push_back(std::move(row));
  return rows;
}

// Nothing is looked up here: the callbacks do it when called. Those that use the Build share its
// ownership, so it lives as long as they do; they also hold this, so the page object must outlive
// them.
dashboard::Sources DashboardPage::sources(const std::shared_ptr<Build>& build) {
  dashboard::Sources src;
  src.accountCount = [this] {
    auto names = deps.accounts.accountNames();
    return names ? static_cast<int64_t>(names->size()) : int64_t{0};
  };
  // The answer is stored without its owner, so one Build may serve one owner only: a second would
  // be handed the first one's databases. The same holds for pgOf below. The site and mailbox views
  // cover all owners and have no such limit.
  auto mysqlOf = [this, build](std::string_view owner) -> const DashDBTally& {
    if (!build->mysql)
      build->mysql = deps.mysqlDatabases ? deps.mysqlDatabases(owner) : DashDBTally();
    return *build->mysql;
  };
  auto pgOf = [this, build](std::string_view owner) -> const std::vector<DashDB>& {
    if (!build->pg) build->pg = deps.pgDatabases ? deps.pgDatabases(owner) : std::vector<DashDB>();
    return *build->pg;
  };
  // Uses the same remembered look-ups as topItems, so counts and rankings on a page match. A
  // source that is not set leaves its count at the default.
  auto counts = [this, build, mysqlOf, pgOf](std::string_view owner) {
    dashboard::Counts c;
    if (const SiteIndex::View* view = sitesOf(*build)) {
      const SiteIndex::Tally& mine = view->of(owner);
      c.sites = mine.sites;
      c.apps = static_cast<int64_t>(mine.apps.size());
    }
    c.databases = mysqlOf(owner).count;
    c.pgDatabases = static_cast<int64_t>(pgOf(owner).size());
    if (const MailboxIndex::View* view = mailboxesOf(*build))
      c.mailboxes = view->of(owner).mailboxes;
    if (deps.ftpAccounts) c.ftp = deps.ftpAccounts(owner);
    if (deps.dnsZones) c.dnsZones = deps.dnsZones(owner);
    if (deps.forwarders) c.forwarders = deps.forwarders(owner);
    return c;
  };
  // The empty owner stands for the whole server in the look-ups below it.
  src.serverCounts = [counts] { return counts(""); };
  src.userCounts = [counts](std::string_view user) { return counts(user); };
  src.plan = [this](std::string_view user) {
    model::Plan p = deps.accounts.userPlan(user);
    return dashboard::PlanLimits{.MaxSites = p.MaxSites,
                                 .MaxDatabases = p.MaxDatabases,
                                 .MaxPGDatabases = p.MaxPGDatabases,
                                 .MaxMailboxes = p.MaxMailboxes,
                                 .MaxFTP = p.MaxFTP,
                                 .MaxDNSZones = p.MaxDNSZones,
                                 .TrafficMB = p.TrafficMB,
                                 .AllowPostgres = p.AllowPostgres,
                                 .DNSZonesOff = p.DNSZonesOff};
  };
  src.diskQuotaMB = [this](std::string_view user) {
    // An account that cannot be loaded gives 0 here.
    auto acct = deps.accounts.loadAccount(user);
    return acct ? acct->Limits.DiskQuotaMB : int64_t{0};
  };
  src.diskBytes = [this](std::string_view user) { return deps.accounts.usageDiskBytes(user); };
  src.trafficBytes = [this](std::string_view user) {
    return deps.usage ? deps.usage(user).Traffic : int64_t{0};
  };
  src.pgInstalled = [this] { return deps.databases.pgInstalled(); };
  src.topItems = [this, build, mysqlOf, pgOf](std::string_view owner) {
    // The lists carry no names, so their positions are the contract with the reader: sites, apps,
    // mailboxes, databases.
    std::vector<std::vector<dashboard::rankItem>> items(4);
    items[0] = topSites(*build, owner);
    items[1] = topApps(*build, owner);
    items[2] = topMailboxes(*build, owner);
    items[3] = topDatabases(mysqlOf(owner), pgOf(owner), owner);
    return items;
  };
  src.serverInfo = [this, build](const dashboard::Translate& T) {
    return serverInfo(T, webOf(*build));
  };
  return src;
}

// An empty text means that no web module is recorded; webStackLabel and the missing-server flag
// rely on that.
std::string DashboardPage::webVariant() {
  auto m = modules.Get("web");
  return m ? m->Variant : std::string();
}

// A role other than "admin" gets the dashboard of its own user, so an unknown role does not lead
// to the server-wide figures.
dashboard::Dashboard DashboardPage::buildDashboard(const auth::Session& s,
                                                   const dashboard::Translate& T) {
  // Made anew for each page: its remembered answers have no expiry and hold for one owner.
  auto build = std::make_shared<Build>();
  dashboard::Sources src = sources(build);
  if (s.Role != "admin") return dashboard::userDashboard(src, s.User, T);
  dashboard::Dashboard d = dashboard::adminDashboard(src, T);
  d.NoWebServer = webOf(*build).empty();
  return d;
}

void DashboardPage::handleDashboard(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  auto catalog = i18n::For(page.Lang);
  // Refers to the local catalog, so T must not be kept beyond this call.
  dashboard::Translate T = [&catalog](std::string_view key) { return catalog->T(key); };
  auth::Session s;
  s.User = page.User;
  s.Role = page.IsAdmin ? "admin" : "user";
  pageNotice(r, page);
  page.Body = codec::TemplateValue(buildDashboard(s, T));
  deps.kit.render(w, "dashboard", page);
}

void DashboardPage::handleDashboardLive(httpd::ResponseWriter& w, httpd::Request&,
                                        const auth::Session& s) {
  // The payload covers the accounts of the whole server, so the role is checked before anything is
  // gathered.
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  writeJSON(w, live.livePayload());
}

}  // namespace panel::server
