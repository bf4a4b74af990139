#pragma once
// The service of one site application: a long-lived systemd unit that runs as the site's owner,
// in the owner's slice, and listens on a Unix socket that the web server proxies to. This layer
// names the unit and its socket, renders its text from a Spec, writes, refreshes, removes,
// controls and inspects it. It reads no records and knows nothing of plans or the web server.
//
//   appsvc::Spec spec{.User = "bob", .Home = "/home/bob", .Name = "shop", .Runtime = "node",
//                     .Kind = "custom", .Entry = "node server.js", ...};
//   TRY(appsvc::Apply(jobLog, spec));
//   appsvc::Status st = appsvc::GetStatus("bob", "shop");

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::appsvc {

// Where the application units and their helpers are written.
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// Everything one application service needs; a plain value.
struct Spec {
  std::string User{};     // the owner's system user (and group); names the slice and socket dir
  std::string Home{};     // the owner's home: the only path the service may write
  std::string Name{};     // the site's identifier: names the unit and the socket
  std::string Runtime{};  // "node" or "python"
  std::string Kind{};     // "asgi", "wsgi" or "custom" (Node: always "custom")
  std::string Entry{};    // asgi/wsgi: the application object; custom: the start command
  std::string WorkDir{};  // the site's document root
  int64_t Workers = 0;    // zero or less: the default
  std::string BinDir{};   // first on PATH: the runtime's or the virtual environment's bin
  std::string EnvFile{};  // the environment file; empty for none
  bool Jail = false;      // the owner lives in a chroot cage
  std::string JailRoot{};

  // SockDir(User) + "/" + Name + ".sock".
  std::string Socket() const;
  // Workers when positive, else 3.
  int64_t workers() const;
  // The ExecStart command line, chosen by Kind.
  std::string execStart() const;
};

// "panel-app-<user>-<name>.service".
std::string UnitName(std::string_view user, std::string_view name);
// The unit's path in "/etc/systemd/system".
std::string UnitPath(std::string_view user, std::string_view name);
// "/run/panel/app/<user>".
std::string SockDir(std::string_view user);

// The text without characters below 32 or equal to 127 (tabs and line breaks included), so a
// user's text never starts a new line in a unit file.
std::string unitSafe(std::string_view s);

// The LXCFS views bound over the service's /proc files, in order.
inline constexpr std::array<const char*, 7> kLXCFSViews = {"meminfo", "cpuinfo",   "stat", "uptime",
                                                           "loadavg", "diskstats", "swaps"};

// The unit text. Entry and WorkDir are the only user text in it: they lose control characters,
// their "%" is written "%%" (systemd would read a specifier) and trailing backslashes are
// dropped (systemd would join the next line); Apply refuses such text before it writes.
std::string Render(const Spec& spec);

// Whether the user text of the application settings can be written into a unit as it stands:
// no trailing backslash in Entry or WorkDir. The error names the field.
base::Result<void> CheckUnitText(const Spec& spec);

// Writes the unit (0644), reloads systemd, enables the unit when it is not yet, restarts it.
base::Result<void> Apply(base::Writer& log, const Spec& spec);

// Brings an existing unit up to date: writes it only when its text differs, then reloads and
// try-restarts (a stopped service stays stopped). Returns whether the file changed.
base::Result<bool> RefreshUnit(base::Writer& log, const Spec& spec);

// The systemctl runner of RefreshUnit; tests replace it. The default streams "systemctl args"
// into the log.
using SystemctlFunc =
    std::function<base::Result<void>(base::Writer& log, const std::vector<std::string>& args)>;
extern SystemctlFunc refreshSystemctl;

// Stops, disables and deletes the unit; never fails.
void Remove(std::string_view user, std::string_view name, base::Writer& log);

// "start", "stop" or "restart"; any other action is "unknown action %q" and runs nothing.
base::Result<void> Control(std::string_view user, std::string_view name, std::string_view action,
                           base::Writer& log);

// The service's state as systemd reports it.
struct Status {
  bool Active = false;
  std::string SubState;
  int64_t MainPID = 0;
  int64_t Restarts = 0;
  int64_t MemoryBytes = 0;
  uint64_t CPUNanos = 0;
};
// Never fails: a unit systemd does not know reads as not active with zeros elsewhere.
Status GetStatus(std::string_view user, std::string_view name);
// The parse of "systemctl show" output behind GetStatus.
Status parseStatus(std::string_view text);

}  // namespace panel::appsvc
