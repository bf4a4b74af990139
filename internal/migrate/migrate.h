#pragma once
// Start-up data migrations. When a new version changes where or how the panel keeps data on the
// host, the change is made once by a numbered step that runs at start-up. The level record
// (kind "meta", name "migrations") holds how many steps are done; runMigrations runs the rest in
// order and stops at the first failure, so that the failed step is retried at the next start.
// Steps are only ever appended to the list, so recorded levels keep their meaning.
//
//   migrate::runMigrations(*store, migrate::Steps(hooks));   // once, while starting

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/site.h"
#include "internal/state/state.h"

namespace panel::migrate {

// The level record: the number of steps applied so far.
struct migrationState {
  int64_t Level = 0;

  template <class V>
  void fields(V& v) {
    v("Level", Level, "level");
  }
};

// One migration step: its name (for log lines) and its work, which writes its report into the
// writer it is given. A step that goes over every site of a large host (minutes of file moves)
// runs with the pages open: its work must be sound whenever the pages act in between and
// whenever it is cut short, as it runs again at the next start until it has ended once. The
// steps after it run so too.
struct Step {
  std::string name;
  std::function<base::Result<void>(base::Writer&)> run;
  bool withPagesOpen = false;
};

// How far a run of the steps is, for the page the listener answers with while it lasts: read
// by request threads while the starting thread runs the steps.
class Progress {
 public:
  struct Snapshot {
    size_t step = 0;   // the running step, from 1; 0 before the first
    size_t steps = 0;  // the steps of the run
    int64_t done = 0;  // the running step's items done (sites), and how many it has
    int64_t of = 0;
  };
  // A run of that many steps lies ahead: Finished is false until Finish.
  void Expect(size_t steps);
  // Step number step (from 1) has begun; its items are not known yet.
  void Begin(size_t step);
  // The running step has done done of its of items.
  void Items(int64_t done, int64_t of);
  void Finish();
  // Read on every request while the listener answers: a load, no lock.
  bool Finished() const { return finished.load(std::memory_order_acquire); }
  Snapshot Now() const;

 private:
  mutable std::mutex mu;  // guards now
  Snapshot now;
  std::atomic<bool> finished = true;
};

// What the steps need from the web-server and sites code of the application; every hook must
// be set but progress.
struct Hooks {
  // Every site record.
  std::function<base::Result<std::vector<model::Site>>()> listSites;
  // The directory that holds an account's site logs.
  std::function<std::string(const std::string& owner)> siteLogDir;
  // Makes sure an account's log directory exists (root-owned, the account's group, 0750).
  std::function<void(const std::string& owner, const std::string& dir)> ensureLogDir;
  // The group id of an account's system user.
  std::function<base::Result<gid_t>(const std::string& owner)> groupOf;
  // Points every site's logs at "<domain>-access.log" and "<domain>-error.log" in its account's
  // log directory.
  std::function<void()> syncSiteLogPaths;
  // Rebuilds and applies the web-server configuration of all sites, reporting into the writer.
  std::function<base::Result<void>(base::Writer&)> applyWeb;
  // Gives a site's home, web tree and document root their current owners and modes (the
  // site directories' own idempotent provisioning), reporting problems into the writer.
  std::function<base::Result<void>(const model::Site&, base::Writer&)> provisionSiteDir;
  // Told after each site a step has handled, with the number of sites; may be empty.
  std::function<void(int64_t done, int64_t of)> progress;
};

// The steps in order: 1 "relocate-account-logs", 2 "close-homes-to-other-accounts".
std::vector<Step> Steps(const Hooks& hooks);

// The stored level; 0 when the record is missing or cannot be read.
int64_t migrationLevel(const state::Store& store);

// How many of the steps are after the stored level.
size_t pendingSteps(const state::Store& store, const std::vector<Step>& steps);

// Runs the steps after the stored level, in order, logging each outcome. A failing step is
// logged with its report and ends the run; after each success the level is saved. progress,
// when given, follows the run and is finished when it ends, however it ends.
void runMigrations(state::Store& store, const std::vector<Step>& steps,
                   Progress* progress = nullptr);

// "relocate-account-logs": moves every site's log files (with their rotated copies) and, once
// per owner, the PHP-FPM logs of the old directory into the account's log directory, then points
// the sites at the new paths and applies the web configuration. Always succeeds: a failed apply
// is written to the report as deferred.
base::Result<void> migrateRelocateLogs(const Hooks& hooks, base::Writer& report);

// "close-homes-to-other-accounts": provisions every site's directories once more, so that homes
// and document roots made when they were open to every account (0755, o+x) get the modes that
// admit only their owner and the web servers' group. Always succeeds: a site that cannot be
// provisioned is a line of the report, and its next save provisions it again.
base::Result<void> migrateCloseHomes(const Hooks& hooks, base::Writer& report);

}  // namespace panel::migrate
