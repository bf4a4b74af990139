/*
 * Turns raw counts and readings into the rows, bars and tones that the admin and user dashboards
 * display, and builds the live metrics payload. The two page builders query the callbacks in
 * Sources on each call and do without those that are unset. Live keeps state between calls
 * instead: a payload reused for 8 seconds, a ranking of accounts reused for 60, and the previous
 * counter readings from which rates are computed. Its mutex guards the caches and the building
 * flag and is released while data is gathered, so slow sources do not block callers that can be
 * served from the cache.
 */
#include "internal/dashboard/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/strings.h"
#include "internal/system/system.h"

namespace panel::dashboard {

// Shows the two largest units and drops the rest: 90061 seconds are 25 hours and 1 minute, shown
// as "1d 1h". Anything positive below a minute gives "0m", while zero or less gives a dash.
std::string humanDur(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return "\u2014";
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  int64_t days = hours / 24;
  hours -= days * 24;
  if (days > 0) return fmt::format("{}d {}h", days, hours);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  return fmt::format("{}m", minutes);
}

// Values below 1000, negative ones included, are printed in full; 1500 becomes "1.5k" and 2500000
// becomes "2.5M".
std::string humanCount(int64_t n) {
  if (n >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1e3);
}

// Returns at most five rows, each with its share of the largest value. Values 3, 0 and 6 without
// keepZero give two rows, 6 at 100 percent and 3 at 50; with keepZero the 0 follows as a third.
std::vector<RankRow> rankRows(std::vector<rankItem> items, bool keepZero) {
  double top = 0;
  for (const rankItem& it : items) top = std::max(top, it.v);
  // The five largest, in the order of the list among equals: a host ranks thousands of items
  // for five rows, so only those are sorted.
  std::vector<size_t> order;
  for (size_t i = 0; i < items.size(); i++)
    if (items[i].v > 0 || keepZero) order.push_back(i);
  // The cap at order.size() keeps the middle iterator of partial_sort within the vector when fewer
  // than five items qualify.
  const size_t n = std::min<size_t>(order.size(), 5);
  std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(n), order.end(),
                    [&](size_t a, size_t b) {
                      // partial_sort is not stable, so equal values are ordered by their index
                      // explicitly.
                      return items[a].v > items[b].v || (items[a].v == items[b].v && a < b);
                    });
  std::vector<RankRow> rows;
  for (size_t k = 0; k < n; k++) {
    // Moving the strings out is fine because items is this function's own copy and each index
    // occurs once in order.
    rankItem& it = items[order[k]];
    rows.push_back({.Label = std::move(it.label),
                    .Sub = std::move(it.sub),
                    .Value = std::move(it.disp),
                    .Pct = top > 0 ? static_cast<int64_t>(it.v / top * 100) : 0});
  }
  return rows;
}

std::string usageTone(int64_t pct) {
  if (pct >= 95) return "danger";
  if (pct >= 80) return "warn";
  return "ok";
}

LimitRow limitRow(std::string label, std::string icon, int64_t used, int64_t max) {
  LimitRow r;
  r.Label = std::move(label);
  r.Icon = std::move(icon);
  r.Used = used;
  r.Max = max;
  // A max of 0 or less means there is no limit to measure against, so Pct and Tone keep their
  // defaults and the division is skipped.
  if (max > 0) {
    r.Pct = std::clamp<int64_t>(used * 100 / max, 0, 100);
    r.Tone = usageTone(r.Pct);
  }
  return r;
}

Bar usageBar(std::string label, int64_t used, int64_t limit) {
  Bar b;
  b.Label = std::move(label);
  if (limit < 1) {
    b.Tone = "ok";
    b.Detail = base::humanBytes(used) + " used \u00b7 no limit";
    return b;
  }
  // The bar stops at 100 even when usage is over the limit, while Detail still shows the real
  // figures. Using 90 of 100 bytes gives 90 and the tone "warn".
  b.Pct = std::clamp<int64_t>(used * 100 / limit, 0, 100);
  b.Tone = usageTone(b.Pct);
  b.Detail = base::humanBytes(used) + " / " + base::humanBytes(limit);
  return b;
}

