/*
 * Decides whether a stored record belongs to the account that now holds its owner's name, and
 * works out the plan an account really has. Ownership goes through OwnerCurrent, which looks the
 * account up and leaves the comparison to MadeFor. Plan overrides are merged by TOML key through
 * the codec, so no field is named here.
 */
#include "internal/model/account.h"

#include <set>

namespace panel::model {
namespace {

constexpr int64_t kDefaultForwardDests = 10;

}  // namespace

bool MadeFor(const Account& acct, const OwnerStamp& stamp, const base::Time& made) {
  // An equal time counts as the account's own record.
  if (stamp.IsZero()) return made >= acct.Created;
  return stamp.UID == acct.UID && stamp.Since == acct.Created;
}

bool OwnerCurrent(const OwnerAccountOf& accounts, std::string_view owner, const OwnerStamp& stamp,
                  const base::Time& made) {
  if (!accounts) return true;
  std::optional<Account> acct = accounts(owner);
  return !acct || MadeFor(*acct, stamp, made);
}

OwnerStamp OwnerStampNow(const OwnerAccountOf& accounts, std::string_view owner) {
  if (!accounts) return {};
  std::optional<Account> acct = accounts(owner);
  return acct ? StampOf(*acct) : OwnerStamp{};
}

Plan EffectivePlan(const Plan& base, const std::optional<Plan>& overrides,
                   const std::vector<std::string>& overridden) {
  Plan out = base;
  if (!overrides || overridden.empty()) return out;
  std::set<std::string, std::less<>> keys(overridden.begin(), overridden.end());
  // Must come before the copy, or a listed "name" would rename the plan.
  keys.erase("name");
  codec::CopyFieldsByKey(out, *overrides, keys);
  return out;
}

std::vector<std::string> OverridableFields() {
  std::vector<std::string> keys;
  for (std::string& key : codec::TOMLKeys<Plan>()) {
    if (key != "name") keys.push_back(std::move(key));
  }
  return keys;
}

int64_t ForwardDestLimit(const Plan* plan) {
  // Negative values take the default too: -5 gives 10.
  if (plan == nullptr || plan->MaxForwardDests <= 0) return kDefaultForwardDests;
  return plan->MaxForwardDests;
}

bool AllowMySQL(const Plan* plan) { return plan == nullptr || !plan->MySQLOff; }

}  // namespace panel::model

PANEL_CODEC_INSTANTIATE(panel::model::Account);
PANEL_CODEC_INSTANTIATE(panel::model::Plan);
