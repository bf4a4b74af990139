/*
 * Watches the machine and announces trouble when it starts rather than on each pass. healthLoop()
 * runs the reboot and panel-start checks once, waits out the first delay and then repeats
 * checkHealth(); the certificate checks are entry points outside that loop. Facts come in through
 * the callbacks in deps, are turned into a level or a flag, and are compared with what tables
 * remembers under a key. The store and the boot-time file carry the records that must survive a
 * restart.
 */
#include "internal/health/host.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <string>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/health/text.h"
#include "internal/notify/notify.h"

namespace panel::health {
namespace {

// The file's text, empty when it cannot be read (a process that went away, a missing counter).
std::string readFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

// The whole trimmed text has to be a number: "42" with a newline gives 42, while an empty text,
// "42x" and a value beyond 64 bits give nothing.
std::optional<int64_t> parseInt(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::pair<uint64_t, uint64_t>> statInodes(const std::string& mount) {
  struct statvfs st {};
  if (::statvfs(mount.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(st.f_ffree), static_cast<uint64_t>(st.f_files));
}

// "Mon, 02 Jan 2006 15:04:05 MST" in the server's local zone.
std::string rfc1123Local(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

std::string dateUTC(const base::Time& t) { return t.UTC().Date(); }

// Days left until notAfter: whole hours divided by 24, truncated toward zero.
int64_t daysLeft(const base::Time& notAfter, const base::Time& now) {
  // Example: 47 hours left give 1 day. 23 hours past the end give 0 and not -1, which the callers'
  // test for d <= 0 still covers.
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(notAfter.Sub(now)).count();
  return hours / 24;
}

}  // namespace

// Keeps one failing check from ending the pass or the loop: the exception is logged under the
// check's name and goes no further. The second handler takes what is not derived from
// std::exception.
void runGuarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    base::Logf("health: check {} failed: {}", name, e.what());
  } catch (...) {
    base::Logf("health: check {} failed", name);
  }
}

// alertsImpl reads notifyAdmins from the member deps, as d has been moved from by then; this needs
// deps to be declared before alertsImpl. Sources left unset get real ones here, while unset
// services, jobs or certTargets just skip their checks.
HostHealth::HostHealth(Tables& tables, HostDeps d)
    : tables(tables), deps(std::move(d)), alertsImpl(tables, deps.notifyAdmins) {
  if (!deps.filesystems) {
    std::string proc = deps.procDir;
    deps.filesystems = [proc] { return sysinfo::Filesystems(proc); };
  }
  if (!deps.inodes) deps.inodes = statInodes;
  if (!deps.facts) {
    std::string proc = deps.procDir;
    deps.facts = [proc] { return sysinfo::Collect("/", proc); };
  }
  if (!deps.thresholds) deps.thresholds = [] { return config::NotifyConfig(); };
}

// The start checks come before the delay, so a panel that dies early has still recorded its start.
// A stop ends the waits; a checkHealth() under way is not cut short.
void HostHealth::healthLoop(std::stop_token stop, std::chrono::steady_clock::duration period,
                            std::chrono::steady_clock::duration firstDelay) {
  base::Context ctx = base::Context().WithStopToken(stop);
  runGuarded("reboot", [&] { rebootCheck(); });
  runGuarded("panel starts", [&] { panelStartCheck(); });
  if (ctx.WaitFor(firstDelay)) return;
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    checkHealth();
    // A pass that overran its period is not followed by a burst of catch-up passes.
    next += period;
    auto now = std::chrono::steady_clock::now();
    // With a 60 s period, a 10 s pass is followed by a 50 s wait; after a 70 s pass next is 10 s
    // in the past and moves to a full period from now.
    if (next < now) next = now + period;
    if (ctx.WaitFor(next - now)) return;
  }
}

void HostHealth::checkHealth() {
  runGuarded("services", [&] { checkServices(); });
  runGuarded("disk", [&] { checkServerDisk(); });
  runGuarded("load", [&] { checkLoadMem(); });
  runGuarded("stuck jobs", [&] { checkStuckJobs(); });
  if (deps.healthSchedule) runGuarded("health audit", [&] { deps.healthSchedule(deps.now()); });
}

void HostHealth::checkServices() {
  if (!deps.services) return;
  for (const PanelSvcGroup& g : deps.services()) {
    for (const PanelSvcRow& row : g.Svcs) {
      if (row.Status == "Disabled") continue;
      // Read before it is overwritten. No earlier value means a first look, which is recorded
      // silently. A row skipped as Disabled keeps its old flag, so a unit that ran before and is
      // stopped when enabled again is announced as down.
      std::optional<bool> last = tables.Flag(row.Unit);
      tables.SetFlag(row.Unit, row.Active);
      if (!last || *last == row.Active) continue;
      if (row.Active) {
        deps.notifyAdmins("service_down", "info", "Service recovered: " + row.Label,
                          row.Label + " is running again.");
      } else {
        deps.notifyAdmins("service_down", "error", "Service down: " + row.Label,
                          row.Label + " (" + row.Unit + ") has stopped.");
      }
    }
  }
}

void HostHealth::checkServerDisk() {
  int64_t c = deps.thresholds().DiskFreeThreshold();
  for (const sysinfo::FS& fs : deps.filesystems()) {
    if (fs.TotalKB == 0 || (fs.Mount != "/" && fs.Mount != "/home")) continue;
    // Truncated, so free space rounds up: 95.9% used counts as 95, or 5% free. The inode share
    // below is computed from the free side and rounds down.
    int64_t used = static_cast<int64_t>(fs.UsedKB * 100 / fs.TotalKB);
    int64_t freePct = 100 - used;
    uint64_t freeMB = fs.UsedKB > fs.TotalKB ? 0 : (fs.TotalKB - fs.UsedKB) / 1024;
    alertsImpl.fireHealth(
        "disk|" + fs.Mount, "disk_low", "Low disk space on " + fs.Mount, freeLevel(freePct, c),
        fmt::format("{}% free ({} MB of {} MB)", freePct, freeMB, fs.TotalKB / 1024));
    auto ino = deps.inodes(fs.Mount);
    if (!ino || ino->second == 0) continue;
    int64_t e = static_cast<int64_t>(ino->first * 100 / ino->second);
    alertsImpl.fireHealth("inode|" + fs.Mount, "disk_low", "Low inodes on " + fs.Mount,
                          freeLevel(e, c), fmt::format("{}% of inodes free", e));
  }
}

void HostHealth::checkLoadMem() {
  config::NotifyConfig th = deps.thresholds();
  sysinfo::Info info = deps.facts();
  int64_t cores = info.CPUs <= 0 ? 1 : info.CPUs;
  double perCore = info.Load1 / static_cast<double>(cores);
  double t = th.LoadThreshold();
  // With a threshold of 3, 4.5 per core and above is critical, and 3 up to 4.5 a warning.
  int level = perCore >= 1.5 * t ? kCritical : perCore >= t ? kWarning : kFine;
  alertsImpl.fireHealth("load", "load_high", "High load average", level,
                        fmt::format("load1 {:.2f} over {} core(s) = {:.1f}\u00d7 per core",
                                    info.Load1, cores, perCore));

  // Clamped so that total - used below cannot wrap. Without a memory total m is 0, which reads as
  // 100% available instead of a shortage.
  uint64_t total = info.MemTotalKB, used = std::min(info.MemUsedKB, info.MemTotalKB);
  int64_t m = total == 0 ? 0 : static_cast<int64_t>(used * 100 / total);
  int64_t avail = 100 - m;
  alertsImpl.fireHealth(
      "mem", "load_high", "Low free memory", freeLevel(avail, th.MemFreeThreshold()),
      fmt::format("{}% available ({} MB of {} MB)", avail, (total - used) / 1024, total / 1024));
}

void HostHealth::checkStuckJobs() {
  if (!deps.jobs) return;
  base::Time now = deps.now();
  for (const job::Info& j : deps.jobs()) {
    if (j.State != "running" || j.Started.IsZero()) continue;
    auto ran = now.Sub(j.Started);
    if (ran < std::chrono::minutes(30)) continue;
    std::string key = "stuck|" + j.ID;
    // Once per job ID: the mark is not removed here, so a job is not reported again however long
    // it runs on.
    if (tables.HasLevel(key)) continue;
    tables.SetLevel(key, 1);
    deps.notifyAdmins(
        "panel_health", "warning", "Background job may be stuck",
        fmt::format("Job {} has been running for over {} minutes \u2014 it may be hung and "
                    "holding the job queue.",
                    base::Quote(j.Title),
                    std::chrono::duration_cast<std::chrono::minutes>(ran).count()));
  }
}

void HostHealth::panelStartCheck() {
  if (deps.store == nullptr) return;
  // An unreadable record is left alone rather than saved over with this one start.
  auto loaded =
      state::LoadOrEmpty<notify::panelStartLog>(*deps.store, "notifystate", "panelstarts");
  if (!loaded) return;
  notify::panelStartLog log = std::move(*loaded);
  int64_t now = deps.now().Unix();
  // Drops starts more than 600 seconds old; one exactly 600 seconds old still counts. This start
  // is added before the count, so the third within the window is the first to be announced, and
  // each further one is announced too.
  std::erase_if(log.Times, [&](int64_t t) { return now - t > 600; });
  log.Times.push_back(now);
  (void)state::Save(*deps.store, "notifystate", "panelstarts", log);
  if (log.Times.size() < 3) return;
  deps.notifyAdmins("panel_health", "error", "Panel restarting repeatedly",
                    fmt::format("The control panel has started {} times in the last 10 minutes "
                                "\u2014 it may be crash-looping.",
                                log.Times.size()));
}

// Seconds since the epoch from the btime line of the proc stat file, or 0 when the file, the line
// or a valid number is not there.
int64_t HostHealth::bootTimeUnix() const {
  std::string stat = readFile(deps.procDir + "/stat");
  for (std::string_view line : base::Lines(stat)) {
    if (!line.starts_with("btime ")) continue;
    return parseInt(line.substr(6)).value_or(0);
  }
  return 0;
}

void HostHealth::rebootCheck() {
  int64_t boot = bootTimeUnix();
  if (boot == 0) return;
  std::string path = deps.root + "/var/notify-boot";
  // Read before the file is replaced. Writing comes before the announcement, so the next start
  // compares against this boot and stays silent; 0 stands for no earlier record.
  int64_t prev = parseInt(readFile(path)).value_or(0);
  ::mkdir((deps.root + "/var").c_str(), 0755);
  (void)base::WriteFileAtomic(path, std::to_string(boot), 0644);
  if (prev == 0 || prev == boot) return;
  deps.notifyAdmins("reboot", "warning", "Server rebooted",
                    "The server was rebooted \u2014 it came up at " + rfc1123Local(boot) + ".");
}

// Keeps three separate states per certificate path: the days left as a level, the self-signed flag
// and the host-name flag. A target whose file is missing or unreadable is passed over and its
// states stay as they were.
void HostHealth::checkCertExpiry() {
  if (deps.certTargets) {
    int64_t w = deps.thresholds().CertExpiryWindow();
    base::Time now = deps.now();
    for (const certTarget& t : deps.certTargets()) {
      if (t.path.empty()) continue;
      struct stat st {};
      if (::stat(t.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto cert = readCert(t.path);
      if (!cert) continue;
      int64_t d = daysLeft(cert->NotAfter, now);
      int level;
      std::string detail;
      if (d <= 0) {
        level = kCritical;
        detail =
            "has EXPIRED (" + dateUTC(cert->NotAfter) + ") \u2014 automatic renewal may be failing";
      } else {
        level = d <= w ? kWarning : kFine;
        detail = fmt::format("expires in {} day(s), on {}", d, dateUTC(cert->NotAfter));
      }
      alertsImpl.fireHealth("cert|" + t.path, "cert_expiry", t.label + " certificate", level,
                            detail);
      alertsImpl.certFlag("cert-ss|" + t.path, cert->SelfSigned,
                          t.label + " is using a self-signed certificate",
                          t.label +
                              " is serving a SELF-SIGNED certificate \u2014 visitors get a "
                              "security warning. A trusted certificate isn't installed.");
      alertsImpl.certFlag(
          "cert-hm|" + t.path, !t.host.empty() && !cert->coversHost(t.host),
          t.label + " certificate hostname mismatch",
          fmt::format("{}'s certificate does not cover {} \u2014 visitors get a name-mismatch "
                      "TLS error.",
                      t.label, t.host));
    }
  }
  checkACME();
}

void HostHealth::checkACME() {
  if (deps.acmeError) {
    std::string err = deps.acmeError();
    alertsImpl.certFlag("acme-renew", !err.empty(), "Certificate renewal failing",
                        "Automatic certificate renewal reported an error: " + err);
  }
  // No value means the state is not known and counts as fine; only a definite false raises the
  // flag.
  std::optional<bool> registered = deps.acmeRegistered ? deps.acmeRegistered() : std::nullopt;
  alertsImpl.certFlag("acme-reg", registered.has_value() && !*registered,
                      "Let's Encrypt account not set up",
                      "acme.sh is installed but no Let's Encrypt account is registered \u2014 new "
                      "certificates and renewals will fail. Set it up in Settings.");
}

void HostHealth::checkUserCertExpiry() {
  if (!deps.sites) return;
  auto sites = deps.sites();
  if (!sites) return;
  int64_t w = deps.thresholds().CertExpiryWindow();
  for (const SiteCert& s : *sites) checkSiteCertExpiry(s, w);
}

// Does for a site's owner what fireHealth() does for the admins, as alertsImpl was given the
// admins' callback.
void HostHealth::checkSiteCertExpiry(const SiteCert& site, int64_t windowDays) {
  if (site.Owner.empty() || site.CertID.empty() || site.CertFile.empty()) return;
  auto cert = readCert(site.CertFile);
  if (!cert) return;
  int64_t d = daysLeft(cert->NotAfter, deps.now());
  int level = d <= 0 ? kCritical : d <= windowDays ? kWarning : kFine;
  std::string key = "mycert|" + site.ID;
  int last = tables.Level(key);
  if (level == last) return;
  // Stored on a fall as well: after a renewal the level drops silently from warning to fine, and
  // the next approach of the end is a rise again. The comparisons need the levels to be ordered
  // from fine to critical.
  tables.SetLevel(key, level);
  if (level < last) return;
  std::string title = "Certificate expiring: " + site.Domain;
  if (level == kCritical) {
    deps.notifyUser(site.Owner, "my_cert", "error", title,
                    fmt::format("The TLS certificate for {} has EXPIRED \u2014 automatic renewal "
                                "may be failing.",
                                site.Domain));
  } else {
    deps.notifyUser(
        site.Owner, "my_cert", "warning", title,
        fmt::format("The TLS certificate for {} expires in {} day(s).", site.Domain, d));
  }
}

}  // namespace panel::health
