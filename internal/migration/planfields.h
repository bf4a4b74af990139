#pragma once
// The plan fields a migration shows and overrides per account: the 21 numeric limits (with
// their label keys, units and groups) and the 15 capability switches, the limits of a source
// plan read into a map by key, and the capabilities a source account actually uses. Setting a
// field by key and merging overrides into an account are the restore engine's
// (restore::setPlanField, restore::mergePlanOverrides), which stores them with the account.
//
//   for (const PlanLimitField& f : planLimitFields()) show(T.T(f.Label), vals[f.Key], f.Unit);

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/backup/manifest.h"
#include "internal/restore/planoverrides.h"

namespace panel::migration {

using restore::applyPlanOverrides;
using restore::atoiOr0;
using restore::mergePlanOverrides;
using restore::setPlanField;

// One numeric limit: its key, its label's catalogue key, its unit ("" for a count) and its
// group ("limits", "mysql" for every database limit, or "resources").
struct PlanLimitField {
  std::string_view Key;
  std::string_view Label;
  std::string_view Unit;
  std::string_view Group;
};

// One capability switch by key, with its label's catalogue key.
struct PlanCapField {
  std::string_view Key;
  std::string_view Label;
};

// The limit table in display order: the 11 account limits, the 5 database limits, the 5
// resource limits.
std::span<const PlanLimitField> planLimitFields();
// The capability table in display order.
std::span<const PlanCapField> planCapFields();

// Every one of the 21 limit keys with its value.
std::map<std::string, int64_t> planLimitFieldVals(const backup::PlanLimits& l);

// The capability keys the source account uses (cron jobs, databases, zones, and per item the
// first rule that matches it); keys it does not use are absent or false.
std::map<std::string, bool> accountFeatures(const backup::Manifest& m);

}  // namespace panel::migration
