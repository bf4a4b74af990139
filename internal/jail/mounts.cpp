#include "internal/jail/mounts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/jail/cage.h"
#include "internal/reconcile/reconcile.h"
#include "internal/system/admin.h"
#include "internal/system/proc.h"
#include "internal/system/remove_tree.h"
#include "internal/system/system.h"

namespace panel::jail {

namespace {

void say(base::Writer& w, std::string_view text) { base::Ignore(w.Write(text)); }

const std::vector<std::string> kLXCFSViews = {"meminfo", "cpuinfo",   "stat", "uptime",
                                              "loadavg", "diskstats", "swaps"};
constexpr std::string_view kPamLine =
    "session optional pam_exec.so quiet /opt/panel/libexec/panel-jail-cgroup  # panel-jail-slice\n";
constexpr std::string_view kMySQLRun = "/run/mysqld";
constexpr std::string_view kPostgresRun = "/run/postgresql";

std::string unitPath(const std::string& unit) { return std::string(kUnitDir) + "/" + unit; }

// Runs systemctl; a failure carries what it printed.
base::Result<void> systemctl(const std::vector<std::string>& args) {
  auto out = system::RunOutputFull("systemctl", args);
  if (out.err) return {};
  std::string text(base::TrimSpace(out.text));
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  if (text.empty()) return base::Err("systemctl {}: {}", joined, out.err.error().message());
  return base::Err("systemctl {}: {}: {}", joined, out.err.error().message(), text);
}

// Writes the unit and brings it up: reloaded when changed, enabled when not yet, restarted
// unless it is unchanged and active.
base::Result<void> applyUnit(const std::string& target, const std::string& text, base::Writer& w) {
  std::string unit = TRY(mountUnitName(target));
  reconcile::Artifact file{unitPath(unit), 0644, text};
  bool changed = TRY(file.Apply());
  if (changed) TRY(systemctl({"daemon-reload"}));
  system::EnableIfNeeded(w, {unit});
  bool active = static_cast<bool>(system::Systemctl({"is-active", "--quiet", unit}));
  if (!changed && active) return {};
  return systemctl({"restart", unit});
}

std::vector<std::string> glob(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The panel's cage units: (file path, content).
std::vector<std::pair<std::string, std::string>> cageUnits() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : glob(std::string(kUnitDir))) {
    if (p.size() < 6 || p.substr(p.size() - 6) != ".mount") continue;
    auto text = base::ReadFile(p);
    if (text && text->find(kUnitMarker) != std::string::npos) out.emplace_back(p, *text);
  }
  return out;
}

std::string mountWhere(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string_view t = base::TrimSpace(line);
    if (t.rfind("Where=", 0) == 0) return std::string(base::TrimSpace(t.substr(6)));
  }
  return "";
}

