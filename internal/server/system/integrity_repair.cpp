// The repairs of the integrity audit's findings, by fix ID, and their endpoint.

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/integrity/engine.h"
#include "internal/ledger/ledger.h"
#include "internal/server/jobreply.h"
#include "internal/server/respond.h"
#include "internal/server/system/healthcheck.h"
#include "internal/system/system.h"

namespace panel::server {

namespace {

// Repair jobs start under this lane without a look for a running one first, unlike the audit's.
constexpr const char* kRepairLane = "integrity-repair";

bool repairNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '@' || c == ':' || c == '+' || c == '/' || c == '-';
}

// Names must begin with one of these, which keeps a leading dash from turning an argument into an
// option of systemctl, ip or apt-get.
bool alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A unit, package or interface name: starts with a letter or digit, no slash.
bool plainName(std::string_view n) {
  return !n.empty() && alnum(n[0]) && n.find('/') == std::string_view::npos &&
         n.find("..") == std::string_view::npos && std::all_of(n.begin(), n.end(), repairNameChar);
}

void logLine(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

base::Result<void> shellStream(base::Writer& log, std::string_view line) {
  return system::Shell(log, line);
}

}  // namespace

// The general rule takes blank-separated words, each starting with a letter or digit. An empty
// argument has no words and passes; /run/named fails on its first slash, hence the exception
// validRepairFor makes for mk-runtime-dir.
bool validRepairArg(std::string_view arg) {
  if (arg.find("..") != std::string_view::npos) return false;
  for (const std::string& f : base::Fields(arg)) {
    if (!alnum(f[0]) || !std::all_of(f.begin(), f.end(), repairNameChar)) return false;
  }
  return true;
}

// Applies the general rule first, then the one for the fix. A fix not named here needs only the
// general rule, so an unknown ID passes too and is turned down later by runIntegrityRepair.
bool validRepairFor(std::string_view fix, std::string_view arg) {
  if (!validRepairArg(arg)) {
    // One absolute runtime path is the only argument that may begin with a slash.
    if (fix != "mk-runtime-dir") return false;
  }
  std::vector<std::string> names = base::Fields(arg);
  if (fix == "mk-runtime-dir") {
    // One clean absolute path below /run: no blank (it would add tmpfiles fields), no "." or
    // ".." component, no doubled or trailing slash.
    if (arg != base::TrimSpace(arg) || arg.find_first_of(base::kSpace) != std::string_view::npos)
      return false;
    if (!arg.starts_with("/run/") || arg.ends_with("/") || arg.find("//") != std::string_view::npos)
      return false;
    // Walking /run/named yields "/", "run" and "named": the root is let through and the other
    // parts must keep to the name characters.
    for (const auto& part : std::filesystem::path(std::string(arg))) {
      std::string p = part.string();
      if (p == "." || p == "..") return false;
      if (p != "/" && !std::all_of(p.begin(), p.end(), repairNameChar)) return false;
    }
    return true;
  }
  if (fix == "restart-services" || fix == "enable-services" || fix == "recreate-unit" ||
      fix == "install-pkgs" || fix == "iface-up") {
    return std::all_of(names.begin(), names.end(),
                       [](const std::string& n) { return plainName(n); });
  }
  // Each word must be digits alone: "12 13" passes, "13x" does not.
  if (fix == "pg-remove-orphan") {
    return std::all_of(names.begin(), names.end(), [](const std::string& n) {
      return n.find_first_not_of("0123456789") == std::string::npos;
    });
  }
  return true;
}

// Runs the verb on each unit and goes on after a failure. With units a, b and c where b and c
// fail, all three are tried and b's error is returned.
base::Result<void> systemctlEach(base::Writer& log, const std::vector<std::string>& verb,
                                 const std::vector<std::string>& units) {
  if (units.empty()) return base::Err("no service specified");
  base::Ignore(system::RunStream(log, "systemctl", {"daemon-reload"}));
  base::Result<void> first;
  for (const std::string& u : units) {
    // Clears the failed state and the start limit counter, which could otherwise make systemd
    // refuse the start.
    base::Ignore(system::RunOutput("systemctl", {"reset-failed", u}));
    std::vector<std::string> args = verb;
    args.push_back(u);
    auto done = system::RunStream(log, "systemctl", args);
    if (!done && first) first = done;
  }
  return first;
}

// Gives the tmpfiles.d file and its one line. /run/foo/bar yields
// /etc/tmpfiles.d/brelvane-run-foo-bar.conf with "d /run/foo/bar 0755 root root -", where the last
// dash means no clean-up by age. The path must be absolute, as its first character is cut off.
std::pair<std::string, std::string> runtimeDirTmpfiles(const std::string& path) {
  if (path == "/run/named") {
    // As Debian's bind9 makes it, which the audit accepts.
    return {"/etc/tmpfiles.d/brelvane-named.conf", "d /run/named 0775 root bind -\n"};
  }
  std::string name = path.substr(1);
  std::replace(name.begin(), name.end(), '/', '-');
  return {"/etc/tmpfiles.d/brelvane-" + name + ".conf", "d " + path + " 0755 root root -\n"};
}

// Writes a tmpfiles.d rule and applies it at once, because /run does not survive a reboot and the
// rule makes the directory anew at boot. If the rule cannot be written, the repair returns before
// anything goes into the ledger.
base::Result<void> repairRuntimeDir(const std::string& path, base::Writer& log) {
  if (path.empty()) return base::Err("no path");
  auto [file, line] = runtimeDirTmpfiles(path);
  // What the repair writes is the panel's, for an uninstall to take back.
  ledger::Entry made;
  made.Component = "repairs";
  made.Title = "Integrity repairs";
  made.Files = {file};
  if (path == "/run/named") {
    base::Ignore(system::AptInstall(log, {"dns-root-data"}));
    made.Packages = {"dns-root-data"};
    TRY(base::WriteFileAtomic(file, line, 0644));
    base::Ignore(system::RunStream(log, "systemd-tmpfiles", {"--create", file}));
    const std::string dropDir = "/etc/systemd/system/named.service.d";
    // Checked before MkdirAll, after which the directory would exist in either case. A directory
    // that was already there is not recorded as made by the repair.
    if (!base::Exists(dropDir)) made.Dirs = {dropDir};
    if (base::MkdirAll(dropDir, 0755)) {
      base::Ignore(
          base::WriteFileAtomic(dropDir + "/brelvane.conf", "[Service]\nType=simple\n", 0644));
      made.Files.push_back(dropDir + "/brelvane.conf");
    }
    base::Ignore(ledger::Record(made));
    // systemd must reread its files before the restart, or named would start without the new
    // drop-in.
    base::Ignore(system::RunStream(log, "systemctl", {"daemon-reload"}));
    base::Ignore(system::RunOutput("systemctl", {"reset-failed", "named"}));
    return system::RunStream(log, "systemctl", {"restart", "named"});
  }
  TRY(base::WriteFileAtomic(file, line, 0644));
  // Recorded before the directory is made, so the ledger knows the rule file even if
  // systemd-tmpfiles fails.
  base::Ignore(ledger::Record(made));
  return system::RunStream(log, "systemd-tmpfiles", {"--create", file});
}

// Type=forking and PIDFile rely on nginx running as a daemon and writing that same pid file, so
// these settings must change together. The -t step stops a start with a broken configuration, and
// the dash before the stop command lets its failure pass.
const char kNginxUnit[] =
    "[Unit]\n"
    "Description=nginx - high performance web server\n"
    "Documentation=man:nginx(8)\n"
    "After=network-online.target remote-fs.target nss-lookup.target\n"
    "Wants=network-online.target\n"
    "[Service]\n"
    "Type=forking\n"
    "PIDFile=/run/nginx.pid\n"
    "ExecStartPre=/usr/sbin/nginx -t -q -g 'daemon on; master_process on;'\n"
    "ExecStart=/usr/sbin/nginx -g 'daemon on; master_process on;'\n"
    "ExecReload=/usr/sbin/nginx -g 'daemon on; master_process on;' -s reload\n"
    "ExecStop=-/sbin/start-stop-daemon --quiet --stop --retry QUIT/5 --pidfile /run/nginx.pid\n"
    "TimeoutStopSec=5\n"
    "KillMode=mixed\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// nginx is the one unit with a template. Other names are passed over, and the call fails for them
// only when nginx is not in the list. The file written takes precedence over a packaged unit of
// the same name.
base::Result<void> repairRecreateUnit(const std::vector<std::string>& units, base::Writer& log) {
  bool nginx = false;
  for (const std::string& u : units) {
    if (u != "nginx.service" && u != "nginx") continue;
    TRY(base::WriteFileAtomic("/etc/systemd/system/nginx.service", kNginxUnit, 0644));
    nginx = true;
  }
  if (!nginx) {
    return base::Err("no unit template available for {}", integrity::join(units, " "));
  }
  base::Ignore(system::RunStream(log, "systemctl", {"daemon-reload"}));
  return system::RunStream(log, "systemctl", {"enable", "--now", "nginx"});
}

base::Result<void> repairLogrotate(base::Writer& log) {
  for (const std::string& p : integrity::sysOper().Glob("/etc/init.d/*")) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A script with any execute bit is left as it is; one with none, such as 0644, becomes 0755.
    if ((st.st_mode & 0111) != 0) continue;
    if (::chmod(p.c_str(), 0755) == 0) logLine(log, "restored exec bit: " + p);
  }
  base::Ignore(system::RunOutput("systemctl", {"reset-failed", "logrotate.service"}));
  return system::RunStream(log, "systemctl", {"start", "logrotate.service"});
}

