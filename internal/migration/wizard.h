#pragma once
// The migration wizard of one saved connection: Select (tick source accounts and assess them),
// Compatibility (the servers' differences and a work row per account), Configure (server
// prerequisites, batch-wide defaults, per-account answers, transfer options) and Migrate (one
// review line per account, then the launch of one run per account). Everything chosen lives in
// the user's batch of that connection; everything shown is asked of the source afresh.
//
//   migration::Wizard wiz({.conns = conns, .batches = batches, .runs = runs, ...});
//   MigrateWizard view = wiz.buildWizard(user, connID, step, lang, admin);
//   std::string next = wiz.wizAssessApply(user, connID, admin, ticked);

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/migration/batches.h"
#include "internal/migration/client.h"
#include "internal/migration/conns.h"
#include "internal/migration/detail.h"
#include "internal/migration/divergence.h"
#include "internal/migration/launch.h"
#include "internal/migration/resolutions.h"
#include "internal/migration/workrows.h"

namespace panel::migration {

struct MigrateStep {
  std::string Key{};
  std::string Label{};
  int Num = 0;
  bool Active = false;
  bool Done = false;
  bool Enabled = false;
};

struct MigrateAssessRow {
  std::string Username{};
  std::string Plan{};
  int64_t DiskMB = 0;
  int64_t Sites = 0, Mailboxes = 0, Databases = 0, PGDatabases = 0, Zones = 0;
  bool Jailed = false;
  bool Selected = false;
  std::string Verdict{};
  int64_t Blocks = 0, Warns = 0;
};

struct MigrateBulkDecision {
  std::string Key{};  // the category
  std::string Label{};
  std::string Detail{};
  int Count = 0;
  std::vector<ResolutionOption> Options{};
  std::string Chosen{};
  int Override = 0;
};

struct MigrateReviewRow {
  std::string Username{};
  std::string Target{};
  std::string Summary{};
  std::string Verdict{};  // "ready" or "blocked"
  std::vector<std::string> RemapSites{};
};

// One server-wide prerequisite the selected accounts need, with its choices and the answer.
struct MigratePrereq {
  std::string Key{};
  std::string Label{};
  std::string Detail{};
  std::vector<ResolutionOption> Options{};
  std::string Chosen{};
};

struct MigrateWizard {
  std::string ConnID{}, ConnLabel{};
  bool IsAdmin = false;
  migWhoami Whoami{};
  std::string Step{};
  std::vector<MigrateStep> Steps{};
  MigrateServerInfo Local{}, Server{};
  std::vector<MigrateDivergence> Divergences{};
  std::vector<std::string> LocalAccounts{};
  std::vector<MigrateAssessRow> Rows{};
  int Total = 0, Selected = 0, Ready = 0, Decide = 0, Blocked = 0, Unassessed = 0;
  std::vector<MigrateWorkRow> Work{};
  std::vector<MigrateBulkDecision> Bulk{};
  std::vector<MigratePrereq> Prereqs{};
  std::vector<MigrateReviewRow> Review{};
  int Blockers = 0;
  // The accounts among the blockers whose target is an account here with no answer yet: the
  // launch stays closed for them whatever the override.
  int Held = 0;
  bool CanReview = false;
  std::string Method{};
  bool Verify = false, Suspend = false, DNS = false, Override = false;
  std::string Err{};
};

// The accounts the launch could not start, each with why, and the runs it started.
struct WizardLaunch {
  std::vector<Launched> started{};
  std::vector<std::pair<std::string, std::string>> failed{};  // account, reason
};

struct WizardDeps {
  PanelConns& conns;
  MigrationBatches& batches;
  MigrationRuns& runs;
  // The restore analysis of a manifest for a local account.
  std::function<base::Result<restore::RestoreReport>(const backup::Manifest&,
                                                     std::string_view target)>
      analyze{};
  // This server's description, its decision facts (given the description already read, which
  // holds the database engine) and its assessment facts.
  std::function<MigrateServerInfo()> localInfo{};
  std::function<LocalFacts(const MigrateServerInfo& here)> localFacts{};
  std::function<CompatEnv()> compatEnv{};
  // The local account names.
  std::function<std::vector<std::string>()> localAccounts{};
  // What the plan view reads of this server.
  std::function<PlanViewEnv()> planEnv{};
  // Client times for tests; the defaults otherwise.
  migClientTimes times{};
};

inline constexpr std::string_view kWizardSteps[] = {"select", "compat", "configure", "review"};

// A block no answer settles: a site, zone or mailbox another local account owns (the ownership
// guard refuses the run whatever the override says), or a blocking finding other than the
// engines' (unless overridden).
bool hardBlock(const restore::RestoreReport& r, bool override);

// The step rows; every step is enabled once anything is assessed, else only the first.
std::vector<MigrateStep> wizardSteps(std::string_view current, bool anyAssessed,
                                     const i18n::Catalog& T);
// The selected names assessed with Done, sorted.
std::vector<std::string> selectedAssessed(const model::MigrationBatch& b);
// The items of an account's review line, joined with " · ", or "no changes — restores
// directly" (never for a target that is an account here: that line says what it does to it).
std::string reviewSummary(const model::MigrationBatch& b, std::string_view account,
                          const std::vector<MigrateResolution>& rows, const i18n::Catalog& T);
// The run's decision map of account from the batch and the account's manifest and decisions.
Decisions expandBatchAccount(const model::MigrationBatch& b, std::string_view account,
                             const backup::Manifest& m, const std::vector<MigrateResolution>& rows);
// "account|site" values as sites by account, in form order; malformed values dropped.
std::map<std::string, std::vector<std::string>> launchRemapByAccount(
    const std::vector<std::string>& values);

class Wizard {
 public:
  explicit Wizard(WizardDeps deps) : d(std::move(deps)) {}