// Always returns four lists. src.topItems must deliver its item lists in the order of specs, as
// they are matched by position alone; a list it does not deliver is shown with its title and no
// rows.
std::vector<TopList> buildTops(const Sources& src, std::string_view owner, const Translate& T) {
  struct Spec {
    const char *title, *metric;
  } specs[] = {{"dash.top.busiest_sites", "dash.top.m.visits"},
               {"dash.top.apps", "dash.top.m.memory"},
               {"dash.top.mailboxes", "dash.top.m.disk"},
               {"dash.top.databases", "dash.top.m.disk"}};
  std::vector<std::vector<rankItem>> items;
  if (src.topItems) items = src.topItems(owner);
  std::vector<TopList> lists;
  for (size_t i = 0; i < std::size(specs); ++i) {
    TopList l{.Title = T(specs[i].title), .Metric = T(specs[i].metric), .Rows = {}};
    if (i < items.size()) l.Rows = rankRows(std::move(items[i]), false);
    lists.push_back(std::move(l));
  }
  return lists;
}

Dashboard adminDashboard(const Sources& src, const Translate& T) {
  Dashboard d;
  d.IsAdmin = true;
  Counts c = src.serverCounts ? src.serverCounts() : Counts();
  int64_t accounts = src.accountCount ? src.accountCount() : 0;
  auto card = [&](const char* key, const char* icon, int64_t n) {
    d.Stats.push_back({.K = T(key), .V = std::to_string(n), .Sub = "", .Icon = icon});
  };
  card("dash.card.accounts", "\u265f", accounts);
  card("dash.card.sites", "\u2752", c.sites);
  card("dash.card.apps", "\u25c8", c.apps);
  card("dash.card.databases", "\u25a4", c.databases);
  card("dash.card.mailboxes", "\u2709", c.mailboxes);
  // pgInstalled is tested for being set before it is called, because calling an empty
  // std::function throws.
  if (src.pgInstalled && src.pgInstalled()) card("dash.card.pg_dbs", "\u25a4", c.pgDatabases);
  d.Tops = buildTops(src, "", T);
  if (src.serverInfo) d.Server = src.serverInfo(T);
  return d;
}

Dashboard userDashboard(const Sources& src, std::string_view user, const Translate& T) {
  Dashboard d;
  Counts c = src.userCounts ? src.userCounts(user) : Counts();
  PlanLimits p = src.plan ? src.plan(user) : PlanLimits();
  d.Limits.push_back(limitRow(T("dash.lim.sites"), "\u2752", c.sites, p.MaxSites));
  d.Limits.push_back(limitRow(T("dash.lim.databases"), "\u25a4", c.databases, p.MaxDatabases));
  // The PostgreSQL row needs both the server to be present and the plan to allow it.
  if (src.pgInstalled && src.pgInstalled() && p.AllowPostgres) {
    d.Limits.push_back(limitRow(T("dash.lim.postgres"), "\u25a4", c.pgDatabases, p.MaxPGDatabases));
  }
  d.Limits.push_back(limitRow(T("dash.lim.mailboxes"), "\u2709", c.mailboxes, p.MaxMailboxes));
  d.Limits.push_back(limitRow(T("dash.lim.ftp"), "\u21c5", c.ftp, p.MaxFTP));
  if (!p.DNSZonesOff) {
    d.Limits.push_back(limitRow(T("dash.lim.dns"), "\u2756", c.dnsZones, p.MaxDNSZones));
  }
  // Apps and forwarders have no limit in the plan, so 0 is passed and only their counts are shown.
  d.Limits.push_back(limitRow(T("dash.lim.apps"), "\u25c8", c.apps, 0));
  d.Limits.push_back(limitRow(T("dash.lim.forwarders"), "\u21aa", c.forwarders, 0));
  int64_t quota = src.diskQuotaMB ? src.diskQuotaMB(user) : 0;
  // The quota is in MiB and becomes bytes here, so 500 turns into 524288000. A quota of 0 stays 0,
  // which usageBar shows as "no limit".
  d.Bars.push_back(
      usageBar(T("dash.bar.disk"), src.diskBytes ? src.diskBytes(user) : 0, quota * 1048576));
  d.Bars.push_back(usageBar(T("dash.bar.traffic"), src.trafficBytes ? src.trafficBytes(user) : 0,
                            p.TrafficMB * 1048576));
  d.Tops = buildTops(src, user, T);
  if (src.serverInfo) d.Server = src.serverInfo(T);
  return d;
}

