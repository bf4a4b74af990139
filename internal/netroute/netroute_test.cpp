#include "internal/netroute/netroute.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::netroute {
namespace {

std::string errOf(const base::Result<void>& r) { return r ? "" : r.error().message(); }

TEST(NetrouteValidate, VLANsAndTables) {
  struct Case {
    const char* name;
    base::Result<void> got;
    std::string want;
  } cases[] = {
      {"vlan id 0", ValidateVLAN("eth0", 0, ""), "VLAN id must be 1\u20134094, got 0"},
      {"vlan id 4095", ValidateVLAN("eth0", 4095, ""), "VLAN id must be 1\u20134094, got 4095"},
      {"vlan id 1", ValidateVLAN("eth0", 1, ""), ""},
      {"vlan id 4094 named", ValidateVLAN("eth0", 4094, "vl@x.1"), ""},
      {"parent of 16", ValidateVLAN("abcdefghijklmnop", 5, ""),
       "invalid parent interface \"abcdefghijklmnop\""},
      {"parent with blank", ValidateVLAN("eth0 up", 5, ""), "invalid parent interface \"eth0 up\""},
      {"name with semicolon", ValidateVLAN("eth0", 5, "v;reboot"),
       "invalid VLAN interface name \"v;reboot\""},
      {"table 0", ValidateTable(0, "t"), "table id must be 1\u2013252, got 0"},
      {"table 253", ValidateTable(253, "t"), "table id must be 1\u2013252, got 253"},
      {"table 252", ValidateTable(252, "vpn_2-b"), ""},
      {"table empty name", ValidateTable(7, ""), "invalid table name \"\""},
      {"table dotted", ValidateTable(7, "a.b"), "invalid table name \"a.b\""},
      {"table of 32", ValidateTable(7, std::string(32, 'a')),
       "invalid table name \"" + std::string(32, 'a') + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errOf(c.got), c.want);
  }
}

TEST(NetrouteValidate, RoutesAndRules) {
  struct Case {
    const char* name;
    base::Result<void> got;
    const char* want;
  } cases[] = {
      {"default via dev", ValidateRoute("default", "", "eth0", 0, ""), ""},
      {"prefix via table", ValidateRoute("10.8.0.0/16", "192.0.2.254", "", 5, "vpn"), ""},
      {"v6", ValidateRoute("2001:db8::/32", "fe80::1", "eth0", 0, ""), ""},
      {"neither via nor dev", ValidateRoute("10.0.0.0/8", "", "", 0, ""),
       "a route needs a gateway (via) or an interface (dev)"},
      {"host name", ValidateRoute("example.net", "192.0.2.1", "", 0, ""),
       "invalid destination \"example.net\""},
      {"shell in gateway", ValidateRoute("default", "1.2.3.4;id", "", 0, ""),
       "invalid gateway \"1.2.3.4;id\""},
      {"device of 16", ValidateRoute("default", "", "eth0123456789abc", 0, ""),
       "invalid device \"eth0123456789abc\""},
      {"table with blank", ValidateRoute("default", "192.0.2.1", "", 0, "a b"),
       "invalid table \"a b\""},
      {"rule table only", ValidateRule("", "", "", "t1", 0),
       "a rule needs at least one match (from / to / fwmark)"},
      {"rule no table", ValidateRule("192.0.2.10", "", "", "", 0),
       "a rule must name a routing table"},
      {"rule bad to", ValidateRule("192.0.2.10", "$(id)", "", "t1", 0),
       "invalid match value \"$(id)\""},
      {"rule fwmark", ValidateRule("", "", "0x10", "t1", 100), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errOf(c.got), c.want);
  }
}

TEST(NetrouteArgs, AddOnlyWhatIsSet) {
  using V = std::vector<std::string>;
  EXPECT_EQ(RouteArgs("10.8.0.0/16", "192.0.2.254", "", 0, "vpn"),
            (V{"10.8.0.0/16", "via", "192.0.2.254", "table", "vpn"}));
  EXPECT_EQ(RouteArgs("default", "192.0.2.1", "eth0", 100, ""),
            (V{"default", "via", "192.0.2.1", "dev", "eth0", "metric", "100"}));
  EXPECT_EQ(RuleArgs("192.0.2.10", "", "", "t1", 10000),
            (V{"from", "192.0.2.10", "priority", "10000", "table", "t1"}));
  EXPECT_EQ(RuleArgs("", "10.0.0.0/8", "0x1", "t2", 0),
            (V{"to", "10.0.0.0/8", "fwmark", "0x1", "table", "t2"}));
}

TEST(NetrouteRtTables, SortsByIDUnderTheHeader) {
  EXPECT_EQ(RtTables({}), "# Managed by Brelvane Panel \u2014 do not edit.\n");
  EXPECT_EQ(RtTables({{201, "panel_src_eth1"}, {7, "vpn"}}),
            "# Managed by Brelvane Panel \u2014 do not edit.\n7\tvpn\n201\tpanel_src_eth1\n");
}

TEST(NetrouteRenderScript, Golden) {
  std::vector<VLAN> vlans{{"eth1", 200, ""}, {"eth1", 100, "office"}, {"eth0", 300, ""}};
  std::vector<Route> routes{{"10.8.0.0/16", "192.0.2.254", "", 0, "vpn"}};
  std::vector<Rule> rules{{"192.0.2.10", "", "", "vpn", 10000}};
  EXPECT_EQ(RenderScript(routes, rules, vlans),
            "#!/bin/sh\n"
            "# Managed by Brelvane Panel \u2014 do not edit. Re-applies panel routing on boot.\n"
            "set -u\n"
            "ip link show eth0.300 >/dev/null 2>&1 || "
            "ip link add link eth0 name eth0.300 type vlan id 300\n"
            "ip link set eth0.300 up || true\n"
            "ip link show office >/dev/null 2>&1 || "
            "ip link add link eth1 name office type vlan id 100\n"
            "ip link set office up || true\n"
            "ip link show eth1.200 >/dev/null 2>&1 || "
            "ip link add link eth1 name eth1.200 type vlan id 200\n"
            "ip link set eth1.200 up || true\n"
            "ip route replace 10.8.0.0/16 via 192.0.2.254 table vpn || true\n"
            "ip rule del from 192.0.2.10 priority 10000 table vpn 2>/dev/null || true\n"
            "ip rule add from 192.0.2.10 priority 10000 table vpn || true\n");
  EXPECT_EQ(vlans[0].ID, 200) << "the caller's list keeps its order";
  EXPECT_EQ(RenderScript({}, {}, {}),
            "#!/bin/sh\n"
            "# Managed by Brelvane Panel \u2014 do not edit. Re-applies panel routing on boot.\n"
            "set -u\n");
}

// The script runs under the real shell and `ip` in a network namespace: twice, leaving one copy
// of the rule and the route in its table.
TEST(NetrouteRenderScript, RunsTwiceWithTheSameResult) {
  base::TempDir dir("netroute");
  system::testing::InPrivateNamespaces(
      [&] {
        ASSERT_EQ(std::system("ip link add nr0 type veth peer name nr1 && "
                              "ip addr add 192.0.2.10/24 dev nr0 && ip link set nr0 up && "
                              "ip link set nr1 up"),
                  0);
        std::vector<Route> routes{{"10.8.0.0/16", "192.0.2.254", "", 0, "77"}};
        std::vector<Rule> rules{{"192.0.2.10", "", "", "77", 10000}};
        system::testing::WriteFile(dir.path() + "/apply.sh", RenderScript(routes, rules, {}),
                                   0755);
        std::string cmd = "sh " + dir.path() + "/apply.sh";
        ASSERT_EQ(std::system((cmd + " && " + cmd).c_str()), 0);
        ASSERT_EQ(std::system(("ip rule show > " + dir.path() + "/rules; ip route show table 77 > " +
                               dir.path() + "/routes")
                                  .c_str()),
                  0);
        std::string ruleText = system::testing::ReadText(dir.path() + "/rules");
        EXPECT_EQ(ruleText.find("from 192.0.2.10 lookup 77"),
                  ruleText.rfind("from 192.0.2.10 lookup 77"));
        EXPECT_NE(ruleText.find("10000:\tfrom 192.0.2.10 lookup 77"), std::string::npos)
            << ruleText;
        EXPECT_EQ(system::testing::ReadText(dir.path() + "/routes"),
                  "10.8.0.0/16 via 192.0.2.254 dev nr0 \n");
      },
      true);
}

}  // namespace
}  // namespace panel::netroute
