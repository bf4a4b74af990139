#pragma once
// The work of a migration run's job: the source's manifest, the prerequisite installs, then the
// account by archive (downloaded whole and restored in one piece) or file by file (the state
// bundle restored, the home copied against the run's journal; every start, a cut-over or a
// continue of a completed run among them, restores the databases and records anew, as they are
// on the source then, while the home copy fetches only what changed), then the cut-over. The
// restore
// engine's steps come as functions, so that the engine is built and tested apart from it.
//
// A run that an account owner started restores as that owner (RestoreOptions.AsOwner, the
// owner's plan, no override), with what only an administrator may decide taken out of its
// decisions and "ip." answers outside the local account's addresses dropped: data from a
// source the owner controls never goes past the restore engine's owner rules.
//
//   migration::MigrationEngine engine(deps);
//   runs.startMigration(run);  // whose job calls engine.runMigration(run, log)

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/migration/conns.h"
#include "internal/migration/cutover.h"
#include "internal/migration/downloads.h"
#include "internal/migration/homefetch.h"
#include "internal/migration/installs.h"
#include "internal/migration/resolutions.h"
#include "internal/migration/runs.h"
#include "internal/model/account.h"
#include "internal/restore/restore.h"
#include "internal/state/state.h"

namespace panel::dns {
class Manager;
}

namespace panel::migration {

// The restore engine's steps over a staged state bundle (per-file mode).
struct BundleRestore {
  // The compatibility analysis of the bundle's manifest for the local account.
  std::function<base::Result<restore::RestoreReport>(const backup::Manifest& m,
                                                     const std::string& target)>
      analyze;
  // The staged domains and addresses that belong to another account here: their count.
  std::function<int(const restore::Stage& st, const std::string& target)> foreignNames;
  // The plan chosen or recreated and the local account record made or adopted.
  std::function<base::Result<model::Account>(const restore::Stage& st, const model::Account& source,
                                             const restore::RestoreOptions& opts,
                                             base::Writer& log)>
      accountRecord;
  // Databases, records, extras, addresses and the re-applied configuration.
  std::function<base::Result<void>(const restore::Stage& st, const model::Account& source,
                                   const model::Account& target,
                                   const restore::RestoreOptions& opts, base::Writer& log)>
      components;
};

// The steps above as the restore engine carries them out, its domain guard reading live.
BundleRestore restoreEngineSteps(restore::Engine& engine, const state::Store& live);

struct MigrationEngineDeps {
  PanelConns& conns;
  MigrationRuns& runs;
  InstallQueue& installs;
  dns::Manager& dns;
  // This server's addresses (the panel section's ips).
  std::function<std::vector<std::string>()> panelIPs;
  // Where archives are downloaded to (var/restore-uploads).
  std::string uploadDir;
  DownloadOptions downloads{};
  RetryWaits fetchWaits = kFetchWaits;
  std::function<bool(const std::string& user)> isAdmin;
  // The addresses the local account may use (its plan's and grants).
  std::function<std::vector<std::string>(const std::string& account)> allowedIPs;
  std::function<std::optional<model::Account>(const std::string& user)> loadAccount;
  // Whether a local account (its record or its system user) of the name exists; unset: whether
  // loadAccount finds one.
  std::function<bool(const std::string& user)> localExists{};
  // Restores an account archive (archive mode).
  std::function<base::Result<void>(const std::string& archive, base::Writer& log,
                                   restore::RestoreOptions opts)>
      restoreAccount;
  BundleRestore bundle{};
};

class MigrationEngine {
 public:
  explicit MigrationEngine(MigrationEngineDeps deps) : d(std::move(deps)) {}

  // The job's work for one start of the run.
  base::Result<void> runMigration(model::MigrationRun& run, base::Writer& log);
  // The two transfers; dl: the downloads' options for this run.
  base::Result<void> migrateArchive(model::MigrationRun& run, const migClient& client,
                                    const backup::excludeSet& ex, const DownloadOptions& dl,
                                    base::Writer& log);
  base::Result<void> migratePerFile(model::MigrationRun& run, const migClient& client,
                                    const backup::excludeSet& ex, const DownloadOptions& dl,
                                    base::Writer& log);

  // The restore's options for the run: the local account, the clean mode, override, the run's
  // decisions (owner runs: as the owner, restricted).
  // Where the restore is to make the account, it records the account made in run.
  restore::RestoreOptions restoreOptionsFor(model::MigrationRun& run) const;

 private:
  void save(model::MigrationRun& run, std::string_view phase);
  // Refuses a run whose local account exists here unless the run made it or merge was chosen;
  // forgets the account the run made once it is gone.
  base::Result<void> guardExisting(model::MigrationRun& run, const Decisions& decisions);
  // The local account of the name is the one the run's restore made (its uid and creation time).
  bool madeByRun(const model::MigrationRun& run) const;

  MigrationEngineDeps d;
};

}  // namespace panel::migration