// Differs from usageTone in turning to "danger" at 90 instead of 95; dashMetricsNow uses it for
// memory and disk.
std::string gaugeTone(int64_t pct) {
  if (pct >= 90) return "danger";
  if (pct >= 80) return "warn";
  return "ok";
}

// Judges the load per CPU: 6 on 4 CPUs is 1.5 and gives "warn", 8 gives "danger". An unknown CPU
// count gives "ok" and avoids dividing by zero.
std::string loadTone(double load1, int64_t cpus) {
  if (cpus < 1) return "ok";
  double per = load1 / static_cast<double>(cpus);
  if (per >= 2) return "danger";
  if (per >= 1) return "warn";
  return "ok";
}

dashMetrics dashMetricsNow(const sysinfo::Info& info) {
  dashMetrics m;
  m.Uptime = humanDur(info.Uptime);
  m.Load = fmt::format("{:.2f}  {:.2f}  {:.2f}", info.Load1, info.Load5, info.Load15);
  m.LoadTone = loadTone(info.Load1, info.CPUs);
  m.Cores = info.CPUs;
  // The cast drops the fraction before the tone is chosen, so 89.9 percent counts as 89 and is
  // still "warn".
  m.MemPct = static_cast<int64_t>(info.MemPercent());
  m.MemUsed = base::humanKB(info.MemUsedKB);
  m.MemTotal = base::humanKB(info.MemTotalKB);
  m.MemTone = gaugeTone(m.MemPct);
  m.DiskPct = static_cast<int64_t>(info.DiskPercent());
  m.DiskUsed = base::humanKB(info.DiskUsedKB);
  m.DiskTotal = base::humanKB(info.DiskTotalKB);
  m.DiskTone = gaugeTone(m.DiskPct);
  // Rates need an earlier reading, which this function does not have. livePayload replaces the
  // dashes, except that PGQps keeps its dash when there is no PostgreSQL reading.
  m.DNSQps = m.SQLQps = m.PGQps = "\u2014";
  return m;
}

// Computes the rate from the growth of a counter since the previous call: from 1000 to 1500 in 10
// seconds gives "50". The first call only records a baseline and returns a dash. So does a call
// where the counter has dropped, as after a restart of the service, since the difference would be
// negative.
std::string ratePerSec(int64_t current, int64_t& last,
                       std::optional<std::chrono::steady_clock::time_point>& lastAt,
                       std::chrono::steady_clock::time_point now) {
  // A reading of 0 or less counts as no reading and leaves the old baseline in place.
  if (current <= 0) return "\u2014";
  std::string out = "\u2014";
  if (lastAt && last <= current) {
    double secs = std::chrono::duration<double>(now - *lastAt).count();
    // Under one second apart no rate is given, yet the baseline still moves to the new reading.
    if (secs >= 1) out = fmt::format("{:.0f}", static_cast<double>(current - last) / secs);
  }
  last = current;
  lastAt = now;
  return out;
}

std::map<std::string, std::vector<RankRow>> Live::topAccounts() {
  auto now = std::chrono::steady_clock::now();
  {
    // The lock covers only the cache check, so the accounts are gathered without it. Callers that
    // find the cache stale at the same moment each gather them, and the last to finish sets the
    // cache.
    std::scoped_lock lock(mu);
    if (topAt && now - *topAt < std::chrono::seconds(60)) return topCache;
  }
  std::vector<AccountMetrics> accounts =
      deps.accounts ? deps.accounts() : std::vector<AccountMetrics>();
  std::vector<rankItem> cpu, mem, traffic, disk, activity;
  for (const AccountMetrics& a : accounts) {
    cpu.push_back({a.user, "", fmt::format("{:.0f}%", a.cpuPct), a.cpuPct});
    // An account without a memory reading still appears in the other four rankings.
    if (a.memMiB) {
      mem.push_back(
          {a.user, "", base::humanBytes(static_cast<int64_t>(*a.memMiB * 1048576)), *a.memMiB});
    }
    traffic.push_back(
        {a.user, "", base::humanBytes(a.trafficBytes), static_cast<double>(a.trafficBytes)});
    disk.push_back({a.user, "", base::humanBytes(a.diskBytes), static_cast<double>(a.diskBytes)});
    activity.push_back(
        {a.user, "", humanCount(a.requestsToday) + " hits", static_cast<double>(a.requestsToday)});
  }
  std::map<std::string, std::vector<RankRow>> board = {{"cpu", rankRows(cpu, true)},
                                                       {"traffic", rankRows(traffic, true)},
                                                       {"disk", rankRows(disk, true)},
                                                       {"activity", rankRows(activity, true)}};
  // Accounts whose memory cannot be had are left out of its list rather than ranked at 0; with
  // none measured the list is missing, and the page says memory is not measured here.
  if (!mem.empty() || accounts.empty()) board["mem"] = rankRows(mem, true);
  std::scoped_lock lock(mu);
  topCache = board;
  topAt = std::chrono::steady_clock::now();
  return board;
}

