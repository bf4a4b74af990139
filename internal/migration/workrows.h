#pragma once
// The rows of the wizard's work list: per selected source account the local account that
// receives it, a verdict, and one status button per area (account, web, MySQL, PostgreSQL,
// mail, DNS, files). An area's status is the worst of its check rows and of its decision rows
// that the batch has not decided yet. Each row asks the source for the account's manifest
// afresh.
//
//   MigrateWorkRow row = buildWorkRow(env, user, "alice", admin, batch, *T);

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/migration/assess.h"
#include "internal/migration/resolutions.h"
#include "internal/model/backup.h"
#include "internal/restore/restore.h"

namespace panel::migration {

// One area button.
struct MigrateStack {
  std::string Key{};
  std::string Icon{};
  std::string Label{};
  std::string Status{};  // "ok", "info", "choose" or "block"
  std::string Note{};
};

struct MigrateWorkRow {
  std::string Username{};
  std::string Target{};
  std::string Verdict{};  // "ready", "decide" or "blocked"
  std::vector<MigrateStack> Stacks{};
};

// What a work row reads besides the batch: the source account's manifest, the restore analysis
// of a manifest for a local account, and this server's and the source's facts (either may be
// null).
struct WorkRowEnv {
  std::function<base::Result<backup::Manifest>(std::string_view account)> manifest{};
  std::function<base::Result<restore::RestoreReport>(const backup::Manifest&,
                                                     std::string_view target)>
      analyze{};
  LocalFacts local{};
  CompatEnv compat{};
  const MigrateServerInfo* here = nullptr;
  const MigrateServerInfo* source = nullptr;
};

// The area of a check or decision row's category; empty for none.
std::string_view stackArea(std::string_view category);

// The level of every area that has one: plan checks at their level, other checks only at
// "info", undecided decision rows at "choose" (warn) or "block"; with the batch's override no
// area stays at "block".
std::map<std::string, std::string> stackWorst(
    const backup::Manifest& m, const std::vector<MigrateResolution>& rows,
    const model::MigrationBatch& b, std::string_view account, const i18n::Catalog& T,
    const MigrateServerInfo* here, const MigrateServerInfo* source, const CompatEnv& compat);

// The buttons in area order, the optional ones only for what the account has.
std::vector<MigrateStack> stackButtons(const backup::Manifest& m,
                                       const std::map<std::string, std::string>& levels,
                                       const i18n::Catalog& T);

// The local account that receives account: an administrator's "target" answer, else the
// account's own name; the user's own name for anyone else.
std::string workRowTarget(std::string_view user, std::string_view account, bool admin,
                          const model::MigrationBatch& b);

MigrateWorkRow buildWorkRow(const WorkRowEnv& env, std::string_view user, std::string_view account,
                            bool admin, const model::MigrationBatch& b, const i18n::Catalog& T);

}  // namespace panel::migration
