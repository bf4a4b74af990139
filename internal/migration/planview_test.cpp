/*
 * Checks the data behind the plan and address choices of a migration, with plain in-memory values
 * and no real host. The callbacks in the fixture's env read its own plans and addresses, so a test
 * changes those fields and calls view again to see the effect. One test follows the plan choice:
 * mode, fit, differences, capabilities and the suggested name. The other follows the addresses:
 * which are offered, which one a site starts with, and when a single address replaces the per-site
 * rows.
 */
#include "internal/migration/planview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/backup/account.h"
#include "internal/i18n/i18n.h"

namespace panel::migration {
namespace {

model::Plan namedPlan(std::string name) {
  model::Plan p;
  p.Name = std::move(name);
  return p;
}

// The callbacks capture this, so a copied fixture would still read the plans and addresses of the
// first one.
struct viewFixture {
  std::vector<model::Plan> plans;
  std::map<std::string, std::vector<std::string>> offered;  // by plan
  std::vector<std::string> alice = {"198.51.100.9"};
  PlanViewEnv env;
  backup::Manifest m;
  viewFixture() {
    env.listPlans = [this]() -> base::Result<std::vector<model::Plan>> { return plans; };
    env.getPlan = [this](std::string_view n) -> base::Result<model::Plan> {
      for (const model::Plan& p : plans)
        if (p.Name == n) return p;
      return base::Err("no such plan");
    };
    // A plan without an entry in offered yields an empty list, because operator[] inserts one.
    env.planAddrs = [this](const model::Plan& p) { return offered[p.Name]; };
    env.accountAddrs = [this](std::string_view) { return alice; };
    // Loopback, link-local and ordinary addresses are mixed and out of order, so that both
    // filtering and sorting show in the results.
    env.serverAddrs = {"fe80::1",      "203.0.113.7", "127.0.0.1",  "2001:db8::5",
                       "198.51.100.9", "::1",         "169.254.0.3"};
    env.mainIP = "203.0.113.7";
    m.Plan = "silver";
    // The first site's address is absent from this server and the second's is its main address, so
    // the two reach their defaults in different ways.
    m.Items = {{.Kind = "site", .Name = "a.example", .IPs = {"192.0.2.1"}},
               {.Kind = "site", .Name = "b.example", .IPs = {"203.0.113.7"}},
               {.Kind = "mailbox", .Name = "x@a.example"}};
  }
  MigratePlanView view(const Decisions& d, bool admin = true) const {
    return migratePlanView(env, m, "alice", admin, d, *i18n::For("en"));
  }
};

TEST(MigratePlanView, PlanChoiceFitAndNames) {
  viewFixture f;
  f.m.PlanLimits =
      backup::PlanLimits{.DiskMB = 1000, .MaxSites = 5, .Caps = {{"allow_cron", true}}};
  f.m.UncompMB = 600;
  f.m.Cron = 1;
  model::Plan silver = namedPlan("silver");
  silver.DiskMB = 1000;
  silver.MaxSites = 5;
  silver.AllowCron = true;
  // The source's Caps name allow_cron alone, so these two are switched off for the local plan to
  // count as identical.
  silver.MySQLOff = true;
  silver.DNSZonesOff = true;
  // Both earlier candidates are taken, which pushes the suggestion on to suffix 3.
  f.plans = {silver, namedPlan("silver-migrated"), namedPlan("silver-migrated-2")};
  model::Plan small = namedPlan("small");
  small.DiskMB = 500;
  // Zero means no limit and is shown as ∞ below.
  small.MaxSites = 0;
  small.MaxMailboxes = 1;
  f.plans.push_back(small);

  MigratePlanView v = f.view({});
  EXPECT_EQ(v.Mode, "recreate");
  EXPECT_TRUE(v.Fit.empty());
  EXPECT_TRUE(v.FitOK);
  EXPECT_EQ(v.LocalPlans,
            (std::vector<std::string>{"silver", "silver-migrated", "silver-migrated-2", "small"}));
  EXPECT_TRUE(v.LocalExists);
  EXPECT_TRUE(v.Identical) << (v.PlanDiffs.empty() ? "" : v.PlanDiffs[0].Label);
  EXPECT_EQ(v.SuggestName, "silver-migrated-3");
  // ASSERT leaves the test on a wrong size, before the indexing that follows could run past the
  // end.
  ASSERT_EQ(v.Caps.size(), 15u);
  EXPECT_EQ(v.Caps[10].Key, "allow_cron");
  EXPECT_TRUE(v.Caps[10].On);
  EXPECT_TRUE(v.Caps[10].Used);
  ASSERT_EQ(v.Limits.size(), 21u);
  EXPECT_EQ(v.Limits[0].Value, 1000);
  EXPECT_EQ(v.Limits[0].Unit, "MB");

  v = f.view({{"plan.mode", "existing"}, {"plan.name", "small"}});
  ASSERT_EQ(v.Fit.size(), 7u);
  EXPECT_FALSE(v.FitOK);
  EXPECT_EQ(v.Fit[0].Metric, "Sites");
  EXPECT_EQ(v.Fit[0].Limit, "∞");
  EXPECT_TRUE(v.Fit[0].OK);
  EXPECT_TRUE(v.Fit[3].OK);  // one mailbox against one
  EXPECT_EQ(v.Fit[6].Metric, "Disk");
  EXPECT_EQ(v.Fit[6].Used, "600 MB");
  EXPECT_EQ(v.Fit[6].Limit, "500 MB");
  EXPECT_FALSE(v.Fit[6].OK);
  // getPlan fails for an unknown name, and the view then carries no fit rows.
  EXPECT_TRUE(f.view({{"plan.mode", "existing"}, {"plan.name", "gone"}}).Fit.empty());

  // A local plan of the same name that differs.
  f.plans[0].DiskMB = 0;
  f.plans[0].ShellAccess = true;
  v = f.view({});
  EXPECT_FALSE(v.Identical);
  ASSERT_EQ(v.PlanDiffs.size(), 2u);
  EXPECT_EQ(v.PlanDiffs[0].Label, "Disk");
  EXPECT_EQ(v.PlanDiffs[0].Source, "1000 MB");
  EXPECT_EQ(v.PlanDiffs[0].Local, "unlimited");
  EXPECT_EQ(v.PlanDiffs[1].Label, "Shell access");
  EXPECT_EQ(v.PlanDiffs[1].Source, "off");
  EXPECT_EQ(v.PlanDiffs[1].Local, "on");

  PlanViewEnv full = f.env;
  // Every name counts as taken here, so the search can end only at its bound, suffix 50. The
  // callback is replaced in a copy, which leaves the fixture's own in place.
  full.getPlan = [](std::string_view n) -> base::Result<model::Plan> {
    return namedPlan(std::string(n));
  };
  EXPECT_EQ(suggestPlanName(full, "gold"), "gold-migrated-50");
}

TEST(MigratePlanView, Addresses) {
  auto T = i18n::For("en");
  // Loopback and link-local addresses drop out, and IPv4 comes before IPv6. Plain text order would
  // put 2001:db8::5 ahead of 203.0.113.7.
  EXPECT_EQ(allServerIPs({"fe80::1", "203.0.113.7", "127.0.0.1", "2001:db8::5", "198.51.100.9",
                          "::1", "169.254.0.3"}),
            (std::vector<std::string>{"198.51.100.9", "203.0.113.7", "2001:db8::5"}));
  viewFixture f;
  MigratePlanView v = f.view({});
  EXPECT_EQ(v.PlanIPs.size(), 3u);
  EXPECT_EQ(v.AllServerIPs.size(), 3u);
  ASSERT_EQ(v.Sites.size(), 2u);
  EXPECT_EQ(v.Sites[0].SourceIP, "192.0.2.1");
  EXPECT_EQ(v.Sites[0].Default, "198.51.100.9");  // not offered here: the first candidate
  EXPECT_EQ(v.Sites[1].Default, "203.0.113.7");
  // An explicit answer for a site wins over the address it would otherwise keep.
  v = f.view({{"ip.b.example", "2001:db8::5"}});
  EXPECT_EQ(v.Sites[1].Default, "2001:db8::5");

  // A chosen local plan offers one address: every site shares it.
  f.plans = {namedPlan("gold")};
  f.offered["gold"] = {"198.51.100.9"};
  v = f.view({{"plan.mode", "existing"}, {"plan.name", "gold"}});
  EXPECT_TRUE(v.Sites.empty());
  EXPECT_EQ(v.SingleIP, "198.51.100.9");
  // ... unless an administrator opens every address.
  v = f.view({{"plan.mode", "existing"}, {"plan.name", "gold"}, {"ip.mode", "any"}});
  EXPECT_EQ(v.Sites.size(), 2u);

  // An account owner gets their own account's addresses, and "any" means nothing.
  v = f.view({{"ip.mode", "any"}}, false);
  EXPECT_EQ(v.PlanIPs, f.alice);
  EXPECT_TRUE(v.AllServerIPs.empty());
  EXPECT_FALSE(v.CanOverride);
  EXPECT_EQ(v.SingleIP, "198.51.100.9");

  // No candidates: the main address.
  f.env.serverAddrs = {"127.0.0.1"};
  // The callback reads this list at call time, so clearing it takes effect in the next view.
  f.alice.clear();
  v = f.view({}, false);
  EXPECT_EQ(v.SingleIP, "203.0.113.7");
  EXPECT_EQ(ipDefault("", {""}), "");
  // An empty unit leaves no trailing space after the number.
  EXPECT_EQ(numLabel(5, "", *T), "5");
}

}  // namespace
}  // namespace panel::migration
