/*
 * Checks the status parsers and the address selection on fixed input, then runs xdpReconcile
 * against the real xdp-filter on a veth pair. The reconcile test is one long sequence in which
 * each stage starts from the filter state the previous one left, so its stages cannot be reordered
 * freely. Its host callbacks read local variables by reference or are replaced midway, which is
 * how a stage changes the settings or interfaces that the next reconcile sees.
 */
#include "internal/firewall/xdp.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::firewall {
namespace {

// What "xdp-filter status" prints (xdp-tools 1.3), with an address listed twice.
constexpr const char* kStatus = R"(CURRENT XDP-FILTER STATUS:

Aggregate per-action statistics:
  XDP_DROP                                      12 pkts           1 KiB

Loaded on interfaces:
                                           Enabled features
xdpfilt_alw_all
  veth0 (native mode)                      tcp,udp,ipv6,ipv4,ethernet,allow
  eth1 (skb mode)                          tcp,udp,ipv6,ipv4,ethernet,allow

Filtered ports:
                                           Mode             Hit counter
  22                                       dst              99

Filtered IP addresses:
                                           Mode             Hit counter
  2001:db8::1                              src              3
  203.0.113.7                              src              4
  203.0.113.7                              src              5
  not-an-address                           src              6
  198.51.100.1                             src

Filtered MAC addresses:
                                           Mode             Hit counter
  aa:bb:cc:dd:ee:ff                        src              7
)";