namespace {

int64_t pdnsCounter(const char* name) {
  auto out = system::RunOutput("pdns_control", {"show", name});
  if (!out) return 0;
  std::string_view s = base::TrimSpace(*out);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed output must be a number; trailing text gives 0 just as a failed command
  // does, and ratePerSec turns a total of 0 into a dash.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Uses the rate baselines without taking the mutex, so it may only be called from the one build
// that livePayload lets run.
void Live::pgVitals(dashMetrics& m, std::chrono::steady_clock::time_point now) {
  std::optional<PGReading> v = deps.pgVitals ? deps.pgVitals() : std::nullopt;
  if (!v) return;
  m.PGInstalled = true;
  m.PGConns = v->backends;
  m.PGQps = ratePerSec(v->xacts, lastPGq, lastPGat, now);
  // The test prevents a division by zero when the connection limit is not known.
  if (v->maxConns > 0) m.PGConnPct = v->backends * 100 / v->maxConns;
}

// Returns the payload built within the last 8 seconds or builds a new one. While one caller
// builds, the others get the previous payload at once, or an empty one if none has been finished
// yet.
dashLivePayload Live::livePayload() {
  {
    std::scoped_lock lock(mu);
    if (payload && std::chrono::steady_clock::now() - at < std::chrono::seconds(8)) return *payload;
    if (building) return payload ? *payload : dashLivePayload();
    building = true;
  }
  // The destructor clears the flag on every way out, exceptions included. If the flag stayed set,
  // no later call would build again and the old payload would be returned for good.
  struct Done {
    Live* self;
    ~Done() {
      std::scoped_lock lock(self->mu);
      self->building = false;
    }
  } done{this};

  dashLivePayload p;
  p.Metrics = dashMetricsNow(deps.facts ? deps.facts() : sysinfo::Collect("/"));
  if (deps.blockedIPs) p.Metrics.BlockedIPs = deps.blockedIPs();
  if (deps.ftpConns) p.Metrics.FTPConns = deps.ftpConns();
  if (deps.ftpAccounts) p.Metrics.FTPAccts = deps.ftpAccounts();
  // Only this builder touches the rate baselines, and only one build runs at a time.
  auto now = std::chrono::steady_clock::now();
  std::optional<int64_t> bind = deps.bindQueries ? deps.bindQueries() : std::nullopt;
  // The PowerDNS counters are queried only when there is no BIND figure, as each one costs a run
  // of pdns_control.
  int64_t dnsQueries = bind ? *bind : pdnsCounter("udp-queries") + pdnsCounter("tcp-queries");
  p.Metrics.DNSQps = ratePerSec(dnsQueries, lastDNSq, lastDNSat, now);
  SQLReading sql = deps.sqlStatus ? deps.sqlStatus().value_or(SQLReading{}) : SQLReading{};
  p.Metrics.SQLConns = sql.conns;
  p.Metrics.SQLQps = ratePerSec(sql.questions, lastSQLq, lastSQLat, now);
  pgVitals(p.Metrics, now);
  p.Services = deps.services ? deps.services() : std::vector<health::PanelSvcGroup>();
  // topAccounts locks the same mutex, so it has to be called before the lock below is taken.
  p.TopAccounts = topAccounts();
  // Declared after done and therefore destroyed before it, so the mutex is free again when done
  // locks it to clear the flag.
  std::scoped_lock lock(mu);
  payload = p;
  // The age counts from the end of the build, so a slow build does not use up its own 8 seconds.
  at = std::chrono::steady_clock::now();
  return p;
}

}  // namespace panel::dashboard
