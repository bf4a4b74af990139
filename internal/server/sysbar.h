#pragma once
// The status bar in the top frame of every page: uptime, load, memory, disk with the list of
// file systems, open connections and the server clock. An administrator sees the whole host;
// an account user sees only their own account's memory and disk against its limits.
// "/app/sys/stats" (StatusBar::handleSysStats) answers the record as JSON, and the event topic
// "vitals" carries the host record to administrators. "/app/version" answers the build
// version the frame shows beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"

namespace panel::server {

// One file system of the host record.
struct diskInfo {
  std::string Dev;
  std::string Mount;
  std::string Free;
  std::string Total;
  int64_t Pct = 0;

  template <class V>
  void fields(V& v) {
    v("Dev", Dev, "", {.json = "dev"});
    v("Mount", Mount, "", {.json = "mount"});
    v("Free", Free, "", {.json = "free"});
    v("Total", Total, "", {.json = "total"});
    v("Pct", Pct, "", {.json = "pct"});
  }
};

// The record behind the bar: Scope "server" (the host, sizes through humanKB) or "user" (an
// account against its limits, sizes through humanBytes). Fields that do not apply to a scope
// are empty or 0, never left out.
struct sysStats {
  std::string Scope;
  std::string Up;
  std::string Load;
  std::string DiskDev;
  std::string DiskUsed;
  std::string DiskFree;
  std::string DiskTotal;
  int64_t DiskPct = 0;
  std::string MemUsed;
  std::string MemFree;
  std::string MemTotal;
  int64_t MemPct = 0;
  // False where the service manager gives no figure for the account's slice: the bar then says
  // the memory is not measured instead of showing 0 against the limit.
  bool MemMeasured = true;
  int64_t Conns = 0;
  std::string Clock;                           // the server's local time, "15:04:05"
  std::optional<std::vector<diskInfo>> Disks;  // null for an account

  template <class V>
  void fields(V& v) {
    v("Scope", Scope, "", {.json = "scope"});
    v("Up", Up, "", {.json = "up"});
    v("Load", Load, "", {.json = "load"});
    v("DiskDev", DiskDev, "", {.json = "disk_dev"});
    v("DiskUsed", DiskUsed, "", {.json = "disk_used"});
    v("DiskFree", DiskFree, "", {.json = "disk_free"});
    v("DiskTotal", DiskTotal, "", {.json = "disk_total"});
    v("DiskPct", DiskPct, "", {.json = "disk_pct"});
    v("MemUsed", MemUsed, "", {.json = "mem_used"});
    v("MemFree", MemFree, "", {.json = "mem_free"});
    v("MemTotal", MemTotal, "", {.json = "mem_total"});
    v("MemPct", MemPct, "", {.json = "mem_pct"});
    v("MemMeasured", MemMeasured, "", {.json = "mem_measured"});
    v("Conns", Conns, "", {.json = "conns"});
    v("Clock", Clock, "", {.json = "clock"});
    v("Disks", Disks, "", {.json = "disks"});
  }
};

// Bytes of memory the account's slice "hosting-<user>.slice" uses now, as systemd reports it;
// none when the query fails, the slice is not loaded or the figure is not a non-negative number
// (a service manager without a memory figure for the slice answers "[not set]").
std::optional<int64_t> accountMemCurrent(std::string_view user);

class AccountFacts;

class StatusBar {
 public:
  explicit StatusBar(AccountFacts& accounts) : accounts(accounts) {}

  // The host record, and an account's record against its limits.
  sysStats sysStatsSnapshot();
  sysStats userSysStats(std::string_view user);

  // "/app/sys/stats": the record of the caller's scope as JSON.
  void handleSysStats(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // "/app/version": {"version": "<build version>"}.
  void handleVersion(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  AccountFacts& accounts;
};

// used times 100 divided by limit, rounded down and held between 0 and 100; 0 for a limit of 0
// or below.
int64_t usedPercent(int64_t used, int64_t limit);

}  // namespace panel::server
