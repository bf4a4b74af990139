#pragma once
// The decision map of a migration run (its "resolutions": "dbengine", "db.<name>", "pg",
// "php.<series>", "app.<site>", "dns", and the account keys "plan.*", "pass", "passval",
// "ip.<domain>", "lim.<key>", "cap.<key>") turned into what the run does: the installs before
// the transfer, what the transfer leaves out, and the restore's options. Every function is
// pure over its arguments.
//
//   if (!ownerIsAdmin) restrictToOwner(decisions, allowedIPs);
//   backup::excludeSet ex = resolutionExclusions(manifest, decisions);
//   resolveApplyOpts(opts, decisions);

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/account.h"
#include "internal/backup/manifest.h"
#include "internal/restore/restore.h"

namespace panel::i18n {
class Catalog;
}

namespace panel::migration {

// One choice of a decision row.
struct ResolutionOption {
  std::string Value{};
  std::string Label{};
  bool AdminOnly = false;
};

// A gap between the source account and this server, with its choices.
struct MigrateResolution {
  std::string Key{};
  std::string Category{};  // "dbengine", "db", "pg", "php", "app" or "dns"
  std::string Label{};
  std::string Detail{};
  std::string Level{};  // "block" or "warn"
  std::vector<ResolutionOption> Options{};
  std::string Default{};
};

// What the decision rows ask of this server.
struct LocalFacts {
  // The MySQL-family server's family and version ("mariadb 10.11.6"); empty when none.
  std::string DBEngine{};
  bool DBInstalled = false;
  bool PGInstalled = false;
  bool DNSInstalled = false;
  // The configured runtime series, in configuration order.
  std::vector<std::string> NodeSeries{};
  std::vector<std::string> PythonSeries{};
  // The installed PHP series, in ascending text order.
  std::vector<std::string> PHPSeries{};
};

// The decision key of a target that is an account here already: "rename" (the administrator
// gives another local name), "merge" (restore into it, keeping what it has) or "skip".
inline constexpr std::string_view kExistingKey = "existing";

// The decision rows of an account: the existing local account (its answer has no default),
// the database engine (or one per database of another family
// or a newer version), PostgreSQL, each missing PHP series of the restore report, each
// application whose runtime series is not configured, and the DNS engine. The administrator
// flag changes defaults only.
std::vector<MigrateResolution> migrateResolutions(const backup::Manifest& m,
                                                  const restore::RestoreReport& report, bool admin,
                                                  const LocalFacts& here, const i18n::Catalog& T);
std::vector<MigrateResolution> resolveExisting(const restore::RestoreReport& report,
                                               const i18n::Catalog& T);
// Whether an answer of the existing-account row lets the account go on: "merge" restores into
// it, "skip" leaves it out; "rename" stays open while the name given is taken too.
bool existingSettled(std::string_view answer);
std::vector<MigrateResolution> resolveDBEngine(const backup::Manifest& m, bool admin,
                                               const LocalFacts& here, const i18n::Catalog& T);
std::vector<MigrateResolution> resolvePG(const backup::Manifest& m, bool admin,
                                         const LocalFacts& here, const i18n::Catalog& T);
std::vector<MigrateResolution> resolvePHP(const restore::RestoreReport& report,
                                          const LocalFacts& here, const i18n::Catalog& T);
std::vector<MigrateResolution> resolveApps(const backup::Manifest& m, bool admin,
                                           const LocalFacts& here, const i18n::Catalog& T);
std::vector<MigrateResolution> resolveDNS(const backup::Manifest& m, bool admin,
                                          const LocalFacts& here, const i18n::Catalog& T);

using Decisions = std::map<std::string, std::string>;

// Removes what only an administrator may decide, for a run an account owner started: every
// value that begins with "install", the plan keys ("plan.mode", "plan.name", "plan.newname",
// "plan.fitoverride"), every "lim." and "cap." key, and every "ip." answer that is not among
// the addresses the local account may use.
void restrictToOwner(Decisions& d, const std::vector<std::string>& allowedIPs);

// What the decisions leave out: "dbengine" "skip" every database of the manifest, "db.<name>"
// "skip" that database, "pg" "skip" every PostgreSQL database, "app.<site>" "skip" that site.
backup::excludeSet resolutionExclusions(const backup::Manifest& m, const Decisions& d);

// The restore's conversions and remaps from the decisions (ConvertDBs, RemapPHP, RemapApp,
// SkipSites and RemapIP replaced), then resolveAccountOpts.
void resolveApplyOpts(restore::RestoreOptions& opts, const Decisions& d);

// The plan, password, plan-override and override choices. "passval" is the plain password.
void resolveAccountOpts(restore::RestoreOptions& opts, const Decisions& d);

// The install tokens: "engine:<family>", "pg", "dns", "php:<series>", "app:<site>".
std::vector<std::string> resolutionInstalls(const Decisions& d);

}  // namespace panel::migration
