#include "internal/phpfpm/manager.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/php/build.h"
#include "internal/php/ext.h"
#include "internal/reconcile/reconcile.h"
#include "internal/system/admin.h"
#include "internal/system/home.h"
#include "internal/system/system.h"

namespace panel::phpfpm {
namespace {

constexpr std::string_view kUnitDir = "/etc/systemd/system";
constexpr std::string_view kSocketDir = "/run/panel/php";

void logf(base::Writer& log, const std::string& line) { (void)log.Write(line); }

std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The home the pools see: a jailed pool's record home, else the system user's; the part after
// "/." of a caged home, which is the same directory as seen inside the cage.
base::Result<std::string> realHome(const std::string& user, const std::vector<Pool>& pools) {
  std::string home;
  for (const auto& p : pools) {
    if (!p.Home.empty()) {
      home = p.Home;
      break;
    }
  }
  if (home.empty()) home = TRY(system::Lookup(user)).Home;
  return system::HostHome(home);
}

// The file as it was, to put back after a rejected change.
struct Saved {
  std::string path;
  bool existed = false;
  std::string content;
  mode_t mode = 0;

  static Saved Of(const std::string& path) {
    Saved s;
    s.path = path;
    if (auto c = base::ReadFile(path)) {
      s.existed = true;
      s.content = std::move(*c);
      struct ::stat st {};
      if (::stat(path.c_str(), &st) == 0) s.mode = st.st_mode & 07777;
    }
    return s;
  }
  void Restore() const {
    if (existed) {
      (void)base::WriteFileAtomic(path, content, mode);
    } else {
      (void)::unlink(path.c_str());
    }
  }
};

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

Pool PoolFor(const model::Site& site, const model::PHPSettings& defaults,
             const std::string& jailedHome) {
  Pool p;
  p.Slug = site.ID;
  p.PHP = site.PHP.WithDefaults(defaults);
  std::string access = site.Logs.Access;
  size_t slash = access.rfind('/');
  p.LogDir = slash == std::string::npos || slash == 0 ? system::AccountLogDir(site.Owner)
                                                      : access.substr(0, slash);
  if (!jailedHome.empty()) {
    p.Home = jailedHome;
    p.Chroot = "/var/lib/panel/jails/" + site.Owner;
  }
  return p;
}

Sizing PoolSizing(int64_t m) {
  if (m <= 0) return {10, 2, 1, 4};
  int64_t n = std::clamp<int64_t>(m, 2, 512);
  int64_t minSpare = std::max<int64_t>(n / 4, 1);
  int64_t maxSpare = std::max<int64_t>(n / 2, minSpare);
  // php-fpm wants min_spare <= start <= max_spare; small pools start with what they may keep.
  int64_t start =
      std::clamp<int64_t>(std::min<int64_t>(std::max<int64_t>(n / 4, 2), n), minSpare, maxSpare);
  return {n, start, minSpare, maxSpare};
}

std::string UnitName(std::string_view user, std::string_view series) {
  return "phpfpm-" + std::string(user) + "-" + std::string(series) + ".service";
}
std::string UnitPath(std::string_view user, std::string_view series) {
  return std::string(kUnitDir) + "/" + UnitName(user, series);
}
std::string ConfigPath(std::string_view user, std::string_view series) {
  return system::AccountPHPDir(user, series) + "/pool.conf";
}
std::string IniDir(std::string_view user, std::string_view series) {
  return system::AccountPHPDir(user, series) + "/conf.d";
}
std::string SocketPath(std::string_view user, std::string_view slug) {
  return std::string(kSocketDir) + "/" + std::string(user) + "/" + std::string(slug) + ".sock";
}

std::optional<std::string> ResolvePrefix(std::string_view series) {
  auto b = php::ResolveBuild(series);
  if (!b) return std::nullopt;
  return b->Dir;
}

std::vector<std::string> InstalledSeries() { return php::InstalledSeries(); }

std::vector<Master> Installed() {
  std::vector<Master> out;
  for (const auto& path : globPaths(std::string(kUnitDir) + "/phpfpm-*.service")) {
    std::string name = path.substr(path.rfind('/') + 1);
    name = name.substr(7, name.size() - 7 - 8);
    bool zts = name.ends_with("-zts");
    if (zts) name.resize(name.size() - 4);
    size_t dash = name.rfind('-');
    if (dash == std::string::npos || dash == 0) continue;
    out.push_back({name.substr(0, dash), name.substr(dash + 1) + (zts ? "-zts" : "")});
  }
  return out;
}

std::string RenderConfig(const std::string& user, const std::string& series,
                         const std::string& home, const std::vector<Pool>& pools,
                         const std::vector<php::IniSetting>& account) {
  std::string masterLogs = pools.empty() || pools.front().LogDir.empty()
                               ? system::AccountLogDir(user)
                               : pools.front().LogDir;
  std::string out = "; Generated by Panel — PHP-FPM master for " + user + " (PHP " + series +
                    "). DO NOT EDIT.\n[global]\nerror_log = " + masterLogs + "/php-fpm-" + series +
                    ".log\nlog_level = notice\nprocess_control_timeout = 10s\n";
  for (const auto& p : pools) {
    Sizing z = PoolSizing(p.PHP.FPMMaxChildren);
    std::string logs = p.LogDir.empty() ? system::AccountLogDir(user) : p.LogDir;
    out += "\n[" + p.Slug + "]\nuser = " + user + "\ngroup = " + user +
           "\nlisten = " + SocketPath(user, p.Slug) +
           "\nlisten.owner = www-data\nlisten.group = www-data\nlisten.mode = 0660\n"
           "pm = dynamic\npm.max_children = " +
           std::to_string(z.MaxChildren) +
           "\npm.start_servers = " + std::to_string(z.StartServers) +
           "\npm.min_spare_servers = " + std::to_string(z.MinSpare) +
           "\npm.max_spare_servers = " + std::to_string(z.MaxSpare) +
           "\npm.max_requests = 500\n"
           "catch_workers_output = yes\npm.status_path = /fpm-status\nping.path = /fpm-ping\n"
           "slowlog = " +
           logs + "/php-fpm-slow-" + p.Slug + ".log\nrequest_slowlog_timeout = 5s\n";
    if (!p.Chroot.empty()) out += "chroot = " + p.Chroot + "\n";
    out += "chdir = " + home + "\n";
    out += "php_admin_value[open_basedir] = " + home + "/:/tmp/\n";
    out += "php_admin_value[upload_tmp_dir] = " + home + "/tmp\n";
    out += "php_admin_value[sys_temp_dir] = " + home + "/tmp\n";
    out += "php_admin_value[session.save_path] = " + home + "/tmp\n";
    for (const auto& d : p.PHP.Directives()) {
      out += "php_admin_value[" + d.Key + "] = " + d.Val + "\n";
    }
    for (const auto& s : account) out += "php_value[" + s.Key + "] = " + s.Text + "\n";
  }
  return out;
}

std::string RenderUnit(const std::string& user, const std::string& series,
                       const std::string& fpmProgram, const std::string& scanDirs,
                       const std::string& configPath) {
  return "# Generated by Panel — PHP-FPM " + series + " for " + user +
         ". DO NOT EDIT.\n[Unit]\nDescription=PHP-FPM " + series + " for " + user +
         " (Panel)\nAfter=network.target\n\n[Service]\nType=simple\n"
         "Environment=PHP_INI_SCAN_DIR=" +
         scanDirs + "\nExecStart=" + fpmProgram + " --nodaemonize --fpm-config " + configPath +
         "\nExecReload=/bin/kill -USR2 $MAINPID\nSlice=hosting-" + user +
         ".slice\nRuntimeDirectory=panel/php/" + user +
         "\nRuntimeDirectoryMode=0755\nRuntimeDirectoryPreserve=yes\nRestart=on-failure\n"
         "RestartSec=2\nTimeoutStopSec=15\n\n[Install]\nWantedBy=multi-user.target\n";
}

base::Result<bool> Manager::Apply(const std::string& user, const std::string& series,
                                  const std::vector<Pool>& pools, base::Writer& log) const {
  auto build = php::ResolveBuild(series);
  if (!build) return base::Err("PHP {} is not installed", series);
  auto home = realHome(user, pools);
  if (!home) return base::Err(home.error().Wrap(fmt::format("resolve user {}", base::Quote(user))));
  auto ids = system::Lookup(user);
  int64_t gid = ids ? ids->GID : 0;

  std::string conf = ConfigPath(user, series);
  std::string ini = IniDir(user, series);
  std::string scan = build->ConfD + ":" + ini;
  (void)base::MkdirAll(system::AccountPHPDir(user, series), 0755);
  std::set<std::string> logDirs = {system::AccountLogDir(user)};
  for (const auto& p : pools) {
    if (!p.LogDir.empty()) logDirs.insert(p.LogDir);
  }
  for (const auto& d : logDirs) {
    if (!base::IsDir(d) && base::MkdirAll(d, 0750)) (void)::chown(d.c_str(), 0, gid);
  }

  // The account's directives, checked again as they are read; one that no longer passes is
  // left out and named in the log.
  php::AccountIni account = php::LoadUserIni(user, series);
  for (const auto& p : account.Problems) {
    logf(log, fmt::format("!! php.ini of {} (PHP {}): {}\n", user, series, p));
  }

  Saved oldConf = Saved::Of(conf);
  auto wrote =
      reconcile::Artifact{conf, 0640, RenderConfig(user, series, *home, pools, account.Settings)}
          .Apply();
  if (!wrote) return base::Err(wrote.error().Wrap("write pool config"));
  // The account's ini files: readable by the account's own command-line PHP, writable by root.
  if (base::MkdirAll(ini, 0750)) {
    (void)::chown(ini.c_str(), 0, gid);
    (void)::chmod(ini.c_str(), 0750);
  }
  std::string unitPath = UnitPath(user, series);
  Saved oldUnit = Saved::Of(unitPath);
  auto unitChanged =
      reconcile::Artifact{unitPath, 0644, RenderUnit(user, series, build->FPM, scan, conf)}.Apply();
  if (!unitChanged) {
    oldConf.Restore();
    return base::Err(unitChanged.error().Wrap("write unit"));
  }

  auto test = system::RunOutputFull(
      "env", {"PHP_INI_SCAN_DIR=" + scan, build->FPM, "-t", "--fpm-config", conf});
  if (!test.err) {
    oldConf.Restore();
    oldUnit.Restore();
    return base::Err("php-fpm config invalid (kept previous config): {}", trim(test.text));
  }
  logf(log, fmt::format("==> php-fpm {} for {}: {} pool(s)\n", series, user, pools.size()));
  std::string unit = UnitName(user, series);
  if (*unitChanged) TRY(system::RunStream(log, "systemctl", {"daemon-reload"}));
  system::EnableIfNeeded(log, {unit});
  auto started =
      system::RunStream(log, "systemctl", {*unitChanged ? "restart" : "reload-or-restart", unit});
  if (!started) return base::Err("start php-fpm failed");
  return *unitChanged;
}

base::Result<void> Manager::Stop(const std::string& user, const std::string& series,
                                 base::Writer& log) const {
  std::string unit = UnitName(user, series);
  (void)system::RunStream(log, "systemctl", {"disable", "--now", unit});
  (void)::unlink(UnitPath(user, series).c_str());
  // The configuration lives in the root-owned tree, so it goes even when the user is gone.
  (void)::unlink(ConfigPath(user, series).c_str());
  (void)system::RunStream(log, "systemctl", {"daemon-reload"});
  logf(log, fmt::format("==> php-fpm {} for {} stopped\n", series, user));
  return {};
}

void Manager::Reconcile(const std::map<Master, std::vector<Pool>>& desired,
                        base::Writer& log) const {
  std::vector<Master> existing = Installed();
  for (const auto& [m, pools] : desired) {
    auto r = Apply(m.User, m.Series, pools, log);
    if (!r) {
      logf(log, fmt::format("!! php-fpm {} for {}: {}\n", m.Series, m.User, r.error().message()));
    }
  }
  for (const auto& m : existing) {
    if (!desired.contains(m)) (void)Stop(m.User, m.Series, log);
  }
}

void Manager::RestartSeries(const std::string& series, base::Writer& log) const {
  for (const auto& m : Installed()) {
    if (m.Series == series) {
      (void)system::RunStream(log, "systemctl", {"reload-or-restart", UnitName(m.User, m.Series)});
    }
  }
}

}  // namespace panel::phpfpm
