#pragma once
// The prerequisites a migration installs before anything is transferred: a SQL server family,
// PostgreSQL, the DNS engine, a site's application runtime. PHP is never installed by a
// migration: the run stops with advice. Installs of all runs go one at a time through one
// queue, in sorted order, and a prerequisite already present is skipped, so that two runs that
// share one both go through and a continued run does not fail on what its first start
// installed.
//
//   migration::InstallQueue queue(installers);
//   TRY(queue.runMigrationInstalls(run, manifest, log, save));

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/db/manager.h"
#include "internal/model/backup.h"

namespace panel::migration {

// The installers of the subsystems that own each prerequisite, and what is there already.
struct Installers {
  std::function<std::vector<db::Engine>()> dbCatalog;
  std::function<bool()> dbInstalled;
  std::function<base::Result<void>(const std::string& key, base::Writer& log)> installDB;
  // The PostgreSQL version keys, newest first ("postgres-17", ...).
  std::function<std::vector<std::string>()> pgVersions;
  std::function<bool()> pgInstalled;
  std::function<base::Result<void>(const std::string& key, base::Writer& log)> installPG;
  std::function<bool()> dnsInstalled;
  std::function<base::Result<void>(base::Writer& log)> installDNS;
  // Whether the runtime's series is configured here.
  std::function<bool(const std::string& runtime, const std::string& series)> runtimeInstalled;
  // Looks the series up in the runtime's release catalogue, installs its latest patch and
  // records the series in the configuration.
  std::function<base::Result<void>(const std::string& runtime, const std::string& series,
                                   base::Writer& log)>
      installRuntime;
};

// The catalogue key of the newest engine of family (case aside): the first with a version, else
// the first at all; empty when the family is not offered.
std::string newestDBEngineKey(const std::vector<db::Engine>& catalog, std::string_view family);

// The runtime and series of the site's application in the manifest; empty when it has none.
std::pair<std::string, std::string> appRuntimeForDomain(const backup::Manifest& m,
                                                        std::string_view site);

class InstallQueue {
 public:
  explicit InstallQueue(Installers installers) : in(std::move(installers)) {}

  // The run's install tokens, sorted, one at a time across all runs; the first failure ends
  // with "install (<key>): ...". Without tokens the run is not touched.
  base::Result<void> runMigrationInstalls(model::MigrationRun& run, const backup::Manifest& m,
                                          base::Writer& log,
                                          const std::function<void(model::MigrationRun&)>& save);
  base::Result<void> runOneInstall(const std::string& key, const backup::Manifest& m,
                                   base::Writer& log);
  base::Result<void> installAppRuntime(const std::string& site, const backup::Manifest& m,
                                       base::Writer& log);

 private:
  Installers in;
  std::mutex mu;  // held for the installs of one run: the runs' installs never overlap
};

}  // namespace panel::migration
