#pragma once
// Per-account plan overrides set by field key: the keys of a plan's numeric limits, its
// resource group and its capability switches (two of them stored inverted), and the merging of
// such overrides into an account's override plan and its list of overridden TOML keys.
//
//   auto [plan, keys] = mergePlanOverrides(acct, {{"disk_mb", "2048"}, {"allow_cron", "1"}});

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/account.h"

namespace panel::restore {

// The decimal integer in the trimmed text; 0 when it is not one.
int64_t atoiOr0(std::string_view text);

// Sets one field of p by its key and returns the TOML key of what it set ("resources" for the
// resource limits, "mysql_off" and "dns_zones_off" for the inverted switches); empty when the
// key names no field. A switch is on exactly when the value is "1".
std::string setPlanField(model::Plan& p, std::string_view key, std::string_view value);

// Sets every override on p and returns overridden extended by the keys set, each once.
std::vector<std::string> applyPlanOverrides(model::Plan& p, std::vector<std::string> overridden,
                                            const std::map<std::string, std::string>& overrides);

// The account's override plan and overridden keys with the overrides applied; unchanged when
// there are none. The resource limits override as one group: when the account does not
// override the group yet, an override of one of them starts the group from given (the plan the
// account gets), so the limits not named keep that plan's values instead of becoming unlimited.
std::pair<std::optional<model::Plan>, std::vector<std::string>> mergePlanOverrides(
    const model::Account& acct, const std::map<std::string, std::string>& overrides,
    const model::Plan* given = nullptr);

}  // namespace panel::restore
