#include "internal/reconcile/account.h"

#include <gtest/gtest.h>

#include <string>

namespace panel::reconcile {
namespace {

constexpr std::string_view kHead =
    "# Managed by panel \u2014 do not edit by hand.\n"
    "# Resource limits for hosting account \"bob\".\n"
    "[Unit]\n"
    "Description=Hosting account bob\n"
    "\n"
    "[Slice]\n"
    "CPUAccounting=yes\n"
    "MemoryAccounting=yes\n"
    "IOAccounting=yes\n"
    "TasksAccounting=yes\n";

model::Account account(int64_t cpu, int64_t memory, int64_t tasks) {
  model::Account a;
  a.Username = "bob";
  a.Limits.CPUQuotaPercent = cpu;
  a.Limits.MemoryMaxMB = memory;
  a.Limits.TasksMax = tasks;
  a.Limits.IOReadMBps = 50;
  a.Limits.DiskQuotaMB = 1000;
  return a;
}

TEST(SliceUnit, WritesOnlyTheLimitsThatAreSet) {
  struct Case {
    const char* name;
    int64_t cpu, memory, tasks;
    std::string_view limitLines;
  };
  const Case cases[] = {
      {"no limits", 0, 0, 0, ""},
      {"cpu and memory", 150, 2048, 0, "CPUQuota=150%\nMemoryMax=2048M\n"},
      {"all three", 50, 512, 200, "CPUQuota=50%\nMemoryMax=512M\nTasksMax=200\n"},
      {"tasks only", 0, 0, 64, "TasksMax=64\n"},
      {"negative counts as unset", -1, -5, 10, "TasksMax=10\n"},
      {"above one core stays as stored", 400, 0, 0, "CPUQuota=400%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = SliceUnit(account(c.cpu, c.memory, c.tasks));
    ASSERT_TRUE(unit) << unit.error().message();
    EXPECT_EQ(unit->Path, "/etc/systemd/system/hosting-bob.slice");
    EXPECT_EQ(unit->Mode, 0644u);
    EXPECT_EQ(unit->Content, std::string(kHead) + std::string(c.limitLines));
  }
}

TEST(SliceUnit, RefusesUserNamesThatWouldBreakTheUnitOrItsPath) {
  for (const char* name : {"", "../../etc/cron.d/x", "bob\nExecStart=/bin/sh", "Bob"}) {
    SCOPED_TRACE(name);
    model::Account a = account(0, 0, 0);
    a.Username = name;
    EXPECT_FALSE(SliceUnit(a));
    EXPECT_FALSE(AccountPlan(a));
  }
}

TEST(AccountPlan, HoldsTheSliceUnitAndAsksForAReload) {
  auto plan = AccountPlan(account(100, 0, 0));
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Files.size(), 1u);
  EXPECT_EQ(plan->Files[0].Path, SlicePath("bob"));
  EXPECT_TRUE(plan->DaemonReload);
}

}  // namespace
}  // namespace panel::reconcile
