#pragma once
// The cage side of account changes: the cage apply of one account (build or release, run by
// the cage jobs of the Users, account and jails pages), the account deletion's cage removal,
// the start-up reconcilers that heal login shells, cage mounts and account directories, and the
// fan-outs that other subsystems call after PHP builds or database servers change. Site removal,
// cron files and the web apply go to the work given as fallback.
//
//   auto work = std::make_unique<PanelAccountWork>(deps);
//   work->startReconcilers();

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/account/account.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/account.h"
#include "internal/server/accounts/users.h"
#include "internal/state/state.h"

namespace panel::server {

struct AccountWorkDeps {
  state::Store& store;
  account::Manager& accounts;
  // The site deletion of the site pages: record, generated configuration, web apply, DNS.
  std::function<base::Result<void>(const std::string& id, base::Writer& log)> deleteSite;
  // Cron removal and the web apply.
  std::unique_ptr<AccountWork> fallback;
};

class PanelAccountWork : public AccountWork {
 public:
  explicit PanelAccountWork(AccountWorkDeps deps) : deps(std::move(deps)) {}
  // Waits for the start-up reconcilers.
  ~PanelAccountWork() override;

  base::Result<void> deleteSite(base::Writer& log, const model::Site& site) override;
  // Builds the cage of a caged account (jailed, not suspended, its plan allows a shell) or
  // releases one that has or had a cage. The record is read again when the work runs and only
  // its login shell is written back, so a suspension or plan change made meanwhile stays.
  base::Result<void> applyJail(base::Writer& log, const model::Account& acct) override;
  base::Result<void> removeCage(base::Writer& log, const std::string& user) override;
  base::Result<void> removeCron(base::Writer& log, const std::string& user) override;
  base::Result<void> applyWeb(base::Writer& log) override;

  // Installs jailkit when missing and builds the cage from the account's profile.
  base::Result<void> jailBuild(const model::Account& acct, base::Writer& log);
  // After a refused cage: the cage's remains go, and the login shell and the record are the
  // uncaged account's again.
  void putBackUncaged(const model::Account& acct, base::Writer& log);
  // Whether the account runs in a cage now.
  bool caged(const model::Account& acct) const;
  // The caged accounts, in store order.
  std::vector<model::Account> jailedShellAccounts() const;

  // Start-up: heal login shells, cage mounts and the accounts' configuration and log
  // directories, each on a task of its own.
  void startReconcilers();
  void reconcileJailShells();
  void reconcileCages();
  void reconcileAccountDirs();

  // Fan-outs over the cages for other subsystems' jobs.
  void refreshJailsPHP(base::Writer& log);
  void remountJailsMySQL(base::Writer& log);
  void refreshJailsPostgres(base::Writer& log);
  void unmountJailsPostgres(base::Writer& log);

 private:
  AccountWorkDeps deps;
  std::vector<std::jthread> reconcilers;
};

}  // namespace panel::server
