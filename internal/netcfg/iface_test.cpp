// The interface editor against the real ifup, ifdown, ping and netplan generate inside a
// private network and mount namespace ("netplan apply" and the service manager are recorded).

#include "internal/netcfg/iface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/netcfg/netcfg_testing.h"

namespace panel::netcfg {
namespace {

using system::testing::PathExists;
using system::testing::ReadText;
using system::testing::WriteFile;
using testing::InNetSandbox;
using testing::RecordingRunner;
using testing::Sh;
using testing::StoreFixture;

FormGet formOf(std::map<std::string, std::string> m) {
  return [m](std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(NetcfgIfaceEdit, ParsesAndRefusesInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> form;
    const char* err;
  } cases[] = {
      {"name of 16", {{"name", "abcdefghijklmnop"}}, "invalid interface"},
      {"name with blank", {{"name", "eth 0"}}, "invalid interface"},
      {"address without prefix", {{"name", "eth0"}, {"method4", "manual"}, {"addresses", "192.0.2.5"}},
       "\"192.0.2.5\" must be CIDR (e.g. 203.0.113.5/27)"},
      {"bad gateway", {{"name", "eth0"}, {"method4", "manual"}, {"gateway4", "x"}},
       "gateway \"x\" is not a valid IP"},
      {"bad v6 gateway", {{"name", "eth0"}, {"gateway6", "::g"}}, "IPv6 gateway \"::g\" is not valid"},
      {"bad dns", {{"name", "eth0"}, {"dns", "192.0.2.53, ns1"}}, "DNS server \"ns1\" is not a valid IP"},
      {"bond without members", {{"name", "bond0"}, {"iftype", "bond"}},
       "a bond needs at least one member interface"},
      {"bad member", {{"name", "bond0"}, {"iftype", "bond"}, {"members", "eth0,e;x"}},
       "invalid member interface \"e;x\""},
      {"bridge of itself", {{"name", "br0"}, {"iftype", "bridge"}, {"members", "eth0,br0"}},
       "a bridge cannot contain itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseIfaceEdit(formOf(c.form));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  auto ok = parseIfaceEdit(formOf({{"name", " eth0.100 "}, {"method4", "dhcp"},
                                   {"addresses", "192.0.2.5/24"}, {"members", "eth1"},
                                   {"mtu", "x"}, {"dns", "192.0.2.53\r\n198.51.100.53"}}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Name, "eth0.100");
  EXPECT_TRUE(ok->Addresses.empty()) << "addresses are read only for manual";
  EXPECT_EQ(ok->MTU, 0);
  EXPECT_EQ(ok->DNS, (std::vector<std::string>{"192.0.2.53", "198.51.100.53"}));

  ifupdown::Iface cur;
  cur.Name = "eth0";
  cur.Addresses = {"192.0.2.5/24"};
  cur.Gateway4 = "192.0.2.1";
  cur.MTU = 9000;
  IfaceEdit dhcp;
  dhcp.Name = "eth0";
  dhcp.Method4 = "dhcp";
  dhcp.Members = {"eth9"};
  ifupdown::Iface next = applyEditIfupdown(cur, dhcp);
  EXPECT_TRUE(next.DHCP4);
  EXPECT_TRUE(next.Addresses.empty());
  EXPECT_EQ(next.Gateway4, "");
  EXPECT_EQ(next.MTU, 0) << "an empty MTU clears it";
  EXPECT_TRUE(next.Auto);
  EXPECT_EQ(next.Type, "ethernet");
  EXPECT_TRUE(next.Bridge.Members.empty() && next.Bond.Members.empty())
      << "members of an ethernet interface are ignored";
}

// pn0 brought up by ifupdown from a stanza holding 192.0.2.10/24.
void ifupPn0() {
  WriteFile("/etc/network/interfaces",
            "auto lo\niface lo inet loopback\n\nauto pn0\niface pn0 inet static\n"
            "    address 192.0.2.10/24\n    post-up true\n");
  ASSERT_EQ(std::system("ip addr flush dev pn0 && ifup pn0 >/dev/null 2>&1"), 0);
}

std::string pn0Addrs() { return Sh("ip -4 -o addr show dev pn0 | awk '{print $4}'"); }

TEST(NetcfgIfaceEdit, IfupdownVerifiedEditArmsARevertThatRestoresFileAndAddresses) {
  InNetSandbox([] {
    ifupPn0();
    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    std::string before = ReadText("/etc/network/interfaces");
    auto e = parseIfaceEdit(formOf({{"name", "pn0"}, {"method4", "manual"},
                                    {"addresses", "192.0.2.10/24\n192.0.2.11/24"},
                                    {"verify", "on"}}));
    ASSERT_TRUE(e);
    base::StringWriter log;
    auto r = editor.applyIfaceIfupdown("", log, *e);
    ASSERT_TRUE(r) << r.error().message() << log.str();
    EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n192.0.2.11/24\n");
    std::string after = ReadText("/etc/network/interfaces");
    EXPECT_NE(after.find("    address 192.0.2.11/24\n"), std::string::npos);
    EXPECT_NE(after.find("    post-up true"), std::string::npos) << "unmodelled lines stay";
    EXPECT_EQ(slot.revertPending().first, "iface:pn0");
    EXPECT_NE(log.str().find("==> 192.0.2.1 reachable"), std::string::npos);

    auto refused = editor.applyIfaceIfupdown("", log, *e);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kPendingRefusal);

    rec.fire(slot.scriptPath());
    EXPECT_EQ(ReadText("/etc/network/interfaces"), before);
    EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n");
    EXPECT_EQ(slot.revertPending().first, "");
  });
}

TEST(NetcfgIfaceEdit, IfupdownFailedProbeRollsBackAtOnce) {
  InNetSandbox([] {
    ifupPn0();
    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    std::string before = ReadText("/etc/network/interfaces");
    auto e = parseIfaceEdit(formOf({{"name", "pn0"}, {"method4", "manual"},
                                    {"addresses", "203.0.113.5/24"}, {"verify", "on"}}));
    ASSERT_TRUE(e);
    base::StringWriter log;
    auto r = editor.applyIfaceIfupdown("192.0.2.99", log, *e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "reverted \u2014 the server lost connectivity after the change");
    EXPECT_EQ(ReadText("/etc/network/interfaces"), before);
    EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n");
    EXPECT_EQ(slot.revertPending().first, "") << "nothing armed";

    // A revert that cannot be armed rolls back too.
    rec.failOn("systemd-run");
    e->VerifyConn = false;
    auto unarmed = editor.applyIfaceIfupdown("", log, *e);
    ASSERT_FALSE(unarmed);
    EXPECT_EQ(ReadText("/etc/network/interfaces"), before);
    EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n");
  });
}

TEST(NetcfgIfaceEdit, NetplanWritesValidatesAndRollsBack) {
  if (std::system("command -v netplan >/dev/null 2>&1") != 0) GTEST_SKIP() << "netplan.io missing";
  InNetSandbox([] {
    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    auto e = parseIfaceEdit(formOf({{"name", "pn0"}, {"method4", "manual"},
                                    {"addresses", "192.0.2.10/24"}, {"gateway4", "192.0.2.1"}}));
    ASSERT_TRUE(e);
    base::StringWriter log;
    ASSERT_TRUE(editor.applyIfaceNetplan("", log, *e)) << log.str();
    struct stat st {};
    ASSERT_EQ(::stat("/etc/netplan/90-panel.yaml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(PathExists("/run/systemd/network/10-netplan-pn0.network")) << "generated for real";
    EXPECT_TRUE(rec.called("netplan apply"));
    EXPECT_NE(ReadText(slot.scriptPath()).find("rm -f /etc/netplan/90-panel.yaml\nnetplan apply\n"),
              std::string::npos)
        << "the revert of a new file removes it";
    slot.confirmRevert();

    // netplan refusing the document puts the previous file back and arms nothing.
    std::string kept = ReadText("/etc/netplan/90-panel.yaml");
    rec.failOn("netplan generate");
    e->Addresses = {"192.0.2.12/24"};
    auto refused = editor.applyIfaceNetplan("", log, *e);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "netplan rejected the config: exit status 1");
    EXPECT_EQ(ReadText("/etc/netplan/90-panel.yaml"), kept);
    EXPECT_EQ(slot.revertPending().first, "");
  });
}

}  // namespace
}  // namespace panel::netcfg