void dropUnit(const std::string& path) {
  std::string unit = std::filesystem::path(path).filename();
  base::Ignore(system::Systemctl({"disable", "--now", unit}));
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void removeUnitOf(const std::string& target) {
  auto unit = mountUnitName(target);
  if (!unit || !base::Exists(unitPath(*unit))) return;
  dropUnit(unitPath(*unit));
  base::Ignore(system::Systemctl({"daemon-reload"}));
}

bool isVersionDir(const std::string& p) { return base::IsDir(p); }

bool sameSize(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_size == sb.st_size;
}

base::Result<void> copyFileMode(const std::string& from, const std::string& to, mode_t mode) {
  std::string data = TRY(base::ReadFile(from));
  TRY(base::WriteFileAtomic(to, data, mode));
  if (lchown(to.c_str(), 0, 0) != 0) return base::Err(base::ErrnoError("chown " + to));
  return {};
}

std::string sendmailShimPath() {
  if (std::string self = system::OwnProgram(); !self.empty()) {
    std::string p = (std::filesystem::path(self).parent_path() / "quillpost").string();
    if (base::Exists(p)) return p;
  }
  if (base::Exists("/opt/panel/quillpost")) return "/opt/panel/quillpost";
  return "";
}

// The cage's /var/run, a link to /run unless something is there already.
void varRunLink(const std::string& root) {
  base::Ignore(base::MkdirAll(root + "/var", 0755));
  struct stat st;
  std::string p = root + "/var/run";
  if (lstat(p.c_str(), &st) != 0) (void)symlink("/run", p.c_str());
}

void setupMySQLClient(std::string_view user, const std::string& root, base::Writer& w) {
  if (!base::Exists(std::string(kMySQLRun))) return;
  if (auto r = bindMount(user, std::string(kMySQLRun), root + std::string(kMySQLRun), false, w); !r)
    say(w, fmt::format("!! bind mysql socket: {}\n", r.error().message()));
  varRunLink(root);
  for (const char* p : {"/usr/bin/mysql", "/usr/bin/mysqldump", "/usr/bin/mariadb"}) {
    if (!base::Exists(p)) continue;
    if (auto r = system::RunStream(w, kJkCp, {"-j", root, p}); !r)
      say(w, fmt::format("!! jk_cp {}: {}\n", p, r.error().message()));
  }
}

void setupPostgresClient(std::string_view user, const std::string& root, base::Writer& w) {
  if (!base::Exists(std::string(kPostgresRun))) return;
  if (auto r =
          bindMount(user, std::string(kPostgresRun), root + std::string(kPostgresRun), false, w);
      !r)
    say(w, fmt::format("!! bind postgres socket: {}\n", r.error().message()));
  varRunLink(root);
  for (const char* name : {"psql", "pg_dump", "pg_dumpall", "pg_restore"}) {
    std::string found;
    for (const auto& dir : glob("/usr/lib/postgresql")) {
      std::string p = dir + "/bin/" + name;
      if (base::Exists(p)) found = p;
    }
    if (found.empty()) continue;
    if (auto r = system::RunStream(w, kJkCp, {"-j", root, found}); !r) {
      say(w, fmt::format("!! jk_cp {}: {}\n", found, r.error().message()));
      continue;
    }
    std::string link = root + "/usr/bin/" + name;
    base::Ignore(base::MkdirAll(root + "/usr/bin", 0755));
    unlink(link.c_str());
    (void)symlink(found.c_str(), link.c_str());
  }
}

void setupMailAndTZ(std::string_view user, const std::string& root, base::Writer& w) {
  std::string shim = sendmailShimPath();
  if (shim.empty()) {
    say(w,
        fmt::format("!! sendmail shim not found — mail() will not work inside {}'s cage\n", user));
  } else if (std::string dst = root + "/usr/sbin/sendmail"; !sameSize(shim, dst)) {
    auto r = base::MkdirAll(root + "/usr/sbin", 0755);
    if (r) r = copyFileMode(shim, dst, 0755);
    if (!r) say(w, fmt::format("!! install sendmail shim: {}\n", r.error().message()));
  }
  if (base::Exists("/usr/share/zoneinfo")) {
    if (auto r = bindMount(user, "/usr/share/zoneinfo", root + "/usr/share/zoneinfo", true, w); !r)
      say(w, fmt::format("!! bind zoneinfo: {}\n", r.error().message()));
  }
  if (auto lt = base::ReadFile("/etc/localtime")) {
    base::Ignore(base::MkdirAll(root + "/etc", 0755));
    base::Ignore(base::WriteFileAtomic(root + "/etc/localtime", *lt, 0644));
  }
}

}  // namespace

base::Result<std::string> mountUnitName(const std::string& path) {
  std::string out = TRY(system::RunOutput("systemd-escape", {"-p", "--suffix=mount", path}));
  return std::string(base::TrimSpace(out));
}

std::string bindUnitText(std::string_view user, const std::string& source,
                         const std::string& target, bool readOnly) {
  return fmt::format(
      "# Generated by Panel (jail mount for {}). DO NOT EDIT.\n[Unit]\nDescription=Panel jail "
      "mount {}\n\n[Mount]\nWhat={}\nWhere={}\nType=none\nOptions={}\n\n[Install]\n"
      "WantedBy=multi-user.target\n",
      user, target, source, target, readOnly ? "bind,ro,nosuid,nodev" : "bind,nosuid,nodev");
}

std::string mountUnitText(std::string_view user, const std::string& source,
                          const std::string& target, const std::string& type,
                          const std::string& options) {
  std::string after =
      source.rfind(kLXCFSDir, 0) == 0 ? "Requires=lxcfs.service\nAfter=lxcfs.service\n" : "";
  return fmt::format(
      "# Generated by Panel (jail mount for {}). DO NOT EDIT.\n[Unit]\nDescription=Panel jail "
      "mount {}\n{}\n[Mount]\nWhat={}\nWhere={}\nType={}\nOptions={}\n\n[Install]\n"
      "WantedBy=multi-user.target\n",
      user, target, after, source, target, type, options);
}

