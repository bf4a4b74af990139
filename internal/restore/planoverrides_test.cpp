#include "internal/restore/planoverrides.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace panel::restore {
namespace {

TEST(PlanOverrides, SetByKey) {
  struct Case {
    const char* key;
    const char* value;
    std::string field;
  } cases[] = {
      {"disk_mb", " 2048 ", "disk_mb"},
      {"max_sites", "x", "max_sites"},
      {"memory_max_mb", "512", "resources"},
      {"allow_mysql", "1", "mysql_off"},
      {"allow_mysql", "true", "mysql_off"},
      {"allow_cron", "1", "allow_cron"},
      {"name", "Gold", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    model::Plan p;
    p.MaxSites = 9;
    EXPECT_EQ(setPlanField(p, c.key, c.value), c.field);
  }
  model::Plan p;
  setPlanField(p, "disk_mb", " 2048 ");
  setPlanField(p, "max_sites", "x");
  setPlanField(p, "allow_mysql", "true");
  setPlanField(p, "name", "Gold");
  EXPECT_EQ(p.DiskMB, 2048);
  EXPECT_EQ(p.MaxSites, 0);
  EXPECT_TRUE(p.MySQLOff);
  EXPECT_EQ(p.Name, "");
  setPlanField(p, "allow_mysql", "1");
  EXPECT_FALSE(p.MySQLOff);
}

TEST(PlanOverrides, MergeListsEachFieldOnce) {
  model::Account a;
  a.Overridden = {"disk_mb"};
  a.Overrides = model::Plan{};
  a.Overrides->DiskMB = 10;
  auto [plan, keys] = mergePlanOverrides(a, {{"disk_mb", "20"}, {"memory_max_mb", "256"}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->DiskMB, 20);
  EXPECT_EQ(plan->Resources.MemoryMaxMB, 256);
  EXPECT_EQ(keys, (std::vector<std::string>{"disk_mb", "resources"}));
  auto [same, sameKeys] = mergePlanOverrides(a, {});
  EXPECT_EQ(same->DiskMB, 10);
  EXPECT_EQ(sameKeys, a.Overridden);
}

TEST(PlanOverrides, OneResourceLimitKeepsTheGivenPlansOthers) {
  model::Plan given;
  given.Resources = {.CPUQuotaPercent = 150,
                     .MemoryMaxMB = 1024,
                     .TasksMax = 64,
                     .IOReadMBps = 20,
                     .IOWriteMBps = 10,
                     .DiskQuotaMB = 5000};
  model::Account fresh;
  auto [plan, keys] = mergePlanOverrides(fresh, {{"memory_max_mb", "2048"}}, &given);
  ASSERT_TRUE(plan);
  EXPECT_EQ(keys, (std::vector<std::string>{"resources"}));
  model::Limits want = given.Resources;
  want.MemoryMaxMB = 2048;
  EXPECT_EQ(plan->Resources.CPUQuotaPercent, want.CPUQuotaPercent);
  EXPECT_EQ(plan->Resources.MemoryMaxMB, want.MemoryMaxMB);
  EXPECT_EQ(plan->Resources.TasksMax, want.TasksMax);
  EXPECT_EQ(plan->Resources.IOReadMBps, want.IOReadMBps);
  EXPECT_EQ(plan->Resources.IOWriteMBps, want.IOWriteMBps);
  EXPECT_EQ(plan->Resources.DiskQuotaMB, want.DiskQuotaMB);

  // A group the account already overrides keeps its own values; other keys leave it alone.
  model::Account owned;
  owned.Overrides = model::Plan{};
  owned.Overrides->Resources.TasksMax = 8;
  owned.Overridden = {"resources"};
  auto [ownPlan, ownKeys] = mergePlanOverrides(owned, {{"cpu_quota_percent", "50"}}, &given);
  EXPECT_EQ(ownPlan->Resources.TasksMax, 8);
  EXPECT_EQ(ownPlan->Resources.CPUQuotaPercent, 50);
  EXPECT_EQ(ownPlan->Resources.MemoryMaxMB, 0);
  auto [diskPlan, diskKeys] = mergePlanOverrides(fresh, {{"disk_mb", "9"}}, &given);
  EXPECT_EQ(diskPlan->Resources.MemoryMaxMB, 0);
  EXPECT_EQ(diskKeys, (std::vector<std::string>{"disk_mb"}));
}

}  // namespace
}  // namespace panel::restore
