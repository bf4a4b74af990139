// The interface editor against the real ifup, ifdown, ping and netplan generate inside a
// private network and mount namespace ("netplan apply" and the service manager are recorded).

#include "internal/netcfg/iface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
      {"unknown type", {{"name", "tun0"}, {"iftype", "tunnel"}}, "invalid interface type \"tunnel\""},
      {"creating an ethernet", {{"name", "eth9"}, {"iftype", "ethernet"}, {"create", "1"}},
       "only a bond or a bridge can be created here"},
      {"creating without a type", {{"name", "eth9"}, {"create", "1"}},
       "only a bond or a bridge can be created here"},
      {"bond mode outside the driver's",
       {{"name", "bond0"}, {"iftype", "bond"}, {"members", "eth0"}, {"bond_mode", "mode: 4"}},
       "invalid bond mode \"mode: 4\""},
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

  auto bond = parseIfaceEdit(formOf({{"name", "bond0"}, {"iftype", "bond"}, {"create", "1"},
                                     {"members", "eth1, eth0,eth1"}, {"bond_mode", "balance-alb"}}));
  ASSERT_TRUE(bond) << bond.error().message();
  EXPECT_EQ(bond->Members, (std::vector<std::string>{"eth1", "eth0"})) << "each member once";
  EXPECT_EQ(bond->BondMode, "balance-alb");
  EXPECT_TRUE(bond->Create);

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