TEST(XDPStatus, Parsers) {
  struct Case {
    const char* iface;
    std::optional<std::string> mode;
  };
  // "th1" is the tail of eth1 and must not match; the empty name must not match either.
  for (const auto& c : {Case{"veth0", "native"}, Case{"eth1", "skb"}, Case{"eth0", std::nullopt},
                        Case{"th1", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.iface);
    EXPECT_EQ(xdpLoadedMode(kStatus, c.iface), c.mode);
  }
  auto table = xdpDropTable(kStatus);
  EXPECT_EQ(table, (std::map<std::string, int64_t>{{"2001:db8::1", 3}, {"203.0.113.7", 9}}));
  // An error message in place of a status has no address heading, so it yields an empty table.
  EXPECT_TRUE(xdpDropTable("Couldn't find stats map. Maybe xdp-filter is not loaded?").empty());

  XDPInfo info = xdpInfoFrom(kStatus, {"eth0", "veth0", "eth1"});
  EXPECT_TRUE(info.on);
  EXPECT_EQ(info.ifaces, (std::vector<std::string>{"veth0", "eth1"}));
  // eth1 comes after veth0 in the list given, so its mode is the one kept.
  EXPECT_EQ(info.mode, "skb");
  // 3 for the IPv6 address plus 9 for the IPv4 one; the 12 packets in the aggregate line are not
  // read.
  EXPECT_EQ(info.dropped, 12);
  EXPECT_FALSE(xdpInfoFrom("", {"eth0"}).on);
}

TEST(XDPStatus, Desired) {
  config::FirewallConfig fw;
  fw.Allowlist = {"198.51.100.0/24"};
  std::vector<FirewallBlockedRow> rows = {
      {"203.0.113.7", "manual", "permanent"}, {"203.0.113.0/24", "manual", "permanent"},
      {" 2001:db8::1 ", "sshd", "fail2ban"},  {"198.51.100.4", "sshd", "fail2ban"},
      {"bogus", "manual", "permanent"},       {"203.0.113.7", "sshd", "fail2ban"}};
  // The range, the address inside the allowed /24 and "bogus" drop out, the padded IPv6 address is
  // trimmed, and the repeated address appears once.
  EXPECT_EQ(xdpDesired(fw, rows), (std::set<std::string>{"203.0.113.7", "2001:db8::1"}));
}

// The filter for real, on a veth pair in a private network and mount namespace; bpffs is not
// mounted there until the reconcile mounts it.
TEST(XDPReconcile, LoadsSyncsAndUnloads) {
  system::testing::InPrivateNamespaces(
      [] {
        // veth0 gets two addresses so that the interface list has a duplicate to fold.
        for (const char* s :
             {"ip link add veth0 type veth peer name veth1", "ip addr add 192.0.2.1/24 dev veth0",
              "ip addr add 192.0.2.9/24 dev veth0", "ip addr add 198.51.100.1/24 dev veth1",
              "ip link set veth0 up", "ip link set veth1 up"})
          if (std::system(s) != 0) system::testing::FailChild(s);
        // In address order (as text), each interface once.
        EXPECT_EQ(xdpInterfaces(), (std::vector<std::string>{"veth0", "veth1"}));
        ::umount2("/sys/fs/bpf", MNT_DETACH);

        config::FirewallConfig fw;
        fw.Enabled = fw.XDP = true;
        // Only the first and third entries should reach the filter: the second is a range and the
        // last is covered by the allow-list.
        fw.Blocklist = {"203.0.113.7", "203.0.113.0/24", "2001:db8::1", "198.51.100.9"};
        fw.Allowlist = {"198.51.100.0/24"};
        XDPHost host;
        // Captured by reference, so each later change to fw is what the next reconcile reads.
        host.firewall = [&] { return fw; };
        // veth1 is left out on purpose, which lets the test see that an interface not listed stays
        // without the filter.
        host.interfaces = [] { return std::vector<std::string>{"veth0"}; };
        // Takes the rows from the Blocklist alone, leaving out the fwBlockedIPs call that
        // XDPHost::Host makes, but still goes through xdpDesired.
        host.desired = [](const config::FirewallConfig& c) {
          std::vector<FirewallBlockedRow> rows;
          for (const auto& b : c.Blocklist) rows.push_back({b, "manual", "permanent"});
          return xdpDesired(c, rows);
        };
        auto status = [] { return system::RunOutputFull("xdp-filter", {"status"}).text; };

        base::StringWriter log;
        // Installing is not allowed here, so xdp-filter has to be present already; otherwise the
        // reconcile returns success without loading it and the mode check below fails.
        EXPECT_TRUE(xdpReconcile(&log, false, host)) << log.str();
        EXPECT_EQ(log.str().find("!! "), std::string::npos) << log.str();
        std::string st = status();
        EXPECT_EQ(xdpLoadedMode(st, "veth0"), "native") << st;
        EXPECT_EQ(xdpLoadedMode(st, "veth1"), std::nullopt);
        auto table = xdpDropTable(st);
        EXPECT_EQ(table.size(), 2u) << st;
        EXPECT_TRUE(table.count("203.0.113.7"));
        EXPECT_TRUE(table.count("2001:db8::1"));

        // An address that leaves the blocked list leaves the filter.
        fw.Blocklist = {"2001:db8::1"};
        EXPECT_TRUE(xdpReconcile(nullptr, false, host));
        table = xdpDropTable(status());
        EXPECT_EQ(table.size(), 1u);
        EXPECT_FALSE(table.count("203.0.113.7"));
        EXPECT_TRUE(xdpInfo({"veth0"}).on);

        // A job and the periodic loop at once: xdp-filter's own lock refuses a second caller,
        // so the two take turns and both end with the list in place.
        fw.Blocklist = {"203.0.113.7", "203.0.113.8", "2001:db8::1"};
        std::vector<std::thread> both;
        std::atomic<int> failed = 0;
        // Two threads make three reconciles each. fw and host are only read while they run, and
        // the counter is atomic because both threads may raise it.
        for (int i = 0; i < 2; ++i)
          both.emplace_back([&] {
            for (int k = 0; k < 3; ++k)
              if (!xdpReconcile(nullptr, false, host)) ++failed;
          });
        // Both threads must be finished before fw is written again below.
        for (auto& t : both) t.join();
        EXPECT_EQ(failed, 0);
        EXPECT_EQ(xdpDropTable(status()).size(), 3u);

        // With the filter taken away underneath, a new address cannot be dropped: the
        // reconcile fails and names it.
        fw.Blocklist = {"203.0.113.7", "192.0.2.250"};
        ASSERT_EQ(std::system("xdp-filter unload veth0 >/dev/null 2>&1"), 0);
        // With no interfaces the reconcile has nothing to load, so the filter stays away. Were
        // veth0 still listed, it would be loaded again and the address could be added.
        host.interfaces = [] { return std::vector<std::string>{}; };
        base::StringWriter gone;
        auto stuck = xdpReconcile(&gone, false, host);
        // An assertion that stops the test, since error() is read right after and needs a failed
        // result.
        ASSERT_FALSE(stuck);
        EXPECT_NE(stuck.error().message().find("192.0.2.250"), std::string::npos)
            << stuck.error().message();
        EXPECT_NE(gone.str().find("!! xdp-filter does not drop 192.0.2.250"), std::string::npos)
            << gone.str();
        // With veth0 back in the list the same settings succeed: the filter is loaded first and
        // then filled.
        host.interfaces = [] { return std::vector<std::string>{"veth0"}; };
        ASSERT_TRUE(xdpReconcile(nullptr, false, host));

        // Switched off: unloaded, nothing else.
        fw.XDP = false;
        // The interface list still holds veth0, which the switched-off branch needs in order to
        // find and unload it.
        EXPECT_TRUE(xdpReconcile(nullptr, false, host));
        EXPECT_EQ(xdpLoadedMode(status(), "veth0"), std::nullopt);
        EXPECT_FALSE(xdpInfo({"veth0"}).on);
      },
      true);
}

}  // namespace
}  // namespace panel::firewall
