#pragma once
// The stack migration engine: swaps the distribution's packages of one service stack (web
// server, mail, DNS) for the panel's own "brelvane-*" builds, and pins the distribution's
// packages out of apt so that a host upgrade cannot bring them back. A migration is a
// transaction: it checks first (own packages available from a source signed by the registry's
// key, the live configuration accepted by the new binary, no unexpected removals), keeps the
// package files of everything the install removes and the unit files needed to return, and on
// any failure after the first change reinstalls every removed package at its version, restores
// the units, takes back what it wired, and checks the old stack as it would have checked the
// new one: the rollback says it is incomplete, with what to repair, when the old stack is not
// back.
//
// The engine knows no service: a Stack describes the packages, units, alternatives and the hooks
// that check and restart it. One process-wide lock serialises every migration.
//
//   stackmig::Engine eng = stackmig::NewEngine(store);
//   TRY(eng.Migrate(jobLog, stack));

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/state/state.h"
#include "internal/system/system.h"

namespace panel::stackmig {

// A step of a stack that the engine calls; it may write its own lines to the job's log.
using Hook = std::function<base::Result<void>(base::Writer& log)>;

// One update-alternatives entry registered after the install.
struct AltBin {
  std::string Link;    // the generic path the alternative serves
  std::string Name;    // the alternative's group
  std::string Target;  // the panel's build the link is to reach
  int64_t Prio = 0;
};

// One service stack.
struct Stack {
  std::string Key;    // names the pin file and the state record
  std::string Title;  // used in every log line and error
  std::vector<std::string> DistroPkgs;
  std::vector<std::string> BrelvanePkgs;
  std::vector<std::string> Units;
  std::vector<AltBin> Alts;
  // Name prefixes of further packages the install may remove without alarm.
  std::vector<std::string> ExpectRemovePrefixes;
  // When false the distribution's unit files are captured before the install.
  bool DropIn = false;
  // The fingerprint of the key the source of the own packages must be signed by.
  std::string RegistryKey;
  Hook Preflight;  // checks the live configuration before anything changes
  Hook PostWire;   // re-wires what the swap disturbed
  Hook Unwire;     // after a rollback's reinstall: takes back what PostWire wired and no package
                   // serves any more
  Hook Restart;    // leaves the stack's units started
  Hook Verify;     // checks that the running stack answers
};

// The memory of a finished migration: state kind "stackmig", named after the key. Its TOML keys
// are the field names.
struct Record {
  std::string Key;
  std::vector<std::string> BrelvanePkgs;
  std::vector<std::string> FrozenPkgs;     // the pinned distribution packages; empty once unpinned
  std::vector<std::string> CapturedUnits;  // unit files copied into /etc/systemd/system
  std::vector<std::string> AltNames;
  base::Time MigratedAt;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "Key");
    v("BrelvanePkgs", BrelvanePkgs, "BrelvanePkgs", {.omitEmpty = true});
    v("FrozenPkgs", FrozenPkgs, "FrozenPkgs", {.omitEmpty = true});
    v("CapturedUnits", CapturedUnits, "CapturedUnits", {.omitEmpty = true});
    v("AltNames", AltNames, "AltNames", {.omitEmpty = true});
    v("MigratedAt", MigratedAt, "MigratedAt");
  }
};

// The host commands the engine runs. Tests give a fake package layer.
class oper {
 public:
  virtual ~oper() = default;
  // Standard output and error together, and an error when the command fails or is missing.
  virtual system::Output out(const std::string& name, const std::vector<std::string>& args) = 0;
  // Both outputs streamed into w.
  virtual base::Result<void> run(base::Writer& w, const std::string& name,
                                 const std::vector<std::string>& args) = 0;
  // One command line through "sh -c", both outputs streamed into w.
  virtual base::Result<void> shell(base::Writer& w, const std::string& line) = 0;
};
// The host's commands (non-interactive apt environment).
std::unique_ptr<oper> sysOper();

// The texts joined by sep, as log lines and command lines list names.
std::string joinWith(const std::vector<std::string>& list, std::string_view sep);

// Where a stack stands: "brelvane", "mixed", "distro" or "absent".
std::string decideProvider(bool allOwnInstalled, bool anyDistroInstalled);
// Whether "apt-cache policy" output names a candidate.
bool candidateFromPolicy(std::string_view policy);
// The leading decimal integer of "systemctl show -p MainPID --value" output; 0 without one.
int64_t parseMainPID(std::string_view text);
// The apt cache's pattern for a package's file of that version ("%3a" for an epoch's ":").
std::string cachedDebGlob(std::string_view archives, std::string_view pkg,
                          std::string_view version);
// The names of "Remv " lines of apt-get -s output that are neither expected nor allowed by prefix,
// in output order.
std::vector<std::string> parseRemovals(std::string_view output,
                                       const std::set<std::string>& expected,
                                       const std::vector<std::string>& allowedPrefixes);
// The pin file's body: every package pinned to -1 on every release.
std::string freezeBody(const std::vector<std::string>& pkgs);
// Whether a path listed by "dpkg -L" is a systemd unit file.
bool isUnitFile(std::string_view path);

