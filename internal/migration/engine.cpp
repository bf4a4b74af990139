#include "internal/migration/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "internal/backup/manifest.h"
#include "internal/backup/staging.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/migration/resolutions.h"
#include "internal/restore/accounthold.h"
#include "internal/restore/guard.h"
#include "internal/system/admin.h"

namespace panel::migration {
namespace {

// Removes a scratch directory or file when the start ends, whatever its outcome.
struct scratchRemover {
  std::string path;
  ~scratchRemover() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The administrator's answer for a local account that is here already: restore into it.
bool mergeChosen(const Decisions& decisions) {
  auto answer = decisions.find(std::string(kExistingKey));
  return answer != decisions.end() && answer->second == "merge";
}

}  // namespace

void MigrationEngine::save(model::MigrationRun& run, std::string_view phase) {
  run.Phase = std::string(phase);
  (void)d.runs.saveMigrationRun(run);  // a lost save only shows later on the page
}

bool MigrationEngine::madeByRun(const model::MigrationRun& run) const {
  if (!run.MadeLocal || run.MadeUID <= 0 || !d.loadAccount) return false;
  auto here = d.loadAccount(run.LocalAccount);
  // A uid comes free with a deleted account and may be given to the next one made: the
  // creation time tells a customer made since from the account the run made.
  return here && here->UID == run.MadeUID && here->Created.Unix() == run.MadeAt.Unix();
}

base::Result<void> MigrationEngine::guardExisting(model::MigrationRun& run,
                                                  const Decisions& decisions) {
  bool exists = d.localExists ? d.localExists(run.LocalAccount)
                              : d.loadAccount && d.loadAccount(run.LocalAccount).has_value();
  if (!exists) {
    // The account the run made is gone: what this start makes is the run's anew.
    if (run.MadeLocal) {
      run.MadeLocal = false;
      run.MadeUID = 0;
      run.MadeAt = {};
      TRY(d.runs.saveMigrationRun(run));
    }
    return {};
  }
  if (madeByRun(run) || mergeChosen(decisions)) return {};
  return base::Err(
      "account {} already exists here — nothing was restored; choose another name, merge or skip",
      run.LocalAccount);
}

restore::RestoreOptions MigrationEngine::restoreOptionsFor(model::MigrationRun& run) const {
  restore::RestoreOptions opts;
  opts.AsUser = run.LocalAccount;
  opts.CleanMode = run.CleanMode == "skip" || run.CleanMode == "merge" ? run.CleanMode : "replace";
  opts.Full = true;
  Decisions decisions = run.Resolutions;
  if (auto pv = decisions.find(std::string(kPassval)); pv != decisions.end()) {
    auto plain = d.runs.openPassval(run);
    pv->second = plain ? *plain : "";
  }
  bool admin = d.isAdmin && d.isAdmin(run.Owner);
  if (admin) {
    opts.Override = run.Override;
  } else {
    restrictToOwner(decisions,
                    d.allowedIPs ? d.allowedIPs(run.LocalAccount) : std::vector<std::string>{});
    opts.AsOwner = true;
    opts.Override = false;
  }
  resolveApplyOpts(opts, decisions);
  bool ours = madeByRun(run), merge = !ours && mergeChosen(decisions);
  // Into an account that was here before: what it has stays, the source's is added.
  if (merge) opts.CleanMode = "merge";
  // Nothing to go into: the restore makes the account, and the run records which one, so that
  // its later starts go on into that account and into no other of the name.
  if (!ours && !merge) {
    opts.NewAccount = [this, &run](const model::Account& made) {
      run.MadeLocal = true;
      run.MadeUID = made.UID;
      run.MadeAt = made.Created;
      (void)d.runs.saveMigrationRun(run);  // unsaved, a continue asks for merge
    };
  }
  if (!admin) {
    if (auto acct = d.loadAccount ? d.loadAccount(run.LocalAccount) : std::nullopt)
      opts.PlanMap = acct->Plan;
  }
  return opts;
}

base::Result<void> MigrationEngine::runMigration(model::MigrationRun& run, base::Writer& log) {
  // One restore or migration into an account at a time: the run holds its account from the
  // first look at it to the cut-over, and the restores it makes on this thread take it again.
  restore::AccountHold hold = TRY(restore::HoldAccount(
      run.LocalAccount, fmt::format("migration run {} of {}", run.ID, run.SourceAccount)));
  auto [client, conn] = TRY(d.conns.migClientFor(run.Owner, run.ConnID));
  auto m = client->manifest(run.SourceAccount);
  if (!m) return base::Err("fetch source manifest: {}", m.error().message());
  Decisions decisions = run.Resolutions;
  bool admin = d.isAdmin && d.isAdmin(run.Owner);
  if (!admin) {
    restrictToOwner(decisions,
                    d.allowedIPs ? d.allowedIPs(run.LocalAccount) : std::vector<std::string>{});
  }
  TRY(guardExisting(run, decisions));
  backup::excludeSet ex = resolutionExclusions(*m, decisions);
  model::MigrationRun forInstalls = run;
  forInstalls.Resolutions = decisions;
  TRY(d.installs.runMigrationInstalls(forInstalls, *m, log,
                                      [&](model::MigrationRun& r) { save(run, r.Phase); }));
  // The source stages the account before it answers an export: its size lets the wait for the
  // answer's headers last as long as that may take.
  DownloadOptions dl = d.downloads;
  dl.stageMB = m->UncompMB;
  if (run.Method == "files") {
    TRY(migratePerFile(run, *client, ex, dl, log));
  } else {
    TRY(migrateArchive(run, *client, ex, dl, log));
  }
  migrateCutover(run, *client, *m,
                 {.dns = d.dns,
                  .runs = d.runs,
                  .panelIPs = d.panelIPs ? d.panelIPs() : std::vector<std::string>{}},
                 log);
  return {};
}

base::Result<void> MigrationEngine::migrateArchive(model::MigrationRun& run,
                                                   const migClient& client,
                                                   const backup::excludeSet& ex,
                                                   const DownloadOptions& dl, base::Writer& log) {
  save(run, "download");
  std::filesystem::create_directories(d.uploadDir);
  std::string path = d.uploadDir + "/" + base::HexEncode(TRY(base::TryRandomBytes(16))) + ".tar.gz";
  scratchRemover remove{path};
  TRY(downloadArchiveRetry(client, run.SourceAccount, ex.empty() ? nullptr : &ex, path, log, dl));
  (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // fresh for the upload pruning
  if (d.runs.stopRequested(run.ID)) return base::Err("{}", kStopped);
  save(run, "restore");
  TRY(d.restoreAccount(path, log, restoreOptionsFor(run)));
  if (run.VerifyTopup) {
    save(run, "verify");
    if (auto acct = d.loadAccount ? d.loadAccount(run.LocalAccount) : std::nullopt) {
      topupFiles(run, client, ex.empty() ? nullptr : &ex,
                 {.Home = acct->Home, .UID = acct->UID, .GID = acct->GID}, log, d.fetchWaits);
    }
  }
  return {};
}

base::Result<void> MigrationEngine::migratePerFile(model::MigrationRun& run,
                                                   const migClient& client,
                                                   const backup::excludeSet& ex,
                                                   const DownloadOptions& dl, base::Writer& log) {
  save(run, "state");
  // The stage and everything in it go with this start, however it ends.
  restore::Stage st;
  st.Dir = TRY(backup::stageDir("migstage-"));
  const std::string& dir = st.Dir;
  const backup::excludeSet* exp = ex.empty() ? nullptr : &ex;
  TRY(downloadStateBundle(client, run.SourceAccount, exp, dir, log, dl));
  auto m = backup::ReadManifest(dir);
  if (!m) return base::Err("state bundle manifest: {}", m.error().message());
  st.Manifest = std::move(*m);
  TRY(restore::verifyMembers(dir, st.Manifest));
  st.Store = TRY(state::Store::Open(dir));
  restore::RestoreOptions opts = restoreOptionsFor(run);
  if (!opts.Override) {
    auto report = d.bundle.analyze(st.Manifest, run.LocalAccount);
    if (!report) {
      return base::Err("migration blocked — the compatibility analysis failed: {}",
                       report.error().message());
    }
    bool blocked = !report->DomainConflicts.empty();
    for (const restore::compatFinding& f : report->Compat) {
      if (f.level == "block" && f.key != "dbengine" && f.key != "pg") blocked = true;
    }
    if (blocked)
      return base::Err("migration blocked — resolve the compatibility issues, or enable override");
  }
  if (int foreign = d.bundle.foreignNames(st, run.LocalAccount); foreign > 0) {
    return base::Err(
        "migration refused — {} domain(s)/address(es) already belong to another account here",
        foreign);
  }
  auto source = st.Manifest.Account.empty()
                    ? base::Result<model::Account>(base::Err("no account"))
                    : state::Load<model::Account>(*st.Store, "accounts", st.Manifest.Account);
  if (!source) return base::Err("the state bundle is missing the account descriptor");
  model::Account target = TRY(d.bundle.accountRecord(st, *source, opts, log));
  // The scratch sweep removes stages that look abandoned: each periodic save of the home
  // transfer marks this one as alive.
  auto keepAlive = [dir] { (void)::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0); };
  TRY(transferHome(
      run, client, exp,
      {.Home = target.Home, .UID = target.UID, .GID = target.GID, .KeepFree = dl.minFreeBytes}, log,
      d.runs, d.fetchWaits, keepAlive));
  if (!target.Home.empty()) base::Ignore(system::HomeLayout(target.Home, target.UID, target.GID));
  save(run, "components");
  return d.bundle.components(st, *source, target, opts, log);
}

BundleRestore restoreEngineSteps(restore::Engine& engine, const state::Store& live) {
  return {
      .analyze = [&engine](const backup::Manifest& m,
                           const std::string& target) { return engine.analyzeManifest(m, target); },
      .foreignNames =
          [&live](const restore::Stage& st, const std::string& target) {
            return static_cast<int>(restore::domainConflicts(restore::domainOccupancy(live),
                                                             restore::stagedResources(*st.Store),
                                                             target)
                                        .size());
          },
      .accountRecord =
          [&engine](const restore::Stage& st, const model::Account& source,
                    const restore::RestoreOptions& opts, base::Writer& log) {
            std::string target = opts.AsUser.empty() ? st.Manifest.Account : opts.AsUser;
            std::string plan = engine.restorePlan(st, log, opts);
            return engine.restoreAccountRecord(st, target, plan, source, opts, log);
          },
      .components =
          [&engine](const restore::Stage& st, const model::Account& source,
                    const model::Account& target, const restore::RestoreOptions& opts,
                    base::Writer& log) {
            return engine.restoreComponents(st, source, target, st.Manifest.Account, opts, log);
          }};
}

}  // namespace panel::migration
