/*
 * Checks both directions of the netplan conversion: Load against files in a temporary directory,
 * Render mostly against complete expected documents, and, where the tool is installed, the result
 * against netplan itself. Since the expected texts are compared whole, a change in key order,
 * indentation or quoting shows up as a failure.
 */
#include "internal/netplan/netplan.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/natural_order.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::netplan {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;

// The second file redefines eth0, the third does not parse and the fourth has another extension,
// which leaves four records: eth0, eth1, eth1.7 and bond0.
TEST(NetplanLoad, ReadsFilesInNameOrderLaterDefinitionsWinInPlace) {
  base::TempDir dir("netplan");
  auto empty = Load(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  WriteFile(dir.path() + "/10-base.yaml", R"(network:
  version: 2
  ethernets:
    eth0:
      dhcp4: yes
      addresses: [192.0.2.10/24, {2001:db8::1/64: {label: x}}]
      gateway4: 192.0.2.1
      mtu: "9000"
    eth1:
      dhcp4: true
      routes:
        - to: default
          via: 198.51.100.1
        - to: default
          via: 2001:db8::fffe
        - to: 0.0.0.0/0
          via: 198.51.100.9
      gateway4: 198.51.100.254
      nameservers: {addresses: [192.0.2.53], search: [example.test]}
  vlans:
    eth1.7: {id: 7.9, link: eth1}
  bonds:
    bond0:
      interfaces: [eth2, eth3]
      parameters: {mode: 802.3ad}
)");
  WriteFile(dir.path() + "/20-over.yaml", "network:\n  ethernets:\n    eth0:\n      optional: true\n");
  WriteFile(dir.path() + "/30-broken.yaml", "network: [unclosed\n");
  WriteFile(dir.path() + "/40-notes.txt", "network: {ethernets: {eth9: {}}}\n");

  auto got = Load(dir.path());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // Position 0 is where 10-base.yaml first named eth0, though the record now comes from
  // 20-over.yaml.
  const Iface& eth0 = (*got)[0];
  EXPECT_EQ(eth0.Name, "eth0");
  EXPECT_EQ(eth0.File, dir.path() + "/20-over.yaml");
  EXPECT_TRUE(eth0.Optional);
  EXPECT_TRUE(eth0.Addresses.empty()) << "the later file's definition replaces the earlier one";

  const Iface& eth1 = (*got)[1];
  EXPECT_TRUE(eth1.DHCP4);
  EXPECT_EQ(eth1.Gateway4, "198.51.100.1") << "a default route wins over gateway4";
  EXPECT_EQ(eth1.Gateway6, "2001:db8::fffe");
  EXPECT_EQ(eth1.DNS, std::vector<std::string>{"192.0.2.53"});
  EXPECT_EQ(eth1.Search, std::vector<std::string>{"example.test"});

  // Looked up by name, so these checks do not depend on the order of the sections.
  std::map<std::string, Iface> byName;
  for (const Iface& f : *got) byName[f.Name] = f;
  EXPECT_EQ(byName["eth1.7"].Type, "vlan");
  EXPECT_EQ(byName["eth1.7"].VLANID, 7) << "a float id is truncated";
  EXPECT_EQ(byName["eth1.7"].VLANLink, "eth1");
  // The mode survives because 802.3ad is not taken for a number; a number would read as empty
  // text.
  EXPECT_EQ(byName["bond0"].Bond.Mode, "802.3ad");
  EXPECT_EQ(byName["bond0"].Bond.Members, (std::vector<std::string>{"eth2", "eth3"}));
}

// Each entry pairs one spelling of a boolean with one form of number: quoted digits, a fraction
// that is cut off, and a word that reads as 0. Only the plain True of e2 switches DHCP on.
TEST(NetplanLoad, ValueRules) {
  base::TempDir dir("netplan");
  WriteFile(dir.path() + "/a.yaml", R"(network:
  ethernets:
    e0: {dhcp4: yes, mtu: "1400", addresses: [192.0.2.1/24]}
    e1: {dhcp4: "true", mtu: 1500.7, gateway4: 192.0.2.1}
    e2: {dhcp4: True, mtu: abc}
)");
  auto got = Load(dir.path());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_FALSE((*got)[0].DHCP4) << "the text yes is not a boolean";
  EXPECT_EQ((*got)[0].MTU, 1400);
  EXPECT_EQ((*got)[0].Method(), "manual");
  EXPECT_FALSE((*got)[1].DHCP4) << "a quoted true is text";
  EXPECT_EQ((*got)[1].MTU, 1500);
  EXPECT_EQ((*got)[1].Gateway4, "192.0.2.1") << "gateway4 when no default route says otherwise";
  EXPECT_EQ((*got)[1].Method(), "disabled");
  EXPECT_TRUE((*got)[2].DHCP4);
  EXPECT_EQ((*got)[2].MTU, 0);
  EXPECT_EQ((*got)[2].Method(), "dhcp");
}

// The record has no Type and its lists are out of order, so the output shows the fallback to
// ethernets, the sorting of each list as text and the gateways written as default routes, IPv4
// before IPv6.
TEST(NetplanRender, GoldenIntoEmptyDocument) {
  Iface f;
  f.Name = "eth0";
  f.Addresses = {"198.51.100.7/24", "192.0.2.7/24", "2001:db8::7/64"};
  f.Gateway4 = "192.0.2.1";
  f.Gateway6 = "2001:db8::1";
  f.DNS = {"203.0.113.9", "192.0.2.53"};
  f.Search = {"b.test", "a.test"};
  f.MTU = 1400;
  auto got = Render("", f);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"(network:
    ethernets:
        eth0:
            addresses:
                -   192.0.2.7/24
                -   198.51.100.7/24
                -   2001:db8::7/64
            mtu: 1400
            nameservers:
                addresses:
                    -   192.0.2.53
                    -   203.0.113.9
                search:
                    -   a.test
                    -   b.test
            routes:
                -   to: default
                    via: 192.0.2.1
                -   to: default
                    via: 2001:db8::1
    version: 2
)");
  EXPECT_EQ(f.DNS[0], "203.0.113.9") << "the record keeps its own order";
}

