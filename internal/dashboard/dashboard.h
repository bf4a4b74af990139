#pragma once
// The data of the dashboard, the landing page after sign-in: the administrator's count cards,
// server information and top lists, an account user's usage against the limits of their plan,
// and the live payload that the "dash" event topic carries. What the subsystems count comes
// through Sources; a subsystem that is not installed gives empty lists and zero counts, never
// invented figures. The short formatters of durations and counts live here too (sizes are
// base::humanBytes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/health/services.h"
#include "internal/sysinfo/sysinfo.h"

namespace panel::dashboard {

// "—" for zero or less; "3d 4h", "5h 7m" or "42m".
std::string humanDur(std::chrono::nanoseconds d);
// 999, "1.0k", "12.3k", "2.5M".
std::string humanCount(int64_t n);

struct Card {
  std::string K, V, Sub, Icon;
  template <class V_>
  void fields(V_& v) {
    v("K", K, "");
    v("V", V, "");
    v("Sub", Sub, "");
    v("Icon", Icon, "");
  }
};

struct LimitRow {
  std::string Label, Icon;
  int64_t Used = 0, Max = 0, Pct = 0;
  std::string Tone;
  template <class V>
  void fields(V& v) {
    v("Label", Label, "");
    v("Icon", Icon, "");
    v("Used", Used, "");
    v("Max", Max, "");
    v("Pct", Pct, "");
    v("Tone", Tone, "");
  }
};

struct Bar {
  std::string Label, Detail;
  int64_t Pct = 0;
  std::string Tone;
  template <class V>
  void fields(V& v) {
    v("Label", Label, "");
    v("Detail", Detail, "");
    v("Pct", Pct, "");
    v("Tone", Tone, "");
  }
};

struct SpecRow {
  std::string Label, Value;
  bool Mono = false;
  template <class V>
  void fields(V& v) {
    v("Label", Label, "");
    v("Value", Value, "");
    v("Mono", Mono, "");
  }
};

struct RankRow {
  std::string Label, Sub, Value;
  int64_t Pct = 0;
  template <class V>
  void fields(V& v) {
    v("Label", Label, "", {.json = "label"});
    v("Sub", Sub, "", {.json = "sub"});
    v("Value", Value, "", {.json = "value"});
    v("Pct", Pct, "", {.json = "pct"});
  }
};

struct TopList {
  std::string Title, Metric;
  std::vector<RankRow> Rows;
  template <class V>
  void fields(V& v) {
    v("Title", Title, "");
    v("Metric", Metric, "");
    v("Rows", Rows, "");
  }
};

struct Dashboard {
  bool IsAdmin = false;
  std::vector<LimitRow> Limits;
  std::vector<Bar> Bars;
  std::vector<SpecRow> Server;
  std::vector<Card> Stats;
  std::vector<TopList> Tops;
  std::string Note;
  // No web server is installed yet: the administrator's server card leads to the stack page.
  bool NoWebServer = false;
  template <class V>
  void fields(V& v) {
    v("NoWebServer", NoWebServer, "");
    v("IsAdmin", IsAdmin, "");
    v("Limits", Limits, "");
    v("Bars", Bars, "");
    v("Server", Server, "");
    v("Stats", Stats, "");
    v("Tops", Tops, "");
    v("Note", Note, "");
  }
};

// One thing to rank: label, sub, display text and the raw measure.
struct rankItem {
  std::string label, sub, disp;
  double v = 0;
};
// At most five rows, largest first, each with its share of the largest; items of 0 or less are
// left out unless keepZero.
std::vector<RankRow> rankRows(std::vector<rankItem> items, bool keepZero);

// "danger" from 95 %, "warn" from 80 %, else "ok".
std::string usageTone(int64_t pct);
// A limit row; Max 0 or less means no limit (Pct 0, no tone).
LimitRow limitRow(std::string label, std::string icon, int64_t used, int64_t max);
// The disk or traffic bar of used bytes against a limit in bytes (below 1: no limit).
Bar usageBar(std::string label, int64_t used, int64_t limit);

// The translation of a catalog key.
using Translate = std::function<std::string(std::string_view)>;

// What the dashboard counts, per server or per account. Subsystems that are not built give 0.
struct Counts {
  int64_t sites = 0, apps = 0, databases = 0, pgDatabases = 0, mailboxes = 0, ftp = 0, dnsZones = 0,
          forwarders = 0;
};

// The plan limits the account view compares against.
struct PlanLimits {
  int64_t MaxSites = 0, MaxDatabases = 0, MaxPGDatabases = 0, MaxMailboxes = 0, MaxFTP = 0,
          MaxDNSZones = 0, TrafficMB = 0;
  bool AllowPostgres = false, DNSZonesOff = false;
};

struct Sources {
  std::function<int64_t()> accountCount;
  std::function<Counts()> serverCounts;
  std::function<Counts(std::string_view)> userCounts;
  std::function<PlanLimits(std::string_view)> plan;
  std::function<int64_t(std::string_view)> diskQuotaMB;  // the account record's own quota
  std::function<int64_t(std::string_view)> diskBytes;
  std::function<int64_t(std::string_view)> trafficBytes;
  std::function<bool()> pgInstalled;
  // The four top lists' rows (sites, apps, mailboxes, databases); empty for subsystems not built.
  std::function<std::vector<std::vector<rankItem>>(std::string_view owner)> topItems;
  // The server information rows.
  std::function<std::vector<SpecRow>(const Translate&)> serverInfo;
};

Dashboard adminDashboard(const Sources& src, const Translate& T);
Dashboard userDashboard(const Sources& src, std::string_view user, const Translate& T);
std::vector<TopList> buildTops(const Sources& src, std::string_view owner, const Translate& T);

// The host gauges of the live payload.
struct dashMetrics {
  std::string Uptime, Load, LoadTone;
  int64_t Cores = 0, MemPct = 0;
  std::string MemUsed, MemTotal, MemTone;
  int64_t DiskPct = 0;
  std::string DiskUsed, DiskTotal, DiskTone;
  int64_t BlockedIPs = 0, FTPConns = 0, FTPAccts = 0;
  std::string DNSQps, SQLQps;
  int64_t SQLConns = 0;
  bool PGInstalled = false;
  std::string PGQps;
  int64_t PGConns = 0, PGConnPct = 0;
  template <class V>
  void fields(V& v) {
    v("Uptime", Uptime, "", {.json = "uptime"});
    v("Load", Load, "", {.json = "load"});
    v("LoadTone", LoadTone, "", {.json = "loadTone"});
    v("Cores", Cores, "", {.json = "cores"});
    v("MemPct", MemPct, "", {.json = "memPct"});
    v("MemUsed", MemUsed, "", {.json = "memUsed"});
    v("MemTotal", MemTotal, "", {.json = "memTotal"});
    v("MemTone", MemTone, "", {.json = "memTone"});
    v("DiskPct", DiskPct, "", {.json = "diskPct"});
    v("DiskUsed", DiskUsed, "", {.json = "diskUsed"});
    v("DiskTotal", DiskTotal, "", {.json = "diskTotal"});
    v("DiskTone", DiskTone, "", {.json = "diskTone"});
    v("BlockedIPs", BlockedIPs, "", {.json = "blockedIps"});
    v("FTPConns", FTPConns, "", {.json = "ftpConns"});
    v("FTPAccts", FTPAccts, "", {.json = "ftpAccts"});
    v("DNSQps", DNSQps, "", {.json = "dnsQps"});
    v("SQLQps", SQLQps, "", {.json = "sqlQps"});
    v("SQLConns", SQLConns, "", {.json = "sqlConns"});
    v("PGInstalled", PGInstalled, "", {.json = "pgInstalled"});
    v("PGQps", PGQps, "", {.json = "pgQps"});
    v("PGConns", PGConns, "", {.json = "pgConns"});
    v("PGConnPct", PGConnPct, "", {.json = "pgConnPct"});
  }
};

struct dashLivePayload {
  std::optional<std::vector<health::PanelSvcGroup>> Services;
  dashMetrics Metrics;
  std::optional<std::map<std::string, std::vector<RankRow>>> TopAccounts;
  template <class V>
  void fields(V& v) {
    v("Services", Services, "", {.json = "services"});
    v("Metrics", Metrics, "", {.json = "metrics"});
    v("TopAccounts", TopAccounts, "", {.json = "topAccounts"});
  }
};

// "danger" from 90, "warn" from 80, else "ok" (memory and disk gauges).
std::string gaugeTone(int64_t pct);
// "danger" from 2 per processor, "warn" from 1, else "ok".
std::string loadTone(double load1, int64_t cpus);
// The host part of the metrics (uptime to disk tone).
dashMetrics dashMetricsNow(const sysinfo::Info& info);

// A per-second rate between two counter readings; "—" for the first reading, a counter that
// went back, or less than a second between readings. last and lastAt follow current.
std::string ratePerSec(int64_t current, int64_t& last,
                       std::optional<std::chrono::steady_clock::time_point>& lastAt,
                       std::chrono::steady_clock::time_point now);

// One account's figures for the leader board.
struct AccountMetrics {
  std::string user;
  double cpuPct = 0;
  std::optional<double> memMiB;  // none where the host gives no memory figure
  int64_t trafficBytes = 0, diskBytes = 0, requestsToday = 0;
};

// What the MySQL-family server reports for the live payload: its "Questions" counter and
// "Threads_connected".
struct SQLReading {
  int64_t questions = 0, conns = 0;
};
// PostgreSQL's client backends, its max_connections and its committed plus rolled-back
// transactions so far.
struct PGReading {
  int64_t backends = 0, maxConns = 0, xacts = 0;
};

// The live payload behind the "dash" topic and "/app/dashboard/live": one build at a time, kept
// for 8 s; the leader board is kept for 60 s.
class Live {
 public:
  struct Deps {
    std::function<sysinfo::Info()> facts;
    std::function<std::vector<health::PanelSvcGroup>()> services;
    std::function<std::vector<AccountMetrics>()> accounts;
    std::function<int64_t()> blockedIPs;   // firewall and fail2ban; 0 without them
    std::function<int64_t()> ftpConns;     // established connections to port 21
    std::function<int64_t()> ftpAccounts;  // 0 without the FTP subsystem
    // None without a MySQL-family server, or when it does not answer.
    std::function<std::optional<SQLReading>()> sqlStatus;
    // None when PostgreSQL is not installed or does not answer.
    std::function<std::optional<PGReading>()> pgVitals;
    // The queries a BIND server has received so far; none when the DNS server is not BIND
    // (PowerDNS is asked through pdns_control) or it does not answer.
    std::function<std::optional<int64_t>()> bindQueries;
  };
  explicit Live(Deps deps) : deps(std::move(deps)) {}

  dashLivePayload livePayload();
  std::map<std::string, std::vector<RankRow>> topAccounts();
  // Fills the four PostgreSQL figures of m; nothing when PostgreSQL is absent or silent.
  void pgVitals(dashMetrics& m, std::chrono::steady_clock::time_point now);

 private:
  Deps deps;
  // Guards at, building, payload, topAt and topCache.
  std::mutex mu;
  std::chrono::steady_clock::time_point at;
  bool building = false;
  std::optional<dashLivePayload> payload;
  std::optional<std::chrono::steady_clock::time_point> topAt;
  std::map<std::string, std::vector<RankRow>> topCache;
  // The rates' baselines, written only by the one running build.
  int64_t lastDNSq = 0, lastSQLq = 0, lastPGq = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDNSat, lastSQLat, lastPGat;
};

}  // namespace panel::dashboard