struct ProviderState {
  std::string Provider;  // decideProvider's answer
  bool Frozen = false;   // the pin file exists
  bool Running = false;  // at least one unit, all active
};

// Host paths the engine writes; tests point them below a scratch root.
struct HostPaths {
  std::string PrefsDir = "/etc/apt/preferences.d";
  std::string PolicyRcD = "/usr/sbin/policy-rc.d";
  std::string UnitDir = "/etc/systemd/system";
  std::string Archives = "/var/cache/apt/archives";

  // The paths below root ("" for the host).
  static HostPaths Under(const std::string& root);
};

// Refuses unless the packages (name → version, "" for the candidate) come from a source signed
// by the key of that fingerprint.
using SourceCheck = std::function<base::Result<void>(
    oper& op, const std::map<std::string, std::string>& pkgs, const std::string& fingerprint)>;

class Engine {
 public:
  // sleep waits between looks at a unit; empty: the thread sleeps. sources: empty,
  // checkSignedSources.
  Engine(state::Store& store, std::unique_ptr<oper> op, HostPaths paths = {},
         std::function<void(std::chrono::milliseconds)> sleep = {}, SourceCheck sources = {});

  ProviderState State(const Stack& st) const;
  // The stored record of a migrated stack.
  std::optional<Record> LoadRecord(std::string_view key) const;
  // Migrates the stack under the package lock; on a failure after the first change the error
  // says the stack was rolled back (or that the rollback could not finish).
  base::Result<void> Migrate(base::Writer& log, const Stack& st);

  // Upgrades the own packages (in the caller's order) and brings every given stack up again;
  // when one does not come up, the versions installed before (downloaded first, so the
  // downgrade needs no registry) are put back and every stack is brought up once more.
  base::Result<void> UpdateStacks(const std::vector<Stack>& stacks,
                                  const std::vector<std::string>& packages, base::Writer& log);
  // Removes the stack's pin file (the stack keeps its own packages) and clears the record's
  // frozen list.
  base::Result<void> Unfreeze(base::Writer& log, const Stack& st);

  // The pin file of a stack.
  std::string freezePath(std::string_view key) const;

  // Steps of a migration, public for the stack updates that share them and for tests.
  bool pkgInstalled(const std::string& pkg) const;
  bool candidateAvailable(const std::string& pkg) const;
  bool debCached(const std::string& pkg) const;
  bool debCachedVersion(const std::string& pkg, const std::string& version) const;
  // The installed version of each package that dpkg knows.
  std::map<std::string, std::string> pkgVersions(const std::vector<std::string>& pkgs) const;
  // Downgrades to the snapshot and brings every stack up; what failed (the downgrade, a stack
  // that did not come up), if anything.
  std::optional<base::Error> rollbackUpdate(const std::map<std::string, std::string>& snapshot,
                                            const std::vector<Stack>& stacks, base::Writer& log);
  // Checks before anything changes; every package the install of the own ones would remove.
  base::Result<std::vector<std::string>> preflight(base::Writer& log, const Stack& st);
  base::Result<void> precacheDebs(const std::vector<std::string>& pkgs, base::Writer& log);
  base::Result<std::vector<std::string>> captureUnits(const std::vector<std::string>& pkgs,
                                                      base::Writer& log,
                                                      std::vector<std::string>& made);
  base::Result<void> installAlts(const std::vector<AltBin>& alts, base::Writer& log);
  base::Result<void> freeze(std::string_view key, const std::vector<std::string>& pkgs,
                            base::Writer& log);
  base::Result<void> bringUp(base::Writer& log, const Stack& st);
  base::Result<void> assertStable(const std::vector<std::string>& units, base::Writer& log);
  void cleanupOrphans(base::Writer& log);
  // Puts back every package the migration removed (name → version it had), takes back what it
  // wired and checks the old stack as a migration checks the new one; returns the migration's
  // error: rolled back, or the rollback incomplete with what the administrator must repair.
  base::Error rollback(const std::map<std::string, std::string>& removed,
                       const std::vector<std::string>& captured, std::string_view reason,
                       const Stack& st, base::Writer& log);

 private:
  bool isActive(const std::string& unit) const;
  int64_t mainPID(const std::string& unit) const;
  base::Result<void> waitActive(const std::string& unit, base::Writer& log);
  std::vector<std::string> installedSubset(const std::vector<std::string>& pkgs) const;
  void pause(std::chrono::milliseconds d);

  state::Store& store;
  std::unique_ptr<oper> op;
  HostPaths paths;
  std::function<void(std::chrono::milliseconds)> sleep;
  SourceCheck sources;
};

// An engine over the store with the host's commands.
Engine NewEngine(state::Store& store);

// The install command line of own or distribution packages (names checked by the caller).
std::string aptInstallCmd(const std::vector<std::string>& pkgs);
// The downgrade command line of "name=version" texts.
std::string aptDowngradeCmd(const std::vector<std::string>& pins);

}  // namespace panel::stackmig