// DHCP4 suppresses both the static address and the IPv4 gateway, while a vlan writes id and link
// even when they are unset.
TEST(NetplanRender, DHCPVLANAndEmptyType) {
  Iface dhcp;
  dhcp.Name = "eth0";
  dhcp.DHCP4 = true;
  dhcp.Addresses = {"192.0.2.7/24"};
  dhcp.Gateway4 = "192.0.2.1";
  auto got = Render("", dhcp);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "network:\n    ethernets:\n        eth0:\n            dhcp4: true\n    version: 2\n");

  Iface vlan;
  vlan.Name = "v9";
  vlan.Type = "vlan";
  got = Render("", vlan);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "network:\n    version: 2\n    vlans:\n        v9:\n            id: 0\n"
                  "            link: \"\"\n");
}

TEST(NetplanRender, KeepsWhatItDoesNotModelAndMovesARetypedEntry) {
  const char* current = R"(# the installer's file
network:
  version: 2
  renderer: networkd
  ethernets:
    eth10: {dhcp4: true}
    eth2:
      match: {macaddress: "52:54:00:12:34:56"}
      set-name: eth2
      dhcp4: true
      gateway4: 192.0.2.254
      routes:
        - to: default
          via: 192.0.2.1
        - to: 10.9.0.0/16
          via: 192.0.2.9
  bridges:
    br0: {interfaces: [eth10]}
)";
  Iface eth2;
  eth2.Name = "eth2";
  eth2.Type = "ethernet";
  eth2.Addresses = {"192.0.2.50/24"};
  eth2.Gateway4 = "192.0.2.1";
  auto got = Render(current, eth2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"(network:
    bridges:
        br0:
            interfaces:
                -   eth10
    ethernets:
        eth2:
            addresses:
                -   192.0.2.50/24
            match:
                macaddress: "52:54:00:12:34:56"
            routes:
                -   to: default
                    via: 192.0.2.1
                -   to: 10.9.0.0/16
                    via: 192.0.2.9
            set-name: eth2
        eth10:
            dhcp4: true
    renderer: networkd
    version: 2
)");

  // br0 changes from bridge to bond, so its old entry goes and the emptied bridges section with
  // it. As a member, eth2 loses its address and default route but keeps the rest; eth10 has
  // nothing left and becomes {}. Members sort as text, eth10 before eth2, while mapping keys sort
  // naturally, eth2 before eth10.
  Iface br;
  br.Name = "br0";
  br.Type = "bond";
  br.Bond = {"active-backup", {"eth2", "eth10"}};
  got = renderNetplanAggregate(*got, br);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"(network:
    bonds:
        br0:
            interfaces:
                -   eth10
                -   eth2
            parameters:
                mode: active-backup
    ethernets:
        eth2:
            match:
                macaddress: "52:54:00:12:34:56"
            routes:
                -   to: 10.9.0.0/16
                    via: 192.0.2.9
            set-name: eth2
        eth10: {}
    renderer: networkd
    version: 2
)");
}

