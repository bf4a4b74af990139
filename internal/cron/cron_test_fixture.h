#pragma once
// The engine's test fixture: a panel root with a state store, the plans and the account
// manager, and a cron engine whose cron directory and cage base lie inside that root. Account
// records are planted directly; tests that need the account's system user make it inside
// InAccountSandbox.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "internal/account/account.h"
#include "internal/config/config.h"
#include "internal/cron/cron.h"
#include "internal/plan/plan.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::cron::testing {

using system::testing::TempDir;

// A user id of this test process's own, above the ranges the account tests draw from, so that
// a test there that stops every process of its ids never meets one of these.
inline int64_t testUID() { return 63000 + ::getpid() % 1000; }

struct Fixture {
  TempDir root{"cron-test"};
  std::unique_ptr<state::Store> store;
  config::Store cfg;
  std::unique_ptr<plan::Manager> plans;
  std::unique_ptr<account::Manager> accounts;
  std::unique_ptr<Manager> crons;

  Fixture() {
    store = std::move(*state::Store::Open(root.str()));
    auto c = config::Load(root.str());
    EXPECT_TRUE(c) << c.error().message();
    cfg.Set(*c);
    plans = std::make_unique<plan::Manager>(*store);
    EXPECT_TRUE(plans->EnsureDefault());
    model::Plan shell;
    shell.Name = "Shell";
    shell.ShellAccess = true;
    shell.AllowCron = true;
    shell.CronMaxTimeoutMin = 30;
    EXPECT_TRUE(plans->Save(shell));
    accounts = std::make_unique<account::Manager>(*store, cfg, *plans);
    crons = std::make_unique<Manager>(
        *store, *accounts,
        Options{.Root = root.str(), .CronDir = root / "cron.d", .JailsDir = root / "jails"});
  }

  model::Account Plant(const std::string& user, bool jailed = false,
                       const std::string& plan = "Default") {
    model::Account a;
    a.Username = user;
    a.UID = testUID();
    a.GID = testUID();
    a.Home = "/home/" + user;
    a.Plan = plan;
    a.Jailed = jailed;
    EXPECT_TRUE(accounts->Save(a));
    return a;
  }

  model::CronJob Job(const std::string& owner, const std::string& command, bool enabled = true,
                     int64_t timeoutSec = 0) {
    model::CronJob j;
    j.Owner = owner;
    j.Schedule = "0 3 * * *";
    j.Command = command;
    j.Enabled = enabled;
    j.TimeoutSec = timeoutSec;
    auto saved = crons->saveCronJob(j);
    EXPECT_TRUE(saved) << saved.error().message();
    return j;
  }
};

// Runs body in a sandbox (a private copy of /etc, an empty /home) with the system user of the
// fixture's planted account made there under testUID.
inline void InAccountSandbox(const std::string& user, const std::function<void()>& body) {
  system::testing::InSandbox([&] {
    std::string id = std::to_string(testUID());
    ASSERT_EQ(std::system(("groupadd -g " + id + " " + user + " && useradd -m -u " + id + " -g " +
                           id + " -s /bin/sh " + user + " >/dev/null 2>&1")
                              .c_str()),
              0);
    body();
  });
}

}  // namespace panel::cron::testing
