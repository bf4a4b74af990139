#include "internal/server/sysbar.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <map>

#include "internal/base/strings.h"
#include "internal/dashboard/dashboard.h"
#include "internal/server/facts.h"
#include "internal/server/respond.h"
#include "internal/server/version.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/system/system.h"

namespace panel::server {

using dashboard::humanBytes;
using dashboard::humanDur;
using dashboard::humanKB;
namespace {

constexpr int64_t kMiB = 1 << 20;

std::string localClock() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t percentKB(uint64_t used, uint64_t total) {
  return total == 0 ? 0 : static_cast<int64_t>(used * 100 / total);
}

}  // namespace

int64_t accountMemCurrent(std::string_view user) {
  std::string slice = fmt::format("hosting-{}.slice", user);
  auto out = system::RunOutput("systemctl", {"show", slice, "-p", "MemoryCurrent", "--value"});
  if (!out) return 0;
  std::string_view text = base::TrimSpace(*out);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return 0;
  return n;
}

int64_t usedPercent(int64_t used, int64_t limit) {
  if (limit <= 0) return 0;
  // Through a wider type: used times 100 must not overflow for sizes near the 64-bit limit.
  __int128 pct = static_cast<__int128>(used) * 100 / limit;
  if (pct < 0) return 0;
  return pct > 100 ? 100 : static_cast<int64_t>(pct);
}

sysStats StatusBar::sysStatsSnapshot() {
  sysinfo::Info info = sysinfo::Collect("/");
  sysStats s;
  s.Scope = "server";
  s.Up = humanDur(info.Uptime);
  s.Load = fmt::format("{:.2f}  {:.2f}  {:.2f}", info.Load1, info.Load5, info.Load15);
  s.DiskDev = info.DiskDev;
  s.DiskFree = humanKB(info.DiskFreeKB());
  s.DiskTotal = humanKB(info.DiskTotalKB);
  s.DiskPct = percentKB(info.DiskUsedKB, info.DiskTotalKB);
  s.MemFree = humanKB(info.MemFreeKB());
  s.MemTotal = humanKB(info.MemTotalKB);
  s.MemPct = percentKB(info.MemUsedKB, info.MemTotalKB);
  s.Conns = sysinfo::Connections();
  s.Clock = localClock();
  std::vector<diskInfo> disks;
  for (const sysinfo::FS& fs : sysinfo::Filesystems()) {
    disks.push_back({.Dev = fs.Dev,
                     .Mount = fs.Mount,
                     .Free = humanKB(fs.FreeKB()),
                     .Total = humanKB(fs.TotalKB),
                     .Pct = static_cast<int64_t>(fs.Pct())});
  }
  s.Disks = std::move(disks);
  return s;
}

sysStats StatusBar::userSysStats(std::string_view user) {
  // Without a record the fallbacks apply: the home under /home and the host's own sizes.
  auto acct = accounts.loadAccount(user);
  std::string home = acct && !acct->Home.empty() ? acct->Home : "/home/" + std::string(user);

  int64_t memUsed = accountMemCurrent(user);
  int64_t memLimit = acct && acct->Limits.MemoryMaxMB > 0
                         ? acct->Limits.MemoryMaxMB * kMiB
                         : static_cast<int64_t>(sysinfo::Collect("/").MemTotalKB) * 1024;
  int64_t diskUsed = accounts.usageDiskBytes(user);
  int64_t diskLimit = acct && acct->Limits.DiskQuotaMB > 0
                          ? acct->Limits.DiskQuotaMB * kMiB
                          : static_cast<int64_t>(sysinfo::Collect(home).DiskTotalKB) * 1024;

  sysStats s;
  s.Scope = "user";
  s.MemUsed = humanBytes(memUsed);
  s.MemTotal = humanBytes(memLimit);
  s.MemPct = usedPercent(memUsed, memLimit);
  s.DiskUsed = humanBytes(diskUsed);
  s.DiskTotal = humanBytes(diskLimit);
  s.DiskPct = usedPercent(diskUsed, diskLimit);
  s.Clock = localClock();
  return s;
}

void StatusBar::handleSysStats(httpd::ResponseWriter& w, httpd::Request&,
                               const auth::Session& s) {
  sysStats stats = s.IsAdmin() ? sysStatsSnapshot() : userSysStats(s.User);
  w.Header().Set("Cache-Control", "no-store");
  writeJSONStatus(w, 200, stats);
}

void StatusBar::handleVersion(httpd::ResponseWriter& w, httpd::Request&, const auth::Session&) {
  writeJSON(w, std::map<std::string, std::string>{{"version", BuildVersion()}});
}

}  // namespace panel::server
