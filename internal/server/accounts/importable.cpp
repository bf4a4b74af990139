#include "internal/server/accounts/importable.h"

#include <algorithm>
#include <utility>

#include "internal/account/account.h"

namespace panel::server {

std::vector<ImportableUser> importableUsers(const std::vector<system::SysUser>& hostUsers,
                                            const std::vector<model::Account>& accounts) {
  // The accounts come in user-name order (the records' order), so that the names taken are
  // looked up without building a set of every account on each request.
  auto taken = [&](const std::string& name) {
    auto it = std::lower_bound(
        accounts.begin(), accounts.end(), name,
        [](const model::Account& a, const std::string& n) { return a.Username < n; });
    return it != accounts.end() && it->Username == name;
  };
  std::vector<ImportableUser> out;
  for (const system::SysUser& u : hostUsers) {
    if (u.UID < account::kFirstUID || u.UID >= account::kEndUID || taken(u.Username)) continue;
    out.push_back({.Username = u.Username, .UID = u.UID, .Home = u.Home, .Shell = u.Shell});
  }
  return out;
}

base::Result<std::shared_ptr<const ImportableSet>> ImportableCache::Get() const {
  // Both sources answer the same shared snapshot while they are unchanged, so that comparing
  // the snapshots says whether the answer still holds.
  std::shared_ptr<const system::PasswdEntries> entries = TRY(passwd.Get());
  std::shared_ptr<const std::vector<model::Account>> all = TRY(accounts.All());
  std::scoped_lock lock(mu);
  if (answer && entries == fromPasswd && all == fromAccounts) return answer;
  auto fresh = std::make_shared<ImportableSet>();
  fresh->users = importableUsers(system::SystemUsers(*entries, account::kFirstUID), *all);
  fresh->names.reserve(fresh->users.size());
  for (const ImportableUser& u : fresh->users) fresh->names.push_back(u.Username);
  fromPasswd = std::move(entries);
  fromAccounts = std::move(all);
  answer = std::move(fresh);
  return answer;
}

}  // namespace panel::server
