/*
 * Answers the panel's questions about accounts from the account manager and the usage collector,
 * builds the lists the collector counts from, sets disk quotas and runs a repeating pass on a
 * worker thread. A list that cannot be read turns into an empty result, so a pass does less work
 * instead of failing. The loop's mutex guards its stop flag and pass counter, and the callbacks
 * run outside it.
 */
#include "internal/server/accounts/account_facts.h"

#include <utility>

#include "internal/site/manager.h"
#include "internal/system/admin.h"

namespace panel::server {

base::Result<model::Account> AccountManagerFacts::loadAccount(std::string_view user) {
  return accounts.Get(user);
}

base::Result<std::vector<std::string>> AccountManagerFacts::accountNames() {
  return accounts.Names();
}

base::Result<std::shared_ptr<const std::vector<std::string>>>
AccountManagerFacts::sharedAccountNames() {
  return accounts.SharedNames();
}

// Falls back to the built-in plan on any failed load, not only for an unknown user, so callers
// need no error path.
model::Plan AccountManagerFacts::userPlan(std::string_view user) {
  auto acct = accounts.Get(user);
  if (!acct) return account::BuiltinPlan();
  return accounts.EffectivePlan(*acct);
}

model::Plan AccountManagerFacts::accountPlan(const model::Account& acct) {
  return accounts.EffectivePlan(acct);
}

int64_t AccountManagerFacts::usageDiskBytes(std::string_view user) { return usage.Get(user).Disk; }

std::vector<usage::SiteInfo> usageSites(const state::Store& store, const site::Manager& sites) {
  std::vector<usage::SiteInfo> out;
  auto ids = store.List(site::kKind);
  if (!ids) return out;
  for (const std::string& id : *ids) {
    // An unreadable record costs its own site's count, not every other site's.
    auto rec = sites.Get(id);
    // The log path is derived from the owner, so a record without one has nothing to count.
    if (!rec || rec->Owner.empty()) continue;
    out.push_back(
        {.Owner = rec->Owner, .AccessLog = site::DefaultAccessLog(rec->Owner, rec->Domain)});
  }
  return out;
}

std::vector<usage::AccountInfo> usageAccounts(const account::Manager& accounts) {
  std::vector<usage::AccountInfo> out;
  auto list = accounts.All();
  if (!list) return out;
  for (const model::Account& a : **list)
    out.push_back({.Name = a.Username, .Home = a.Home.empty() ? "/home/" + a.Username : a.Home});
  return out;
}

std::optional<int64_t> usageCount(const site::Manager& sites, const std::string& user,
                                  std::string_view what) {
  if (what != "sites") return std::nullopt;
  auto owned = sites.ListByOwner(user);
  // No value means "not known", which callers can tell apart from an account that owns zero sites.
  if (!owned) return std::nullopt;
  return static_cast<int64_t>(owned->size());
}

void applyDiskQuotas(const account::Manager& accounts, const std::vector<system::Mount>& mounts) {
  // One read of the mount table for every account; nothing to set where no file system has
  // user quotas.
  if (std::none_of(mounts.begin(), mounts.end(), system::HasUserQuota)) return;
  auto list = accounts.List();
  if (!list) return;
  for (const model::Account& a : *list) {
    std::string home = a.Home.empty() ? "/home/" + a.Username : a.Home;
    // A limit of 0 is passed on as well, which clears a quota set earlier.
    base::Ignore(system::SetDiskQuota(a.Username, home, a.Limits.DiskQuotaMB, mounts));
  }
}

// The thread starts inside the initializer list; worker is declared last, so the mutex, the flag
// and the counter exist before run() touches them.
UsageLoop::UsageLoop(std::function<void()> pass, std::chrono::milliseconds interval,
                     std::function<void()> first)
    : pass(std::move(pass)),
      interval(interval),
      first(std::move(first)),
      worker([this] { run(); }) {}

UsageLoop::~UsageLoop() { stop(); }

void UsageLoop::stop() {
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard lock(mu);
    stopping = true;
  }
  cv.notify_all();
  // After the first stop the thread is no longer joinable, so the destructor can follow an
  // explicit stop.
  if (worker.joinable()) worker.join();
}

int64_t UsageLoop::passes() const {
  std::lock_guard lock(mu);
  return done;
}

void UsageLoop::run() {
  if (first) first();
  std::unique_lock lock(mu);
  while (!stopping) {
    // Unlocked during the pass, so that stop() can set the flag and passes() can read the counter
    // while a long pass runs.
    lock.unlock();
    pass();
    lock.lock();
    ++done;
    // The interval counts from the end of a pass, so passes never overlap; the predicate sends a
    // spurious wake-up back to waiting.
    cv.wait_for(lock, interval, [this] { return stopping; });
  }
}

}  // namespace panel::server
