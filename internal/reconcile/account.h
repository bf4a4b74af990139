#pragma once
// The systemd slice unit that confines a hosting account's processes: CPU, memory and task
// limits from the account's Limits, in "/etc/systemd/system/hosting-<user>.slice". The accounts
// code applies the account's Plan and reloads the service manager when the unit changed.
//
//   reconcile::Plan plan = TRY(reconcile::AccountPlan(acct));
//   reconcile::Applied applied = plan.Apply();

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/account.h"
#include "internal/reconcile/reconcile.h"

namespace panel::reconcile {

// The directory of the host's own systemd units.
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";

// "/etc/systemd/system/hosting-<user>.slice". The name is taken as it is: callers pass a user
// name that passed the user-name rule.
std::string SlicePath(std::string_view user);

// The account's PHP-FPM masters, "phpfpm-<user>-<series>.service" ("8.3" or "8.3-zts") in
// kUnitDir, sorted: the units that run as long as the account serves sites, and which must stop
// before its password entry changes or goes.
std::vector<std::string> PoolUnits(std::string_view user);

// The content of the account's slice unit. A limit of 0 or less leaves its line out. Fails for
// a user name that breaks the user-name rule, which would otherwise reach the unit text.
base::Result<std::string> RenderSlice(const model::Account& acct);

// The account's slice unit: SlicePath of its user name, mode 0644, RenderSlice's content.
base::Result<Artifact> SliceUnit(const model::Account& acct);

// The plan for one account: its slice unit, with DaemonReload set.
base::Result<Plan> AccountPlan(const model::Account& acct);

}  // namespace panel::reconcile