TEST(NetcfgIfaceConfigs, ListsBothBackendsAndFillsBindings) {
  system::testing::TempDir dir{"netcfg-cfgs"};
  WriteFile(dir.path() + "/interfaces",
            "auto lo\niface lo inet loopback\n\niface uplink inet static\n"
            "    address 2001:db8::5/64\n    address 192.0.2.5/24\n    bond-slaves eth1 eth2\n"
            "    bond-mode 802.3ad\n\niface eth1 inet manual\n");
  ASSERT_EQ(::mkdir((dir.path() + "/netplan").c_str(), 0755), 0);
  WriteFile(dir.path() + "/netplan/50-a.yaml",
            "network:\n  version: 2\n  ethernets:\n    eth0:\n      dhcp4: true\n"
            "  bridges:\n    br0:\n      interfaces: [eth3]\n      addresses: [198.51.100.7/24]\n");

  std::vector<IfaceCfg> ifup = ifaceConfigs("ifupdown", dir.path() + "/netplan", dir.path() + "/interfaces");
  ASSERT_EQ(ifup.size(), 2u) << "lo is left out";
  EXPECT_EQ(ifup[0].Name, "uplink");
  EXPECT_EQ(ifup[0].Type, "bond");
  EXPECT_EQ(ifup[0].Method4, "manual");
  EXPECT_EQ(ifup[0].BondMode, "802.3ad");
  EXPECT_EQ(ifup[0].Members, (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_EQ(ifup[1].Method4, "disabled");

  std::vector<IfaceCfg> np = ifaceConfigs("netplan", dir.path() + "/netplan", dir.path() + "/interfaces");
  ASSERT_EQ(np.size(), 2u);
  EXPECT_EQ(np[0].Method4, "dhcp");
  EXPECT_EQ(np[1].Type, "bridge");
  EXPECT_EQ(np[1].Members, std::vector<std::string>{"eth3"});

  // The first IPv4 address counts, whatever comes before it; nothing used leaves the entry be.
  std::map<std::string, IPBind> uses{{"192.0.2.5", {.Sites = 2, .Records = 1, .Main = true}},
                                     {"198.51.100.7", {}}};
  std::vector<std::string> asked;
  auto lookup = [&](const std::string& ip) {
    asked.push_back(ip);
    return uses[ip];
  };
  fillBindings(ifup, lookup);
  fillBindings(np, lookup);
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.5", "198.51.100.7"}));
  EXPECT_EQ(ifup[0].Primary, "192.0.2.5");
  EXPECT_EQ(ifup[0].BindCount, 4);
  EXPECT_EQ(ifup[0].BindHint, "Main IP \u00b7 2 sites \u00b7 1 DNS record");
  EXPECT_EQ(np[1].Primary, "");
  EXPECT_EQ(np[1].BindCount, 0);
}

// New aggregates written into the main interfaces file; ifup and ifdown of the new device are
// only recorded, as this kernel makes neither bonds nor bridges that ifupdown can fill.
TEST(NetcfgIfaceEdit, IfupdownCreatesBondsAndBridgesWithTheirRevert) {
  struct Case {
    const char* type;
    std::map<std::string, std::string> form;
    const char* file;
  } cases[] = {
      {"bond",
       {{"name", "bond0"}, {"iftype", "bond"}, {"create", "1"}, {"members", "pn0,pn2"},
        {"bond_mode", "802.3ad"}, {"method4", "manual"}, {"addresses", "192.0.2.20/24"},
        {"gateway4", "192.0.2.1"}, {"mtu", "9000"}},
       "auto lo\niface lo inet loopback\n\nauto pn0\niface pn0 inet manual\n"
       "auto bond0\niface bond0 inet static\n    address 192.0.2.20/24\n    gateway 192.0.2.1\n"
       "    mtu 9000\n    bond-slaves pn0 pn2\n    bond-mode 802.3ad\n\nauto pn2\niface pn2 inet manual\n"},
      {"bridge",
       {{"name", "br0"}, {"iftype", "bridge"}, {"create", "1"}, {"members", "pn0"},
        {"method4", "dhcp"}},
       "auto lo\niface lo inet loopback\n\nauto pn0\niface pn0 inet manual\n"
       "auto br0\niface br0 inet dhcp\n    bridge_ports pn0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    StoreFixture fx;
    RecordingRunner rec;
    std::string name = c.form.at("name");
    rec.stubOn("ifup " + name);
    rec.stubOn("ifdown " + name);
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    std::string file = fx.root.path() + "/interfaces";
    std::string before =
        "auto lo\niface lo inet loopback\n\nauto pn0\niface pn0 inet static\n"
        "    address 192.0.2.10/24\n";
    WriteFile(file, before);
    // The hooks of bridge-utils and ifenslave, as if installed.
    for (const char* hook : {"bridge", "ifenslave"})
      WriteFile(fx.root.path() + "/if-pre-up.d/" + hook, "#!/bin/sh\n", 0755);
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1", fx.root.path() + "/netplan", file);
    auto e = parseIfaceEdit(formOf(c.form));
    ASSERT_TRUE(e) << e.error().message();
    base::StringWriter log;
    ASSERT_TRUE(editor.applyIfaceIfupdown("", log, *e)) << log.str();
    EXPECT_EQ(ReadText(file), c.file);
    EXPECT_EQ(ifupdown::Parse(ReadText(file))[2].Type, c.type) << "read back as what it is";
    std::vector<std::string> calls = rec.recorded();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "ifdown " + name);
    EXPECT_EQ(calls[1], "ifup " + name);
    EXPECT_EQ(slot.revertPending().first, "iface:" + name);
    EXPECT_NE(ReadText(slot.scriptPath())
                  .find("ifdown " + name + "\ncp -f " + slot.backupPath() + " " + file + "\nifup " + name + "\n"),
              std::string::npos);
    EXPECT_EQ(ReadText(slot.backupPath()), before);
  }
}

// A bridge, a bond or a VLAN on ifupdown needs the package whose hook makes the device: it is
// installed first, and when that fails the edit is refused naming the package, with nothing
// written or brought down.
TEST(NetcfgIfaceEdit, IfupdownInstallsWhatTheKindNeedsOrNamesIt) {
  struct Case {
    const char* package;
    std::map<std::string, std::string> form;
    std::string before;
  } cases[] = {
      {"bridge-utils",
       {{"name", "br0"},
        {"iftype", "bridge"},
        {"create", "1"},
        {"members", "pn0"},
        {"method4", "dhcp"}},
       "auto lo\niface lo inet loopback\n"},
      {"ifenslave",
       {{"name", "bond0"},
        {"iftype", "bond"},
        {"create", "1"},
        {"members", "pn0"},
        {"method4", "dhcp"}},
       "auto lo\niface lo inet loopback\n"},
      // A VLAN of the file, edited.
      {"vlan",
       {{"name", "pn0.7"}, {"method4", "manual"}, {"addresses", "192.0.2.70/24"}},
       "auto lo\niface lo inet loopback\n\nauto pn0.7\niface pn0.7 inet dhcp\n"
       "    vlan-raw-device pn0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    StoreFixture fx;
    RecordingRunner rec;
    rec.failOn("apt-get");  // no package is installed by a test
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    std::string file = fx.root.path() + "/interfaces";
    const std::string& before = c.before;
    WriteFile(file, before);
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1", fx.root.path() + "/netplan", file);
    auto e = parseIfaceEdit(formOf(c.form));
    ASSERT_TRUE(e) << e.error().message();
    base::StringWriter log;
    auto refused = editor.applyIfaceIfupdown("", log, *e);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(std::string("needs the package ") + c.package +
                                             ", which could not be installed"),
              std::string::npos)
        << refused.error().message();
    EXPECT_EQ(rec.recorded(),
              std::vector<std::string>{std::string("apt-get install -y --no-install-recommends -o "
                                                   "Dpkg::Options::=--force-confold ") +
                                       c.package});
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(slot.revertPending().first, "");
  }
}

// With bridge-utils' hook in place, the real ifup makes the bridge with its port.
TEST(NetcfgIfaceEdit, IfupdownBringsUpABridgeWithBridgeUtils) {
  if (::access("/lib/bridge-utils/ifupdown.sh", X_OK) != 0)
    GTEST_SKIP() << "bridge-utils is installed by scripts/setup";
  InNetSandbox([] {
    // bridge-utils finds ports under /sys/class/net: the sandbox's own network's view of it.
    ASSERT_EQ(std::system("mount -t sysfs sysfs /sys"), 0);
    ifupPn0();
    for (const char* dir : {"if-pre-up.d", "if-post-down.d"})
      ASSERT_EQ(::symlink("/lib/bridge-utils/ifupdown.sh",
                          (std::string("/etc/network/") + dir + "/bridge").c_str()),
                0);
    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    auto e = parseIfaceEdit(formOf({{"name", "br0"},
                                    {"iftype", "bridge"},
                                    {"create", "1"},
                                    {"members", "pn0"},
                                    {"method4", "manual"},
                                    {"addresses", "192.0.2.30/24"}}));
    ASSERT_TRUE(e) << e.error().message();
    base::StringWriter log;
    auto r = editor.applyIfaceIfupdown("", log, *e);
    ASSERT_TRUE(r) << r.error().message() << log.str();
    EXPECT_FALSE(rec.called("apt-get"));
    EXPECT_EQ(Sh("ip -o link show master br0 | awk -F': ' '{print $2}' | cut -d@ -f1"), "pn0\n");
    EXPECT_NE(Sh("ip -4 -o addr show dev br0").find("192.0.2.30/24"), std::string::npos);
    slot.confirmRevert();
  });
}

TEST(NetcfgIfaceEdit, AnAggregateGoesWhereItsMembersAreConfigured) {
  StoreFixture fx;
  RecordingRunner rec;
  rec.stubOn("ifup bond0");
  rec.stubOn("ifdown bond0");
  RevertSlot slot(fx.store, rec.runner(), rec.query());
  std::string main = fx.root.path() + "/interfaces", part = main + ".d/uplinks";
  WriteFile(main, "auto pn0\niface pn0 inet dhcp\n\nsource " + main + ".d/*\n");
  ASSERT_EQ(::mkdir((main + ".d").c_str(), 0755), 0);
  WriteFile(part, "auto pn2\niface pn2 inet dhcp\nauto pn3\niface pn3 inet dhcp\n");
  WriteFile(fx.root.path() + "/if-pre-up.d/ifenslave", "#!/bin/sh\n", 0755);
  IfaceEditor editor(slot, rec.runner(), "192.0.2.1", fx.root.path() + "/netplan", main);
  auto spread = parseIfaceEdit(formOf({{"name", "bond0"}, {"iftype", "bond"}, {"create", "1"},
                                       {"members", "pn0,pn2"}, {"method4", "dhcp"}}));
  ASSERT_TRUE(spread);
  base::StringWriter log;
  auto refused = editor.applyIfaceIfupdown("", log, *spread);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "bond0 and its members are configured in different files (" + main + ", " + part +
                "); keep them in one file first");
  EXPECT_TRUE(rec.recorded().empty()) << "nothing written, nothing run";

  auto together = parseIfaceEdit(formOf({{"name", "bond0"}, {"iftype", "bond"}, {"create", "1"},
                                         {"members", "pn2,pn3"}, {"method4", "dhcp"}}));
  ASSERT_TRUE(together);
  ASSERT_TRUE(editor.applyIfaceIfupdown("", log, *together)) << log.str();
  EXPECT_EQ(ReadText(part),
            "auto pn2\niface pn2 inet manual\nauto pn3\niface pn3 inet manual\n"
            "auto bond0\niface bond0 inet dhcp\n    bond-slaves pn2 pn3\n");
  EXPECT_EQ(ReadText(main), "auto pn0\niface pn0 inet dhcp\n\nsource " + main + ".d/*\n");
}

// The netplan document of a new bond and bridge, accepted by the real generator, whose output
// joins the member to the new device.
TEST(NetcfgIfaceEdit, NetplanCreatesBondsAndBridgesTheGeneratorAccepts) {
  if (std::system("command -v netplan >/dev/null 2>&1") != 0) GTEST_SKIP() << "netplan.io missing";
  InNetSandbox([] {
    struct Case {
      const char* type;
      std::map<std::string, std::string> form;
      const char* doc;
      const char* netdev;
      const char* memberLine;
    } cases[] = {
        {"bond",
         {{"name", "bond0"}, {"iftype", "bond"}, {"create", "1"}, {"members", "pn0"},
          {"bond_mode", "balance-xor"}, {"method4", "manual"}, {"addresses", "192.0.2.20/24"}},
         "network:\n    bonds:\n        bond0:\n            addresses:\n                -   192.0.2.20/24\n"
         "            interfaces:\n                -   pn0\n            parameters:\n"
         "                mode: balance-xor\n    ethernets:\n        pn0: {}\n    version: 2\n",
         "Kind=bond", "Bond=bond0"},
        {"bridge",
         {{"name", "br0"}, {"iftype", "bridge"}, {"create", "1"}, {"members", "pn0"},
          {"method4", "dhcp"}},
         "network:\n    bridges:\n        br0:\n            dhcp4: true\n            interfaces:\n"
         "                -   pn0\n    ethernets:\n        pn0: {}\n    version: 2\n",
         "Kind=bridge", "Bridge=br0"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      ASSERT_EQ(std::system("rm -f /etc/netplan/90-panel.yaml && rm -rf /run/systemd/network"), 0);
      StoreFixture fx;
      RecordingRunner rec;
      RevertSlot slot(fx.store, rec.runner(), rec.query());
      IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
      auto e = parseIfaceEdit(formOf(c.form));
      ASSERT_TRUE(e) << e.error().message();
      base::StringWriter log;
      ASSERT_TRUE(editor.applyIfaceNetplan("", log, *e)) << log.str();
      EXPECT_EQ(ReadText("/etc/netplan/90-panel.yaml"), c.doc);
      std::string name = c.form.at("name");
      EXPECT_NE(ReadText("/run/systemd/network/10-netplan-" + name + ".netdev").find(c.netdev),
                std::string::npos);
      EXPECT_NE(ReadText("/run/systemd/network/10-netplan-pn0.network").find(c.memberLine),
                std::string::npos);
      EXPECT_TRUE(rec.called("netplan apply"));
      EXPECT_EQ(slot.revertPending().first, "iface:" + name);
      EXPECT_NE(ReadText(slot.scriptPath()).find("rm -f /etc/netplan/90-panel.yaml\nnetplan apply\n"),
                std::string::npos);
      slot.confirmRevert();
    }
  });
}

}  // namespace
}  // namespace panel::netcfg