base::Result<void> bindMount(std::string_view user, const std::string& source,
                             const std::string& target, bool readOnly, base::Writer& w) {
  TRY(base::MkdirAll(target, 0755));
  return applyUnit(target, bindUnitText(user, source, target, readOnly), w);
}

base::Result<void> mountUnit(std::string_view user, const std::string& source,
                             const std::string& target, const std::string& type,
                             const std::string& options, base::Writer& w) {
  return applyUnit(target, mountUnitText(user, source, target, type, options), w);
}

void remountUnit(const std::string& path, base::Writer&) {
  auto unit = mountUnitName(path);
  if (!unit || !base::Exists(unitPath(*unit))) return;
  base::Ignore(system::Systemctl({"restart", *unit}));
}

namespace {

// The last failed install of lxcfs in this run: every cage build would otherwise wait for the
// package tool again, and a host without the package gains nothing by it.
std::mutex lxcfsMu;
std::optional<std::chrono::steady_clock::time_point> lxcfsFailedAt;  // guarded by lxcfsMu
std::string lxcfsFailure;                                            // guarded by lxcfsMu

base::Result<void> installLXCFS(base::Writer& w) {
  std::scoped_lock lock(lxcfsMu);
  auto now = std::chrono::steady_clock::now();
  if (lxcfsFailedAt && now - *lxcfsFailedAt < kLXCFSRetryAfter)
    return base::Err("install lxcfs: {} (not retried until an hour after that attempt)",
                     lxcfsFailure);
  if (auto r = system::AptInstall(w, {"lxcfs"}); !r) {
    lxcfsFailedAt = now;
    lxcfsFailure = r.error().message();
    return base::Err(r.error().Wrap("install lxcfs"));
  }
  lxcfsFailedAt.reset();
  return {};
}

}  // namespace

base::Result<void> EnsureLXCFS(base::Writer& w) {
  if (!base::Exists(std::string(kLXCFSProgram))) TRY(installLXCFS(w));
  reconcile::Artifact dropIn{std::string(kLXCFSDropIn), 0644,
                             "# Generated by Panel. DO NOT EDIT.\n[Service]\nExecStart=\n"
                             "ExecStart=/usr/bin/lxcfs --enable-cfs --enable-loadavg "
                             "/var/lib/lxcfs\n"};
  bool changed = TRY_WRAP(dropIn.Apply(), "write lxcfs drop-in");
  if (changed) base::Ignore(system::Systemctl({"daemon-reload"}));
  base::Ignore(system::Systemctl({"enable", "lxcfs"}));
  std::string verb = changed ? "restart" : "start";
  TRY_WRAP(systemctl({verb, "lxcfs"}), "{} lxcfs", verb);
  for (int i = 0; i < 50; ++i) {
    if (base::Exists(std::string(kLXCFSReady))) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::Err("lxcfs started but {}/proc not available", kLXCFSDir);
}

void SetupLXCFS(std::string_view user, base::Writer& w) {
  if (!base::Exists(std::string(kLXCFSReady))) {
    say(w, fmt::format("!! lxcfs not mounted — skipping cage /proc for {}\n", user));
    return;
  }
  std::string proc = Root(user) + "/proc";
  base::Ignore(base::MkdirAll(proc, 0555));
  base::Ignore(base::Chmod(proc, 0555));
  if (auto r = mountUnit(user, "proc", proc, "proc", "hidepid=invisible,nosuid,nodev,noexec", w);
      !r) {
    say(w, fmt::format("!! mount cage /proc: {}\n", r.error().message()));
    return;
  }
  for (const auto& view : kLXCFSViews) {
    std::string src = std::string(kLXCFSDir) + "/proc/" + view;
    if (!base::Exists(src)) continue;
    if (auto r = mountUnit(user, src, proc + "/" + view, "none", "bind,ro,nosuid,nodev,noexec", w);
        !r) {
      say(w, fmt::format("!! overlay /proc/{}: {}\n", view, r.error().message()));
    }
  }
}

void RemountLXCFS(std::string_view user, base::Writer& w) {
  for (const auto& view : kLXCFSViews) remountUnit(Root(user) + "/proc/" + view, w);
}

std::string loginHookScript() {
  return R"SH(#!/bin/sh
# Generated by Panel. DO NOT EDIT.
# Places a jailed account's SSH login into its account slice, so that the shell inside the cage
# sees the plan's memory limit through LXCFS. Runs from pam_exec at every sshd session event and
# never blocks a login: every way out exits 0.
[ "$PAM_TYPE" = "open_session" ] || exit 0
user="$PAM_USER"
[ -n "$user" ] || exit 0
# Only names of the panel's user-name rule reach a unit name or a control-group path.
case "$user" in
  [a-z_]*) ;;
  *) exit 0 ;;
