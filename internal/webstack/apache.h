#pragma once
// Apache's modules and MPM on the Debian layout (/etc/apache2/mods-available and mods-enabled,
// a2enmod, a2dismod, apache2ctl), the snapshots of the Apache and nginx files that the web
// configuration apply writes, the repairs that make an installed Apache bootable, and sh, the
// logged command runner of every Apache and nginx change. A module is available when its
// ".load" file is in mods-available and enabled when that file is in mods-enabled.
//
// The functions the web configuration apply calls (SetApacheRoleModules, EnableApacheBaseline,
// EnsureApacheBootable, the snapshots) expect the caller to hold ApplyMutex(); the changes made
// from the Apache pages (ApplyApacheModules, SetMPM) take it themselves.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::webstack {

// Prints "==> <command> <args joined by blanks>" to the log and runs the command with its output
// streamed into the log.
base::Result<void> sh(base::Writer& log, std::string_view command,
                      const std::vector<std::string>& args);

// How Apache faces clients: "public" (it serves clients), "backend-plain" (behind a front end
// that terminates TLS), "backend-tls" (terminates TLS behind a TCP pass-through); empty when
// Apache is not part of the installed variant.
using Role = std::string;

// The role of Apache in a web-stack variant.
Role RoleForVariant(std::string_view variant);

struct ApacheModule {
  std::string Key, Title, Desc;
  std::string Package;  // the Debian package providing it when not built in
  std::string Group;    // "core", "recommended", "role", "optional" or "security"
  bool Locked = false;
  bool DefaultOn = false;
  std::vector<std::string> MPM;  // when not empty, exists only with these MPMs
  std::vector<std::string> Conflicts;
  std::vector<std::string> Deps;
  std::vector<Role> Roles;
  bool AutoRole = false;
  std::string Settings;  // the drop-in settings group that manages it
};

struct ApacheModuleInfo : ApacheModule {
  bool Enabled = false;
  bool Available = false;
  std::string Relevance;  // "required", "recommended", "not-needed" or empty
  std::string MPMWarning;
};

// The 27 managed modules in display order.
const std::vector<ApacheModule>& ApacheCatalog();
// The catalog row with that key, or null.
const ApacheModule* FindApacheModule(std::string_view key);
// Modules that clash with per-user PHP-FPM, with the reason the Apache page shows.
const std::map<std::string, std::string>& ForbiddenModules();
// The MPM names: "event", "worker", "prefork".
const std::vector<std::string>& MPMNames();

bool ModuleAvailable(std::string_view key);
bool ModuleEnabled(std::string_view key);

// Whether the panel's own Apache build is installed.
bool apacheIsBrelvane();

// The enabled MPM, or empty.
std::string CurrentMPM();

// Switches the MPM and restarts Apache; fails when the new MPM is not loaded afterwards.
base::Result<void> SetMPM(std::string_view mpm, base::Writer& log);

// The catalog rows valid for the MPM, with their state on the host, for display.
std::vector<ApacheModuleInfo> ApacheModulesFor(std::string_view mpm, const Role& role);

// Whether the Apache page's module form shows the module as a switch: not locked, not managed for
// the role, not configured through a drop-in of its own, not one of the recommended baseline.
// Only these follow the form; every other module keeps its state when the form is saved.
bool ModuleOnForm(const ApacheModule& m);

// The catalog modules that the rendered site vhosts (the files the panel's sites include names,
// and the custom snippets those include) use, each with the names of the sites that use it, by
// the directives and arguments those files hold.
std::map<std::string, std::vector<std::string>> ModulesSitesUse();

// The module keys of the Apache directive line's first word and arguments ("Header always set
// ..." gives headers); empty for a directive of no catalog module that can be switched off.
std::vector<std::string> ModulesOfDirective(std::string_view line);

// The refusal of a module choice that would switch off a module a site uses: "<Title> cannot be
// switched off: the sites a.example, b.example use it"; none when the choice keeps them all.
base::Result<void> CheckModuleChoice(const std::vector<std::string>& selected, std::string_view mpm,
                                     const Role& role);

// Applies the administrator's module choice: the modules the form shows follow selected, every
// other one keeps its state, then the locked, role and dependency rules. It refuses a choice
// that would switch off a module a site uses (CheckModuleChoice) before changing anything, tests
// the configuration, restarts Apache and reverts on failure. allowed holds the forbidden modules
// the enabled PHP handlers need.
base::Result<void> ApplyApacheModules(const std::vector<std::string>& selected,
                                      std::string_view mpm, const Role& role,
                                      const std::set<std::string>& allowed, base::Writer& log);

// Enables the default-on modules that are available and not enabled, and records the links that
// made in the install ledger, so that an uninstall takes them out; no reload.
void EnableApacheBaseline(base::Writer& log);

// Brings the role modules in line with the role, without test or reload (the apply that follows
// tests and reloads).
void SetApacheRoleModules(std::string_view mpm, const Role& role,
                          const std::set<std::string>& allowed, base::Writer& log);

// Enables or disables one catalog module, installing its package when it is missing.
void setModule(bool enable, base::Writer& log, const ApacheModule& m);

// The baseline, then the event MPM when none is enabled.
void EnsureApacheBootable(base::Writer& log);

// Copies the stock files of the panel's own Apache build ("<prefix>/share/*-skel" trees) into
// dest, never overwriting what exists.
void provisionSkelInto(const std::string& prefix, const std::string& dest, base::Writer& log);

struct fileState {
  bool existed = false;
  unsigned mode = 0;
  std::string data;
};

// The panel's Apache files and catalog module states before a web configuration apply.
struct ApacheSnapshot {
  bool taken = false;  // false when Apache was not installed: Restore does nothing
  std::map<std::string, fileState> files;
  std::map<std::string, bool> mods;
  bool stock000 = false;
  void Restore(base::Writer& log) const;
};
ApacheSnapshot SnapshotApache();

struct NginxSnapshot {
  bool taken = false;
  std::map<std::string, fileState> files;
  void Restore(base::Writer& log) const;
};
NginxSnapshot SnapshotNginx();

namespace detail {
// The keys whose modules the configuration does not load, by "apache2ctl -M" (logged); a failing
// command counts every key as not loaded.
std::vector<std::string> notLoaded(const std::vector<std::string>& keys, base::Writer& log);

// Exposed for tests.
std::map<std::string, bool> reconcileDesired(std::map<std::string, bool> current,
                                             std::string_view mpm, const Role& role);
}  // namespace detail

}  // namespace panel::webstack