  MigrateWizard buildWizard(std::string_view user, std::string_view connID, std::string_view step,
                            std::string_view lang, bool admin) const;

  // The account's readiness in the batch, from a fresh manifest and analysis against this
  // server's decision facts.
  model::BatchReadiness assessAccount(const migClient& c, std::string_view user,
                                      std::string_view account, bool admin,
                                      const model::MigrationBatch& b,
                                      const LocalFacts& facts) const;
  // Every selected account assessed before, assessed again.
  void reassessSelected(const migClient& c, std::string_view user, bool admin,
                        model::MigrationBatch& b) const;

  // The form actions' effects, shared by the page and the JSON endpoint. The first gives the
  // next step.
  std::string wizAssessApply(std::string_view user, std::string_view connID, bool admin,
                             const std::vector<std::string>& selected) const;
  void wizSavePrereqsApply(std::string_view user, std::string_view connID, bool admin,
                           std::map<std::string, std::string> prereqs) const;
  struct TransferChoice {
    std::string method{};
    bool verify = false, suspend = false, dns = false, override = false;
  };
  void wizSaveDecisionsApply(std::string_view user, std::string_view connID, bool admin,
                             std::map<std::string, std::string> defaults,
                             const TransferChoice& opts) const;
  // Merges the account's non-empty answers; a new password under 8 characters leaves the
  // password answer as it was.
  void wizAccountApply(std::string_view user, std::string_view connID, bool admin,
                       std::string_view account,
                       const std::map<std::string, std::string>& answers) const;
  // One run per selected, assessed account. The batch keeps only the accounts that did not
  // start (it goes when none is left); a connection that cannot be opened starts nothing.
  base::Result<WizardLaunch> wizLaunch(std::string_view user, std::string_view connID, bool suspend,
                                       const std::vector<std::string>& remap) const;

  // The detail of one source account for the user's connection: none when the connection,
  // the manifest or the analysis fails. An account owner's analysis is always for their own
  // account.
  std::optional<MigratePreview> drawerPreview(std::string_view user, std::string_view connID,
                                              std::string_view account, bool admin,
                                              std::string_view stack, std::string_view lang) const;

  // The preview of source account as pulled into target over c, with the source's manifest
  // and its analysis; none when either fails. It compares with this server as here describes
  // it and with the source's server (when it answered), shows the plan view under planRes,
  // and offers the administrator's choices only when admin.
  struct AccountPreview {
    MigratePreview view;
    backup::Manifest manifest;
    restore::RestoreReport report;
  };
  std::optional<AccountPreview> previewAccount(const migClient& c, std::string_view account,
                                               std::string_view target, bool admin,
                                               const MigrateServerInfo& here,
                                               const MigrateServerInfo* source,
                                               const Decisions& planRes,
                                               const i18n::Catalog& T) const;

 private:
  // The account's manifest and decision rows; a failed analysis gives no rows, a failed fetch
  // an error.
  struct accountRows {
    backup::Manifest manifest;
    std::vector<MigrateResolution> rows;
    bool analysed = false;
    restore::RestoreReport report;
  };
  using manifestFetch = std::function<base::Result<backup::Manifest>(std::string_view)>;
  base::Result<accountRows> decisionsOf(const manifestFetch& fetch, std::string_view account,
                                        std::string_view target, bool admin,
                                        const LocalFacts& facts, const i18n::Catalog& T) const;
  // The decision facts of this server as here describes it, and as it is now.
  LocalFacts factsOf(const MigrateServerInfo& here) const;
  LocalFacts factsNow() const;
  void wizardSelect(const migClient& c, const model::MigrationBatch& b, MigrateWizard& w,
                    const i18n::Catalog& T) const;
  void wizardWorkbench(const manifestFetch& fetch, std::string_view user,
                       const model::MigrationBatch& b, MigrateWizard& w,
                       const MigrateServerInfo* source, const LocalFacts& facts,
                       const i18n::Catalog& T) const;
  void wizardBulkDecisions(const manifestFetch& fetch, const model::MigrationBatch& b,
                           MigrateWizard& w, const LocalFacts& facts, const i18n::Catalog& T) const;
  void wizardReview(const migClient& c, const model::MigrationBatch& b, MigrateWizard& w,
                    const LocalFacts& facts, const i18n::Catalog& T) const;

  WizardDeps d;
};

}  // namespace panel::migration
