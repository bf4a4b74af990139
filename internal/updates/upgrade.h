#pragma once
// The host's package manager as the Updates page sees it: the packages apt can upgrade, each
// marked when its update comes from a security suite and when it is one of the panel's own
// (which change only from their own tabs), and the system upgrade job, which refreshes the lists
// and upgrades the chosen packages or the whole system while the panel's own packages and
// PostgreSQL majors the panel does not manage are held back.
//
// Holds are placed only on names that were not held before, so an administrator's own holds
// survive the job; the names a job holds are noted in "var/run/upgrade-holds" under the panel
// root until released, and ReleaseStaleHolds (called at start) releases those of a job that a
// stop of the program cut short.
//
//   updates::Manager m({.root = root, .trackedPGMajor = [&] { return pgMajor(); }});
//   TRY(m.runSystemUpgrade({}, jobLog));

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/system/system.h"
#include "internal/updates/auto.h"

namespace panel::updates {

// One upgradable package.
struct UpdatePkg {
  std::string Name{};
  std::string Current{};    // installed version
  std::string Candidate{};  // version an upgrade would install
  std::string Arch{};
  bool Security = false;  // one of its suites contains "-security"
  bool Ours = false;      // the panel's own package: its suite is "panel", or its name's prefix
  bool Held = false;      // "apt-mark hold" keeps it where it is: no upgrade may change it

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Current", Current, "current");
    v("Candidate", Candidate, "candidate");
    v("Arch", Arch, "arch");
    v("Security", Security, "security");
    v("Ours", Ours, "ours");
    v("Held", Held, "held");
  }
};

// Whether the name belongs to a package only its own tab may change: a PHP build ("panel-php")
// or any of the panel's "brelvane-" packages.
bool ownPackageName(std::string_view name);

// One line of "apt list --upgradable": "name/suite[,suite] candidate arch [upgradable from:
// current]". The header, apt's warning about its command line and lines of fewer than four
// words are no package line (nullopt).
std::optional<UpdatePkg> parseUpgradableLine(std::string_view line);
// Every package line of the text, in order.
std::vector<UpdatePkg> parseUpgradable(std::string_view text);

// The names in dpkg-query output ("${Package} ${db:Status-Abbrev}" lines) of installed
// PostgreSQL server and client packages ("postgresql-N", "postgresql-client-N") whose major is
// not tracked; nothing when no major is tracked.
std::vector<std::string> untrackedPGFromDpkg(std::string_view output, std::string_view tracked);

// The host commands the package work runs; tests replace them with recorded answers.
struct Commands {
  // Runs the program with standard output and error streamed into w (the non-interactive
  // environment of system::RunStream); fails as the program does.
  std::function<base::Result<void>(base::Writer& w, const std::string& name,
                                   const std::vector<std::string>& args)>
      Run;
  // Runs the program and returns its standard output and error together, with its outcome.
  std::function<system::Output(const std::string& name, const std::vector<std::string>& args)>
      Output;
};
// The commands over system::RunStream and system::RunOutputFull.
Commands SystemCommands();

// "dpkg-query" over the installed "postgresql-*" packages, read by untrackedPGFromDpkg.
std::vector<std::string> untrackedPGPackages(const Commands& cmd, std::string_view tracked);

// Releases what a hold placed: takes nothing, returns nothing.
using Release = std::function<void()>;

// Debian's stamp of the last successful "apt-get update" (apt's periodic job keeps it too).
inline constexpr std::string_view kListsStamp = "/var/lib/apt/periodic/update-success-stamp";

struct ManagerDeps {
  // The panel root; the hold note lives in its "var/run".
  std::string root{};
  // The PostgreSQL major the panel manages; empty when it manages none.
  std::function<std::string()> trackedPGMajor{};
  // Whether the automatic-update settings ask for security updates only.
  std::function<bool()> securityOnly{};
  // Empty: SystemCommands().
  std::optional<Commands> commands{};
  // The automatic-update drop-ins' paths and the host's os-release ID (empty: this host's).
  DropinPaths dropins{};
  std::function<std::string()> osID{};
  // Touched after every successful "apt-get update" (empty: nothing is): apt rewrites only the
  // lists that changed, so without it lists found unchanged would stay as old as they were.
  std::string listsStamp{};
};

class Manager {
 public:
  explicit Manager(ManagerDeps deps);

  // The packages apt can upgrade now, read fresh, the held ones marked; empty when apt fails.
  std::vector<UpdatePkg> listUpgradable() const;

  // "apt-get -o DPkg::Lock::Timeout=300 -y <args>", streamed into log.
  base::Result<void> runAptStream(base::Writer& log, const std::vector<std::string>& args) const;

  // The system upgrade job: refreshes the lists, holds the panel's own packages and untracked
  // PostgreSQL majors, upgrades packages (every upgradable one when packages is empty, honouring
  // the security-only setting) and releases the holds on every way out.
  base::Result<void> runSystemUpgrade(const std::vector<std::string>& packages, base::Writer& log);

  // Holds each named package that is not held already, one "apt-mark hold" at a time, and
  // returns the release of exactly those it held. A name whose hold failed is skipped.
  Release holdPackages(base::Writer& log, const std::vector<std::string>& names,
                       std::string_view reason);
  // holdPackages over every upgradable package marked Ours.
  Release holdOurPackages(base::Writer& log);

  // The installed PostgreSQL packages of majors the panel does not track.
  std::vector<std::string> untrackedPGPackages() const;
  // The names "apt-mark showhold" lists.
  std::set<std::string> heldNames() const;

  // Releases the holds noted by a job that did not get to release them, and drops the note.
  void ReleaseStaleHolds(base::Writer& log);

  // The apply job of the automatic-update settings: the drop-ins, the timer, and
  // unattended-upgrades installed with the apt timers enabled when the updates run on their own.
  base::Result<void> applyUpdatesConfig(const config::UpdatesConfig& u, base::Writer& log) const;
  // Writes the apt drop-ins (removing the origins file in manual mode); whether one changed.
  base::Result<bool> writeUpdateDropins(const config::UpdatesConfig& u, base::Writer& log) const;
  // Writes or removes the daily upgrade timer's drop-in.
  void applyUpdateTimer(const config::UpdatesConfig& u, base::Writer& log) const;
  base::Result<void> enableAutoUpdates(const config::UpdatesConfig& u, base::Writer& log) const;
  // Whether the unattended-upgrades package is installed.
  bool unattendedInstalled() const;

 private:
  std::string notePath() const;
  std::string osID() const;
  // Adds or removes names of the hold note; mu must be held.
  void noteLocked(const std::vector<std::string>& names, bool add);

  ManagerDeps deps;
  Commands cmd;
  // Guards noted, the names of the hold note as this process knows them, and the note file.
  std::mutex mu;
  std::set<std::string> noted;
};

}  // namespace panel::updates
