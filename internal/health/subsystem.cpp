/*
 * Looks for faults of the host and its services on a timer and turns them into notices for the
 * administrators. The loop sets loopCtx and then calls checkSubsystems, which runs each check in
 * its own guard; a check gets its facts from a command, a file under procDir or a callback in
 * deps, and small free functions parse the text. Findings leave by three ways: alerts.transition
 * for good or bad, alerts.fireHealth for a level, and notifyAdmins directly where the check itself
 * uses tables or the store to avoid repeats. A check that cannot get its facts returns early and
 * leaves the remembered state alone, so a failed command is not taken for a recovery.
 */
#include "internal/health/subsystem.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "internal/base/strings.h"
#include "internal/health/host.h"
#include "internal/health/text.h"
#include "internal/notify/notify.h"
#include "internal/system/system.h"

namespace panel::health {
namespace {

// The whole trimmed text has to be one number: "42\n" gives 42, while "42 kB", an empty text or a
// value too large for 64 bits gives nothing. The comparison of p with the end is what rejects
// trailing characters.
std::optional<int64_t> parseInteger(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string s) {
  // The unsigned char matters: std::tolower is undefined for negative values, which bytes of UTF-8
  // text can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

int64_t readIntFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::stringstream ss;
  ss << in.rdbuf();
  // The whole file is parsed, not its first line, so a second line of text also ends in -1, as
  // does an empty file.
  return parseInteger(ss.str()).value_or(-1);
}

// Compares whole items, so "errors=remount-ro" on a writable file system does not count. For
// "rw,ro" the items are cut at 0 and 3; after the last one pos is past the end and the loop stops.
bool mountIsReadOnly(std::string_view options) {
  size_t pos = 0;
  while (pos <= options.size()) {
    size_t comma = options.find(',', pos);
    if (comma == std::string_view::npos) comma = options.size();
    if (options.substr(pos, comma - pos) == "ro") return true;
    pos = comma + 1;
  }
  return false;
}

std::optional<int64_t> mailQueueCount(std::string_view stack, const base::Context& ctx) {
  // Any stack whose name does not start with "exim" is counted the Postfix way.
  if (stack.starts_with("exim")) {
    auto out = system::RunOutput("exim4", {"-bpc"}, ctx);
    if (!out) return std::nullopt;
    // Output that is not a number means not counted here, whereas the Postfix branch below reads
    // it as 0.
    return parseInteger(*out);
  }
  // grep -c exits 1 when it counts nothing, so the status says nothing; only a shell that
  // could not start leaves the queue uncounted.
  auto out =
      system::RunOutputFull("sh", {"-c", "postqueue -p 2>/dev/null | grep -c '^[0-9A-F]'"}, ctx);
  if (!out.err && out.text.empty()) return std::nullopt;
  return parseInteger(out.text).value_or(0);
}

// The fourth column is the local address with its port. Splitting at the last colon copes with
// IPv6: "[::]:443" gives 443. The set merges a port that listens on several addresses and sorts as
// text, so 443 comes before 80.
std::vector<std::string> listeningPorts(std::string_view ssOutput) {
  std::set<std::string> ports;
  for (std::string_view line : base::Lines(ssOutput)) {
    auto f = splitFields(line);
    if (f.size() <= 3) continue;
    size_t colon = f[3].rfind(':');
    if (colon == std::string_view::npos) continue;
    ports.emplace(f[3].substr(colon + 1));
  }
  return {ports.begin(), ports.end()};
}

std::vector<std::string> failedServices(std::string_view out) {
  std::vector<std::string> names;
  for (std::string_view line : base::Lines(out)) {
    auto f = splitFields(line);
    if (f.empty() || !f[0].ends_with(".service")) continue;
    names.emplace_back(f[0]);
  }
  // checkFailedUnits compares the joined names with those of its last run, so the same units must
  // give the same text in whatever order systemctl lists them.
  std::sort(names.begin(), names.end());
  return names;
}

int64_t securityUpdates(std::string_view simulation) {
  // "Inst libssl3 [3.0.11-1~deb12u1] (3.0.13-1~deb12u1 Debian-Security:12/stable-security
  // [amd64])": the origin in parentheses names the archive the new version comes from.
  int64_t n = 0;
  for (std::string_view line : base::Lines(simulation)) {
    if (!line.starts_with("Inst ")) continue;
    size_t open = line.find('(');
    if (open == std::string_view::npos) continue;
    // Only the part from the first parenthesis on is searched, so a package with "-security" in
    // its name is not counted for that. Lower case makes "Debian-Security:" match "security:".
    std::string origin = lower(std::string(line.substr(open)));
    if (origin.find("-security") != std::string::npos ||
        origin.find("security:") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// tables is kept by reference and must outlive this object. alerts is built from deps, not from d,
// which has been moved from by then; this relies on deps being declared before alerts.
SubsystemHealth::SubsystemHealth(Tables& tables, SubsystemDeps d)
    : tables(tables), deps(std::move(d)), alerts(tables, deps.notifyAdmins) {
  // With this default the checks can call thresholds without testing it. notifyAdmins gets no such
  // default.
  if (!deps.thresholds) deps.thresholds = [] { return config::NotifyConfig(); };
}

// The time limit starts at the call, so each command needs a context of its own; sharing one would
// make later commands pay for earlier ones. Until the loop has set loopCtx, as when a check is
// called directly, only the time limit applies.
base::Context SubsystemHealth::commandCtx() const {
  // The cancel function is dropped on purpose: the deadline alone ends the child context.
  return loopCtx.WithTimeout(deps.commandTimeout).first;
}

void SubsystemHealth::subsystemHealthLoop(std::stop_token stop,
                                          std::chrono::steady_clock::duration period,
                                          std::chrono::steady_clock::duration firstDelay) {
  loopCtx = base::Context().WithStopToken(stop);
  // WaitFor returns true when the context ended during the wait, so a stop request ends the loop
  // without waiting out the delay.
  if (loopCtx.WaitFor(firstDelay)) return;
  auto next = std::chrono::steady_clock::now();
  while (!loopCtx.Done()) {
    checkSubsystems();
    // Starts are counted from the previous planned start, so the run time of the checks does not
    // add up. With a period of 300 s, checks that take 40 s are followed by a wait of 260 s. If
    // they take 700 s, the planned start has already passed and the next one is set 300 s from
    // now, instead of catching up in a burst.
    next += period;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period;
    if (loopCtx.WaitFor(next - now)) return;
  }
}

void SubsystemHealth::checkSubsystems() {
  runGuarded("web config", [&] { checkWebConfig(); });
  runGuarded("mysql connections", [&] { checkDBConnections(); });
  runGuarded("postgresql connections", [&] { checkPGConnections(); });
  runGuarded("dns zones", [&] { checkDNSZones(); });
  runGuarded("mail queue", [&] { checkMailQueue(); });
  // Not wrapped as a whole, because it guards each of its checks; a single guard here would let
  // one exception skip all the checks after it.
  checkSystemHealth();
}

void SubsystemHealth::checkSystemHealth() {
  runGuarded("oom", [&] { checkOOM(); });
  runGuarded("clock", [&] { checkClockSync(); });
  runGuarded("conntrack", [&] { checkConntrack(); });
  runGuarded("failed units", [&] { checkFailedUnits(); });
  runGuarded("read-only fs", [&] { checkReadOnlyFS(); });
  runGuarded("listening ports", [&] { checkListeningPorts(); });
  runGuarded("updates", [&] { checkUpdates(); });
}

void SubsystemHealth::checkWebConfig() {
  struct Server {
    const char* unit;
    const char* name;
    const char* cmd;
    const char* arg;
  };
  static constexpr Server kServers[] = {{"nginx", "Nginx", "nginx", "-t"},
                                        {"apache2", "Apache", "apache2ctl", "configtest"}};
  for (const Server& s : kServers) {
    UnitState st = deps.unit(s.unit);
    // A server that is not running is passed over without touching its stored state, so stopping
    // it does not announce a recovered configuration.
    if (!st.Found || st.Active != "active") continue;
    // err converts to true when the command succeeded, the same sense in which mailQueueCount
    // reads it.
    bool ok = static_cast<bool>(system::RunOutputFull(s.cmd, {s.arg}, commandCtx()).err);
    std::string name = s.name;
    alerts.transition(
        std::string("webcfg|") + s.unit, ok, "web_problem",
        {"error", name + " config test FAILED",
         name + "'s configuration is invalid \u2014 a reload would take every site down. Check "
                "the web stack."},
        {"info", name + " config valid again", name + "'s configuration test passes again."});
  }
}

void SubsystemHealth::connLevel(std::string_view key, std::string_view title, const DBConns& c) {
  // Also keeps the division below from dividing by zero.
  if (c.max <= 0) return;
  // Rounds down: 149 of 151 is 98%. The upper bound of 100 is therefore reached only when every
  // connection is taken.
  int64_t pct = c.used * 100 / c.max;
  int64_t th = deps.thresholds().DBConnThreshold();
  alerts.fireHealth(key, "db_problem", title, usedLevel(pct, th, 100),
                    fmt::format("{} of {} connections in use ({}%)", c.used, c.max, pct));
}

void SubsystemHealth::checkDBConnections() {
  if (!deps.mysqlConns) return;
  // An empty answer means no server or no connection to it, which is not the same as zero
  // connections in use.
  if (auto c = deps.mysqlConns()) connLevel("dbconn", "Database connections", *c);
}

void SubsystemHealth::checkPGConnections() {
  if (!deps.pgConns) return;
  if (auto c = deps.pgConns()) connLevel("pgconn", "PostgreSQL connections", *c);
}

void SubsystemHealth::checkDNSZones() {
  if (!deps.dnsZones) return;
  for (const std::string& zone : deps.dnsZones()) {
    // Every zone can cost a full query time-out, so a stop request is looked for between zones.
    if (loopCtx.Done()) return;
    // Only the query uses the form with the final dot; the alert key and the messages keep the
    // zone as it was given.
    std::string fqdn = zone.ends_with('.') ? zone : zone + ".";
    bool ok = soaResolves(fqdn, deps.dnsServer);
    alerts.transition("dns|" + zone, ok, "dns_problem",
                      {"error", "DNS zone not resolving: " + zone,
                       zone + " returned SERVFAIL / no answer from the local DNS server \u2014 the "
                              "domain won't resolve."},
                      {"info", "DNS zone resolving: " + zone, zone + " resolves again."});
  }
}

void SubsystemHealth::checkMailQueue() {
  if (!deps.mailStack) return;
  std::string stack = deps.mailStack();
  if (stack.empty()) return;
  auto count = mailQueueCount(stack, commandCtx());
  if (!count) return;
  int64_t max = deps.thresholds().MailQueueThreshold();
  // With a threshold of 200 the two bounds are 200 and 1000 messages.
  alerts.fireHealth("mailq", "mail_problem", "Mail queue", usedLevel(*count, max, 5 * max),
                    fmt::format("{} message(s) queued", *count));
}

void SubsystemHealth::checkOOM() {
  auto out =
      system::RunOutput("journalctl", {"-k", "--since", "-6min", "--no-pager"}, commandCtx());
  if (!out) return;
  if (lower(*out).find("out of memory") == std::string::npos) return;
  // The journal window of six minutes is longer than the usual five between runs, so that no kill
  // falls in a gap, but one kill can then be seen twice. The throttle absorbs that. It is asked
  // only after a kill was found, so quiet runs do not use it up.
  if (tables.throttled("oom", std::chrono::minutes(25))) return;
  deps.notifyAdmins("system_health", "error", "Out-of-memory kill",
                    "The kernel OOM-killer terminated a process in the last few minutes \u2014 a "
                    "service may have been killed. Check memory.");
}

void SubsystemHealth::checkClockSync() {
  auto out =
      system::RunOutput("timedatectl", {"show", "-p", "NTPSynchronized", "--value"}, commandCtx());
  if (!out) return;
  // Any answer other than "yes" counts as not synchronized, an empty one included.
  bool synced = base::TrimSpace(*out) == "yes";
  alerts.transition(
      "ntp", synced, "system_health",
      {"warning", "System clock not synchronized",
       "The system clock is no longer NTP-synchronized \u2014 this can break TLS, "
       "DKIM, and logins."},
      {"info", "Clock synchronized again", "The system clock is NTP-synchronized again."});
}

void SubsystemHealth::checkConntrack() {
  int64_t n = readIntFile(deps.procDir + "/sys/net/netfilter/nf_conntrack_count");
  int64_t max = readIntFile(deps.procDir + "/sys/net/netfilter/nf_conntrack_max");
  // readIntFile gives -1 when a file is missing, as on a kernel without connection tracking
  // loaded; the check is then skipped.
  if (n < 0 || max <= 0) return;
  // Rounds down, so with a maximum of 65536 the 80% bound is met at 52429 entries and not at
  // 52428.
  int64_t pct = n * 100 / max;
  alerts.fireHealth("conntrack", "system_health", "Connection-tracking table",
                    usedLevel(pct, 80, 95),
                    fmt::format("{} of {} entries used ({}%)", n, max, pct));
}

void SubsystemHealth::checkFailedUnits() {
  auto out = system::RunOutput("systemctl", {"--failed", "--no-legend", "--plain", "--no-pager"},
                               commandCtx());
  if (!out) return;
  std::string list = join(failedServices(*out), ", ");
  // The old list has to be read before the new one replaces it. The new one is stored even when
  // empty, so that a unit which fails, recovers and fails again is reported again. Any change to a
  // list that is not empty sends a notice, also when it only got shorter.
  std::optional<std::string> prev = tables.Text("failedunits");
  tables.SetText("failedunits", list);
  if (list.empty()) return;
  if (prev && *prev == list) return;
  deps.notifyAdmins("system_health", "error", "systemd unit(s) failed",
                    "These systemd units are in the failed state: " + list + ".");
}

void SubsystemHealth::checkReadOnlyFS() {
  std::ifstream in(deps.procDir + "/mounts");
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    auto f = splitFields(line);
    // The second field is the mount point and the fourth the options; the size test comes first
    // because both are indexed. A /home that is not a separate mount has no line of its own and is
    // covered by "/".
    if (f.size() <= 3 || (f[1] != "/" && f[1] != "/home")) continue;
    std::string mount(f[1]);
    bool ro = mountIsReadOnly(f[3]);
    // The stored flag is "writable", so that the usual bad/recovered wording applies.
    alerts.transition(
        "fsro|" + mount, !ro, "system_health",
        {"error", "Filesystem read-only: " + mount,
         mount + " was remounted read-only \u2014 likely a disk error. Sites and databases will "
                 "fail on writes."},
        {"info", "Filesystem writable again: " + mount, mount + " is read-write again."});
  }
}

void SubsystemHealth::checkListeningPorts() {
  auto out = system::RunOutput("ss", {"-tlnH"}, commandCtx());
  if (!out || deps.store == nullptr) return;
  std::vector<std::string> current = listeningPorts(*out);
  // An unreadable record would make every port look new, and saving over it would lose it.
  auto loaded = state::LoadOrEmpty<notify::portSet>(*deps.store, "notifystate", "ports");
  if (!loaded) return;
  std::set<std::string> old(loaded->Ports.begin(), loaded->Ports.end());
  std::vector<std::string> added;
  for (const std::string& p : current)
    if (!old.contains(p)) added.push_back(p);
  // The record only grows: a port that closes stays in it, so a service that restarts on the same
  // port is not reported as new.
  std::set<std::string> all = old;
  all.insert(current.begin(), current.end());
  (void)state::Save(*deps.store, "notifystate", "ports",
                    notify::portSet{.Ports = {all.begin(), all.end()}});
  // With nothing recorded yet, the first run only stores the ports it sees as the baseline and
  // sends no notice.
  if (old.empty() || added.empty()) return;
  deps.notifyAdmins("admin_security", "warning", "New listening port(s)",
                    "New TCP port(s) started listening: " + join(added, ", ") +
                        ". If this is unexpected, investigate.");
}

void SubsystemHealth::checkUpdates() {
  struct stat st {};
  // The throttle comes last in the condition, so it is consulted only when the file exists.
  if (::stat(deps.rebootRequired.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
      !tables.throttled("rebootreq", std::chrono::hours(12))) {
    deps.notifyAdmins(
        "updates", "warning", "Reboot required",
        "A package update needs a reboot to take effect (" + deps.rebootRequired + ").");
  }
  // Taken before apt-get runs, so a run that fails also waits for the six hours to pass before the
  // next try.
  if (tables.throttled("aptcheck", std::chrono::hours(6))) return;
  // Debian has no update-notifier: a simulated upgrade lists what apt would install, with the
  // archive each new version comes from.
  auto out = system::RunOutput("apt-get", {"-s", "-q", "-o", "Debug::NoLocking=1", "upgrade"},
                               commandCtx());
  if (!out) return;
  int64_t n = securityUpdates(*out);
  if (n <= 0) return;
  deps.notifyAdmins(
      "updates", "warning", "Security updates available",
      fmt::format("{} security package update(s) are available. Apply them soon.", n));
}

}  // namespace panel::health