TEST(NetplanRender, RefusesBadDocumentsAndValues) {
  Iface ok;
  ok.Name = "eth0";
  // This text parses but is a sequence at the top; the one further down does not parse at all.
  auto notMap = Render("- a\n- b\n", ok);
  ASSERT_FALSE(notMap);
  EXPECT_EQ(notMap.error().message().rfind("parse target file: ", 0), 0u);
  EXPECT_FALSE(Render("network: [x\n", ok));

  // Each case spoils one aspect of a record that otherwise holds just a name. Rendering into an
  // empty document means that no parse failure can stand in for the refusal of the value.
  struct Case {
    const char* name;
    void (*mutate)(Iface&);
  } cases[] = {
      {"name", [](Iface& f) { f.Name = "eth0\n    dhcp4: true"; }},
      {"address", [](Iface& f) { f.Addresses = {"192.0.2.1/24\nx: y"}; }},
      {"address without prefix", [](Iface& f) { f.Addresses = {"192.0.2.1"}; }},
      {"gateway", [](Iface& f) { f.Gateway4 = "192.0.2.1 # x"; }},
      {"dns", [](Iface& f) { f.DNS = {"ns.example.test"}; }},
      {"search", [](Iface& f) { f.Search = {"a.test: {x: 1}"}; }},
      {"member", [](Iface& f) {
         f.Type = "bond";
         f.Bond.Members = {"eth1,eth2"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iface f = ok;
    c.mutate(f);
    EXPECT_FALSE(Render("", f));
  }
}

// The order emitSorted gives to mapping keys: digit runs compare by value, so 2 comes before 10,
// and a name comes before its own extension.
TEST(NetplanRender, NaturalKeyOrder) {
  EXPECT_TRUE(base::NaturalLess("eth2", "eth10"));
  EXPECT_FALSE(base::NaturalLess("eth10", "eth2"));
  EXPECT_TRUE(base::NaturalLess("eth1", "eth1.5"));
  EXPECT_TRUE(base::NaturalLess("addresses", "dhcp4"));
}

// What Render writes is accepted by netplan's own generator.
TEST(NetplanRender, NetplanGenerateAcceptsTheOutput) {
  if (std::system("command -v netplan >/dev/null 2>&1") != 0) GTEST_SKIP() << "netplan.io missing";
  base::TempDir root("netplan");
  Iface bond;
  bond.Name = "bond0";
  bond.Type = "bond";
  bond.Bond = {"802.3ad", {"eth0", "eth1"}};
  bond.Addresses = {"192.0.2.10/24"};
  bond.Gateway4 = "192.0.2.1";
  bond.DNS = {"192.0.2.53"};
  Iface vlan;
  vlan.Name = "bond0.100";
  vlan.Type = "vlan";
  vlan.VLANID = 100;
  vlan.VLANLink = "bond0";
  vlan.DHCP4 = true;
  // eth0 starts with DHCP and is reset; eth1 is absent from the input and gains an empty entry, so
  // both members of the bond are defined.
  auto doc = renderNetplanAggregate("network:\n  ethernets:\n    eth0: {dhcp4: true}\n", bond);
  ASSERT_TRUE(doc);
  doc = Render(*doc, vlan);
  ASSERT_TRUE(doc);
  WriteFile(root.path() + "/etc/netplan/90-panel.yaml", *doc, 0600);
  // The root option makes the generator read and write below the temporary directory instead of
  // the host's own configuration.
  std::string cmd = "netplan generate --root-dir " + root.path() + " 2>" + root.path() + "/err";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadText(root.path() + "/err") << *doc;
  // The document names no renderer, so netplan uses networkd, and its file for the bond must carry
  // the address.
  EXPECT_NE(ReadText(root.path() + "/run/systemd/network/10-netplan-bond0.network")
                .find("Address=192.0.2.10/24"),
            std::string::npos);
}

}  // namespace
}  // namespace panel::netplan
