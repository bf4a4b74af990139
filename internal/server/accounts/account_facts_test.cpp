/*
 * Tests the usage loop's timing and shutdown, the quota commands, the site counts behind the
 * plan-limit notices, and the plan answers of the account facts. The loop tests read their results
 * after the inner scope has closed, because the loop's destructor joins the worker there. The
 * others save records straight into a panel fixture's store and then ask the panel's own managers,
 * with a fake setquota recording its calls for the quota test.
 */
#include "internal/server/accounts/account_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/site.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/usage/usage.h"

namespace panel::server {
namespace {

using namespace std::chrono_literals;

TEST(UsageLoop, RunsAtOnceThenEachIntervalAndStopsWithoutWaitingItOut) {
  std::atomic<int> runs = 0;
  auto started = std::chrono::steady_clock::now();
  {
    UsageLoop loop([&] { ++runs; }, 50ms);
    // The 30 second bound makes a loop that never passes fail the check below instead of hanging
    // the test.
    while (loop.passes() < 3 && std::chrono::steady_clock::now() - started < 30s)
      std::this_thread::sleep_for(5ms);
    EXPECT_GE(loop.passes(), 3);
  }
  // The first loop has been joined by now, so the count is final and can serve as the base for the
  // second loop.
  int after = runs;
  // An hour's interval does not hold up the stop.
  auto t0 = std::chrono::steady_clock::now();
  {
    UsageLoop slow([&] { ++runs; }, std::chrono::hours(1));
    while (slow.passes() < 1) std::this_thread::sleep_for(1ms);
  }
  // The stop ends the wait for the next pass, far short of the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  // Exactly one more: the pass at the start ran, and waking the hour's wait ended the loop without
  // another pass.
  EXPECT_EQ(runs, after + 1);
}

TEST(UsageLoop, RunsTheFirstStepOnceBeforeThePasses) {
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](const char* what) {
    // The notes come from the worker thread; the lock is not needed for the checks below, which
    // run after the join.
    std::lock_guard lock(mu);
    seen.push_back(what);
  };
  {
    UsageLoop loop([&] { note("pass"); }, 10ms, [&] { note("first"); });
    while (loop.passes() < 3) std::this_thread::sleep_for(1ms);
  }
  // Three finished passes plus the first step give at least four entries.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], "first");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "first"), 1);
}

// The usage loop's first step gives every account the quota its record holds, on the file
// system of its home.
TEST(ApplyDiskQuotas, SetsEachAccountsQuotaOnItsHome) {
  system::testing::FakeTools tools;
  tools.Add("setquota");
  servertest::Panel panel;
  // One account with a limit and one with 0, to show that an unlimited account still gets its
  // command.
  for (auto [user, mb] : {std::pair{"alice", 100}, {"bob", 0}}) {
    model::Account a;
    a.Username = user;
    a.Home = std::string("/home/") + user;
    a.Limits.DiskQuotaMB = mb;
    ASSERT_TRUE(state::Save(*panel.srv->store, "accounts", user, a));
  }
  // A host without user quotas anywhere runs nothing.
  applyDiskQuotas(*panel.srv->accountMgr,
                  system::ParseMountinfo("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                         "21 20 8:2 / /home rw - ext4 /dev/sda2 rw\n"));
  // Neither mount carries a user quota option, so the function returns before it looks at the
  // accounts.
  EXPECT_EQ(tools.calls(), "");
  applyDiskQuotas(*panel.srv->accountMgr,
                  system::ParseMountinfo("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                         "21 20 8:2 / /home rw - ext4 /dev/sda2 rw,usrquota\n"));
  std::string calls = tools.calls();
  // 100 MB becomes 100 * 1024 = 102400 blocks of 1 KiB, as both soft and hard limit; the two zeros
  // after them leave the number of files unlimited. The last argument is the mount point that
  // holds the home, not the home itself.
  EXPECT_NE(calls.find("setquota -u -- alice 102400 102400 0 0 /home\n"), std::string::npos)
      << calls;
  // Zeros in every field mean no limit to setquota.
  EXPECT_NE(calls.find("setquota -u -- bob 0 0 0 0 /home\n"), std::string::npos) << calls;
}

// The plan-limit notices count the account's sites; what has no subsystem yet is not counted.
TEST(UsageHooks, CountTheSitesForThePlanLimitNotices) {
  servertest::Panel panel;
  model::Plan gold;
  gold.Name = "Gold";
  gold.MaxSites = 2;
  ASSERT_TRUE(panel.srv->plans->Save(gold));
  model::Account a;
  a.Username = "alice";
  a.Plan = "Gold";
  ASSERT_TRUE(state::Save(*panel.srv->store, "accounts", "alice", a));
  // Two sites for alice reach her plan's limit of 2; the one of bob must not be counted for her.
  for (auto [id, owner] :
       {std::pair{"a.example", "alice"}, {"b.example", "alice"}, {"c.example", "bob"}}) {
    model::Site site;
    site.ID = site.Domain = id;
    site.Owner = owner;
    ASSERT_TRUE(state::Save(*panel.srv->store, "sites", id, site));
  }
  usage::Hooks hooks = usageHooks(*panel.srv);
  ASSERT_TRUE(hooks.count);
  EXPECT_EQ(hooks.count("alice", "sites"), 2);
  // A user without sites counts as 0 even with no account record, while an uncounted kind below
  // gives no value.
  EXPECT_EQ(hooks.count("carol", "sites"), 0);
  EXPECT_EQ(hooks.count("alice", "databases"), std::nullopt);

  std::vector<std::string> told;
  // Replaces the real notification with a recorder that keeps the user, level and title.
  hooks.notifyUser = [&](const std::string& user, const std::string&, const std::string& level,
                         const std::string& title,
                         const std::string&) { told.push_back(user + " " + level + " " + title); };
  usage::LimitWatch watch;
  watch.Check(*panel.srv->accountMgr, *panel.srv->usage, 80, hooks);
  // With 2 of 2 sites used, the one notice is the error for a reached limit; kinds without a count
  // add nothing.
  EXPECT_EQ(told, (std::vector<std::string>{"alice error Sites limit reached"}));
}

TEST(AccountManagerFacts, AnswersFromTheAccountManager) {
  servertest::Panel panel;
  model::Plan gold;
  gold.Name = "Gold";
  gold.MaxSites = 7;
  ASSERT_TRUE(panel.srv->plans->Save(gold));
  model::Account a;
  a.Username = "alice";
  a.Plan = "Gold";
  // Only the keys listed here are taken from Overrides, so MaxSites stays at Gold's 7 although the
  // overrides hold a default value for it.
  a.Overridden = {"max_mailboxes"};
  a.Overrides = model::Plan{};
  a.Overrides->MaxMailboxes = 3;
  ASSERT_TRUE(state::Save(*panel.srv->store, "accounts", "alice", a));
  panel.AddAccount("bob");

  AccountFacts& facts = *panel.srv->accounts;
  EXPECT_EQ(*facts.accountNames(), (std::vector<std::string>{"alice", "bob"}));
  model::Plan eff = facts.userPlan("alice");
  EXPECT_EQ(eff.MaxSites, 7);
  EXPECT_EQ(eff.MaxMailboxes, 3);
  // No account: the built-in plan.
  model::Plan none = facts.userPlan("carol");
  EXPECT_EQ(none.Name, "Default");
  EXPECT_EQ(none.MaxForwardDests, 10);
  EXPECT_EQ(none.MaxSites, 0);
  EXPECT_FALSE(facts.loadAccount("carol"));
  EXPECT_EQ(facts.usageDiskBytes("alice"), 0);
}

}  // namespace
}  // namespace panel::server