esac
case "$user" in
  *[!a-z0-9_-]*) exit 0 ;;
esac
[ "${#user}" -le 32 ] || exit 0
id -nG -- "$user" 2>/dev/null | tr ' ' '\n' | grep -qx jail || exit 0
cg=$(systemctl show -p ControlGroup --value "hosting-$user.slice" 2>/dev/null)
[ -n "$cg" ] || exit 0
case "$cg" in
  /*) ;;
  *) exit 0 ;;
esac
case "$cg" in
  *..*) exit 0 ;;
esac
mkdir -p "/sys/fs/cgroup$cg/login" 2>/dev/null || exit 0
echo "$PPID" > "/sys/fs/cgroup$cg/login/cgroup.procs" 2>/dev/null
exit 0
)SH";
}

void EnsureLoginSlice(base::Writer& w) {
  std::string hook(kLoginHook);
  base::Ignore(base::MkdirAll(std::filesystem::path(hook).parent_path(), 0755));
  auto current = base::ReadFile(hook);
  if (!current || *current != loginHookScript()) {
    if (auto r = base::WriteFileAtomic(hook, loginHookScript(), 0755); !r) {
      say(w, fmt::format("!! write login hook: {}\n", r.error().message()));
      return;
    }
  }
  base::Ignore(base::Chmod(hook, 0755));
  std::string pamPath(kSSHPam);
  auto pam = base::ReadFile(pamPath);
  if (!pam || pam->find("panel-jail-slice") != std::string::npos) return;
  int fd = open(pamPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    say(w,
        fmt::format("!! patch {}: {}\n", pamPath, base::ErrnoError("open " + pamPath).message()));
    return;
  }
  std::string line(kPamLine);
  if (!pam->empty() && pam->back() != '\n') line = "\n" + line;
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    say(w, fmt::format("!! append PAM hook: {}\n", base::ErrnoError("write").message()));
  }
  close(fd);
}

std::string seriesOf(std::string_view build) {
  size_t first = build.find('.');
  if (first == std::string_view::npos) return std::string(build);
  size_t second = build.find_first_of(".-", first + 1);
  return std::string(build.substr(0, second));
}

std::vector<std::string> wrapperNames(std::string_view build, std::string_view accountPHP) {
  std::string series = seriesOf(build), compact;
  for (char c : series)
    if (c != '.') compact += c;
  std::vector<std::string> out = {"php" + compact, "php" + series};
  if (accountPHP.empty() || accountPHP == series) out.push_back("php");
  return out;
}

std::string phpWrapperScript(const std::string& prefix, std::string_view series) {
  return fmt::format(R"SH(#!/bin/sh
# Generated by Panel. DO NOT EDIT.
# Runs the panel's PHP {series} with the calling account's own extensions (its conf.d, bound
# read-only into the cage from the account's configuration tree), as its PHP-FPM master does.
user=$(id -un 2>/dev/null)
dir="{accounts}/$user/php/{series}/conf.d"
if [ -n "$user" ] && [ -d "$dir" ]; then
  PHP_INI_SCAN_DIR=":$dir"
  export PHP_INI_SCAN_DIR
fi
exec '{prefix}/bin/php' "$@"
)SH",
                     fmt::arg("series", series), fmt::arg("prefix", prefix),
                     fmt::arg("accounts", "/etc/panel/accounts"));
}

base::Result<void> SetupPHP(std::string_view user, std::string_view accountPHP, base::Writer& w) {
  const std::string root = Root(user);
  auto builds = glob(std::string(kPHPBuilds));
  if (builds.empty()) {
    say(w, fmt::format("==> no PHP installed under {} — skipping JailPHP\n", kPHPBuilds));
  }
  for (const auto& dir : builds) {
    if (!isVersionDir(dir)) continue;
    std::string name = std::filesystem::path(dir).filename();
    if (auto r = bindMount(user, dir, root + dir, true, w); !r) {
      say(w, fmt::format("!! bind PHP {}: {}\n", name, r.error().message()));
      continue;
    }
    base::Ignore(base::MkdirAll(root + "/usr/bin", 0755));
    for (const auto& wrapper : wrapperNames(name, accountPHP)) {
      std::string p = root + "/usr/bin/" + wrapper;
      unlink(p.c_str());
      base::Ignore(base::WriteFileAtomic(p, phpWrapperScript(dir, seriesOf(name)), 0755));
    }
  }
  // The account's ini directories, read-only and at the path the wrappers read.
  std::string phpConf = system::AccountConfigDir(user) + "/php";
  auto ids = system::Lookup(user);
  if (!ids) {
    say(w, fmt::format("!! the account's PHP ini files: {}\n", ids.error().message()));
  } else if (auto made = system::EnsureAccountDirs(user, ids->GID); !made) {
    say(w, fmt::format("!! the account's PHP ini files: {}\n", made.error().message()));
  } else if (auto dir = base::MkdirAll(phpConf, 0755); !dir) {
    say(w, fmt::format("!! the account's PHP ini files: {}\n", dir.error().message()));
  } else if (auto r = bindMount(user, phpConf, root + phpConf, true, w); !r) {
    say(w, fmt::format("!! bind the account's PHP ini files: {}\n", r.error().message()));
  }
  if (base::Exists("/etc/ssl/certs/ca-certificates.crt")) {
    if (auto r = bindMount(user, "/etc/ssl/certs", root + "/etc/ssl/certs", true, w); !r)
      say(w, fmt::format("!! bind CA certs: {}\n", r.error().message()));
  }
  setupMySQLClient(user, root, w);
  setupPostgresClient(user, root, w);
  setupMailAndTZ(user, root, w);
  say(w, fmt::format("==> JailPHP ready for {} (PHP prefixes + DB clients + sockets)\n", user));
  return {};
}

void SetupMail(std::string_view user, base::Writer& w) { setupMailAndTZ(user, Root(user), w); }
void SetupPostgres(std::string_view user, base::Writer& w) {
  setupPostgresClient(user, Root(user), w);
}
void UnmountPostgres(std::string_view user, base::Writer&) {
  removeUnitOf(Root(user) + std::string(kPostgresRun));
}

base::Result<void> RemountMySQL(std::string_view user, base::Writer& w) {
  if (!base::Exists(std::string(kMySQLRun))) return {};
  std::string target = Root(user) + std::string(kMySQLRun);
  std::string unit = TRY(mountUnitName(target));
  if (!base::Exists(unitPath(unit)))
    return bindMount(user, std::string(kMySQLRun), target, false, w);
  return systemctl({"restart", unit});
}

void UnmountPHPVersion(std::string_view build, base::Writer&) {
  std::string suffix = std::string(kPHPBuilds) + "/" + std::string(build);
  std::vector<std::string> removed;
  for (const auto& [path, text] : cageUnits()) {
    std::string where = mountWhere(text);
    if (where.find("/jails/") == std::string::npos || where.size() < suffix.size() ||
        where.compare(where.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    dropUnit(path);
    removed.push_back(where);
  }
  if (removed.empty()) return;
  base::Ignore(system::Systemctl({"daemon-reload"}));
  for (const auto& p : removed) system::UnmountUnder(p);
}

void RemoveCage(std::string_view user, base::Writer& w) {
  if (!CheckUser(user)) return;
  const std::string root = Root(user);
  for (const auto& [path, text] : cageUnits()) {
    if (text.find("Where=" + root + "/") != std::string::npos) dropUnit(path);
  }
  base::Ignore(system::Systemctl({"daemon-reload"}));
  system::UnmountUnder(root);
  int base = open(std::string(kCageBase).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (base < 0) return;
  struct stat st;
  if (fstatat(base, std::string(user).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Mount points and other devices stay with what lies under them; the cage's /tmp, which the
    // account writes, is as deep as it likes.
    std::vector<std::string> keep = system::MountsUnder(root);
    auto removed =
        system::RemoveTreeAt(base, std::string(user), root, st.st_dev, {keep.begin(), keep.end()});
    if (!removed) {
      say(w, fmt::format("!! {} still holds a mounted file system or what cannot go ({}); left in "
                         "place\n",
                         root, removed.error().message()));
    }
  }
  close(base);
}

namespace detail {

bool isMountPoint(const std::string& path) {
  auto m = system::MountsUnder(path);
  return std::find(m.begin(), m.end(), path) != m.end();
}

}  // namespace detail

}  // namespace panel::jail
