#pragma once
// PHP-FPM masters: one per hosting account and PHP series, run as the systemd service
// "phpfpm-<user>-<series>.service" in the account's slice, with one pool (and one unix socket
// under /run/panel/php/<user>/) per PHP site. The master's configuration and the account's ini
// directory live in the root-owned tree (/etc/panel/accounts/<user>/php/<series>/), its logs in
// /var/log/panel/accounts/<user>/. The master runs as root, so it reads only files the panel
// wrote: the account's directives reach the pools as php_value lines, never as an ini file. Every
// change is tested with the build's own "php-fpm -t" before anything restarts, and a rejected
// configuration puts the previous files back byte for byte. The Manager keeps no state: what exists
// is read back from the unit files.
//
//   std::map<phpfpm::Master, std::vector<phpfpm::Pool>> want;
//   want[{"bob", "8.2"}].push_back(phpfpm::PoolFor(site, cfg->Web.PHP.Defaults, ""));
//   phpfpm::Manager().Reconcile(want, jobLog);          // inside the web apply
//   auto st = phpfpm::FetchStatus(phpfpm::SocketPath("bob", site.ID));

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/site.h"
#include "internal/php/ini.h"
#include "internal/phpfpm/fcgi.h"

namespace panel::phpfpm {

struct Master {
  std::string User;
  std::string Series;  // "8.3" or "8.3-zts"
  auto operator<=>(const Master&) const = default;
};

struct Pool {
  std::string Slug;        // the site's ID
  model::PHPSettings PHP;  // already completed with the server-wide defaults
  std::string Home;        // jailed accounts only: the account home as its record holds it
  std::string Chroot;      // jailed accounts only: the cage root
  std::string LogDir;      // where the pool's slow log goes; empty: the account's log directory
};

// The one way a site becomes a pool, for the web apply and the account PHP page alike, so both
// write the same pool file: the site's settings completed by defaults, its log directory, and
// for a jailed account (jailedHome not empty) the home and cage.
Pool PoolFor(const model::Site& site, const model::PHPSettings& defaults,
             const std::string& jailedHome);

// pm.* values for a pool's fpm_max_children; always a set php-fpm accepts.
struct Sizing {
  int64_t MaxChildren, StartServers, MinSpare, MaxSpare;
  bool operator==(const Sizing&) const = default;
};
Sizing PoolSizing(int64_t maxChildren);

std::string UnitName(std::string_view user, std::string_view series);
std::string UnitPath(std::string_view user, std::string_view series);
std::string ConfigPath(std::string_view user, std::string_view series);
std::string IniDir(std::string_view user, std::string_view series);
std::string SocketPath(std::string_view user, std::string_view slug);

// The build directory that serves a series.
std::optional<std::string> ResolvePrefix(std::string_view series);
// The series with an installed php-fpm, sorted.
std::vector<std::string> InstalledSeries();
// The masters that have a unit file.
std::vector<Master> Installed();

// The master's configuration and unit texts. The account's own checked settings (ini.h) go
// into every pool as php_value lines: a script may change them, while the php_admin_value
// lines of the pool keep the values the pool fixes.
std::string RenderConfig(const std::string& user, const std::string& series,
                         const std::string& home, const std::vector<Pool>& pools,
                         const std::vector<php::IniSetting>& account = {});
std::string RenderUnit(const std::string& user, const std::string& series,
                       const std::string& fpmProgram, const std::string& scanDirs,
                       const std::string& configPath);

class Manager {
 public:
  // Brings the host to the desired masters: applies each (a failure is one "!! php-fpm %s for
  // %s: %v" line, and that master keeps running on its previous files) and stops the masters
  // that are not desired.
  void Reconcile(const std::map<Master, std::vector<Pool>>& desired, base::Writer& log) const;
  // Writes, tests and (re)starts one master; returns whether its unit changed.
  base::Result<bool> Apply(const std::string& user, const std::string& series,
                           const std::vector<Pool>& pools, base::Writer& log) const;
  // Disables and removes one master; every step runs whatever the previous gave.
  base::Result<void> Stop(const std::string& user, const std::string& series,
                          base::Writer& log) const;
  // reload-or-restart of every master of the series.
  void RestartSeries(const std::string& series, base::Writer& log) const;
};

}  // namespace panel::phpfpm
