/*
 * Runs the traffic enforcement and the limit notices against real plan and account managers and a
 * real Collector, over log files in a temporary directory. Each test appends access log lines,
 * calls Collect and then hands the collector to EnforceTraffic or LimitWatch::Check, which see
 * only what the last pass merged. The hooks append a line per call to one list, so the tests check
 * the order of the effects as well as their content. Months change by assigning the clock field,
 * which the collector reads again at each pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/usage/usage.h"

namespace panel::usage {
namespace {

using system::testing::FakeTools;
using system::testing::InSandbox;
using system::testing::TempDir;
using system::testing::WriteFile;

constexpr int64_t kMiB = 1048576;

std::string hit(int64_t bytes) {
  return "h - - [t] \"GET / HTTP/1.1\" 200 " + std::to_string(bytes) + "\n";
}

// Accounts on a plan with a 100 MB traffic limit, each with one access log, and a collector
// over them; the hooks record what they are asked.
struct World {
  // Members are destroyed in reverse order, so the collector and the managers go before the store,
  // the configuration and the directory they were built from.
  TempDir root{"usage-test"};
  FakeTools tools;
  // Taken before the constructor body installs the fake tools, so that the destructor can put the
  // earlier value back for later tests.
  std::string oldStandIn = system::ServiceManagerStandIn();
  std::unique_ptr<state::Store> store;
  config::Store cfg;
  std::unique_ptr<plan::Manager> plans;
  std::unique_ptr<account::Manager> accounts;
  std::unique_ptr<Collector> collector;
  base::Time clock = base::Time::FromCivil({2026, 3, 20, 12, 0, 0, 0});
  std::vector<std::string> events;
  Hooks hooks;

  World() {
    tools.Add("systemctl");
    tools.Add("findmnt", "exit 1");
    system::SetServiceManagerStandIn(tools.path().str());
    store = std::move(*state::Store::Open(root.str()));
    cfg.Set(*config::Load(root.str()));
    plans = std::make_unique<plan::Manager>(*store);
    model::Plan metered;
    metered.Name = "Metered";
    metered.TrafficMB = 100;
    metered.DiskMB = 1;
    metered.MaxSites = 4;
    EXPECT_TRUE(plans->Save(metered));
    model::Plan open;
    open.Name = "Open";
    EXPECT_TRUE(plans->Save(open));
    accounts = std::make_unique<account::Manager>(*store, cfg, *plans);
    // An empty object is a usable state file. Without it the first pass would start the existing
    // logs at their current ends and count nothing of what a test wrote before it.
    WriteFile(root / "usage.json", "{}");
    // All four names are listed in every test; a log that does not exist is skipped by the pass.
    // No homes are given, so disk figures stay 0 and cause no notices.
    collector = std::make_unique<Collector>(
        root / "usage.json",
        [this] {
          std::vector<SiteInfo> out;
          for (const char* u : {"alice", "bob", "carol", "dave"}) out.push_back({u, log(u)});
          return out;
        },
        [] { return std::vector<AccountInfo>{}; }, [this] { return clock; });
    hooks.applyWeb = [this] { events.push_back("applyWeb"); };
    hooks.applyMailSuspension = [this](const std::string& u, bool on) {
      events.push_back((on ? "suspend mail of " : "lift mail of ") + u);
    };
    hooks.killUnit = [this](const std::string& u) { events.push_back("kill " + u); };
    hooks.notifyUser = [this](const std::string& user, const std::string& cat,
                              const std::string& level, const std::string& title,
                              const std::string& body) {
      events.push_back(user + " " + cat + " " + level + " " + title + ": " + body);
    };
    hooks.log = [this](std::string_view s) { events.push_back(std::string(s)); };
    // An empty answer makes Check leave the row out, which is not the same as a count of 0.
    hooks.count = [](const std::string& user, std::string_view what) -> std::optional<int64_t> {
      if (what == "sites" && user == "alice") return 3;
      return std::nullopt;
    };
  }
  ~World() { system::SetServiceManagerStandIn(oldStandIn); }
  std::string log(const std::string& user) { return root / (user + ".log"); }
  // Appending keeps the inode and the earlier bytes, so the next pass resumes at its saved offset.
  // The temporary stream is closed at the end of the statement, so the line is on disk before
  // Collect runs.
  void serve(const std::string& user, int64_t bytes) {
    std::ofstream(log(user), std::ios::app) << hit(bytes);
  }
  model::Account get(const std::string& user) { return *accounts->Get(user); }
};

TEST(EnforceTraffic, SuspendsAtTheLimitAndLiftsNextMonth) {
  World w;
  InSandbox([&] {
    ASSERT_TRUE(w.accounts->Create("alice", "Metered", false, ""));
    ASSERT_TRUE(w.accounts->Create("bob", "Metered", false, ""));
    ASSERT_TRUE(w.accounts->Create("carol", "Open", false, ""));
    ASSERT_TRUE(w.accounts->Create("dave", "Metered", false, ""));
    account::Change suspend;
    suspend.Suspended = true;
    ASSERT_TRUE(w.accounts->Update("dave", suspend));  // suspended by the administrator

    w.serve("alice", 100 * kMiB);   // exactly the limit: over
    w.serve("bob", 100'000'000);    // 100 decimal MB: under 100 MiB
    w.serve("carol", 1000 * kMiB);  // no limit on its plan
    w.serve("dave", 200 * kMiB);
    ASSERT_TRUE(w.collector->Collect());
    EnforceTraffic(*w.accounts, *w.collector, w.hooks);
    // Only alice appears: bob's 100,000,000 bytes are below 100 * 1048576 = 104,857,600, carol has
    // no limit, and dave is over but already suspended.
    EXPECT_EQ(w.events, (std::vector<std::string>{
                            "applyWeb", "suspend mail of alice", "kill hosting-alice.slice",
                            "traffic: auto-suspended \"alice\" (100/100 MB this month)",
                            "alice acct_suspended error Account suspended: Your account was "
                            "suspended after reaching its monthly traffic limit (100 MB). It "
                            "lifts automatically next month, or ask your administrator."}));
    EXPECT_TRUE(w.get("alice").TrafficSuspended);
    EXPECT_EQ(system::CurrentShell("alice"), "/usr/sbin/nologin");
    EXPECT_FALSE(w.get("bob").Suspended);
    EXPECT_FALSE(w.get("carol").Suspended);
    // The traffic flag must stay off for dave, since it is what would let the next month lift him.
    EXPECT_FALSE(w.get("dave").TrafficSuspended);

    // Over the limit again in the same month: nothing new.
    w.events.clear();
    ASSERT_TRUE(w.collector->Collect());
    EnforceTraffic(*w.accounts, *w.collector, w.hooks);
    EXPECT_TRUE(w.events.empty());

    // April: alice is lifted; dave stays suspended by the administrator.
    w.clock = base::Time::FromCivil({2026, 4, 1, 0, 10, 0, 0});
    // The pass is what resets the month; with only the clock moved, Get would still return March's
    // total.
    ASSERT_TRUE(w.collector->Collect());
    EnforceTraffic(*w.accounts, *w.collector, w.hooks);
    EXPECT_EQ(w.events, (std::vector<std::string>{
                            "applyWeb", "lift mail of alice",
                            "traffic: lifted auto-suspend for \"alice\"",
                            "alice acct_suspended info Account restored: Your account is active "
                            "again — its monthly traffic is back under the limit."}));
    EXPECT_FALSE(w.get("alice").Suspended);
    EXPECT_TRUE(w.get("dave").Suspended);
  });
}

TEST(LimitWatch, WarnsOnceAtTheThresholdAndAgainAtTheLimit) {
  World w;
  InSandbox([&] {
    ASSERT_TRUE(w.accounts->Create("alice", "Metered", false, ""));
    LimitWatch watch;
    // Clears the events first, so each check sees one pass alone, while the watch outside the
    // lambda keeps its levels between passes. With 0 bytes no line is written.
    auto pass = [&](int64_t bytes) {
      w.events.clear();
      if (bytes) w.serve("alice", bytes);
      ASSERT_TRUE(w.collector->Collect());
      watch.Check(*w.accounts, *w.collector, 80, w.hooks);
    };
    pass(79 * kMiB);
    // 3 of 4 sites is 75%: below the threshold, as is the traffic.
    EXPECT_TRUE(w.events.empty());
    // The total is now 80 of 100 MiB, and a value equal to the threshold already warns.
    pass(1 * kMiB);
    EXPECT_EQ(w.events, (std::vector<std::string>{
                            "alice limits warning Monthly traffic nearing its limit: Monthly "
                            "traffic is at 80% of its limit."}));
    pass(1 * kMiB);
    EXPECT_TRUE(w.events.empty()) << "the same level is not announced twice";
    // 79 + 1 + 1 + 20 = 101 MiB, so the level rises from 1 to 2.
    pass(20 * kMiB);
    EXPECT_EQ(w.events, (std::vector<std::string>{
                            "alice limits error Monthly traffic limit reached: Monthly traffic "
                            "has reached its limit (101% used)."}));
    // A new month drops the level silently; reaching 80% again warns again.
    w.clock = base::Time::FromCivil({2026, 4, 2, 0, 0, 0, 0});
    pass(0);
    EXPECT_TRUE(w.events.empty());
    // April starts from 0, so the total is 85 MiB and the level rises from 0 to 1.
    pass(85 * kMiB);
    // Must stop the test on failure, because the next line indexes the first event.
    ASSERT_EQ(w.events.size(), 1u);
    EXPECT_NE(w.events[0].find("at 85% of its limit"), std::string::npos);
  });
}

}  // namespace
}  // namespace panel::usage
