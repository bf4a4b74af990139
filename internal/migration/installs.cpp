/*
 * Works through a run's install tokens before the transfer. runMigrationInstalls takes them from
 * the run's resolutions, sorts them, records the phase and, with the queue's mutex held, passes
 * them one by one to runOneInstall, which looks whether the prerequisite is present and otherwise
 * calls the matching installer. App tokens go on to installAppRuntime, which finds the runtime in
 * the backup manifest. The first error ends the loop; what was installed before it stays and is
 * skipped when the run is continued.
 */
#include "internal/migration/installs.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/migration/resolutions.h"

namespace panel::migration {
namespace {

// A failed write is dropped, so a broken log cannot stop an install.
void note(base::Writer& log, const std::string& line) { (void)log.Write(line); }

// Skips a prerequisite that is there already.
bool alreadyThere(base::Writer& log, bool present, std::string_view what) {
  if (present) note(log, fmt::format("-- {} is already installed\n", what));
  return present;
}

}  // namespace

// Relies on the catalogue's order: with mysql-8.4 ahead of mysql-8.0, "MySQL" gives mysql-8.4. An
// entry without a version is only the fallback for a family in which no entry has one.
std::string newestDBEngineKey(const std::vector<db::Engine>& catalog, std::string_view family) {
  std::string first;
  for (const db::Engine& e : catalog) {
    if (base::ToLower(e.Family) != base::ToLower(family)) continue;
    if (!e.Version.empty()) return e.Key;
    if (first.empty()) first = e.Key;
  }
  return first;
}

std::pair<std::string, std::string> appRuntimeForDomain(const backup::Manifest& m,
                                                        std::string_view site) {
  for (const backup::Item& it : m.Items) {
    if (it.Kind != "site" || it.Name != site || it.App.empty()) continue;
    std::vector<std::string> words = base::Fields(it.App);
    // " node  18 " gives node and 18, and a lone "node" an empty series. An App of blanks alone
    // has no words, and the search goes on.
    if (words.empty()) continue;
    return {words[0], words.size() > 1 ? words[1] : ""};
  }
  return {};
}

base::Result<void> InstallQueue::runMigrationInstalls(
    model::MigrationRun& run, const backup::Manifest& m, base::Writer& log,
    const std::function<void(model::MigrationRun&)>& save) {
  std::vector<std::string> keys = resolutionInstalls(run.Resolutions);
  if (keys.empty()) return {};
  std::sort(keys.begin(), keys.end());
  // Set and saved before the lock is taken, so a run waiting behind another one already shows the
  // install phase.
  run.Phase = "install";
  if (save) save(run);
  // Held over the presence checks as well as the installs: a run that waited here sees what the
  // one before it installed. The two methods below take no lock themselves.
  std::scoped_lock lock(mu);
  for (const std::string& key : keys) {
    if (auto done = runOneInstall(key, m, log); !done)
      return base::Err("install ({}): {}", key, done.error().message());
  }
  return {};
}

base::Result<void> InstallQueue::runOneInstall(const std::string& key, const backup::Manifest& m,
                                               base::Writer& log) {
  if (key.starts_with("engine:")) {
    std::string engine =
        newestDBEngineKey(in.dbCatalog ? in.dbCatalog() : std::vector<db::Engine>{}, key.substr(7));
    if (engine.empty()) return base::Err("no installable engine");
    // An unset dbInstalled counts as "not there", while an unset installDB is an error.
    if (alreadyThere(log, in.dbInstalled && in.dbInstalled(), "a database engine")) return {};
    note(log, fmt::format("==> installing database engine {} …\n", engine));
    if (!in.installDB) return base::Err("no installer");
    return in.installDB(engine, log);
  }
  if (key == "pg") {
    std::vector<std::string> versions =
        in.pgVersions ? in.pgVersions() : std::vector<std::string>{};
    if (versions.empty()) return base::Err("no installable PostgreSQL version");
    if (alreadyThere(log, in.pgInstalled && in.pgInstalled(), "PostgreSQL")) return {};
    note(log, fmt::format("==> installing {} …\n", versions.front()));
    if (!in.installPG) return base::Err("no installer");
    return in.installPG(versions.front(), log);
  }
  if (key == "dns") {
    if (alreadyThere(log, in.dnsInstalled && in.dnsInstalled(), "a DNS engine")) return {};
    note(log, "==> installing DNS engine (BIND) …\n");
    if (!in.installDNS) return base::Err("no installer");
    return in.installDNS(log);
  }
  if (key.starts_with("app:")) return installAppRuntime(key.substr(4), m, log);
  if (key.starts_with("php:"))
    return base::Err("install PHP {} under Web Stack → PHP, then re-run the migration",
                     key.substr(4));
  // A token of no known form does nothing and counts as done.
  return {};
}

base::Result<void> InstallQueue::installAppRuntime(const std::string& site,
                                                   const backup::Manifest& m, base::Writer& log) {
  auto [runtime, series] = appRuntimeForDomain(m, site);
  // Empty both when the manifest has no such site and when the site has no application.
  if (runtime.empty()) return base::Err("unknown runtime for {}", site);
  if (alreadyThere(log, in.runtimeInstalled && in.runtimeInstalled(runtime, series),
                   runtime + " " + series))
    return {};
  if (!in.installRuntime) return base::Err("no installer");
  return in.installRuntime(runtime, series, log);
}

}  // namespace panel::migration
