#pragma once
// The hosting accounts as the rest of the shell sees them (AccountFacts over the account
// manager and the usage collector), the sources the collector counts from, and the usage loop:
// one task that runs a collector pass, the traffic enforcement and the plan-limit notices every
// interval, and stops when the application object goes.
//
//   auto facts = std::make_unique<AccountManagerFacts>(*accountMgr, *usage);
//   UsageLoop loop([&] { runUsagePass(...); }, std::chrono::minutes(15));

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/account/account.h"
#include "internal/server/facts.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/usage/usage.h"

namespace panel::server {

class AccountManagerFacts : public AccountFacts {
 public:
  AccountManagerFacts(account::Manager& accounts, const usage::Collector& usage)
      : accounts(accounts), usage(usage) {}

  base::Result<model::Account> loadAccount(std::string_view user) override;
  base::Result<std::vector<std::string>> accountNames() override;
  base::Result<std::shared_ptr<const std::vector<std::string>>> sharedAccountNames() override;
  model::Plan userPlan(std::string_view user) override;
  model::Plan accountPlan(const model::Account& acct) override;
  int64_t usageDiskBytes(std::string_view user) override;

 private:
  account::Manager& accounts;
  const usage::Collector& usage;
};

// The access logs of every site with its owner (the site's default access log under the
// owner's log tree); empty when the site records cannot be read.
std::vector<usage::SiteInfo> usageSites(const state::Store& store, const site::Manager& sites);
// Every account with its home; empty when the accounts cannot be listed.
std::vector<usage::AccountInfo> usageAccounts(const account::Manager& accounts);

// What the plan-limit notices count of an account ("sites", "databases", "mailboxes"): the
// number of its site records; none for what no subsystem keeps yet, or when the sites cannot be
// listed.
std::optional<int64_t> usageCount(const site::Manager& sites, const std::string& user,
                                  std::string_view what);

// Sets every account's disk quota from its record (the usage loop does it once at start) on
// the file system of the mount table mounts that holds its home; failures are ignored, the
// account's next change sets it again.
void applyDiskQuotas(const account::Manager& accounts,
                     const std::vector<system::Mount>& mounts = system::ReadMounts());

// Runs first (when given) and pass on its own thread at once, then pass every interval until
// stopped. stop (and the destructor) wakes the wait and joins; a pass that is running finishes
// first.
class UsageLoop {
 public:
  UsageLoop(std::function<void()> pass, std::chrono::milliseconds interval,
            std::function<void()> first = {});
  ~UsageLoop();
  UsageLoop(const UsageLoop&) = delete;
  UsageLoop& operator=(const UsageLoop&) = delete;
  void stop();
  // The number of passes finished so far.
  int64_t passes() const;

 private:
  void run();

  std::function<void()> pass;
  std::chrono::milliseconds interval;
  std::function<void()> first;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  int64_t done = 0;
  std::thread worker;
};

}  // namespace panel::server
