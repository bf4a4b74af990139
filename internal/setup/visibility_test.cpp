/*
 * Checks both waits without real pauses: the clock is a fake whose sleeps are counted, so a wait
 * of 100 s ends at once. The table tests feed canned answers through answering and compare log
 * text, reasons and the number of pauses. The last test leaves the queries at their defaults and
 * starts two BIND servers through startNamed, so the real DNS path runs against zones written on
 * the spot. It needs the ip tool and private namespaces, and skips when named is not installed.
 */
#include "internal/setup/visibility.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/setup/installers_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::setup {
namespace {

using testing::FakeClock;

using Answers = std::map<std::string, std::vector<std::string>>;  // "resolver name" to answer

// Builds the dependencies around two canned tables. A key is the resolver, a space and the name
// without its trailing dot, since the waits strip it and only the default queries, replaced here,
// add it again. A pair missing from the table answers with nothing, like a silent resolver. The
// clock is held by pointer and must outlive the result.
VisibilityDeps answering(FakeClock& clock, Answers a, Answers ns) {
  return {.resolvers = {"192.0.2.1", "192.0.2.2"},
          .clock = &clock,
          .nameservers =
              [] {
                // Mixed case and a trailing dot, so a match with "ns1.example.test." shows that
                // both sides are normalised.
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

// The first resolver knows only a foreign address, and the second lists that one before ours, so
// the wait must look past the first resolver and the first address, and report the one that
// matched.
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
  // Five pauses of 20 s: the sixth pass runs at 100 s, and a seventh would start at 120 s, the
  // deadline.
  EXPECT_EQ(clock.t.time_since_epoch(), std::chrono::seconds(100));

  base::StringWriter quiet;
  EXPECT_FALSE(vis.waitHostnamePublic("  ", quiet));
  EXPECT_EQ(quiet.str(), "");
}

// A wait that ends unseen says why in words: what each resolver answered, that none did, or
// that there is none to ask (the setting is empty), and then it asks nothing and waits for
// nothing.
TEST(SetupVisibility, AnUnseenHostSaysWhatTheResolversAnswered) {
  // The reason is compared whole, so a change of wording in visibility.cpp has to be made here
  // too. In the last row the table does hold our address, which shows that the empty resolver list
  // alone decides.
  struct Case {
    const char* name;
    std::vector<std::string> resolvers;
    Answers a;
    const char* why;
    int sleeps;
  } cases[] = {
      {"silence",
       {"192.0.2.1", "192.0.2.2"},
       {},
       "panel.example.test does not point to this server in public DNS after 120s: 192.0.2.1 "
       "gave no answer; 192.0.2.2 gave no answer — none answered: is this host offline, or are "
       "those resolvers unreachable?",
       5},
      {"another address",
       {"192.0.2.1", "192.0.2.2"},
       {{"192.0.2.1 panel.example.test", {"203.0.113.9", "203.0.113.10"}}},
       "panel.example.test does not point to this server in public DNS after 120s: 192.0.2.1 "
       "answers 203.0.113.9, 203.0.113.10; 192.0.2.2 gave no answer",
       5},
      {"no resolver set",
       {},
       {{"192.0.2.1 panel.example.test", {"192.0.2.10"}}},
       "no public resolver is set to ask (setup.public_resolvers in etc/config.toml)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    VisibilityDeps d = answering(clock, c.a, {});
    d.resolvers = c.resolvers;
    Visibility vis(d);
    base::StringWriter log;
    Visible seen = vis.waitHostnamePublic("panel.example.test", log);
    EXPECT_FALSE(seen);
    EXPECT_EQ(seen.why, c.why);
    EXPECT_EQ(clock.sleeps, c.sleeps);
  }
  FakeClock clock;
  VisibilityDeps d = answering(clock, {}, {{"192.0.2.2 example.test", {"ns.elsewhere.test."}}});
  Visibility vis(d);
  base::StringWriter log;
  // The final dot belongs to the NS host name, which is quoted as the resolver gave it.
  EXPECT_EQ(vis.waitZoneDelegated("example.test", log).why,
            "example.test is not delegated to this server's nameservers in public DNS after "
            "120s: 192.0.2.1 gave no answer; 192.0.2.2 answers ns.elsewhere.test.");
  // vis took its own copy when it was built, so this change reaches only the new object below.
  d.resolvers = {};
  EXPECT_EQ(Visibility(d).waitZoneDelegated("example.test", log).why,
            "no public resolver is set to ask (setup.public_resolvers in etc/config.toml)");
}

// Row one matches by name alone, with no A records at hand. In row two dns-b resolves to nothing,
// so the search must go on to dns-a, whose address is known only to the resolver that listed it.
// In row three the host does resolve, but to an address that is not ours, and the wait runs its
// full length.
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
    EXPECT_EQ(bool(vis.waitZoneDelegated("example.test", log)), c.seen) << log.str();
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
  // Both functions are set but return nothing, and the resolvers stay configured, so it is the
  // empty set of our own names and addresses that ends the wait before it logs or sleeps.
  d.nameservers = [] { return std::vector<dns::Nameserver>{}; };
  d.serverAddrs = [] { return std::vector<std::string>{}; };
  Visibility vis(d);
  base::StringWriter log;
  EXPECT_FALSE(vis.waitZoneDelegated("example.test", log));
  EXPECT_EQ(log.str(), "");
  EXPECT_EQ(clock.sleeps, 0);
}

// One authoritative named on address, serving example.test and other.test from the zone texts.
void startNamed(const std::string& dir, const std::string& address, const std::string& example,
                const std::string& other) {
  using system::testing::WriteFile;
  std::string soa = "$TTL 60\n@ SOA ns.invalid. root.invalid. 1 60 60 600 60\n";
  WriteFile(dir + "/example.zone", soa + example);
  // The NS host of other.test is fixed here, so each text passed as other must give ns an A
  // record; the readiness loop below asks for exactly that one.
  WriteFile(dir + "/other.zone", soa + "@ NS ns.other.test.\n" + other);
  // Each server keeps its pid file and session key in its own directory and has no control
  // channel, so two can run side by side. It listens on port 53 because resolveVia asks there.
  WriteFile(dir + "/named.conf", "options { directory \"" + dir + "\"; listen-on port 53 { " +
                                     address + "; }; listen-on-v6 { none; }; recursion no; " +
                                     "pid-file \"" + dir + "/named.pid\"; session-keyfile \"" +
                                     dir + "/session.key\"; };\ncontrols { };\n" +
                                     "zone \"example.test\" { type primary; file \"" + dir +
                                     "/example.zone\"; };\nzone \"other.test\" { type primary; "
                                     "file \"" +
                                     dir + "/other.zone\"; };\n");
  if (std::system(("named -c " + dir + "/named.conf").c_str()) != 0)
    system::testing::FailChild("named");
  // named answers once it has loaded its zones.
  for (int i = 0; i < 600; ++i) {
    // Up to 600 tries with 50 ms between them, so about 30 s of pauses pass before the test fails.
    if (!resolveVia(address, "ns.other.test").empty()) return;
    ::usleep(50000);
  }
  system::testing::FailChild(("named on " + address + " does not answer").c_str());
}

// Both public resolvers are real BIND servers on 127.0.20.53 and .54 in a network namespace.
TEST(SetupVisibility, AgainstRealNameServers) {
  if (::access("/usr/sbin/named", X_OK) != 0) GTEST_SKIP() << "bind9 missing";
  system::testing::InPrivateNamespaces(
      [] {
        // named listens on interface addresses only.
        if (std::system("ip addr add 127.0.20.53/32 dev lo && ip addr add 127.0.20.54/32 dev lo") !=
            0)
          system::testing::FailChild("ip addr add");
        system::testing::TempDir a("setup-ns1"), b("setup-ns2");
        // The first resolver shows someone else's answers, the second ours.
        startNamed(a.path(), "127.0.20.53", "@ NS ns.other.test.\npanel A 203.0.113.9\n",
                   "ns A 203.0.113.50\n");
        // ns is still needed as an NS host of other.test and for the readiness query; dns-x is the
        // host that leads to our address 10.77.0.5.
        startNamed(b.path(), "127.0.20.54", "@ NS dns-x.other.test.\npanel A 10.77.0.5\n",
                   "ns A 203.0.113.50\ndns-x A 10.77.0.5\n");
        // Pauses between passes are faked, while the queries themselves run in real time with real
        // deadlines.
        FakeClock clock;
        Visibility vis(
            {.resolvers = {"127.0.20.53", "127.0.20.54"},
             .clock = &clock,
             .nameservers =
                 [] {
                   // Neither this name nor this address occurs in the zones, so a match can come
                   // only through serverAddrs.
                   return std::vector<dns::Nameserver>{{"ns1.example.test", "10.77.0.9"}};
                 },
             .serverAddrs = [] { return std::vector<std::string>{"10.77.0.5"}; },
             .resolveA = {},
             .resolveNS = {}});

        base::StringWriter seen;
        EXPECT_TRUE(vis.waitHostnamePublic("panel.example.test", seen));
        EXPECT_NE(seen.str().find("resolves here (10.77.0.5, via 127.0.20.54)"), std::string::npos)
            << seen.str();
        EXPECT_EQ(clock.sleeps, 0);

        // The NS host is named otherwise than our nameservers, but resolves here.
        base::StringWriter delegated;
        EXPECT_TRUE(vis.waitZoneDelegated("example.test", delegated));
        EXPECT_NE(delegated.str().find("is delegated to dns-x.other.test (via 127.0.20.54)"),
                  std::string::npos)
            << delegated.str();

        // A name both servers refuse at once: six passes on the fake clock, then no.
        base::StringWriter silence;
        EXPECT_FALSE(vis.waitHostnamePublic("missing.example.test", silence));
        EXPECT_EQ(count(silence.str(), "   not visible yet — re-checking in 20s…\n"), 5)
            << silence.str();
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::setup
