#include "internal/server/jobs/dashboard.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/health/services.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/livefeed/producers.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/version.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/tmpl/json.h"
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

// The part of the MySQL-family server record (kind "db", name "server") the label needs.
struct dbServerRecord {
  std::string Key, Family, Version;
  template <class V>
  void fields(V& v) {
    v("Key", Key, "key");
    v("Family", Family, "family");
    v("Version", Version, "version");
  }
};

dashboard::Live::Deps liveDeps(dashboard::Live::Deps d) {
  if (!d.facts) d.facts = [] { return sysinfo::Collect("/"); };
  if (!d.services) d.services = health::buildPanelServices;
  if (!d.ftpConns) d.ftpConns = [] { return livefeed::obsConnsSnapshot()["ftp"]; };
  return d;
}

}  // namespace

DashboardPage::DashboardPage(DashboardPageDeps deps)
    : deps(deps), live(liveDeps(std::move(deps.live))) {}

std::string DashboardPage::webStackLabel(const dashboard::Translate& T) {
  auto m = state::Load<webstack::Manifest>(deps.store, "modules", "web");
  if (!m || m->Variant.empty()) return T("dash.srv.not_installed");
  if (const webstack::Module* mod = webstack::FindModule("web")) {
    for (const webstack::Variant& v : mod->Variants)
      if (v.Key == m->Variant) return v.Title;
  }
  return m->Variant;
}

std::string DashboardPage::databaseLabel(const dashboard::Translate& T) {
  auto rec = state::Load<dbServerRecord>(deps.store, "db", "server");
  if (!rec) return T("dash.srv.not_installed");
  std::string label = rec->Family;
  if (!rec->Version.empty()) label += (label.empty() ? "" : " ") + rec->Version;
  return label.empty() ? rec->Key : label;
}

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

std::vector<dashboard::SpecRow> DashboardPage::serverInfo(const dashboard::Translate& T) {
  auto c = deps.cfg.Get();
  std::vector<dashboard::SpecRow> rows;
  rows.push_back({T("dash.srv.panel_version"), "v" + BuildVersion(), true});
  rows.push_back({T("dash.srv.hostname"), c->Panel.Hostname, true});
  if (!c->Panel.MainIP.empty()) rows.push_back({T("dash.srv.main_ip"), c->Panel.MainIP, true});
  rows.push_back({T("dash.srv.web"), webStackLabel(T), false});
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

dashboard::Sources DashboardPage::sources() {
  dashboard::Sources src;
  src.accountCount = [this] {
    auto names = deps.accounts.accountNames();
    return names ? static_cast<int64_t>(names->size()) : int64_t{0};
  };
  // Sites, databases, mailboxes, FTP accounts and zones are counted by subsystems that are
  // not part of the panel yet: nothing of them exists to count.
  src.serverCounts = [] { return dashboard::Counts{}; };
  src.userCounts = [](std::string_view) { return dashboard::Counts{}; };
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
    auto acct = deps.accounts.loadAccount(user);
    return acct ? acct->Limits.DiskQuotaMB : int64_t{0};
  };
  src.diskBytes = [this](std::string_view user) { return deps.accounts.usageDiskBytes(user); };
  src.trafficBytes = [](std::string_view) { return int64_t{0}; };
  src.pgInstalled = [this] { return deps.databases.pgInstalled(); };
  src.topItems = [](std::string_view) { return std::vector<std::vector<dashboard::rankItem>>(4); };
  src.serverInfo = [this](const dashboard::Translate& T) { return serverInfo(T); };
  return src;
}

dashboard::Dashboard DashboardPage::buildDashboard(const auth::Session& s,
                                                   const dashboard::Translate& T) {
  dashboard::Sources src = sources();
  if (s.Role == "admin") return dashboard::adminDashboard(src, T);
  return dashboard::userDashboard(src, s.User, T);
}

void DashboardPage::handleDashboard(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  auto catalog = i18n::For(page.Lang);
  dashboard::Translate T = [&catalog](std::string_view key) { return catalog->T(key); };
  auth::Session s;
  s.User = page.User;
  s.Role = page.IsAdmin ? "admin" : "user";
  pageNotice(r, page);
  page.Body = tmpl::FromJSON(codec::TemplateData(buildDashboard(s, T)));
  deps.kit.render(w, "dashboard", page);
}

void DashboardPage::handleDashboardLive(httpd::ResponseWriter& w, httpd::Request&,
                                        const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  writeJSON(w, live.livePayload());
}

}  // namespace panel::server