// Goes on after a failure and returns the first error, as systemctlEach does. "ip link set"
// changes only the running state, hence the closing note, which is logged even when an interface
// failed.
base::Result<void> ifaceUpEach(base::Writer& log, const std::vector<std::string>& ifaces) {
  if (ifaces.empty()) return base::Err("no interface specified");
  base::Result<void> first;
  for (const std::string& i : ifaces) {
    auto done = system::RunStream(log, "ip", {"link", "set", i, "up"});
    if (!done && first) first = done;
  }
  logLine(log, "note: to make this permanent, configure the interface on the Network page");
  return first;
}

base::Result<void> repairReinstallLibs(base::Writer& log) {
  // Gathers the libraries ldd reports as not found under the stack directory, maps them to
  // packages with apt-file and installs those. For libssl.so.3 the dots are escaped and the end is
  // anchored, so libssl.so.30 does not match. Nothing missing ends in success; finding no package
  // at all ends in failure. A failed apt-file setup does not stop the script by itself.
  static constexpr const char* kScript = R"SH(set -e
apt-get install -y apt-file >/dev/null 2>&1 || true
apt-file update >/dev/null 2>&1 || true
libs=$(find /opt/panel/stack -type f 2>/dev/null | while read -r f; do ldd "$f" 2>/dev/null | awk '/not found/ {print $1}'; done | sort -u)
if [ -z "$libs" ]; then echo "no missing libraries"; exit 0; fi
echo "missing: $(echo $libs)"
pkgs=$(for l in $libs; do apt-file search -x "/$(printf '%s' "$l" | sed 's/[.[\*^$+?(){}|]/\\&/g')\$" 2>/dev/null | cut -d: -f1; done | sort -u)
if [ -z "$pkgs" ]; then echo "could not map libraries to packages"; exit 1; fi
echo "installing: $(echo $pkgs)"
DEBIAN_FRONTEND=noninteractive apt-get install -y $pkgs
)SH";
  return shellStream(log, kScript);
}

