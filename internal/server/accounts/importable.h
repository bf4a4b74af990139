#pragma once
// The host users an administrator may adopt as hosting accounts: the users of the password file
// in the accounts' id range that no account holds yet. A host with thousands of accounts has
// thousands of such lines, and the Users page and the adopt form's suggestions ask for this set
// on every view and key stroke, so ImportableCache works it out once per change of the password
// file or of the account records and shares the answer until then.
//
//   ImportableCache importable(accountMgr);
//   auto set = TRY(importable.Get());  // set->users, set->names

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/account.h"
#include "internal/system/admin.h"
#include "internal/system/passwd.h"

namespace panel::account {
class Manager;
}

namespace panel::server {

struct ImportableUser {
  std::string Username;
  int64_t UID = 0;
  std::string Home;
  std::string Shell;
};
// The host users with an id in [1000, 65000) that have no account, in file order; accounts
// come in user-name order (the records' order).
std::vector<ImportableUser> importableUsers(const std::vector<system::SysUser>& hostUsers,
                                            const std::vector<model::Account>& accounts);

// One answer of ImportableCache: the users and, in the same order, their names.
struct ImportableSet {
  std::vector<ImportableUser> users;
  std::vector<std::string> names;
};

class ImportableCache {
 public:
  // passwd is the host's password file unless a test gives its own.
  explicit ImportableCache(const account::Manager& accounts,
                           const system::PasswdFile& passwd = system::HostPasswd())
      : accounts(accounts), passwd(passwd) {}

  // The importable users of the password file and the account records as they are now.
  base::Result<std::shared_ptr<const ImportableSet>> Get() const;

 private:
  const account::Manager& accounts;
  const system::PasswdFile& passwd;
  mutable std::mutex mu;  // guards the three below
  mutable std::shared_ptr<const system::PasswdEntries> fromPasswd;
  mutable std::shared_ptr<const std::vector<model::Account>> fromAccounts;
  mutable std::shared_ptr<const ImportableSet> answer;
};

}  // namespace panel::server
