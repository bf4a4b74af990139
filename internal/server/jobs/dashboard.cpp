#include "internal/server/jobs/dashboard.h"

#include <charconv>
#include <optional>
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
#include "internal/system/system.h"
#include "internal/tmpl/json.h"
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

dashboard::Live::Deps liveDeps(dashboard::Live::Deps d,
                               std::function<std::vector<dashboard::AccountMetrics>()> accounts,
                               std::function<std::vector<health::PanelSvcGroup>()> services) {
  if (!d.facts) d.facts = [] { return sysinfo::Collect("/"); };
  if (!d.accounts) d.accounts = std::move(accounts);
  if (!d.services) d.services = std::move(services);
  if (!d.ftpConns) d.ftpConns = [] { return livefeed::obsConnsSnapshot()["ftp"]; };
  return d;
}

// A non-negative decimal number; none for anything else ("[not set]", "", "18446744073709551615"
// for a figure systemd does not track).
std::optional<int64_t> readCount(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) {
    return std::nullopt;
  }
  return n;
}

constexpr std::string_view kSlicePrefix = "hosting-", kSliceSuffix = ".slice";

// The unit of each web server the stack page installs.
constexpr std::pair<std::string_view, std::string_view> kWebUnits[] = {
    {"nginx", "nginx.service"},
    {"apache", "apache2.service"},
    {"haproxy", "haproxy.service"},
    {"traefik", "traefik.service"}};

}  // namespace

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

std::map<std::string, SliceReading> parseSliceReadings(std::string_view out) {
  std::map<std::string, SliceReading> readings;
  std::string user;
  SliceReading cur;
  auto flush = [&] {
    if (!user.empty()) readings[user] = cur;
    user.clear();
    cur = SliceReading{};
  };
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = base::TrimSpace(out.substr(pos, nl - pos));
    pos = nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "Id") {
      flush();
      if (value.starts_with(kSlicePrefix) && value.ends_with(kSliceSuffix) &&
          value.size() > kSlicePrefix.size() + kSliceSuffix.size()) {
        value.remove_prefix(kSlicePrefix.size());
        value.remove_suffix(kSliceSuffix.size());
        user = std::string(value);
      }
    } else if (key == "MemoryCurrent") {
      cur.memBytes = readCount(value).value_or(0);
    } else if (key == "CPUUsageNSec") {
      cur.cpuNSec = readCount(value).value_or(-1);
    }
  }
  flush();
  return readings;
}

std::map<std::string, SliceReading> hostSliceReadings(const std::vector<std::string>& users) {
  if (users.empty()) return {};
  std::vector<std::string> args = {"show", "-p", "Id", "-p", "MemoryCurrent", "-p", "CPUUsageNSec"};
  for (const std::string& u : users) {
    args.push_back(std::string(kSlicePrefix) + u + std::string(kSliceSuffix));
  }
  auto out = system::RunOutput("systemctl", args);
  if (!out) return {};
  return parseSliceReadings(*out);
}

DashboardPage::DashboardPage(DashboardPageDeps deps)
    : deps(deps),
      live(liveDeps(
          std::move(deps.live), [this] { return accountMetrics(); },
          [this] {
            std::vector<health::PanelSvcGroup> groups = health::buildPanelServices();
            auto m = modules.Get("web");
            markUninstalledWebServers(groups, m ? m->Variant : std::string());
            return groups;
          })) {
  if (!this->deps.slices) this->deps.slices = hostSliceReadings;
}

std::vector<dashboard::AccountMetrics> DashboardPage::accountMetrics() {
  auto names = deps.accounts.accountNames();
  if (!names) return {};
  std::map<std::string, SliceReading> readings = deps.slices(*names);
  auto now = std::chrono::steady_clock::now();
  std::vector<dashboard::AccountMetrics> out;
  std::scoped_lock lock(cpuMu);
  std::map<std::string, std::pair<int64_t, std::chrono::steady_clock::time_point>> seen;
  for (const std::string& user : *names) {
    dashboard::AccountMetrics m;
    m.user = user;
    if (deps.usage) {
      usage::Figures f = deps.usage(user);
      m.trafficBytes = f.Traffic;
      m.diskBytes = f.Disk;
    }
    if (auto it = readings.find(user); it != readings.end()) {
      m.memMiB = static_cast<double>(it->second.memBytes) / 1048576.0;
      if (it->second.cpuNSec >= 0) {
        if (auto last = lastCPU.find(user); last != lastCPU.end()) {
          double wall = std::chrono::duration<double, std::nano>(now - last->second.second).count();
          int64_t used = it->second.cpuNSec - last->second.first;
          if (wall > 0 && used >= 0) m.cpuPct = static_cast<double>(used) * 100.0 / wall;
        }
        seen[user] = {it->second.cpuNSec, now};
      }
    }
    out.push_back(std::move(m));
  }
  // Accounts that are gone leave no reading behind.
  lastCPU = std::move(seen);
  return out;
}

std::string DashboardPage::webStackLabel(const dashboard::Translate& T) {
  auto m = modules.Get("web");
  if (!m || m->Variant.empty()) return T("dash.srv.not_installed");
  if (const webstack::Module* mod = webstack::FindModule("web")) {
    for (const webstack::Variant& v : mod->Variants)
      if (v.Key == m->Variant) return v.Title;
  }
  return m->Variant;
}

std::string DashboardPage::databaseLabel(const dashboard::Translate& T) {
  auto rec = dbRecords.Get("server");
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
  rows.push_back(
      {T("dash.srv.web"), noWebServer() ? T("dash.srv.no_web") : webStackLabel(T), false});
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
  // Sites and applications come from the site manager; databases, mailboxes, FTP accounts and
  // zones are counted by subsystems that are not part of the panel yet: nothing of them exists
  // to count.
  auto siteCounts = [this](std::optional<std::string_view> owner) {
    dashboard::Counts c;
    auto sites = deps.sites ? deps.sites() : nullptr;
    if (!sites) return c;
    for (const model::Site& site : *sites) {
      if (owner && site.Owner != *owner) continue;
      ++c.sites;
      if (site.IsApp()) ++c.apps;
    }
    return c;
  };
  src.serverCounts = [siteCounts] { return siteCounts(std::nullopt); };
  src.userCounts = [siteCounts](std::string_view user) { return siteCounts(user); };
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
  src.trafficBytes = [this](std::string_view user) {
    return deps.usage ? deps.usage(user).Traffic : int64_t{0};
  };
  src.pgInstalled = [this] { return deps.databases.pgInstalled(); };
  src.topItems = [](std::string_view) { return std::vector<std::vector<dashboard::rankItem>>(4); };
  src.serverInfo = [this](const dashboard::Translate& T) { return serverInfo(T); };
  return src;
}

bool DashboardPage::noWebServer() {
  auto m = modules.Get("web");
  return !m || m->Variant.empty();
}

dashboard::Dashboard DashboardPage::buildDashboard(const auth::Session& s,
                                                   const dashboard::Translate& T) {
  dashboard::Sources src = sources();
  if (s.Role != "admin") return dashboard::userDashboard(src, s.User, T);
  dashboard::Dashboard d = dashboard::adminDashboard(src, T);
  d.NoWebServer = noWebServer();
  return d;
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
