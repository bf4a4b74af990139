/*
 * Gathers the figures of the status bar and answers them as JSON, along with the build version.
 * The session decides which record is built: an administrator gets the host's figures, read afresh
 * on each call, and an account user gets their own memory and disk use against the account's
 * limits. Both records share one struct, and what a scope does not fill keeps its default.
 */
#include "internal/server/sysbar.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <map>

#include "internal/base/bytes.h"
#include "internal/base/strings.h"
#include "internal/dashboard/dashboard.h"
#include "internal/server/facts.h"
#include "internal/server/respond.h"
#include "internal/server/version.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/system/system.h"

namespace panel::server {

using dashboard::humanDur;
namespace {

constexpr int64_t kMiB = 1 << 20;

std::string localClock() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Rounds down, so 3 of 8 gives 37, and answers 0 for a total of 0 instead of dividing by it.
// Unlike usedPercent it does not cap the result at 100.
int64_t percentKB(uint64_t used, uint64_t total) {
  return total == 0 ? 0 : static_cast<int64_t>(used * 100 / total);
}

}  // namespace

std::optional<int64_t> accountMemCurrent(std::string_view user) {
  std::string slice = fmt::format("hosting-{}.slice", user);
  auto out = system::RunOutput("systemctl", {"show", slice, "-p", "MemoryCurrent", "--value"});
  if (!out) return std::nullopt;
  // The command's output ends in a newline, which would fail the check below that the number takes
  // up the whole text.
  std::string_view text = base::TrimSpace(*out);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

int64_t usedPercent(int64_t used, int64_t limit) {
  if (limit <= 0) return 0;
  // Through a wider type: used times 100 must not overflow for sizes near the 64-bit limit.
  __int128 pct = static_cast<__int128>(used) * 100 / limit;
  // Only a negative use gets here with a negative result, since the limit is above 0.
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
  s.DiskFree = base::humanKB(info.DiskFreeKB());
  s.DiskTotal = base::humanKB(info.DiskTotalKB);
  s.DiskPct = percentKB(info.DiskUsedKB, info.DiskTotalKB);
  s.MemFree = base::humanKB(info.MemFreeKB());
  s.MemTotal = base::humanKB(info.MemTotalKB);
  s.MemPct = percentKB(info.MemUsedKB, info.MemTotalKB);
  s.Conns = sysinfo::Connections();
  s.Clock = localClock();
  std::vector<diskInfo> disks;
  for (const sysinfo::FS& fs : sysinfo::Filesystems()) {
    disks.push_back({.Dev = fs.Dev,
                     .Mount = fs.Mount,
                     .Free = base::humanKB(fs.FreeKB()),
                     .Total = base::humanKB(fs.TotalKB),
                     .Pct = static_cast<int64_t>(fs.Pct())});
  }
  // Set even when the list is empty, so the host record always carries a list and null stays the
  // mark of an account's record.
  s.Disks = std::move(disks);
  return s;
}

sysStats StatusBar::userSysStats(std::string_view user) {
  // An account sees its own use against its own limits; a resource without a limit shows
  // nothing (the host's sizes are not the account's to fill).
  auto acct = accounts.loadAccount(user);
  // An account that cannot be loaded counts as one without limits, so its record shows neither
  // memory nor disk.
  int64_t memLimit = acct ? acct->Limits.MemoryMaxMB * kMiB : 0;
  int64_t diskLimit = acct ? acct->Limits.DiskQuotaMB * kMiB : 0;

  sysStats s;
  s.Scope = "user";
  if (memLimit > 0) {
    s.MemTotal = base::humanBytes(memLimit);
    // Without a figure the limit stays in the record while MemUsed is empty and MemPct 0;
    // MemMeasured tells that apart from a real use of 0.
    if (std::optional<int64_t> memUsed = accountMemCurrent(user)) {
      s.MemUsed = base::humanBytes(*memUsed);
      s.MemPct = usedPercent(*memUsed, memLimit);
    } else {
      s.MemMeasured = false;
    }
  }
  if (diskLimit > 0) {
    int64_t diskUsed = accounts.usageDiskBytes(user);
    s.DiskUsed = base::humanBytes(diskUsed);
    s.DiskTotal = base::humanBytes(diskLimit);
    s.DiskPct = usedPercent(diskUsed, diskLimit);
  }
  s.Clock = localClock();
  return s;
}

void StatusBar::handleSysStats(httpd::ResponseWriter& w, httpd::Request&, const auth::Session& s) {
  // The account name comes from the session, not from the request, so a user cannot ask for
  // another account's figures.
  sysStats stats = s.IsAdmin() ? sysStatsSnapshot() : userSysStats(s.User);
  w.Header().Set("Cache-Control", "no-store");
  writeJSONStatus(w, 200, stats);
}

void StatusBar::handleVersion(httpd::ResponseWriter& w, httpd::Request&, const auth::Session&) {
  writeJSON(w, std::map<std::string, std::string>{{"version", BuildVersion()}});
}

}  // namespace panel::server
