#include "internal/server/accounts/account_facts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using namespace std::chrono_literals;

TEST(UsageLoop, RunsAtOnceThenEachIntervalAndStopsWithoutWaitingItOut) {
  std::atomic<int> runs = 0;
  auto started = std::chrono::steady_clock::now();
  {
    UsageLoop loop([&] { ++runs; }, 50ms);
    while (loop.passes() < 3 && std::chrono::steady_clock::now() - started < 5s)
      std::this_thread::sleep_for(5ms);
    EXPECT_GE(loop.passes(), 3);
  }
  int after = runs;
  // An hour's interval does not hold up the stop.
  auto t0 = std::chrono::steady_clock::now();
  {
    UsageLoop slow([&] { ++runs; }, std::chrono::hours(1));
    while (slow.passes() < 1) std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(runs, after + 1);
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
