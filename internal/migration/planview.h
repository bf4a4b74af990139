#pragma once
// The plan and address step of one account in the wizard: which plan the account gets here
// (the source plan recreated, recreated under a new name, or a local plan), whether it fits a
// chosen local plan, how the source plan compares with a local plan of the same name, and
// which of this server's addresses its sites use.
//
//   MigratePlanView v = migratePlanView(env, manifest, target, admin, decisions, *T);

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/error.h"
#include "internal/migration/resolutions.h"
#include "internal/model/account.h"

namespace panel::i18n {
class Catalog;
}

namespace panel::migration {

struct MigrateCap {
  std::string Key{};
  std::string Label{};
  bool On = false;    // the source plan grants it
  bool Used = false;  // the source account uses it
};

struct MigrateLimitField {
  std::string Key{};
  std::string Label{};
  int64_t Value = 0;
  std::string Unit{};
  std::string Group{};
};

struct MigratePlanDiff {
  std::string Label{};
  std::string Source{};
  std::string Local{};
};

struct MigratePlanFit {
  std::string Metric{};
  std::string Used{};
  std::string Limit{};
  bool OK = false;
};

struct MigrateSiteIP {
  std::string Domain{};
  std::string SourceIP{};
  std::vector<std::string> Options{};
  std::string Default{};
};

struct MigratePlanView {
  std::string SourcePlan{};
  std::vector<std::string> LocalPlans{};
  std::string Mode{};
  std::string Selected{};
  std::string NewName{};
  std::vector<MigratePlanFit> Fit{};
  bool FitOK = true;
  bool AllowOverride = false;
  std::vector<std::string> PlanIPs{};
  std::vector<std::string> AllServerIPs{};
  std::vector<MigrateSiteIP> Sites{};
  std::string SingleIP{};
  bool CanOverride = false;
  std::vector<MigrateCap> Caps{};
  std::vector<MigrateLimitField> Limits{};
  bool LocalExists = false;
  bool Identical = false;
  std::vector<MigratePlanDiff> PlanDiffs{};
  std::string SuggestName{};
};

// What the view reads of this server.
struct PlanViewEnv {
  // The plans in the store's listing order.
  std::function<base::Result<std::vector<model::Plan>>()> listPlans{};
  std::function<base::Result<model::Plan>(std::string_view name)> getPlan{};
  // The addresses a plan offers.
  std::function<std::vector<std::string>(const model::Plan&)> planAddrs{};
  // The addresses an account's current plan allows.
  std::function<std::vector<std::string>(std::string_view account)> accountAddrs{};
  // The interface addresses of this server, as listed.
  std::vector<std::string> serverAddrs{};
  std::string mainIP{};
};

MigratePlanView migratePlanView(const PlanViewEnv& env, const backup::Manifest& m,
                                std::string_view target, bool admin, const Decisions& d,
                                const i18n::Catalog& T);
// The fit rows of the manifest against a local plan (sites, databases, PostgreSQL databases,
// mailboxes, FTP accounts, zones, disk) and whether all fit; none and true when the plan does
// not load.
std::pair<std::vector<MigratePlanFit>, bool> migratePlanFit(const PlanViewEnv& env,
                                                            const backup::Manifest& m,
                                                            std::string_view plan,
                                                            const i18n::Catalog& T);
// name-migrated, else name-migrated-2 … -50, the first that no plan has (the last when all do).
std::string suggestPlanName(const PlanViewEnv& env, std::string_view name);
std::vector<std::string> localPlanNames(const PlanViewEnv& env);
std::vector<std::string> migrateIPCandidates(const PlanViewEnv& env, std::string_view target,
                                             bool admin, const Decisions& d);
void fillMigrateIPs(const PlanViewEnv& env, MigratePlanView& v, const backup::Manifest& m,
                    std::string_view target, bool admin, const Decisions& d);
std::vector<MigrateCap> buildAccountCaps(const backup::Manifest& m, const i18n::Catalog& T);
std::vector<MigrateLimitField> buildAccountLimits(const backup::Manifest& m,
                                                  const i18n::Catalog& T);
std::vector<MigratePlanDiff> planDiffs(const backup::PlanLimits* source,
                                       const backup::PlanLimits* local, const i18n::Catalog& T);
// "unlimited" for 0, else the number and the unit.
std::string numLabel(int64_t v, std::string_view unit, const i18n::Catalog& T);
std::string onOff(bool on, const i18n::Catalog& T);
// The addresses other than loopback and link-local ones: IPv4 sorted, then IPv6 sorted.
std::vector<std::string> allServerIPs(const std::vector<std::string>& addrs);
// The source address when offered, else the first candidate, else "".
std::string ipDefault(std::string_view sourceIP, const std::vector<std::string>& candidates);

}  // namespace panel::migration
