#pragma once
// The assessment of one source account against this server: an ordered list of check rows (what
// carries over cleanly, what changes on the way, what stops it) from the account's manifest,
// this server's description, the source server's (absent when it could not be fetched) and a
// few facts read here. It only reads; the caller fetches everything from the source first.
//
//   auto rows = migrateCompatChecks(manifest, &here, source ? &*source : nullptr, env, *T);

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/error.h"
#include "internal/migration/records.h"
#include "internal/model/account.h"

namespace panel::i18n {
class Catalog;
}

namespace panel::migration {

// One check row. Category is "plan", "dbengine", "pg", "php", "runtime", "webstack",
// "mailstack" or "dns"; Level is "ok", "info", "warn" or "block"; Action is empty on "ok".
struct MigrateCheck {
  std::string Category{};
  std::string Label{};
  std::string Level{};
  std::string Detail{};
  std::string Action{};
};

// What the checks read on this server besides its own description.
struct CompatEnv {
  std::string WebVariant{};              // the installed web-stack variant
  std::string MailStack{};               // the configured mail stack
  std::string DNSFamily{};               // the installed DNS engine's family; empty when none
  std::vector<std::string> PHPSeries{};  // installed, ascending text order
  std::vector<std::string> NodeSeries{};
  std::vector<std::string> PythonSeries{};
  // The local plan of a name; any error counts as no such plan.
  std::function<base::Result<model::Plan>(std::string_view)> Plan{};
};

// The check rows: plan, account access, database engines, PHP and runtime versions, PHP
// extensions, PHP handlers, stacks and DNS, custom web snippets, web security, in that order.
// here or source may be null when unknown.
std::vector<MigrateCheck> migrateCompatChecks(const backup::Manifest& m,
                                              const MigrateServerInfo* here,
                                              const MigrateServerInfo* source, const CompatEnv& env,
                                              const i18n::Catalog& T);

// The seven account limits where the local plan is tighter than the source plan, as
// "Disk 500 MB (was 1000 MB)".
std::vector<std::string> planShortfalls(const backup::PlanLimits& source, const model::Plan& local,
                                        const i18n::Catalog& T);

// Whether the local engine text names another family than the source's, or an older version.
bool dbFamilyOrVersionDiffers(std::string_view source, std::string_view local);

}  // namespace panel::migration
