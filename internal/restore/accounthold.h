#pragma once
// One restore, or migration into an account, at a time per account: a second one would set the
// home aside under the first, which would go on writing into the set-aside home through the
// folders it holds open. A hold is taken on the account's name for as long as its object lives;
// the thread that holds it may take it again, so a migration's run holds the account from its
// start and restores into it through the engine, which takes it too.
//
//   restore::AccountHold hold = TRY(restore::HoldAccount("bob", "job j12 “Restore bob”"));
//   ...  // restore into bob; the hold ends with the object

#include <string>

#include "internal/base/error.h"

namespace panel::restore {

class AccountHold {
 public:
  AccountHold() = default;
  AccountHold(AccountHold&& o) noexcept : account(std::move(o.account)) { o.account.clear(); }
  AccountHold& operator=(AccountHold&& o) noexcept;
  AccountHold(const AccountHold&) = delete;
  AccountHold& operator=(const AccountHold&) = delete;
  ~AccountHold() { release(); }

 private:
  friend base::Result<AccountHold> HoldAccount(const std::string& account, std::string by);
  explicit AccountHold(std::string account) : account(std::move(account)) {}
  void release();
  std::string account;  // empty: holds nothing
};

// Holds account for the work that by names ("job j12 “Restore bob”"); while another thread holds
// it, refused in words naming the work that holds it.
base::Result<AccountHold> HoldAccount(const std::string& account, std::string by);
// The words HoldAccount refuses account with now, naming the work that holds it; empty when
// none does. For a page that refuses to start what the hold would refuse.
std::string AccountBusy(const std::string& account);

}  // namespace panel::restore
