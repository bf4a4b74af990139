#include "internal/server/sysbar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/file.h"
#include "internal/base/json_parse.h"
#include "internal/dashboard/dashboard.h"
#include "internal/server/server_test_fixture.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/system/process.h"
#include "internal/testkit/regex.h"

namespace panel::server {

using dashboard::humanDur;
namespace {

using testkit::Regex;

using namespace std::chrono_literals;
using httpd::httptest::TempDir;

TEST(Humanize, FormatsDurations) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Only the two largest units are shown and the rest is cut, not rounded: 42min 30s gives "42m",
  // and 3d 4h 59min gives "3d 4h". Zero and negative durations count as unknown and give a dash,
  // while 59s is a known time and gives "0m".
  const Case cases[] = {
      {"no duration", humanDur(0s), "\u2014"},
      {"negative duration", humanDur(-5s), "\u2014"},
      {"under a minute", humanDur(59s), "0m"},
      {"minutes", humanDur(42min + 30s), "42m"},
      {"hours and minutes", humanDur(5h + 7min), "5h 7m"},
      {"days and hours", humanDur(3 * 24h + 4h + 59min), "3d 4h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(SysBar, UsedPercentIsHeldBetweenZeroAndHundred) {
  EXPECT_EQ(usedPercent(50, 200), 25);
  // 199 of 200 is 99.5 percent and is cut to 99, so 100 appears only when the total is reached.
  EXPECT_EQ(usedPercent(199, 200), 99);
  EXPECT_EQ(usedPercent(900, 512), 100);
  EXPECT_EQ(usedPercent(-1, 512), 0);
  // A total of zero must give 0 instead of dividing by it.
  EXPECT_EQ(usedPercent(10, 0), 0);
  // Multiplying INT64_MAX by 100 would overflow int64_t, so the percentage has to be worked out in
  // a way that survives the largest values.
  EXPECT_EQ(usedPercent(INT64_MAX, INT64_MAX), 100);
}

// A systemctl in the service-manager stand-in directory that prints out and exits with status.
class FakeSystemctl {
 public:
  FakeSystemctl(const std::string& out, int status) : old(system::ServiceManagerStandIn()) {
    // The script stores its arguments in a file before it prints, so Args() has something to read
    // even when the status is a failure. The text goes through the shell's printf as its format,
    // which is why callers write "\\n" for a newline.
    EXPECT_TRUE(base::WriteFileAtomic(dir / "systemctl",
                                      "#!/bin/sh\necho \"$@\" > " + (dir / "args") + "\nprintf '" +
                                          out + "'\nexit " + std::to_string(status) + "\n",
                                      0755));
    system::SetServiceManagerStandIn(dir.path.string());
  }
  // Puts back the directory that was set before, so these objects can be nested: the inner one
  // hands over to the outer one when its scope ends.
  ~FakeSystemctl() { system::SetServiceManagerStandIn(old); }
  std::string Args() const { return base::ReadFile(dir / "args").value_or(""); }

 private:
  TempDir dir;
  std::string old;
};

TEST(SysBar, ReadsTheSliceMemoryOrNoneWithoutAFigure) {
  struct Case {
    const char* name;
    const char* out;
    int status;
    std::optional<int64_t> want;
  };
  // A plain "0" is a figure, but text, a negative number and 18446744073709551615, which is 2^64 -
  // 1 and does not fit int64_t, all count as no figure.
  const Case cases[] = {
      {"a figure", "536870912\\n", 0, 536870912},
      {"nothing used", "0\\n", 0, 0},
      {"slice not loaded", "[not set]\\n", 0, std::nullopt},
      {"no figure at all", "18446744073709551615\\n", 0, std::nullopt},
      {"negative", "-4096\\n", 0, std::nullopt},
      {"command fails", "", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystemctl fake(c.out, c.status);
    EXPECT_EQ(accountMemCurrent("alice"), c.want);
    // The arguments exist only once the script has run, so this check has to follow the call
    // above.
    EXPECT_EQ(fake.Args(), "show hosting-alice.slice -p MemoryCurrent --value\n");
  }
}

TEST(SysBar, AnswersTheHostToAdministratorsAndTheAccountToItsUser) {
  // Set before the panel is built and destroyed after it, so the panel never meets the host's own
  // systemctl.
  FakeSystemctl fake("[not set]\\n", 0);
  servertest::Panel p;
  p.AddAccount("alice");
  auto acct = state::Load<model::Account>(*p.srv->store, "accounts", "alice");
  ASSERT_TRUE(acct);
  acct->Limits.MemoryMaxMB = 512;
  ASSERT_TRUE(state::Save(*p.srv->store, "accounts", "alice", *acct));

  Regex clock(R"(\d\d:\d\d:\d\d)");
  servertest::Reply admin =
      p.Do("GET", "/app/sys/stats", {"-H", "Cookie: " + p.Cookie("root", "admin")});
  EXPECT_EQ(admin.status, 200);
  EXPECT_EQ(admin.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(admin.header.Get("Cache-Control"), "no-store");
  auto host = base::ParseJSONText(admin.body);
  EXPECT_EQ(host["scope"], "server");
  // The two scopes fill different keys: the used figures are empty for the server, the free ones
  // for the account.
  EXPECT_EQ(host["disk_used"], "");
  EXPECT_EQ(host["mem_used"], "");
  EXPECT_EQ(host["mem_total"], base::humanKB(sysinfo::Collect("/").MemTotalKB));
  EXPECT_TRUE(host["disks"].is_array());
  EXPECT_TRUE(Regex(R"(\d+\.\d\d  \d+\.\d\d  \d+\.\d\d)").Matches(host["load"].get<std::string>()));
  EXPECT_TRUE(clock.Matches(host["clock"].get<std::string>()));

  // Any method is answered alike (a POST passes the CSRF step first).
  std::string cookie = p.Cookie("alice", "user");
  servertest::Reply user =
      p.Do("POST", "/app/sys/stats",
           {"-H", "Cookie: " + cookie, "-H", "X-CSRF-Token: " + p.CSRF(cookie)});
  EXPECT_EQ(user.status, 200);
  auto own = base::ParseJSONText(user.body);
  EXPECT_EQ(own["scope"], "user");
  // A missing key would read as null, which is not equal to "", so this also checks that each key
  // is present.
  for (const char* empty : {"up", "load", "disk_dev", "disk_free", "mem_free"}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(own[empty], "");
  }
  EXPECT_EQ(own["conns"], 0);
  EXPECT_TRUE(own["disks"].is_null());
  // The service manager has no figure for the slice: not measured, never 0 of the limit.
  EXPECT_EQ(own["mem_measured"], false);
  EXPECT_EQ(own["mem_used"], "");
  EXPECT_EQ(own["mem_total"], "512.0 MiB");
  EXPECT_EQ(own["mem_pct"], 0);
  EXPECT_EQ(host["mem_measured"], true);
  // The account's bar carries the words it shows then.
  servertest::Reply frame = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + cookie});
  EXPECT_NE(frame.body.find(R"(id="sb-mem" data-unmeasured="not measured on this host")"),
            std::string::npos)
      << frame.status;
  // No disk quota: the account's disk is not measured against the host's file system.
  EXPECT_EQ(own["disk_used"], "");
  EXPECT_EQ(own["disk_total"], "");
  EXPECT_TRUE(clock.Matches(own["clock"].get<std::string>()));

  {
    // 268435456 bytes are 256 MiB, half of the 512 MiB limit saved above, hence 50 percent.
    FakeSystemctl measured("268435456\\n", 0);
    sysStats half = p.srv->statusBar->userSysStats("alice");
    EXPECT_TRUE(half.MemMeasured);
    EXPECT_EQ(half.MemUsed, "256.0 MiB");
    EXPECT_EQ(half.MemPct, 50);
  }

  // Without a record there are no limits, so nothing is shown: never the host's sizes.
  sysStats none = p.srv->statusBar->userSysStats("nobody-here");
  EXPECT_EQ(none.MemTotal, "");
  EXPECT_EQ(none.MemUsed, "");
  EXPECT_EQ(none.DiskTotal, "");
  EXPECT_EQ(none.DiskUsed, "");
}

}  // namespace
}  // namespace panel::server
