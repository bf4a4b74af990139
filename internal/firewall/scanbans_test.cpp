/*
 * Tests the port-scan bans on two levels. The first test gives the parser and the command writer
 * fixed text and needs no nftables. The second loads a real ruleset in private namespaces, adds
 * bans by hand, applies the ruleset again and follows the bans through the blocked list and their
 * removal. Its steps build on each other, so the order matters.
 */
#include "internal/firewall/scanbans.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/firewall/apply.h"
#include "internal/firewall/fail2ban.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::firewall {
namespace {

TEST(ScanBans, ParsesOnlyAddressesWithTimeLeft) {
  // Only the first element qualifies. The second has text after the address, the third lacks
  // "expires", and the last is a bare string without the inner object.
  const char* answer = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
    {"set": {"family": "inet", "name": "scan4", "table": "panel_fw", "type": "ipv4_addr",
      "flags": ["dynamic", "timeout"], "elem": [
        {"elem": {"val": "192.0.2.3", "timeout": 3600, "expires": 3542}},
        {"elem": {"val": "192.0.2.4 } drop; {", "timeout": 3600, "expires": 10}},
        {"elem": {"val": "192.0.2.5", "timeout": 3600}},
        "192.0.2.6"]}}]})";
  auto bans = parseScanSet(answer);
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].IP, "192.0.2.3");
  EXPECT_EQ(bans[0].ExpiresSec, 3542);
  // Text that is not JSON gives an empty list and no failure.
  EXPECT_TRUE(parseScanSet("Error: No such file or directory").empty());
  // The third ban fails the address check and leaves no line, while the other two go to the set of
  // their family with the seconds they had left.
  EXPECT_EQ(scanBanRestore({{"192.0.2.3", 3542}, {"2001:db8::3", 60}, {"1.2.3.4 }", 5}}),
            "add element inet panel_fw scan4 { 192.0.2.3 timeout 3542s }\n"
            "add element inet panel_fw scan6 { 2001:db8::3 timeout 60s }\n");
  // The address is refused before any nft command runs, so this needs no namespace.
  EXPECT_FALSE(liftScanBan("192.0.2.3; flush ruleset"));
}

// Real nftables: the bans the port-scan rule made outlive a re-apply of the ruleset, show among
// the blocked addresses and can be lifted one by one.
TEST(ScanBans, SurviveAReapplyAndCanBeLifted) {
  system::testing::InPrivateNamespaces(
      [] {
        system::testing::TempDir root("fw-scan");
        config::Store cfg;
        auto loaded = config::Load(root.str());
        ASSERT_TRUE(loaded);
        cfg.Set(*loaded);
        Manager fw(ManagerDeps{.cfg = cfg,
                               .ports = [] { return Ports{{"22"}, {}}; },
                               .withBindRules = {},
                               .notifyAdmins = {},
                               .xdpReconcile = {},
                               .f2bActive = [] { return false; },
                               .blocked = {},
                               .xdpInfo = {},
                               .tableLoaded = {},
                               .clock = nullptr,
                               .dir = root.str() + "/fw"});
        config::FirewallConfig c;
        c.Enabled = true;
        c.Preset = "balanced";
        c.Protection.Portscan = true;
        c.Protection.ScanPerSec = 20;
        base::StringWriter log;
        // The first apply creates the table and its sets, which the nft commands below need to
        // exist.
        ASSERT_TRUE(fw.fwApply("", log, c)) << log.str();
        for (const char* add : {"nft add element inet panel_fw scan4 '{ 192.0.2.3 timeout 1h }'",
                                "nft add element inet panel_fw scan6 '{ 2001:db8::3 timeout 30m }'"})
          ASSERT_EQ(std::system(add), 0) << add;
        auto bans = scanBans();
        ASSERT_EQ(bans.size(), 2u);
        EXPECT_EQ(bans[0].IP, "192.0.2.3");
        // The ban was added with 3600 seconds; asking for more than 3000 leaves ten minutes of
        // slack for a slow machine.
        EXPECT_GT(bans[0].ExpiresSec, 3000);
        EXPECT_EQ(bans[1].IP, "2001:db8::3");

        // The changed blocklist makes the second ruleset differ from the first, and its address
        // turns up as the manual row further down.
        c.Blocklist = {"203.0.113.9"};
        ASSERT_TRUE(fw.fwApply("", log, c)) << log.str();
        ASSERT_TRUE(fw.fwConfirm());
        bans = scanBans();
        ASSERT_EQ(bans.size(), 2u) << "a re-apply keeps the bans";
        EXPECT_GT(bans[0].ExpiresSec, 3000);
        // The second ban began with 30 minutes, so at most 1800 seconds shows that the reload
        // carried over the remaining time and did not start a longer ban.
        EXPECT_LE(bans[1].ExpiresSec, 1800);

        auto rows = fwBlockedIPs(c);
        // One address from the blocklist and two from the scan sets, with the manual one first.
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].Source, "manual");
        EXPECT_EQ(rows[1].IP, "192.0.2.3");
        EXPECT_EQ(rows[1].Source, "portscan");
        EXPECT_GT(rows[1].ExpiresSec, 3000);

        ASSERT_TRUE(liftScanBan("192.0.2.3"));
        ASSERT_TRUE(liftScanBan("192.0.2.200"));  // not banned: nothing to do
        bans = scanBans();
        // Only the lifted address is gone; the IPv6 ban in the other set is untouched.
        ASSERT_EQ(bans.size(), 1u);
        EXPECT_EQ(bans[0].IP, "2001:db8::3");
      },
      true);
}

}  // namespace
}  // namespace panel::firewall
