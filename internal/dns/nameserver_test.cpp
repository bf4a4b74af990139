/*
 * Runs Resolve for twenty host names against a replaced hosts file and a mute resolver, then
 * checks the label helpers and the zone classification on plain values. The Resolve test prepares
 * its files and socket first and calls Resolve last, since the lookups read the bind-mounted files
 * under /etc. The other two tests need no set-up and share nothing with it.
 */
#include "internal/dns/nameserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <chrono>

#include "internal/dns/bind_testing.h"

namespace panel::dns {
namespace {

using system::testing::WriteFile;

// Twenty nameservers at once: those in the hosts file resolve at once, the rest ask a resolver
// that never answers; the whole check still ends at the deadline.
TEST(Resolve, ChecksAllNameserversInParallelWithinTheDeadline) {
  system::testing::TempDir dir("dns-test");
  // The body mounts over files in /etc and binds port 53, so it runs in namespaces of its own,
  // network included, instead of changing the host.
  system::testing::InPrivateNamespaces(
      [&] {
        std::string hosts = "127.0.0.1 localhost\n";
        std::vector<Nameserver> ns;
        // The index picks the outcome: 0 to 9 resolve to the configured address, 10 to 13 to a
        // different one, 14 gets an IPv6 line below, and 15 to 19 are missing from the hosts file
        // and so reach the resolver.
        for (int i = 0; i < 20; ++i) {
          std::string host = "ns" + std::to_string(i) + ".panel.test";
          std::string ip = "192.0.2." + std::to_string(i + 1);
          if (i < 10) hosts += ip + " " + host + "\n";                    // right address
          if (i >= 10 && i < 14) hosts += "198.51.100.1 " + host + "\n";  // another address
          ns.push_back({host, ip});
        }
        hosts += "2001:db8::1 ns14.panel.test\n";
        ns[14].IP = "2001:DB8::1";  // stored in a non-canonical form
        WriteFile(dir / "hosts", hosts);
        WriteFile(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
        for (const char* f : {"hosts", "resolv.conf"}) {
          std::string target = std::string("/etc/") + f;
          if (::mount((dir / f).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            testing::FailChild(target.c_str());
          }
        }
        // A resolver that takes the queries and never answers.
        int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The port has to be held by a socket: with nothing bound there, loopback would refuse the
        // queries and the lookups could fail at once instead of hanging.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

        auto start = std::chrono::steady_clock::now();
        auto st = Resolve(ns, {"192.0.2.3"}, std::chrono::milliseconds(1500));
        auto took = std::chrono::steady_clock::now() - start;
        // Proves the check's deadline (1.5 s here; the bound is over six times it): the silent
        // resolver alone would hold it 30 s.
        EXPECT_LT(took, std::chrono::seconds(10));
        // Fatal on purpose, because the loop below indexes st up to 19.
        ASSERT_EQ(st.size(), 20u);
        for (int i = 0; i < 20; ++i) {
          SCOPED_TRACE(ns[i].Hostname);
          EXPECT_EQ(st[i].Hostname, ns[i].Hostname);
          EXPECT_EQ(st[i].Checked, i < 15);
          EXPECT_EQ(st[i].Valid, i < 10);
          EXPECT_EQ(st[i].Local, i == 2);
        }
      },
      /*net=*/true);
}

TEST(NameserverLabels, VanityLabelRulesAndGlueLabels) {
  EXPECT_TRUE(validLabel("ns-1"));
  EXPECT_FALSE(validLabel(""));
  // A host belongs to the zone only at a dot boundary: xexample.test ends in the same letters but
  // yields no label, while a.b.example.test keeps both of its labels.
  EXPECT_EQ(nsLabelSet("example.test", {{"example.test", ""},
                                        {"ns1.example.test", ""},
                                        {"a.b.example.test", ""},
                                        {"ns.other.test", ""},
                                        {"xexample.test", ""}}),
            (std::set<std::string>{"@", "ns1", "a.b"}));
  EXPECT_EQ(glueLabels("example.test", {"example.test", "ns1.example.test"}),
            (std::set<std::string>{"ns1"}));
}

TEST(ClientNS, StaleWhenTheSetDiffersFromTheSystemNameservers) {
  std::set<std::string> system = {"ns1.panel.test", "ns2.panel.test"};
  // The first case lists the system names in reverse, so order must not matter; both a missing
  // name and a foreign one beside a system name make the set stale.
  struct Case {
    const char* name;
    std::vector<std::string> ns;
    bool vanity, stale;
  } cases[] = {
      {"current", {"ns2.panel.test", "ns1.panel.test"}, false, false},
      {"only the first", {"ns1.panel.test"}, false, true},
      {"an old one", {"ns1.panel.test", "old.panel.test"}, false, true},
      {"vanity", {"ns1.client.test", "ns2.client.test"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientNSStatus s{.Zone = "client.test", .Owner = "", .NS = c.ns};
    classifyClientNS(s, system);
    EXPECT_EQ(s.Vanity, c.vanity);
    EXPECT_EQ(s.Stale, c.stale);
  }
}

}  // namespace
}  // namespace panel::dns
