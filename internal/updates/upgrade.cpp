// The system upgrade job and the holds it places.

#include "internal/updates/upgrade.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/stackmig/engine.h"

namespace panel::updates {
namespace {

void upgradeLog(base::Writer& log, std::string_view line) {
  // A failed log write is ignored, so losing the log does not stop an upgrade half-way.
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// The first character must be a letter or digit, so a name such as "-o" cannot reach apt as an
// option. Upper case and single characters are refused too.
bool debianPackageName(const std::string& name) {
  static const RE2 re("^[a-z0-9][a-z0-9+.-]+$");
  return RE2::FullMatch(name, re);
}

// Runs the releases, newest first, when it goes out of scope.
class ReleaseOnExit {
 public:
  // The release must hold a callable: calling an empty std::function throws, and a throw out of
  // the destructor ends the program.
  void add(Release r) { list.push_back(std::move(r)); }
  ~ReleaseOnExit() {
    for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
  }

 private:
  std::vector<Release> list;
};

}  // namespace

Commands SystemCommands() {
  return Commands{
      .Run = [](base::Writer& w, const std::string& name,
                const std::vector<std::string>& args) { return system::RunStream(w, name, args); },
      .Output =
          [](const std::string& name, const std::vector<std::string>& args) {
            return system::RunOutputFull(name, args);
          },
  };
}

// cmd is built from deps, not from d, which has been moved from by then. This relies on deps being
// declared before cmd in the class.
Manager::Manager(ManagerDeps d)
    : deps(std::move(d)), cmd(deps.commands ? *deps.commands : SystemCommands()) {}

std::set<std::string> Manager::heldNames() const {
  std::set<std::string> held;
  for (const std::string& n : base::Fields(cmd.Output("apt-mark", {"showhold"}).text)) {
    held.insert(n);
  }
  return held;
}

std::vector<UpdatePkg> Manager::listUpgradable() const {
  system::Output out = cmd.Output("apt", {"list", "--upgradable"});
  // A failed command gives an empty list even if it printed some lines, so callers cannot tell
  // failure from nothing to upgrade.
  if (!out.err) return {};
  std::vector<UpdatePkg> pkgs = parseUpgradable(out.text);
  std::set<std::string> held = heldNames();
  for (UpdatePkg& p : pkgs) p.Held = held.contains(p.Name);
  return pkgs;
}

base::Result<void> Manager::runAptStream(base::Writer& log,
                                         const std::vector<std::string>& args) const {
  // The options go before the caller's words: {"update"} runs as "apt-get -o
  // DPkg::Lock::Timeout=300 -y update". The timeout makes apt wait up to 300 seconds for another
  // process's dpkg lock, and -y answers its prompts.
  std::vector<std::string> full = {"-o", "DPkg::Lock::Timeout=300", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  // Returns here on failure, so a failed refresh does not renew the stamp below.
  TRY(cmd.Run(log, "apt-get", full));
  if (!deps.listsStamp.empty() && args == std::vector<std::string>{"update"}) {
    base::Ignore(base::MkdirAll(std::filesystem::path(deps.listsStamp).parent_path(), 0755));
    base::Ignore(base::WriteFileAtomic(deps.listsStamp, "", 0644));
  }
  return {};
}

std::vector<std::string> Manager::untrackedPGPackages() const {
  // Without a callback the major is empty, and the free function then returns nothing without
  // running dpkg-query.
  return updates::untrackedPGPackages(cmd, deps.trackedPGMajor ? deps.trackedPGMajor() : "");
}

std::string Manager::notePath() const { return deps.root + "/var/run/upgrade-holds"; }

// Changes the set in memory, then rewrites the whole file from it. The names come out sorted, one
// to a line, and an empty set removes the file instead of leaving an empty one.
void Manager::noteLocked(const std::vector<std::string>& names, bool add) {
  for (const std::string& n : names) {
    if (add) {
      noted.insert(n);
    } else {
      noted.erase(n);
    }
  }
  if (noted.empty()) {
    ::unlink(notePath().c_str());
    return;
  }
  std::string text;
  for (const std::string& n : noted) text += n + "\n";
  base::Ignore(base::MkdirAll(deps.root + "/var/run", 0755));
  base::Ignore(base::WriteFileAtomic(notePath(), text, 0644));
}

Release Manager::holdPackages(base::Writer& log, const std::vector<std::string>& names,
                              std::string_view reason) {
  // Names held before this call are the administrator's (or another job's): they are neither
  // held again nor released.
  std::set<std::string> before = heldNames();

  std::vector<std::string> held;
  for (const std::string& name : names) {
    if (before.contains(name) || !debianPackageName(name)) continue;
    // A name given twice is held once, and so released once.
    if (std::find(held.begin(), held.end(), name) != held.end()) continue;
    {
      // Noted before the hold, so that a stop right after it still leaves the name to release.
      std::scoped_lock lock(mu);
      noteLocked({name}, true);
    }
    base::NullWriter quiet;
    // mu is not held while apt-mark runs; it covers just the changes to the note before and after.
    if (cmd.Run(quiet, "apt-mark", {"hold", name})) {
      held.push_back(name);
    } else {
      std::scoped_lock lock(mu);
      // Nothing was held, so the name leaves the note again and no later start unholds it.
      noteLocked({name}, false);
    }
  }
  if (!held.empty()) {
    upgradeLog(log, fmt::format("==> held ({}): {}", reason, stackmig::joinWith(held, " ")));
  }
  // The release keeps its own copy of the names but a plain pointer to this manager, which must
  // outlive it. With nothing held it is still callable and runs no command.
  return [this, held] {
    base::NullWriter quiet;
    for (const std::string& name : held) base::Ignore(cmd.Run(quiet, "apt-mark", {"unhold", name}));
    // The note is cleared after the unholds, so a stop between them leaves the names on file for
    // ReleaseStaleHolds.
    std::scoped_lock lock(mu);
    noteLocked(held, false);
  };
}

Release Manager::holdOurPackages(base::Writer& log) {
  std::vector<std::string> names;
  for (const UpdatePkg& p : listUpgradable()) {
    if (p.Ours) names.push_back(p.Name);
  }
  return holdPackages(log, names, "update panel/PHP from their own tab");
}

// Belongs before this manager's first job: it unholds every valid name in the note and empties the
// set, whoever placed those holds.
void Manager::ReleaseStaleHolds(base::Writer& log) {
  auto text = base::ReadFile(notePath());
  if (!text) return;
  std::vector<std::string> names;
  for (const std::string& n : base::Fields(*text)) {
    // The names come from a file and go onto a command line, so they pass the same test as in
    // holdPackages.
    if (debianPackageName(n)) names.push_back(n);
  }
  base::NullWriter quiet;
  for (const std::string& name : names) base::Ignore(cmd.Run(quiet, "apt-mark", {"unhold", name}));
  if (!names.empty()) {
    upgradeLog(log, fmt::format("==> released holds of an interrupted upgrade: {}",
                                stackmig::joinWith(names, " ")));
  }
  std::scoped_lock lock(mu);
  noted.clear();
  ::unlink(notePath().c_str());
}

base::Result<void> Manager::runSystemUpgrade(const std::vector<std::string>& packages,
                                             base::Writer& log) {
  upgradeLog(log, "==> apt-get update");
  // Comes before any hold, so a failed refresh returns with nothing to release. The holds below
  // are then chosen from the fresh lists.
  if (auto r = runAptStream(log, {"update"}); !r) {
    return base::Err(r.error().Wrap("apt-get update"));
  }

  // Destroyed in reverse: the PostgreSQL holds go first, then the panel's.
  ReleaseOnExit releases;
  releases.add(holdOurPackages(log));
  if (std::vector<std::string> pg = untrackedPGPackages(); !pg.empty()) {
    releases.add(holdPackages(log, pg, "untracked PostgreSQL major — remove it, don't upgrade"));
  }

  // A held package named in an install makes apt refuse the whole command: it is left out,
  // whoever held it (the administrator, or this job for an untracked PostgreSQL major).
  std::set<std::string> held = heldNames();
  // Logs as well as answers, so it should be asked last, about packages that would otherwise be
  // upgraded. The set was read after this job placed its own holds and therefore includes them.
  auto leftHeld = [&](const std::string& name) {
    if (!held.contains(name)) return false;
    upgradeLog(
        log, fmt::format("!! skipping {0} — it is held (apt-mark unhold {0} to upgrade it)", name));
    return true;
  };
  // An explicit selection wins over the security-only setting, which is not consulted on this
  // path.
  if (!packages.empty()) {
    std::vector<std::string> names;
    for (const std::string& name : packages) {
      // Tested before the holds, so that the log points to the package's own tab and does not
      // suggest an unhold.
      if (ownPackageName(name)) {
        upgradeLog(log, fmt::format("!! skipping {} — update panel/PHP packages from their own tab",
                                    name));
        continue;
      }
      if (!debianPackageName(name) || leftHeld(name)) continue;
      names.push_back(name);
    }
    if (names.empty()) {
      upgradeLog(log, "==> nothing to do");
      return {};
    }
    upgradeLog(log, fmt::format("==> upgrading: {}", stackmig::joinWith(names, " ")));
    // --only-upgrade keeps apt from installing a chosen package that is not on the host yet.
    std::vector<std::string> args = {"install", "--only-upgrade"};
    args.insert(args.end(), names.begin(), names.end());
    return runAptStream(log, args);
  }

  if (deps.securityOnly && deps.securityOnly()) {
    std::vector<std::string> names;
    for (const UpdatePkg& p : listUpgradable()) {
      // Ours is tested before leftHeld: the panel's packages were just held above, and the other
      // order would log a skip line for each that has a security update.
      if (p.Security && !p.Ours && !leftHeld(p.Name)) names.push_back(p.Name);
    }
    if (names.empty()) {
      upgradeLog(log, "==> security-only policy: no security updates pending");
      return {};
    }
    upgradeLog(log, fmt::format("==> security-only policy: upgrading {} security package(s)",
                                names.size()));
    std::vector<std::string> args = {"install", "--only-upgrade"};
    args.insert(args.end(), names.begin(), names.end());
    return runAptStream(log, args);
  }

  upgradeLog(log, "==> upgrading all system packages (panel/PHP held)");
  // The command finishes before releases is destroyed, so the holds stand for the whole run. apt's
  // "upgrade" keeps held packages back by itself, so none needs to be named here.
  return runAptStream(log, {"upgrade"});
}

}  // namespace panel::updates