// Maps a fix ID to its repair. The argument is not checked again here, so it must have passed
// validRepairFor. Some repairs are optional callbacks, and an unset one gives the error from
// missing().
base::Result<void> HealthCheckPage::runIntegrityRepair(const std::string& fix,
                                                       const std::string& arg, base::Writer& log) {
  std::vector<std::string> names = base::Fields(arg);
  auto missing = [&fix]() { return base::Err("repair {} is not available on this server", fix); };
  if (fix == "apt-fix") {
    // Noninteractive, because nobody can answer a package's questions in a background job.
    return shellStream(log, "env DEBIAN_FRONTEND=noninteractive apt-get -f install -y");
  }
  if (fix == "dpkg-configure") {
    return shellStream(log, "env DEBIAN_FRONTEND=noninteractive dpkg --configure -a");
  }
  if (fix == "install-pkgs") {
    // A failed update of the package lists is not fatal: the install is tried with the lists
    // already there.
    base::Ignore(system::AptUpdate(log));
    return system::AptInstall(log, names);
  }
  if (fix == "reinstall-libs") return repairReinstallLibs(log);
  if (fix == "enable-services") return systemctlEach(log, {"enable", "--now"}, names);
  if (fix == "restart-services") return systemctlEach(log, {"restart"}, names);
  if (fix == "recreate-unit") return repairRecreateUnit(names, log);
  if (fix == "mk-runtime-dir") return repairRuntimeDir(arg, log);
  if (fix == "fix-logrotate") return repairLogrotate(log);
  if (fix == "iface-up") return ifaceUpEach(log, names);
  if (fix == "regen-mail") return deps.repairs.regenMail ? deps.repairs.regenMail(log) : missing();
  if (fix == "update-langs") {
    return deps.repairs.updateLangs ? deps.repairs.updateLangs(log) : missing();
  }
  if (fix == "php-prune-orphans") {
    return deps.repairs.pruneOrphanPHP ? deps.repairs.pruneOrphanPHP(log) : missing();
  }
  if (fix == "pg-remove-orphan") {
    return deps.repairs.removeOrphanPGMajors ? deps.repairs.removeOrphanPGMajors(log, arg)
                                             : missing();
  }
  return base::Err("unknown repair action {}", base::Quote(fix));
}

