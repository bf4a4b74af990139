/*
 * Checks reading and rewriting of interfaces files on plain strings: Parse and Load against
 * records, Stanza and Render mostly against exact output text. Load gets a reader backed by a map
 * and a fixed listing, so it needs no real files. Because whole texts are compared, a change in
 * the order of options, in blank lines or in the place of a block shows up as a failure. The last
 * test lets ifup and ifdown act on a rendered file, and is skipped where ifup is not installed.
 */
#include "internal/ifupdown/ifupdown.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::ifupdown {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;

TEST(IfupdownParse, Stanzas) {
  // The tail holds the odd lines: a name one letter short of "bond", an iface line without a name,
  // and an option after a source line.
  std::vector<Iface> got = Parse(R"(# comment
auto lo eth0 eth1
iface lo inet loopback
iface eth0 inet dhcp
    mtu 9000
iface eth1 inet static
    address 192.0.2.10
    netmask 255.255.255.0
    gateway 192.0.2.1
    dns-nameservers 192.0.2.53 192.0.2.54
    dns-search a.test b.test
    post-up ip route add 10.0.0.0/8 via 192.0.2.9
auto eth2
    address 198.51.100.1/24
iface eth0 inet6 auto
iface eth1 inet6 static
    address 2001:db8::10/64
    gateway 2001:db8::1
iface eth0.100 inet manual
    vlan-raw-device eth0
iface bond0 inet manual
    bond-slaves eth2 eth3
    bond-mode 802.3ad
iface br0 inet dhcp
    bridge_ports eth4
iface bon inet manual
iface
source /etc/network/interfaces.d/*
    mtu 1
)");
  std::map<std::string, Iface> by;
  // Keeps the order of the records, which the map sorted by name would lose.
  std::vector<std::string> names;
  for (const Iface& f : got) {
    by[f.Name] = f;
    names.push_back(f.Name);
  }
  // eth2 is missing because an auto line alone makes no record. eth0 and eth1 stand once although
  // each has two stanzas.
  EXPECT_EQ(names,
            (std::vector<std::string>{"lo", "eth0", "eth1", "eth0.100", "bond0", "br0", "bon"}));
  EXPECT_TRUE(by["eth0"].DHCP4);
  EXPECT_TRUE(by["eth0"].DHCP6) << "the later inet6 stanza fills the same record";
  EXPECT_EQ(by["eth0"].MTU, 9000);
  EXPECT_TRUE(by["eth0"].Auto);
  EXPECT_TRUE(by["eth1"].Auto);
  // The netmask line has no field in the record, so the IPv4 address stays without a prefix. Both
  // families share one list.
  EXPECT_EQ(by["eth1"].Addresses, (std::vector<std::string>{"192.0.2.10", "2001:db8::10/64"}));
  EXPECT_EQ(by["eth1"].Gateway4, "192.0.2.1");
  EXPECT_EQ(by["eth1"].Gateway6, "2001:db8::1");
  EXPECT_EQ(by["eth1"].DNS, (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
  EXPECT_EQ(by["eth1"].Search, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(by["eth1"].Method(), "manual");
  EXPECT_EQ(by.count("eth2"), 0u) << "options after an auto line attach to nothing";
  EXPECT_EQ(by["eth0.100"].Type, "vlan");
  // The stanza has no vlan-id line: 100 comes from the name.
  EXPECT_EQ(by["eth0.100"].VLANID, 100);
  EXPECT_EQ(by["eth0.100"].VLANLink, "eth0");
  EXPECT_EQ(by["bond0"].Type, "bond");
  EXPECT_EQ(by["bond0"].Bond.Members, (std::vector<std::string>{"eth2", "eth3"}));
  EXPECT_EQ(by["bond0"].Bond.Mode, "802.3ad");
  EXPECT_EQ(by["br0"].Type, "bridge");
  EXPECT_EQ(by["br0"].Bridge.Members, std::vector<std::string>{"eth4"});
  EXPECT_EQ(by["bon"].Type, "ethernet");
  EXPECT_EQ(by["bon"].Method(), "disabled");
  EXPECT_EQ(by["br0"].MTU, 0) << "an option after a source line attaches to nothing";
}

TEST(IfupdownParse, AggregatesKnownByTheirOptions) {
  // By their names all three would be "ethernet". bond-slaves and bridge_ports change the first
  // two, while the mtu line of eth8 changes nothing.
  std::vector<Iface> got = Parse(
      "iface uplink inet manual\n    bond-slaves eth5 eth6\n"
      "iface lan inet static\n    address 192.0.2.1/24\n    bridge_ports eth7\n"
      "iface eth8 inet manual\n    mtu 1400\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Type, "bond");
  EXPECT_EQ(got[0].Bond.Members, (std::vector<std::string>{"eth5", "eth6"}));
  EXPECT_EQ(got[1].Type, "bridge");
  EXPECT_EQ(got[1].Bridge.Members, std::vector<std::string>{"eth7"});
  EXPECT_EQ(got[2].Type, "ethernet");
}

TEST(IfupdownLoad, MainFileThenDirectoryInNameOrderRemembersTheFile) {
  // The first text ends without a line feed, and eth1 is spread over two files: its static address
  // is in 10-a, its inet6 stanza in 20-b.
  std::map<std::string, std::string> files = {
      {"/etc/network/interfaces", "auto eth0\niface eth0 inet dhcp"},
      {"/etc/network/interfaces.d/20-b", "iface eth1 inet6 auto"},
      {"/etc/network/interfaces.d/10-a", "iface eth1 inet static\n  address 192.0.2.1/24"},
  };
  auto reader = [&](const std::string& p) -> base::Result<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return base::Err("open {}: no such file", p);
    return it->second;
  };
  auto lister = [&](const std::string& pattern) -> base::Result<std::vector<std::string>> {
    EXPECT_EQ(pattern, "/etc/network/interfaces.d/*");
    // Out of order and with a path the reader refuses: Load has to sort the listing and go on past
    // the missing file.
    return std::vector<std::string>{"/etc/network/interfaces.d/20-b",
                                    "/etc/network/interfaces.d/10-a",
                                    "/etc/network/interfaces.d/missing"};
  };
  std::vector<Iface> got = Load(reader, lister);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].File, "/etc/network/interfaces");
  EXPECT_EQ(got[1].Name, "eth1");
  // After sorting, 10-a is read first and so owns eth1; in the order of the listing it would have
  // been 20-b.
  EXPECT_EQ(got[1].File, "/etc/network/interfaces.d/10-a");
  EXPECT_EQ(TargetFile(got[1]), "/etc/network/interfaces.d/10-a");
  EXPECT_EQ(got[1].Addresses, std::vector<std::string>{"192.0.2.1/24"});
  EXPECT_TRUE(got[1].DHCP6);
}

TEST(IfupdownStanza, Golden) {
  Iface f;
  f.Name = "bond0";
  f.Type = "bond";
  f.Auto = true;
  // The families are mixed and out of order. Each is sorted on its own, and its first address
  // shares a stanza with the gateway, while DNS servers and bond members keep the order given.
  f.Addresses = {"2001:db8::a/64", "198.51.100.7/24", "192.0.2.7/24", "2001:db8::9/64"};
  f.Gateway4 = "192.0.2.1";
  f.Gateway6 = "2001:db8::1";
  f.DNS = {"192.0.2.54", "192.0.2.53"};
  f.Search = {"a.test"};
  f.MTU = 9000;
  f.Bond = {"802.3ad", {"eth1", "eth0"}};
  EXPECT_EQ(Stanza(f),
            "auto bond0\n"
            "iface bond0 inet static\n"
            "    address 192.0.2.7/24\n"
            "    gateway 192.0.2.1\n"
            "    dns-nameservers 192.0.2.54 192.0.2.53\n"
            "    dns-search a.test\n"
            "    mtu 9000\n"
            "    bond-slaves eth1 eth0\n"
            "    bond-mode 802.3ad\n"
            "iface bond0 inet static\n"
            "    address 198.51.100.7/24\n"
            "iface bond0 inet6 static\n"
            "    address 2001:db8::9/64\n"
            "    gateway 2001:db8::1\n"
            "iface bond0 inet6 static\n"
            "    address 2001:db8::a/64\n");
  // The addresses come back in the order they were written, which is sorted, and not in the order
  // f holds them.
  std::vector<Iface> back = Parse(Stanza(f));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].Addresses, (std::vector<std::string>{"192.0.2.7/24", "198.51.100.7/24",
                                                         "2001:db8::9/64", "2001:db8::a/64"}))
      << "the stanzas read back into one record";

  Iface dhcp;
  dhcp.Name = "eth0";
  dhcp.DHCP4 = true;
  // Neither this address nor the gateway shows up in the stanza, since DHCP supplies both.
  dhcp.Addresses = {"192.0.2.7/24"};
  dhcp.Gateway4 = "192.0.2.1";
  EXPECT_EQ(Stanza(dhcp), "iface eth0 inet dhcp\n");

  Iface v6;
  v6.Name = "eth0.5";
  v6.Type = "vlan";
  v6.VLANLink = "eth0";
  // An IPv6 gateway alone is enough for an inet6 stanza. The inet stanza is still written, as
  // "manual", and carries the vlan option.
  v6.Gateway6 = "2001:db8::1";
  EXPECT_EQ(Stanza(v6),
            "iface eth0.5 inet manual\n    vlan-raw-device eth0\n"
            "iface eth0.5 inet6 static\n    gateway 2001:db8::1\n");
}

TEST(IfupdownRender, ReplacesTheBlocksInPlaceKeepingUnmodelledLines) {
  // eth0's stanzas stand apart, with eth1 between them. Both are written at the place of the
  // first, each with its own kept line: "up" under inet, "accept_ra" under inet6. The netmask goes
  // because the new address has a prefix, and the blank line goes with the block it ended.
  const char* current =
      "source /etc/network/interfaces.d/*\n"
      "auto eth0\n"
      "iface eth0 inet dhcp\n"
      "    netmask 255.255.255.0\n"
      "    up ip route add 10.9.0.0/16 via 192.0.2.9\n"
      "\n"
      "auto eth1\n"
      "iface eth1 inet dhcp\n"
      "iface eth0 inet6 auto\n"
      "    accept_ra 2\n";
  Iface f;
  f.Name = "eth0";
  f.Auto = true;
  f.Addresses = {"192.0.2.50/24"};
  f.DHCP6 = true;
  auto got = Render(current, f);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            "source /etc/network/interfaces.d/*\n"
            "auto eth0\n"
            "iface eth0 inet static\n"
            "    address 192.0.2.50/24\n"
            "    up ip route add 10.9.0.0/16 via 192.0.2.9\n"
            "iface eth0 inet6 auto\n"
            "    accept_ra 2\n"
            "auto eth1\n"
            "iface eth1 inet dhcp\n");
}

// ifup lets a netmask line win over the prefix length of the address line: the line stays
// only beside an address that carries no prefix.
TEST(IfupdownRender, NetmaskStaysOnlyBesideAnAddressWithoutPrefix) {
  // Other unmodelled options are not affected: "broadcast" stays in the first case while the
  // netmask goes. Under DHCP there is no address left for a netmask to describe. The IPv6 case is
  // judged by the IPv6 address, and its output opens with the "inet manual" stanza that Stanza
  // writes in any case.
  struct Case {
    const char* name;
    const char* current;
    std::vector<std::string> addresses;
    bool dhcp;
    const char* want;
  } cases[] = {
      {"a prefix given to an address of a netmask",
       "iface eth0 inet static\n    address 192.0.2.10\n    netmask 255.255.255.0\n"
       "    broadcast 192.0.2.255\n",
       {"192.0.2.10/25"},
       false,
       "iface eth0 inet static\n    address 192.0.2.10/25\n    broadcast 192.0.2.255\n"},
      {"an address still without prefix",
       "iface eth0 inet static\n    address 192.0.2.10\n    netmask 255.255.255.0\n",
       {"192.0.2.11"},
       false,
       "iface eth0 inet static\n    address 192.0.2.11\n    netmask 255.255.255.0\n"},
      {"static to DHCP",
       "iface eth0 inet static\n    address 192.0.2.10\n    netmask 24\n",
       {},
       true,
       "iface eth0 inet dhcp\n"},
      {"an IPv6 prefix length",
       "iface eth0 inet6 static\n    address 2001:db8::5\n    netmask 64\n",
       {"2001:db8::5/56"},
       false,
       "iface eth0 inet manual\niface eth0 inet6 static\n    address 2001:db8::5/56\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iface f;
    f.Name = "eth0";
    f.Addresses = c.addresses;
    f.DHCP4 = c.dhcp;
    auto got = Render(c.current, f);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(IfupdownRender, SharedMarkLinesAndAppending) {
  Iface eth0;
  eth0.Name = "eth0";
  eth0.Auto = true;
  eth0.DHCP4 = true;
  // The first line starts with eth0, so the stanza takes its place and "auto eth1" is left behind
  // it. The second names eth0 after eth2 and only loses that word. The old iface block is dropped,
  // because the stanza is already out.
  auto got = Render("auto eth0 eth1\nallow-hotplug eth2 eth0\niface eth0 inet manual\n", eth0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "auto eth0\niface eth0 inet dhcp\nauto eth1\nallow-hotplug eth2\n");

  Iface eth3;
  eth3.Name = "eth3";
  // The three line feeds at the end shrink to one empty line before the new stanza.
  got = Render("auto lo\niface lo inet loopback\n\n\n", eth3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "auto lo\niface lo inet loopback\n\niface eth3 inet manual\n");
  got = Render("", eth3);
  ASSERT_TRUE(got);
  // The separating line feeds are written even when there is no text before them.
  EXPECT_EQ(*got, "\n\niface eth3 inet manual\n");
}

TEST(IfupdownRender, AggregateResetsMembers) {
  Iface bond;
  bond.Name = "bond0";
  bond.Type = "bond";
  bond.Auto = true;
  bond.DHCP4 = true;
  // eth1 is handled first and has no block, so it is appended after bond0; eth0 has one and is
  // reset in place. The blank line before bond0 counted as part of eth0's old block and goes with
  // it, whereas the one after bond0 stays.
  bond.Bond = {"active-backup", {"eth1", "eth0"}};
  // A member keeps none of its options: its hooks would still give the port addresses and
  // routes the listing does not show.
  auto got = renderIfupdownAggregate(
      "auto eth0\niface eth0 inet static\n    address 192.0.2.5/24\n    gateway 192.0.2.1\n"
      "    up ip addr add 10.70.0.99/24 dev eth0\n    post-up ip route add 10.9.0.0/16 via "
      "192.0.2.9\n    # the old uplink\n    hwaddress 52:54:00:00:00:01\n",
      bond);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            "auto eth0\niface eth0 inet manual\n"
            "auto bond0\niface bond0 inet dhcp\n    bond-slaves eth1 eth0\n"
            "    bond-mode active-backup\n\n"
            "auto eth1\niface eth1 inet manual\n");
}

TEST(IfupdownRender, RefusesValuesThatWouldAddLines) {
  // Each value breaks out of its place in a different way: with a line feed, a space, a carriage
  // return or a semicolon.
  struct Case {
    const char* name;
    void (*mutate)(Iface&);
  } cases[] = {
      {"name", [](Iface& f) { f.Name = "eth0\n    up reboot"; }},
      {"address", [](Iface& f) { f.Addresses = {"192.0.2.1/24\n    up reboot"}; }},
      {"gateway", [](Iface& f) { f.Gateway4 = "192.0.2.1 up"; }},
      {"dns", [](Iface& f) { f.DNS = {"192.0.2.1\rup"}; }},
      {"search", [](Iface& f) { f.Search = {"a.test\npost-up id"}; }},
      {"bond mode", [](Iface& f) { f.Bond.Mode = "x; id"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Iface f;
    f.Name = "eth0";
    c.mutate(f);
    // Type is empty here, so Stanza would not write the bond mode at all; the record is refused
    // for it all the same.
    EXPECT_FALSE(Render("", f));
  }
}

// ifup and ifdown read what Render writes: a static stanza brings its address up with the
// prefix the record gives, on a veth link inside a network namespace, and ifdown takes it away.
TEST(IfupdownRender, IfupBringsTheStanzaUp) {
  if (std::system("command -v ifup >/dev/null 2>&1") != 0) GTEST_SKIP() << "ifupdown missing";
  struct Case {
    const char* name;
    const char* current;
    const char* address;
  } cases[] = {
      {"a new stanza", "auto lo\niface lo inet loopback\n", "192.0.2.77/24"},
      {"a prefix over a netmask line",
       "auto iu0\niface iu0 inet static\n    address 192.0.2.77\n    netmask 255.255.255.0\n",
       "192.0.2.77/25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::testing::InPrivateNamespaces(
        [&] {
          // The empty mounts hide the machine's own configuration and ifup's state files, so ifup
          // sees just the file written below. The directories it uses have to be created again for
          // the same reason.
          system::testing::MountTmpfs("/etc/network");
          system::testing::MountTmpfs("/run");
          ASSERT_EQ(
              std::system("mkdir -p /run/network /etc/network/if-pre-up.d /etc/network/if-up.d "
                          "/etc/network/if-down.d /etc/network/if-post-down.d && "
                          "ip link add iu0 type veth peer name iu1 && ip link set iu1 up"),
              0);
          Iface f;
          f.Name = "iu0";
          f.Auto = true;
          f.Addresses = {c.address};
          auto text = Render(c.current, f);
          ASSERT_TRUE(text);
          WriteFile("/etc/network/interfaces", *text);
          ASSERT_EQ(std::system("ifup iu0 >/dev/null 2>&1"), 0);
          EXPECT_EQ(std::system(
                        ("ip -4 -o addr show dev iu0 | grep -q ' " + std::string(c.address) + " '")
                            .c_str()),
                    0)
              << *text;
          ASSERT_EQ(std::system("ifdown iu0 >/dev/null 2>&1"), 0);
          // grep exits with a non-zero status when it finds no match, which here means that the
          // address is gone.
          EXPECT_NE(std::system("ip -4 addr show dev iu0 | grep -q 192.0.2.77"), 0);
        },
        true);
  }
}

}  // namespace
}  // namespace panel::ifupdown
