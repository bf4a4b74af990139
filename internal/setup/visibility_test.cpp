#include "internal/setup/visibility.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/setup/installers_testing.h"

namespace panel::setup {
namespace {

using testing::FakeClock;

using Answers = std::map<std::string, std::vector<std::string>>;  // "resolver name" to answer

VisibilityDeps answering(FakeClock& clock, Answers a, Answers ns) {
  return {.resolvers = {"192.0.2.1", "192.0.2.2"},
          .clock = &clock,
          .nameservers =
              [] {
                return std::vector<dns::Nameserver>{{"NS1.Example.Test.", "192.0.2.10"}};
              },
          .serverAddrs =
              [] {
                return std::vector<std::string>{"192.0.2.10", "2001:db8::10"};
              },
          .resolveA =
              [a](const std::string& r, const std::string& n) {
                auto it = a.find(r + " " + n);
                return it == a.end() ? std::vector<std::string>{} : it->second;
              },
          .resolveNS =
              [ns](const std::string& r, const std::string& n) {
                auto it = ns.find(r + " " + n);
                return it == ns.end() ? std::vector<std::string>{} : it->second;
              }};
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SetupVisibility, HostnameSeenThroughTheSecondResolverOnly) {
  FakeClock clock;
  Visibility vis(answering(clock,
                           {{"192.0.2.1 panel.example.test", {"203.0.113.9"}},
                            {"192.0.2.2 panel.example.test", {"203.0.113.9", "192.0.2.10"}}},
                           {}));
  base::StringWriter log;
  EXPECT_TRUE(vis.waitHostnamePublic("panel.example.test.", log));
  EXPECT_NE(log.str().find("==> panel.example.test resolves here (192.0.2.10, via 192.0.2.2) — "
                           "proceeding with Let's Encrypt."),
            std::string::npos)
      << log.str();
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(SetupVisibility, SilenceGivesUpAfterSixPasses) {
  FakeClock clock;
  Visibility vis(answering(clock, {}, {}));
  base::StringWriter log;
  EXPECT_FALSE(vis.waitHostnamePublic("panel.example.test", log));
  EXPECT_EQ(count(log.str(), "   not visible yet — re-checking in 20s…\n"), 5) << log.str();
  EXPECT_EQ(clock.t.time_since_epoch(), std::chrono::seconds(100));

  base::StringWriter quiet;
  EXPECT_FALSE(vis.waitHostnamePublic("  ", quiet));
  EXPECT_EQ(quiet.str(), "");
}

TEST(SetupVisibility, DelegationByNameOrByAddress) {
  struct Case {
    const char* name;
    Answers a, ns;
    bool seen;
    const char* want;
  } cases[] = {
      {"our NS name through the first resolver",
       {},
       {{"192.0.2.1 example.test", {"ns1.example.test."}}},
       true,
       "==> example.test is delegated to ns1.example.test (via 192.0.2.1)"},
      {"NS hosts named otherwise but resolving here",
       {{"192.0.2.2 dns-a.hoster.test", {"192.0.2.10"}}},
       {{"192.0.2.2 example.test", {"dns-b.hoster.test.", "dns-a.hoster.test."}}},
       true,
       "==> example.test is delegated to dns-a.hoster.test (via 192.0.2.2)"},
      {"someone else's nameservers",
       {{"192.0.2.1 ns.elsewhere.test", {"203.0.113.1"}}},
       {{"192.0.2.1 example.test", {"ns.elsewhere.test."}}},
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Visibility vis(answering(clock, c.a, c.ns));
    base::StringWriter log;
    EXPECT_EQ(vis.waitZoneDelegated("example.test", log), c.seen) << log.str();
    if (c.seen) {
      EXPECT_NE(log.str().find(c.want), std::string::npos) << log.str();
    } else {
      EXPECT_EQ(count(log.str(), "   not delegated yet — re-checking in 20s…\n"), 5);
    }
  }
}

TEST(SetupVisibility, NothingOfOursGivesUpAtOnce) {
  FakeClock clock;
  VisibilityDeps d = answering(clock, {}, {});
  d.nameservers = [] { return std::vector<dns::Nameserver>{}; };
  d.serverAddrs = [] { return std::vector<std::string>{}; };
  Visibility vis(d);
  base::StringWriter log;
  EXPECT_FALSE(vis.waitZoneDelegated("example.test", log));
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(clock.sleeps, 0);
}

}  // namespace
}  // namespace panel::setup