void HealthCheckPage::handleIntegrityRepair(httpd::ResponseWriter& w, httpd::Request& r,
                                            const auth::Session& s) {
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  if (r.Method != "POST") return httpd::Error(w, "method not allowed", 405);
  // Trimmed before the check, and the same strings go on to the repair, so what was checked is
  // what runs.
  std::string fix(base::TrimSpace(r.PostFormValue("fix")));
  std::string arg(base::TrimSpace(r.PostFormValue("arg")));
  if (!validRepairFor(fix, arg)) {
    return writeJSON(w, std::map<std::string, std::string>{{"error", "invalid repair target"}});
  }
  // Answered without a repair job: the reply holds either updating or an error, and no job ID.
  if (fix == "self-update") {
    auto started = deps.repairs.startSelfUpdate
                       ? deps.repairs.startSelfUpdate()
                       : base::Result<void>(base::Err("the panel's self-update is not available"));
    if (!started) {
      return writeJSON(w, std::map<std::string, std::string>{{"error", started.error().message()}});
    }
    return writeJSON(w, std::map<std::string, std::string>{{"updating", "1"}});
  }
  // fix and arg are copied into the job, which may still run when this request's strings are gone.
  // deps.runRepair, when set, takes the place of the built-in dispatch.
  auto j = deps.jobs.StartRef("Repair: " + fix, kRepairLane,
                              [this, fix, arg](job::Job& log) -> base::Result<void> {
                                if (deps.runRepair) return deps.runRepair(fix, arg, log);
                                return runIntegrityRepair(fix, arg, log);
                              });
  jobResponse(w, r, j->ID, "/app/healthcheck?job=" + j->ID);
}

}  // namespace panel::server
