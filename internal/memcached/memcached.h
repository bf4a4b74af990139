#pragma once
// The server's one memcached instance: the distribution's package and its unit "memcached",
// configured from the section memcached of the configuration file into /etc/memcached.conf.
// It listens on 127.0.0.1 only, whatever the settings say: there is no authentication and one
// keyspace for every account, so it must never be reachable from outside the host. The PHP
// extension "memcached" is switched on or off server-wide for every installed PHP series.
//
//   memcached::Manager mc(cfgStore);
//   TRY(mc.Install(jobLog));                 // apt, defaults, config, restart, ledger
//   memcached::SetExtension(true, jobLog);   // every series, masters restarted

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"

namespace panel::memcached {

inline constexpr std::string_view kConfigPath = "/etc/memcached.conf";
inline constexpr std::string_view kProgram = "/usr/bin/memcached";
inline constexpr int64_t kDefaultPort = 11211;
inline constexpr int64_t kDefaultMemoryMB = 64;
inline constexpr int64_t kDefaultMaxConn = 1024;

// The settings as the page shows them: each value below 1 replaced by its default.
config::MemcachedConfig Effective(const config::MemcachedConfig& c);
// The settings' bounds: the port 1 to 65535, at least kMinMemoryMB of cache and
// kMinMaxConn connections; a value outside them keeps memcached from starting (below about
// 24 connections its worker threads find no descriptors left).
inline constexpr int64_t kMinMemoryMB = 8;
inline constexpr int64_t kMinMaxConn = 32;
base::Result<void> Validate(const config::MemcachedConfig& c);
// The text of /etc/memcached.conf for the settings as they stand.
std::string ConfigText(const config::MemcachedConfig& c);
// Whether the memcached program is on the host (the page's notion of installed).
bool ProgramInstalled();
// Whether systemd reports the unit active; any failure gives false.
bool Running();

class Manager {
 public:
  explicit Manager(config::Store& cfg) : cfg(cfg) {}

  // apt install, defaults into the settings, installed flag, Apply, ledger entry.
  base::Result<void> Install(base::Writer& log);
  // Stops and purges the package (a failed purge is only a warning), then clears the flag.
  base::Result<void> Uninstall(base::Writer& log);
  // Fills the defaults, rewrites the file and restarts the unit; nothing without the program.
  // Settings that Validate refuses change nothing: the running daemon stays as it is.
  base::Result<void> Apply(base::Writer& log);
  // Writes /etc/memcached.conf from the current settings.
  base::Result<void> writeConfig();

 private:
  base::Result<void> fillDefaults();

  config::Store& cfg;
};

// Switches the extension "memcached" server-wide in every installed series that ships it and
// restarts that series' masters; a series that fails is one "!! " line, the others go on.
void SetExtension(bool on, base::Writer& log);
// Whether some installed series has the extension on server-wide.
bool ExtensionEnabled();

}  // namespace panel::memcached
