#include "internal/site/rotate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::site {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using system::testing::InSandbox;
using system::testing::ReadText;
using system::testing::WriteFile;

// Sites of bob with their logs in the account's log directory, in a fresh store.
struct RotateFixture {
  system::testing::TempDir dir{"site-test"};
  std::unique_ptr<state::Store> store = *state::Store::Open(dir.path());
  Manager sites{*store};

  model::Site add(const std::string& domain, const std::string& period, bool enabled = true) {
    model::Site s;
    s.Owner = "bob";
    s.Domain = domain;
    s.Logs.Enabled = enabled;
    s.Logs.RotatePeriod = period;
    s.Logs.RotateKeep = 2;
    s.Logs.Access = system::AccountLogDir("bob") + "/" + domain + "-access.log";
    s.Logs.Error = system::AccountLogDir("bob") + "/" + domain + "-error.log";
    EXPECT_TRUE(sites.Create(s));
    return *sites.Get(s.ID);
  }
};

// The loop's clock: the first pass that sees a site only starts it; a later pass rotates the
// logs once the site's period has passed (whether or not they hold anything), keeps the newest
// archives only, and never touches a site whose logs are off or whose period has not passed.
TEST(RotateDue, RotatesEachSiteWhenItsPeriodHasPassed) {
  InSandbox([] {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    ASSERT_TRUE(system::EnsureAccountDirs("bob", system::Lookup("bob")->GID));
    RotateFixture f;
    model::Site hourly = f.add("hourly.example", "hour");
    model::Site weekly = f.add("weekly.example", "week");
    model::Site off = f.add("off.example", "hour", false);
    for (const auto& s : {hourly, weekly, off}) WriteFile(s.Logs.Access, "GET /\n", 0640);

    base::Time t0 = base::Time::Now();
    EXPECT_EQ(RotateDue(f.sites, t0), 0);
    EXPECT_EQ(f.sites.Get(hourly.ID)->Logs.LastRotate.Unix(), t0.Unix());
    EXPECT_EQ(f.sites.Get(weekly.ID)->Logs.LastRotate.Unix(), t0.Unix());
    EXPECT_TRUE(f.sites.Get(off.ID)->Logs.LastRotate.IsZero());
    EXPECT_EQ(ReadText(hourly.Logs.Access), "GET /\n");

    // An edit made between two passes stays.
    ASSERT_TRUE(f.sites.Update(hourly.ID, [](model::Site& s) -> base::Result<void> {
      s.Aliases = {"www.hourly.example"};
      return {};
    }));
    for (int i = 1; i <= 3; ++i) {
      SCOPED_TRACE(i);
      base::Time t = t0.Add(i * 1h + 1s);
      WriteFile(hourly.Logs.Access, "GET /" + std::to_string(i) + "\n", 0640);
      EXPECT_EQ(RotateDue(f.sites, t), 1);
      EXPECT_EQ(ReadText(hourly.Logs.Access), "");
      EXPECT_EQ(f.sites.Get(hourly.ID)->Logs.LastRotate.Unix(), t.Unix());
    }
    auto kept = ListArchives(*f.sites.Get(hourly.ID));
    ASSERT_EQ(kept.size(), 2u);  // rotate_keep 2
    for (const auto& a : kept) EXPECT_EQ(a.Which, "access");
    EXPECT_EQ(f.sites.Get(hourly.ID)->Aliases, std::vector<std::string>{"www.hourly.example"});
    // The weekly site's week has not passed; the site with its logs off is never rotated.
    EXPECT_EQ(ReadText(weekly.Logs.Access), "GET /\n");
    EXPECT_EQ(f.sites.Get(weekly.ID)->Logs.LastRotate.Unix(), t0.Unix());
    EXPECT_EQ(ReadText(off.Logs.Access), "GET /\n");
    EXPECT_TRUE(ListArchives(off).empty());

    // Empty logs: the clock still moves on, no archive is written.
    base::Time week = t0.Add(7 * 24h + 1s);
    WriteFile(weekly.Logs.Access, "", 0640);
    EXPECT_EQ(RotateDue(f.sites, week), 2);
    EXPECT_EQ(f.sites.Get(weekly.ID)->Logs.LastRotate.Unix(), week.Unix());
    EXPECT_TRUE(ListArchives(weekly).empty());
  });
}

// The loop runs its first pass after the first wait and ends at once when asked to stop.
TEST(RotateLoop, RunsAfterTheFirstWaitAndStopsWhenAsked) {
  InSandbox([] {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    ASSERT_TRUE(system::EnsureAccountDirs("bob", system::Lookup("bob")->GID));
    RotateFixture f;
    model::Site s = f.add("loop.example", "hour");
    auto start = std::chrono::steady_clock::now();
    {
      std::jthread loop([&](std::stop_token st) { RotateLoop(f.sites, st, 50ms, 1h); });
      for (int i = 0; i < 1500 && f.sites.Get(s.ID)->Logs.LastRotate.IsZero(); ++i) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_FALSE(f.sites.Get(s.ID)->Logs.LastRotate.IsZero());
    }  // stop requested and joined here
    // The stop ends the wait for the next pass, far short of the hour.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  });
}

}  // namespace
}  // namespace panel::site
