/*
 * Runs the start-up migration steps that follow the stored level, and holds the work of the two
 * listed steps. The runner saves the level after each success and stops at the first failure,
 * while a progress object guarded by a mutex lets other threads see how far it is. Both steps go
 * through the sites by way of the hooks and return success even when a site or the web apply
 * fails.
 */
#include "internal/migrate/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/migrate/migrate_move.h"

namespace panel::migrate {
namespace {

constexpr std::string_view kKind = "meta";
constexpr std::string_view kName = "migrations";

namespace fs = std::filesystem;

// Puts a path in one form so that folders can be compared as strings: "/srv/./logs/" becomes
// "/srv/logs", while "/" keeps its slash.
std::string clean(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  if (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::string dirOf(const std::string& path) {
  std::string dir = fs::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : clean(dir);
}

}  // namespace

std::vector<Step> Steps(const Hooks& hooks) {
  return {
      // Both go over every site and repeat themselves soundly: a log already moved stays, a
      // home already closed is closed again.
      {"relocate-account-logs",
       [hooks](base::Writer& report) { return migrateRelocateLogs(hooks, report); }, true},
      {"close-homes-to-other-accounts",
       [hooks](base::Writer& report) { return migrateCloseHomes(hooks, report); }, true},
  };
}

int64_t migrationLevel(const state::Store& store) {
  auto rec = state::Load<migrationState>(store, kKind, kName);
  return rec ? rec->Level : 0;
}

// Resets the snapshot before clearing the flag, so a thread that sees the run as unfinished does
// not find an old run's count.
void Progress::Expect(size_t steps) {
  std::scoped_lock lock(mu);
  now = Snapshot{.steps = steps};
  finished.store(false, std::memory_order_release);
}

void Progress::Begin(size_t step) {
  std::scoped_lock lock(mu);
  now.step = step;
  now.done = now.of = 0;
}

void Progress::Items(int64_t done, int64_t of) {
  std::scoped_lock lock(mu);
  now.done = done;
  now.of = of;
}

void Progress::Finish() { finished.store(true, std::memory_order_release); }

Progress::Snapshot Progress::Now() const {
  std::scoped_lock lock(mu);
  return now;
}

size_t pendingSteps(const state::Store& store, const std::vector<Step>& steps) {
  // A negative level counts as 0, and one past the end of the list leaves nothing to do: with two
  // steps, level 1 leaves 1 and level 5 leaves 0.
  size_t done = static_cast<size_t>(std::max<int64_t>(migrationLevel(store), 0));
  return done < steps.size() ? steps.size() - done : 0;
}

void runMigrations(state::Store& store, const std::vector<Step>& steps, Progress* progress) {
  size_t left = pendingSteps(store, steps);
  size_t first = steps.size() - left;
  // With nothing left the pages go on answering: no moment of the upgrade page.
  if (progress && left > 0) progress->Expect(left);
  for (size_t i = first; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Opens the pages before the step starts. Nothing clears the flag again during the run, so
    // later steps have them open too.
    if (progress && step.withPagesOpen) progress->Finish();
    // Counts within this run, not the whole list: at level 1 the second step has i = 1 and first =
    // 1, and shows as step 1.
    if (progress) progress->Begin(i - first + 1);
    base::StringWriter report;
    if (auto done = step.run(report); !done) {
      base::Logf("migrate: {} failed (will retry next start): {}\n{}", base::Quote(step.name),
                 done.error().message(), report.str());
      // The level counts leading steps, so no later step may run past a failed one: its saved
      // level would mark the failed step as done.
      break;
    }
    // A failed save leaves the level behind: the step runs again at the next start.
    base::Ignore(state::Save(store, kKind, kName, migrationState{static_cast<int64_t>(i + 1)}));
    std::string text(base::TrimSpace(report.str()));
    if (text.empty()) {
      base::Logf("migrate: applied {}", base::Quote(step.name));
    } else {
      base::Logf("migrate: applied {}\n{}", base::Quote(step.name), text);
    }
  }
  if (progress) progress->Finish();
}

base::Result<void> migrateRelocateLogs(const Hooks& hooks, base::Writer& report) {
  if (auto sites = hooks.listSites(); sites) {
    std::set<std::string> swept;  // owners whose PHP-FPM logs were moved already
    FolderNames folders;          // the old log folders, each read once
    int64_t handled = 0, of = static_cast<int64_t>(sites->size());
    for (const model::Site& site : *sites) {
      std::string dir = clean(hooks.siteLogDir(site.Owner));
      hooks.ensureLogDir(site.Owner, dir);
      auto group = hooks.groupOf(site.Owner);
      gid_t gid = group ? *group : 0;

      for (const std::string* path : {&site.Logs.Access, &site.Logs.Error}) {
        if (!path->empty() && dirOf(*path) != dir) moveLogFamily(*path, dir, gid, report, folders);
      }
      const std::string& access = site.Logs.Access;
      // The owner is marked last in this test, so a site with no access log, or with one already
      // in the new folder, does not use up the owner's one sweep.
      if (!access.empty() && dirOf(access) != dir && swept.insert(site.Owner).second) {
        moveGlob(dirOf(access) + "/php-fpm-*.log", dir, gid, report, folders);
      }
      if (hooks.progress) hooks.progress(++handled, of);
    }
  }
  // Must follow the moves: if a run is cut short before this, the site records still name the old
  // folders and the next run can find the remaining files.
  hooks.syncSiteLogPaths();
  if (auto applied = hooks.applyWeb(report); !applied) {
    base::Ignore(report.Write(
        fmt::format("relocate-account-logs: applyWeb deferred: {}\n", applied.error().message())));
  }
  return {};
}

base::Result<void> migrateCloseHomes(const Hooks& hooks, base::Writer& report) {
  auto sites = hooks.listSites();
  if (!sites) {
    base::Ignore(report.Write(fmt::format("close-homes-to-other-accounts: sites not listed: {}\n",
                                          sites.error().message())));
    return {};
  }
  int64_t handled = 0, of = static_cast<int64_t>(sites->size());
  for (const model::Site& site : *sites) {
    // One site's failure becomes a report line and the loop goes on; the site still counts as
    // handled below.
    if (auto done = hooks.provisionSiteDir(site, report); !done) {
      base::Ignore(report.Write(fmt::format("  {}: {}\n", site.Domain, done.error().message())));
    }
    if (hooks.progress) hooks.progress(++handled, of);
  }
  return {};
}

}  // namespace panel::migrate
