#pragma once
// A site's application from its record to a running, reachable service and back: the Spec of a
// site, the full apply (cage, environment file, dependencies, deploy commands, unit, socket
// permissions, health check), the owner's socket permission units, the start-up refresh of
// every unit, removal, and re-applying every application of one owner. What it needs of the
// records (owners, plans, the site list) comes as functions, so it is tested alone.
//
//   appsvc::Lifecycle apps({.RuntimesDir = cfg.Path("runtimes"), .OwnerOf = ..., ...});
//   TRY(apps.appApply(site, /*force=*/false, jobLog));

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appsvc/env.h"
#include "internal/appsvc/unit.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/site.h"

namespace panel::appsvc {

// What the lifecycle needs of an owner.
struct Owner {
  std::string Home;
  int64_t UID = 0;
  int64_t GID = 0;
  bool Jailed = false;     // the owner lives in its cage (the account's cage rule holds)
  std::string JailRoot{};  // the cage root when Jailed
};

struct LifecycleDeps {
  std::string RuntimesDir;  // the panel root's "runtimes"
  // The program that the socket permission service runs with "-fix-app-sockets <dir>".
  std::string FixerProgram;
  std::function<base::Result<Owner>(std::string_view user)> OwnerOf;
  // The plan's max_app_workers of the owner (0: no cap).
  std::function<int64_t(std::string_view user)> MaxAppWorkers;
  // Every site record (what loaded, when some did not: the error is ignored).
  std::function<std::vector<model::Site>()> ListSites;
  // Loads the record afresh, sets its env_sig and saves it; failures are ignored.
  std::function<void(std::string_view id, std::string_view sig)> PersistEnvSig;
  // Prepares the owner's cage for applications (jail::SetupApp by default).
  std::function<base::Result<void>(std::string_view user, const std::string& runtimesDir,
                                   base::Writer& log)>
      SetupCage{};
  // Static builds: whether Node is turned on (master and Node switches), whether the owner
  // may run Node now (appAllowedFor), the first installed Node series, and the store of a
  // successful build's time (loads the record afresh; failures ignored).
  std::function<bool()> NodeOn{};
  std::function<bool(std::string_view owner)> NodeAllowed{};
  std::function<std::string()> FirstNodeSeries{};
  std::function<void(std::string_view id)> StampBuilt{};
  // The operator log ("reconcileAppUnits: ..."); nothing when unset.
  std::function<void(const std::string& line)> Logf{};
  // The health check's rounds and their spacing.
  int HealthRounds = 30;
  std::chrono::milliseconds HealthEvery{400};
};

class Lifecycle {
 public:
  explicit Lifecycle(LifecycleDeps deps);

  // The Spec of an application site and its runtime's bin directory.
  std::pair<Spec, std::string> appSpec(const model::Site& site, const Owner& owner) const;
  // The full apply; site's env_sig is updated in place when a new one is stored.
  base::Result<void> appApply(model::Site& site, bool force, base::Writer& log) const;
  // Waits for the service to answer on its socket; on failure stops it and returns the last
  // 12 lines of its journal.
  base::Result<void> appHealthCheck(base::Writer& log, const Spec& spec) const;
  // Installs the dependencies when force is set, the environment is missing or the stored
  // signature differs from the current one; stores a changed signature.
  base::Result<void> reconcileAppEnv(model::Site& site, const std::string& runtimeBin, bool force,
                                     base::Writer& log, const Spec& spec) const;
  base::Result<void> runAppDeploy(const model::Site& site, base::Writer& log,
                                  const Spec& spec) const;
  std::string appEnvSig(const model::Site& site, const Owner& owner) const;
  // Writes, enables and starts the owner's socket permission units; failures are ignored.
  void ensureAppSockFix(std::string_view owner, base::Writer& log) const;
  // Refreshes the unit of every application site (once at start-up); runs no systemctl for
  // units that are unchanged.
  void reconcileAppUnits() const;
  // Removes the service, the virtual environment and the environment file; never fails.
  void appRemove(const model::Site& site, base::Writer& log) const;
  // Runs the install and build commands of a static build site as its owner (inside the
  // owner's cage for a caged owner); nothing for another site.
  base::Result<void> staticBuild(const model::Site& site, base::Writer& log) const;
  // appApply (no force) for each application site of owner; failures are logged "!! ".
  void reapplyOwnerApps(std::string_view owner, base::Writer& log) const;

 private:
  // ensureAppSockFix; without always, units found unchanged are left as they run (the start-up
  // refresh: an earlier apply enabled and started them).
  void ensureSockFix(std::string_view owner, base::Writer& log, bool always) const;

  LifecycleDeps d;
};

// Whether the service on the Unix socket at path answers an HTTP request (any status).
bool socketServes(const std::string& path);
// The last n lines of text (trailing line feeds dropped).
std::string lastLines(std::string_view text, size_t n);
// Whether a user and a site identifier can name a unit, a socket and files as they stand.
base::Result<void> checkAppNames(std::string_view user, std::string_view id);
// home/python-envs/<id>.
std::string AppVenvDir(std::string_view home, std::string_view id);
// The texts of the owner's socket permission units: the oneshot service and its path unit.
std::string SockFixService(std::string_view owner, std::string_view fixer);
std::string SockFixPath(std::string_view owner);
// Gives every socket directly in dir whose name ends in ".sock" the group gid and mode 0660,
// through a handle opened without following links: links and other files are left alone.
// Returns how many sockets it changed.
base::Result<int> FixSockets(const std::string& dir, int64_t gid);

}  // namespace panel::appsvc
