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

// The map is copied into the returned function, so a form written inline in a call stays readable
// for as long as the FormGet lives. A key that is not in the map reads as "", which is how FormGet
// reports an absent field, so a case tests a field that was not sent by leaving it out.
FormGet formOf(std::map<std::string, std::string> m) {
  return [m](std::string_view k) {
    // The map is keyed by std::string with the default ordering, which cannot look up a
    // string_view, hence the temporary string.
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  };
}

// Three parts that need no sandbox, since parsing and applyEditIfupdown only work on values: forms
// that are refused, forms that are accepted with what was read from them, and an edit laid over an
// existing ifupdown stanza.
TEST(NetcfgIfaceEdit, ParsesAndRefusesInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> form;
    const char* err;
  } cases[] = {
      {"name of 16", {{"name", "abcdefghijklmnop"}}, "invalid interface"},
      {"name with blank", {{"name", "eth 0"}}, "invalid interface"},
      {"address without prefix",
       {{"name", "eth0"}, {"method4", "manual"}, {"addresses", "192.0.2.5"}},
       "\"192.0.2.5\" must be CIDR (e.g. 203.0.113.5/27)"},
      {"bad gateway",
       {{"name", "eth0"}, {"method4", "manual"}, {"gateway4", "x"}},
       "gateway \"x\" is not a valid IP"},
      {"bad v6 gateway",
       {{"name", "eth0"}, {"gateway6", "::g"}},
       "IPv6 gateway \"::g\" is not valid"},
      {"bad dns",
       {{"name", "eth0"}, {"dns", "192.0.2.53, ns1"}},
       "DNS server \"ns1\" is not a valid IP"},
      {"bond without members",
       {{"name", "bond0"}, {"iftype", "bond"}},
       "a bond needs at least one member interface"},
      {"bad member",
       {{"name", "bond0"}, {"iftype", "bond"}, {"members", "eth0,e;x"}},
       "invalid member interface \"e;x\""},
      {"bridge of itself",
       {{"name", "br0"}, {"iftype", "bridge"}, {"members", "eth0,br0"}},
       "a bridge cannot contain itself"},
      {"unknown type",
       {{"name", "tun0"}, {"iftype", "tunnel"}},
       "invalid interface type \"tunnel\""},
      {"creating an ethernet",
       {{"name", "eth9"}, {"iftype", "ethernet"}, {"create", "1"}},
       "only a bond or a bridge can be created here"},
      {"creating without a type",
       {{"name", "eth9"}, {"create", "1"}},
       "only a bond or a bridge can be created here"},
      {"bond mode outside the driver's",
       {{"name", "bond0"}, {"iftype", "bond"}, {"members", "eth0"}, {"bond_mode", "mode: 4"}},
       "invalid bond mode \"mode: 4\""},
  };
  // ASSERT_FALSE ends the whole test when a form is wrongly accepted, because a successful result
  // has no error to read on the next line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseIfaceEdit(formOf(c.form));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // One form covers the lenient side of the parser: blanks around the name are trimmed, an MTU
  // that is not a number reads as 0 instead of being refused, and "\r\n" between the DNS servers
  // counts as two separators with an empty item between them, which is dropped.
  auto ok = parseIfaceEdit(formOf({{"name", " eth0.100 "},
                                   {"method4", "dhcp"},
                                   {"addresses", "192.0.2.5/24"},
                                   {"members", "eth1"},
                                   {"mtu", "x"},
                                   {"dns", "192.0.2.53\r\n198.51.100.53"}}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Name, "eth0.100");
  EXPECT_TRUE(ok->Addresses.empty()) << "addresses are read only for manual";
  EXPECT_EQ(ok->MTU, 0);
  EXPECT_EQ(ok->DNS, (std::vector<std::string>{"192.0.2.53", "198.51.100.53"}));

  // The members "eth1, eth0,eth1" must come out as eth1, eth0: the first mention keeps its place
  // and the later one is dropped, so the order is the user's and not a sorted one.
  auto bond = parseIfaceEdit(formOf({{"name", "bond0"},
                                     {"iftype", "bond"},
                                     {"create", "1"},
                                     {"members", "eth1, eth0,eth1"},
                                     {"bond_mode", "balance-alb"}}));
  ASSERT_TRUE(bond) << bond.error().message();
  EXPECT_EQ(bond->Members, (std::vector<std::string>{"eth1", "eth0"})) << "each member once";
  EXPECT_EQ(bond->BondMode, "balance-alb");
  EXPECT_TRUE(bond->Create);

  // The starting stanza holds an address, a gateway and an MTU of 9000 so that the checks below
  // can tell a value that was cleared from one that was never there.
  ifupdown::Iface cur;
  cur.Name = "eth0";
  cur.Addresses = {"192.0.2.5/24"};
  cur.Gateway4 = "192.0.2.1";
  cur.MTU = 9000;
  IfaceEdit dhcp;
  dhcp.Name = "eth0";
  dhcp.Method4 = "dhcp";
  // The edit has members but no type, and the result must still be a plain ethernet stanza.
  // Otherwise a stray members field of the dialog would turn eth0 into a bond or a bridge.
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

// pn0 brought up by ifupdown from the given stanza, by default one holding 192.0.2.10/24.
void ifupPn0(const std::string& stanza =
                 "iface pn0 inet static\n    address 192.0.2.10/24\n"
                 "    post-up true\n") {
  // The stanza argument must not bring its own auto line, as one is written here ahead of it. It
  // also ends the file, so text appended to the file later becomes part of pn0's stanza.
  WriteFile("/etc/network/interfaces", "auto lo\niface lo inet loopback\n\nauto pn0\n" + stanza);
  // The flush comes first because the sandbox may already have put the address on pn0, and ifup
  // fails on a static address that is already assigned. Going through ifup also makes ifupdown
  // record pn0 as up, which a later plain ifdown relies on.
  ASSERT_EQ(std::system("ip addr flush dev pn0 && ifup pn0 >/dev/null 2>&1"), 0);
}

// The fourth column of the one-line listing is address/prefix, giving one line per address in the
// kernel's order and "" when there is none. Leases are listed as well, unlike in liveIface, which
// reads permanent addresses only.
std::string pn0Addrs() { return Sh("ip -4 -o addr show dev pn0 | awk '{print $4}'"); }

// ip exits with 0 and prints nothing when the interface exists but is down, so its output decides
// and not its exit status. An interface that does not exist also prints nothing here and reads as
// down.
bool linkUp(const std::string& name) {
  return std::system(("ip link show dev " + name + " up | grep -q .").c_str()) == 0;
}

// One echo request, awaited for at most 3 seconds. It shows that traffic really passes, which an
// address in the listing alone does not prove.
bool peerAnswers() { return std::system("ping -c1 -W3 192.0.2.1 >/dev/null 2>&1") == 0; }

// This asks ifupdown's own state file, not the kernel. The two can disagree: an interface may hold
// an address that ifupdown has forgotten, and then a plain ifdown does nothing to it.
bool ifupdownKnows(const std::string& name) {
  return std::system(("ifquery --state " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A DHCP client whose server always offers 192.0.2.77/24 with a lifetime, as dhclient-script
// adds a lease; "-r" releases it.
constexpr const char* kLeasingClient =
    "#!/bin/sh\nfor a; do dev=$a; done\n"
    "case \" $* \" in *\" -r \"*) ip -4 addr flush dev \"$dev\" dynamic; exit 0;; esac\n"
    "ip link set dev \"$dev\" up && "
    "ip addr add 192.0.2.77/24 dev \"$dev\" valid_lft 600 preferred_lft 600\n";
// A DHCP client that gets no answer and goes on trying in the background, as dhclient does
// without -1: the link is up, ifup succeeds, and no address comes.
constexpr const char* kUnansweredClient =
    "#!/bin/sh\nfor a; do dev=$a; done\n"
    "case \" $* \" in *\" -r \"*) exit 0;; esac\nip link set dev \"$dev\" up\n";
// A DHCP client that gets no answer and gives up, as dhclient -1 does.
constexpr const char* kFailingClient = "#!/bin/sh\necho 'No DHCPOFFERS received.' >&2\nexit 2\n";

// Inside the sandbox: ifupdown's DHCP client is the given script, or there is none when it is
// empty. /usr/sbin becomes an overlay whose upper layer holds the script and hides the other
// clients ifupdown tries, so that the host's own never run.
void useDHCPClient(const std::string& script) {
  // In an overlay's upper layer a character device with numbers 0,0 is a whiteout: it makes the
  // file of that name in the lower layer disappear. The upper and work directories share one tmpfs
  // because overlayfs wants both on the same filesystem.
  ASSERT_EQ(std::system("mkdir -p /run/sbin && mount -t tmpfs tmpfs /run/sbin && "
                        "mkdir /run/sbin/upper /run/sbin/work && "
                        "for c in dhclient pump udhcpc dhcpcd; do mknod /run/sbin/upper/$c c 0 0; "
                        "done"),
            0);
  // The whiteout has to be unlinked before the script is written, since opening the existing path
  // would address the device instead of creating a file. The other three names stay hidden, so the
  // script is the one client left of the four.
  if (!script.empty()) {
    ::unlink("/run/sbin/upper/dhclient");
    WriteFile("/run/sbin/upper/dhclient", script, 0755);
  }
  // Mounted last, once the upper layer is complete, because changing the layers beneath a mounted
  // overlay has undefined results. The old /usr/sbin is the lower layer, so its other tools remain
  // reachable under their usual paths.
  ASSERT_EQ(std::system("mount -t overlay overlay -o lowerdir=/usr/sbin,upperdir=/run/sbin/upper,"
                        "workdir=/run/sbin/work /usr/sbin"),
            0);
}

// This kernel has no bonding driver: ifup of bond0 is stood in for by a veth of that name,
// brought up with the given address, and ifdown by its removal. Both stay recorded.
Runner withBondStandIn(RecordingRunner& rec, const std::string& ifupdownPrefix,
                       const std::string& address) {
  rec.stubOn("ifup " + ifupdownPrefix + "bond0");
  rec.stubOn("ifdown " + ifupdownPrefix + "--force bond0");
  // The address is captured by value, since the returned runner is used long after this function's
  // parameter is gone.
  return [&rec, address, inner = rec.runner()](base::Writer& log, const std::string& name,
                                               const std::vector<std::string>& args) {
    auto r = inner(log, name, args);
    // Looking at the last argument matches bond0 with or without the "-i" prefix. An empty
    // address, used for a DHCP bond, leaves the link up with no address on it.
    if (!args.empty() && args.back() == "bond0" && name == "ifup")
      base::Ignore(system::RunStream(
          log, "sh",
          {"-c", "ip link add bond0 type veth peer name bond0p; ip link set bond0 up" +
                     (address.empty() ? "" : "; ip addr add " + address + " dev bond0")}));
    // The editor takes bond0 down by force before it first brings it up, when there is no such
    // device yet, so a failing delete is tolerated. Deleting one end of a veth pair removes the
    // other end, bond0p, with it.
    if (!args.empty() && args.back() == "bond0" && name == "ifdown")
      base::Ignore(system::RunStream(log, "sh", {"-c", "ip link del bond0 2>/dev/null; true"}));
    return r;
  };
}

// The full round trip of a good edit: applied, probed, armed, refused a second time while pending,
// and then undone by the script as if nobody had confirmed it.
TEST(NetcfgIfaceEdit, IfupdownVerifiedEditArmsARevertThatRestoresFileAndAddresses) {
  InNetSandbox([] {
    ifupPn0();
    StoreFixture fx;
    RecordingRunner rec;
    // The slot and the editor share one recorder, so the commands of both end up in the same list.
    // The declaration order matters as well: the editor keeps a reference to the slot, so the slot
    // must be destroyed after it.
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    std::string before = ReadText("/etc/network/interfaces");
    auto e = parseIfaceEdit(formOf({{"name", "pn0"},
                                    {"method4", "manual"},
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

    // The very edit that just succeeded is refused while its revert is pending. The checks after
    // this one then show that the refusal left the armed script and its backup usable.
    auto refused = editor.applyIfaceIfupdown("", log, *e);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kPendingRefusal);

    // Runs the revert script in place of the timer. The file is then compared byte for byte with
    // the text read before the edit, so a restored file that was merely equivalent would fail.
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
    auto e = parseIfaceEdit(formOf({{"name", "pn0"},
                                    {"method4", "manual"},
                                    {"addresses", "203.0.113.5/24"},
                                    {"verify", "on"}}));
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
    // With verification off the same unreachable address gets past the probe, so this time the
    // refusal comes from the failing systemd-run. No client address is given either.
    e->VerifyConn = false;
    auto unarmed = editor.applyIfaceIfupdown("", log, *e);
    ASSERT_FALSE(unarmed);
    EXPECT_EQ(ReadText("/etc/network/interfaces"), before);
    EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n");
  });
}

// Here "netplan generate" is the real tool and "netplan apply" is only recorded, so the test can
// look at the generated files but not at addresses on pn0.
TEST(NetcfgIfaceEdit, NetplanWritesValidatesAndRollsBack) {
  if (std::system("command -v netplan >/dev/null 2>&1") != 0) GTEST_SKIP() << "netplan.io missing";
  InNetSandbox([] {
    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    auto e = parseIfaceEdit(formOf({{"name", "pn0"},
                                    {"method4", "manual"},
                                    {"addresses", "192.0.2.10/24"},
                                    {"gateway4", "192.0.2.1"}}));
    ASSERT_TRUE(e);
    base::StringWriter log;
    ASSERT_TRUE(editor.applyIfaceNetplan("", log, *e)) << log.str();
    // The mask keeps the permission bits and drops the file type from st_mode. 0600 matters
    // because netplan files may hold secrets, and netplan warns about files that others can read.
    struct stat st {};
    ASSERT_EQ(::stat("/etc/netplan/90-panel.yaml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(PathExists("/run/systemd/network/10-netplan-pn0.network")) << "generated for real";
    EXPECT_TRUE(rec.called("netplan apply"));
    // There was no 90-panel.yaml before the edit, so there is no earlier text to copy back.
    // Restoring an empty file instead would leave behind a file that was not there.
    EXPECT_NE(ReadText(slot.scriptPath()).find("rm -f /etc/netplan/90-panel.yaml\nnetplan apply\n"),
              std::string::npos)
        << "the revert of a new file removes it";
    // Settles the first change. Without this the next edit would be refused for the pending revert
    // and would never get as far as "netplan generate".
    slot.confirmRevert();

    // netplan refusing the document puts the previous file back and arms nothing.
    std::string kept = ReadText("/etc/netplan/90-panel.yaml");
    // From here on the recorder fails the generator with status 1. That makes a well-formed
    // document count as rejected, and the status appears in the message checked below.
    rec.failOn("netplan generate");
    e->Addresses = {"192.0.2.12/24"};
    auto refused = editor.applyIfaceNetplan("", log, *e);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "netplan rejected the config: exit status 1");
    EXPECT_EQ(ReadText("/etc/netplan/90-panel.yaml"), kept);
    EXPECT_EQ(slot.revertPending().first, "");
  });
}

// Both backends read files under a temporary directory whose paths are passed in, so no sandbox is
// needed and the host's own configuration is not read.
TEST(NetcfgIfaceConfigs, ListsBothBackendsAndFillsBindings) {
  system::testing::TempDir dir{"netcfg-cfgs"};
  // The name "uplink" says nothing of a bond, so the type has to come from the bond-slaves option.
  // The IPv6 address is put first on purpose: the bindings below must skip it and use 192.0.2.5.
  WriteFile(dir.path() + "/interfaces",
            "auto lo\niface lo inet loopback\n\niface uplink inet static\n"
            "    address 2001:db8::5/64\n    address 192.0.2.5/24\n    bond-slaves eth1 eth2\n"
            "    bond-mode 802.3ad\n\niface eth1 inet manual\n");
  ASSERT_EQ(::mkdir((dir.path() + "/netplan").c_str(), 0755), 0);
  WriteFile(dir.path() + "/netplan/50-a.yaml",
            "network:\n  version: 2\n  ethernets:\n    eth0:\n      dhcp4: true\n"
            "  bridges:\n    br0:\n      interfaces: [eth3]\n      addresses: [198.51.100.7/24]\n");

  std::vector<IfaceCfg> ifup =
      ifaceConfigs("ifupdown", dir.path() + "/netplan", dir.path() + "/interfaces");
  ASSERT_EQ(ifup.size(), 2u) << "lo is left out";
  EXPECT_EQ(ifup[0].Name, "uplink");
  EXPECT_EQ(ifup[0].Type, "bond");
  // The two vocabularies differ. A stanza of "inet static" is "manual" in the dialog, while
  // ifupdown's own "inet manual", as eth1 has below, means no IPv4 configuration and reads as
  // "disabled".
  EXPECT_EQ(ifup[0].Method4, "manual");
  EXPECT_EQ(ifup[0].BondMode, "802.3ad");
  EXPECT_EQ(ifup[0].Members, (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_EQ(ifup[1].Method4, "disabled");

  std::vector<IfaceCfg> np =
      ifaceConfigs("netplan", dir.path() + "/netplan", dir.path() + "/interfaces");
  ASSERT_EQ(np.size(), 2u);
  EXPECT_EQ(np[0].Method4, "dhcp");
  EXPECT_EQ(np[1].Type, "bridge");
  EXPECT_EQ(np[1].Members, std::vector<std::string>{"eth3"});

  // The first IPv4 address counts, whatever comes before it; nothing used leaves the entry be.
  std::map<std::string, IPBind> uses{{"192.0.2.5", {.Sites = 2, .Records = 1, .Main = true}},
                                     {"198.51.100.7", {}}};
  std::vector<std::string> asked;
  // Notes each address it is asked about, so the test can check which lookups were made as well as
  // their results. An address missing from the map would read as unused.
  auto lookup = [&](const std::string& ip) {
    asked.push_back(ip);
    return uses[ip];
  };
  fillBindings(ifup, lookup);
  fillBindings(np, lookup);
  // Four entries lead to two lookups: uplink asks for its IPv4 address and br0 for its only one,
  // while eth1 and eth0 have no address to ask about.
  EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.5", "198.51.100.7"}));
  EXPECT_EQ(ifup[0].Primary, "192.0.2.5");
  // Two sites, one DNS record and the main IP itself add up to 4. The hint lists the same three
  // parts, with the plural used for the sites only.
  EXPECT_EQ(ifup[0].BindCount, 4);
  EXPECT_EQ(ifup[0].BindHint, "Main IP \u00b7 2 sites \u00b7 1 DNS record");
  EXPECT_EQ(np[1].Primary, "");
  EXPECT_EQ(np[1].BindCount, 0);
}

// A change that ifup fails leaves the interface as it was: the stanza it was brought up with
// back in the file, its address up, ifupdown knowing it, and the next edit that keeps the
// address going through.
TEST(NetcfgIfaceEdit, IfupdownFailedIfupPutsThePreviousStateBack) {
  struct Case {
    const char* name;
    const char* client;  // the DHCP client, "" for none
    const char* hook;    // an option line of pn0's stanza
    std::map<std::string, std::string> form;
  } cases[] = {
      {"to DHCP without a DHCP client",
       "",
       "    post-up true\n",
       {{"name", "pn0"}, {"method4", "dhcp"}}},
      {"to DHCP with a client that gets no lease",
       kFailingClient,
       "    post-up true\n",
       {{"name", "pn0"}, {"method4", "dhcp"}}},
      {"to an address its route hook cannot use",
       kLeasingClient,
       "    up ip route add 10.9.0.0/16 via 192.0.2.1\n",
       {{"name", "pn0"}, {"method4", "manual"}, {"addresses", "203.0.113.5/24"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InNetSandbox([&] {
      useDHCPClient(c.client);
      ifupPn0(std::string("iface pn0 inet static\n    address 192.0.2.10/24\n") + c.hook);
      StoreFixture fx;
      RecordingRunner rec;
      RevertSlot slot(fx.store, rec.runner(), rec.query());
      IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
      std::string before = ReadText("/etc/network/interfaces");
      // The routes are compared as well as the addresses, because in the last case one of them
      // comes from the stanza's hook. It returns only if the roll-back brings pn0 up through ifup
      // and not by just adding the address again.
      std::string routes = Sh("ip route show dev pn0");
      auto e = parseIfaceEdit(formOf(c.form));
      ASSERT_TRUE(e);
      base::StringWriter log;
      auto r = editor.applyIfaceIfupdown("", log, *e);
      ASSERT_FALSE(r) << log.str();
      // rfind with position 0 tests for a prefix. What follows "ifup failed: " differs between the
      // cases, so only the start is fixed.
      EXPECT_EQ(r.error().message().rfind("ifup failed: ", 0), 0u) << r.error().message();
      EXPECT_NE(log.str().find("==> the previous configuration is back"), std::string::npos)
          << log.str();
      EXPECT_EQ(ReadText("/etc/network/interfaces"), before);
      EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n");
      EXPECT_TRUE(linkUp("pn0"));
      EXPECT_EQ(Sh("ip route show dev pn0"), routes);
      EXPECT_TRUE(ifupdownKnows("pn0"));
      EXPECT_TRUE(peerAnswers());
      EXPECT_EQ(slot.revertPending().first, "") << "nothing armed";

      auto next = parseIfaceEdit(formOf(
          {{"name", "pn0"}, {"method4", "manual"}, {"addresses", "192.0.2.10/24 192.0.2.11/24"}}));
      ASSERT_TRUE(next);
      base::StringWriter again;
      ASSERT_TRUE(editor.applyIfaceIfupdown("", again, *next)) << again.str();
      EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n192.0.2.11/24\n");
      slot.confirmRevert();
    });
  }
}

// An interface that an earlier failure left down with its address, and forgotten by ifupdown
// (ifdown by a stanza it was not brought up with, then a failing ifup): the next edit keeping
// that address takes it down by force and goes through.
TEST(NetcfgIfaceEdit, IfupdownEditHealsAnInterfaceLeftDownWithItsAddress) {
  InNetSandbox([] {
    // With no DHCP client at hand, the ifup of the DHCP stanza below is certain to fail.
    useDHCPClient("");
    ifupPn0();
    std::string stat = ReadText("/etc/network/interfaces");
    WriteFile("/etc/network/interfaces",
              "auto lo\niface lo inet loopback\n\nauto pn0\niface pn0 inet dhcp\n");
    // The ifdown reads the DHCP stanza, so it does not remove the static address, yet ifupdown
    // forgets pn0. The shell returns the status of the last command, the failing ifup: system()
    // gives a wait status, in which exit code 1 reads as 256.
    ASSERT_EQ(std::system("ifdown pn0 >/dev/null 2>&1; ifup pn0 >/dev/null 2>&1"), 256);
    WriteFile("/etc/network/interfaces", stat);
    ASSERT_NE(std::system("ifup pn0 >/dev/null 2>&1"), 0) << "Address already assigned";
    // These assertions pin down the broken state before the edit: link down, unknown to ifupdown,
    // address still there. Without them the test could pass on an interface that needed no
    // healing.
    ASSERT_FALSE(linkUp("pn0"));
    ASSERT_FALSE(ifupdownKnows("pn0"));
    ASSERT_EQ(pn0Addrs(), "192.0.2.10/24\n");

    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    auto e = parseIfaceEdit(formOf(
        {{"name", "pn0"}, {"method4", "manual"}, {"addresses", "192.0.2.10/24 192.0.2.11/24"}}));
    ASSERT_TRUE(e);
    base::StringWriter log;
    ASSERT_TRUE(editor.applyIfaceIfupdown("", log, *e)) << log.str();
    EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n192.0.2.11/24\n");
    EXPECT_TRUE(linkUp("pn0"));
    EXPECT_TRUE(ifupdownKnows("pn0"));
    EXPECT_TRUE(peerAnswers());
    slot.confirmRevert();
  });
}

// An unconfirmed change is undone when the timer fires: the script takes the interface down by
// the new stanza, puts the old file back and brings it up again, leaving the old address up;
// the same change made once more afterwards takes as the first did.
TEST(NetcfgIfaceEdit, IfupdownTimedRevertLeavesTheOldAddressUp) {
  // The cases cross between static and DHCP in both directions, and one moves from /24 to /25 with
  // the IP unchanged. Where no server answers, the state after the change has no address at all
  // and still counts as applied, since a DHCP edit names no address to check for.
  struct Case {
    const char* name;
    const char* client;  // the DHCP client
    const char* stanza;  // pn0's before the change
    std::map<std::string, std::string> form;
    const char* before;  // pn0's IPv4 addresses before the change
    const char* after;   // and once it is applied
  } cases[] = {
      {"static to DHCP",
       kLeasingClient,
       "iface pn0 inet static\n    address 192.0.2.10/24\n",
       {{"name", "pn0"}, {"method4", "dhcp"}},
       "192.0.2.10/24\n",
       "192.0.2.77/24\n"},
      {"static to DHCP that no server answers",
       kUnansweredClient,
       "iface pn0 inet static\n    address 192.0.2.10/24\n",
       {{"name", "pn0"}, {"method4", "dhcp"}},
       "192.0.2.10/24\n",
       ""},
      {"DHCP to static",
       kLeasingClient,
       "iface pn0 inet dhcp\n",
       {{"name", "pn0"}, {"method4", "manual"}, {"addresses", "192.0.2.10/24"}},
       "192.0.2.77/24\n",
       "192.0.2.10/24\n"},
      {"a prefix change",
       kLeasingClient,
       "iface pn0 inet static\n    address 192.0.2.10\n    netmask 255.255.255.0\n",
       {{"name", "pn0"}, {"method4", "manual"}, {"addresses", "192.0.2.10/25"}},
       "192.0.2.10/24\n",
       "192.0.2.10/25\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InNetSandbox([&] {
      useDHCPClient(c.client);
      ifupPn0(c.stanza);
      ASSERT_EQ(pn0Addrs(), c.before);
      StoreFixture fx;
      RecordingRunner rec;
      RevertSlot slot(fx.store, rec.runner(), rec.query());
      IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
      std::string before = ReadText("/etc/network/interfaces");
      auto e = parseIfaceEdit(formOf(c.form));
      ASSERT_TRUE(e);
      // Both rounds use the same slot, editor and edit. The second can succeed only if the first
      // revert left nothing behind: no pending change, no leftover address and no stale record in
      // ifupdown.
      for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        base::StringWriter log;
        auto applied = editor.applyIfaceIfupdown("", log, *e);
        ASSERT_TRUE(applied) << applied.error().message() << "\n" << log.str();
        EXPECT_EQ(pn0Addrs(), c.after) << log.str();
        EXPECT_TRUE(linkUp("pn0"));
        EXPECT_EQ(slot.revertPending().first, "iface:pn0");

        rec.fire(slot.scriptPath());
        EXPECT_EQ(ReadText("/etc/network/interfaces"), before);
        EXPECT_EQ(pn0Addrs(), c.before);
        EXPECT_TRUE(linkUp("pn0"));
        EXPECT_TRUE(ifupdownKnows("pn0"));
        // Reachability is checked after the revert and not while the change is applied, because
        // the case without a DHCP answer has no address to ping from at that point.
        EXPECT_TRUE(peerAnswers());
        EXPECT_EQ(slot.revertPending().first, "");
      }
    });
  }
}

// The revert reports the previous state restored only when ip shows it: a stanza that no longer
// comes up fails the revert, naming what is missing.
TEST(NetcfgIfaceEdit, IfupdownRevertSaysRestoredOnlyWhenIpShowsIt) {
  InNetSandbox([] {
    ifupPn0();
    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    auto e = parseIfaceEdit(
        formOf({{"name", "pn0"}, {"method4", "manual"}, {"addresses", "192.0.2.11/24"}}));
    ASSERT_TRUE(e);
    base::StringWriter log;
    ASSERT_TRUE(editor.applyIfaceIfupdown("", log, *e)) << log.str();
    // Spoils the backup, not the live file. pn0's stanza is the last one, so the added line
    // belongs to it, and the failing pre-up command stops ifup before it configures the interface.
    // The revert therefore puts a file back that cannot bring pn0 up.
    WriteFile(slot.backupPath(), ReadText(slot.backupPath()) + "    pre-up false\n");
    base::StringWriter rlog;
    EXPECT_FALSE(slot.revertNow(rlog));
    EXPECT_NE(rlog.str().find("pn0 is down"), std::string::npos) << rlog.str();
    // The log must not claim success. A message printed merely because the file was copied back
    // would be caught here.
    EXPECT_EQ(rlog.str().find("previous network state restored"), std::string::npos);
  });
}

// A bridge takes its port over: the port's stanza is reduced to its auto and manual lines, the
// addresses its own stanza and hooks gave it go, and the timed revert brings them back with the
// old stanza and takes the bridge away.
TEST(NetcfgIfaceEdit, IfupdownBridgeTakesItsPortOverAndTheRevertGivesItBack) {
  if (::access("/lib/bridge-utils/ifupdown.sh", X_OK) != 0)
    GTEST_SKIP() << "bridge-utils is installed by scripts/setup";
  InNetSandbox([] {
    // bridge-utils finds ports under /sys/class/net: the sandbox's own network's view of it.
    ASSERT_EQ(std::system("mount -t sysfs sysfs /sys"), 0);
    // The same script is linked into both hook directories, as it makes the bridge before the
    // interface comes up and removes it after it has gone down. Missing the second link, br0 would
    // outlive the revert.
    for (const char* dir : {"if-pre-up.d", "if-post-down.d"})
      ASSERT_EQ(::symlink("/lib/bridge-utils/ifupdown.sh",
                          (std::string("/etc/network/") + dir + "/bridge").c_str()),
                0);
    ifupPn0(
        "iface pn0 inet static\n    address 192.0.2.10/24\n"
        "    up ip addr add 10.70.0.99/24 dev pn0\n");
    ASSERT_EQ(pn0Addrs(), "192.0.2.10/24\n10.70.0.99/24\n");
    StoreFixture fx;
    RecordingRunner rec;
    RevertSlot slot(fx.store, rec.runner(), rec.query());
    IfaceEditor editor(slot, rec.runner(), "192.0.2.1");
    std::string before = ReadText("/etc/network/interfaces");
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
    // The whole file is compared: pn0's address and hook are gone, its auto line stays so that the
    // port still comes up at boot, and the bridge follows the stanza of its port.
    EXPECT_EQ(ReadText("/etc/network/interfaces"),
              "auto lo\niface lo inet loopback\n\nauto pn0\niface pn0 inet manual\n"
              "auto br0\niface br0 inet static\n    address 192.0.2.30/24\n"
              "    bridge_ports pn0\n");
    // ip prints a veth as "pn0@" followed by its peer, so the cut at "@" leaves the bare name.
    EXPECT_EQ(Sh("ip -o link show master br0 | awk -F': ' '{print $2}' | cut -d@ -f1"), "pn0\n");
    EXPECT_EQ(pn0Addrs(), "") << "a port holds no address of its own";
    EXPECT_NE(Sh("ip -4 -o addr show dev br0").find("192.0.2.30/24"), std::string::npos);
    EXPECT_TRUE(peerAnswers());
    // The order matters. Both ifdown calls run while the new file is still in place, since only
    // that one describes br0, and the copy comes after them. Only pn0 is then brought up, because
    // the old file has no stanza for the bridge.
    EXPECT_NE(ReadText(slot.scriptPath())
                  .find("ifdown --force br0\nifdown --force pn0\ncp -f " + slot.backupPath() +
                        " /etc/network/interfaces\nifup pn0\n"),
              std::string::npos)
        << ReadText(slot.scriptPath());

    rec.fire(slot.scriptPath());
    EXPECT_EQ(ReadText("/etc/network/interfaces"), before);
    EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n10.70.0.99/24\n");
    EXPECT_NE(std::system("ip link show br0 >/dev/null 2>&1"), 0) << "the bridge is gone";
    EXPECT_TRUE(peerAnswers());
    EXPECT_EQ(slot.revertPending().first, "");
  });
}

// A new bond written into the main interfaces file takes its members down by their old stanzas,
// brings them up as ports and then the bond; its revert undoes it in the reverse order.
TEST(NetcfgIfaceEdit, IfupdownCreatesABondWithItsRevert) {
  InNetSandbox([] {
    // A second veth pair supplies another member. pn2 has no stanza of its own, so the edit has to
    // add one for it, whereas pn0's existing stanza is rewritten.
    ASSERT_EQ(std::system("ip link add pn2 type veth peer name pn3"), 0);
    ifupPn0("iface pn0 inet static\n    address 192.0.2.10/24\n");
    // ifenslave's hook, as if installed; the stand-in makes the device.
    WriteFile("/etc/network/if-pre-up.d/ifenslave", "#!/bin/sh\n", 0755);
    StoreFixture fx;
    RecordingRunner rec;
    Runner run = withBondStandIn(rec, "", "192.0.2.20/24");
    RevertSlot slot(fx.store, run, rec.query());
    IfaceEditor editor(slot, run, "192.0.2.1");
    std::string before = ReadText("/etc/network/interfaces");
    auto e = parseIfaceEdit(formOf({{"name", "bond0"},
                                    {"iftype", "bond"},
                                    {"create", "1"},
                                    {"members", "pn0,pn2"},
                                    {"bond_mode", "802.3ad"},
                                    {"method4", "manual"},
                                    {"addresses", "192.0.2.20/24"},
                                    {"gateway4", "192.0.2.1"},
                                    {"mtu", "9000"}}));
    ASSERT_TRUE(e) << e.error().message();
    base::StringWriter log;
    ASSERT_TRUE(editor.applyIfaceIfupdown("", log, *e)) << log.str();
    std::string file = ReadText("/etc/network/interfaces");
    // pn0's stanza is reduced in place, the bond follows directly after it, and the stanza made up
    // for pn2 goes to the end of the file.
    EXPECT_EQ(file,
              "auto lo\niface lo inet loopback\n\nauto pn0\niface pn0 inet manual\n"
              "auto bond0\niface bond0 inet static\n    address 192.0.2.20/24\n"
              "    gateway 192.0.2.1\n    mtu 9000\n    bond-slaves pn0 pn2\n"
              "    bond-mode 802.3ad\n\nauto pn2\niface pn2 inet manual\n");
    // Index 2 is bond0, after lo and pn0. The parser has to recognise the type from the options
    // just written, or the next edit would treat the bond as an ethernet interface.
    EXPECT_EQ(ifupdown::Parse(file)[2].Type, "bond") << "read back as what it is";
    std::vector<std::string> calls = rec.recorded();
    ASSERT_GE(calls.size(), 6u);
    // Everything goes down with the bond first and comes up with the bond last, the members in the
    // opposite order to the one they went down in. Only the first six calls are compared, as those
    // for arming the revert follow them.
    EXPECT_EQ(
        std::vector<std::string>(calls.begin(), calls.begin() + 6),
        (std::vector<std::string>{"ifdown --force bond0", "ifdown --force pn0",
                                  "ifdown --force pn2", "ifup pn2", "ifup pn0", "ifup bond0"}));
    EXPECT_EQ(pn0Addrs(), "");
    EXPECT_TRUE(linkUp("pn0") && linkUp("pn2"));
    EXPECT_EQ(ReadText(slot.backupPath()), before);
    // After the copy only pn0 is brought up: the old file knows neither bond0 nor pn2, so an ifup
    // of either would fail.
    EXPECT_NE(ReadText(slot.scriptPath())
                  .find("ifdown --force bond0\nifdown --force pn0\nifdown --force pn2\n"
                        "cp -f " +
                        slot.backupPath() + " /etc/network/interfaces\nifup pn0\n"),
              std::string::npos)
        << ReadText(slot.scriptPath());
    EXPECT_EQ(slot.revertPending().first, "iface:bond0");

    rec.fire(slot.scriptPath());
    EXPECT_EQ(ReadText("/etc/network/interfaces"), before);
    EXPECT_EQ(pn0Addrs(), "192.0.2.10/24\n");
    EXPECT_TRUE(peerAnswers());
  });
}

// A bridge, a bond or a VLAN on ifupdown needs the package whose hook makes the device: it is
// installed first, and when that fails the edit is refused naming the package, with nothing
// written or brought down.
TEST(NetcfgIfaceEdit, IfupdownInstallsWhatTheKindNeedsOrNamesIt) {
  // The VLAN case sends no iftype, so what it needs cannot be taken from the form's type as it can
  // for the other two.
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
    // The interfaces file lies in the fixture's own directory, where there is no if-pre-up.d with
    // a hook, so each package counts as missing whatever the host has installed. For the same
    // reason the test can run outside the sandbox.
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
    // The list must hold this one command and nothing else, which shows that no ifdown ran before
    // the refusal. The Dpkg option keeps existing configuration files as they are, so the install
    // does not stop to ask about them.
    EXPECT_EQ(rec.recorded(),
              std::vector<std::string>{std::string("apt-get install -y --no-install-recommends -o "
                                                   "Dpkg::Options::=--force-confold ") +
                                       c.package});
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(slot.revertPending().first, "");
  }
}

TEST(NetcfgIfaceEdit, AnAggregateGoesWhereItsMembersAreConfigured) {
  InNetSandbox([] {
    useDHCPClient("");
    ASSERT_EQ(std::system("ip link add pn2 type veth peer name pn3"), 0);
    StoreFixture fx;
    RecordingRunner rec;
    std::string main = fx.root.path() + "/interfaces", part = main + ".d/uplinks";
    Runner run = withBondStandIn(rec, "-i " + main + " ", "");
    RevertSlot slot(fx.store, run, rec.query());
    // pn0 is configured in the main file, pn2 and pn3 in a part that it sources. This makes pn0
    // with pn2 the spread case and pn2 with pn3 the one that fits in a single file.
    WriteFile(main, "auto pn0\niface pn0 inet dhcp\n\nsource " + main + ".d/*\n");
    ASSERT_EQ(::mkdir((main + ".d").c_str(), 0755), 0);
    WriteFile(part, "auto pn2\niface pn2 inet dhcp\nauto pn3\niface pn3 inet dhcp\n");
    // The hook is looked for beside the interfaces file in use. An empty script is enough to count
    // as installed, so no package installation is tried.
    WriteFile(fx.root.path() + "/if-pre-up.d/ifenslave", "#!/bin/sh\n", 0755);
    IfaceEditor editor(slot, run, "192.0.2.1", fx.root.path() + "/netplan", main);
    auto spread = parseIfaceEdit(formOf({{"name", "bond0"},
                                         {"iftype", "bond"},
                                         {"create", "1"},
                                         {"members", "pn0,pn2"},
                                         {"method4", "dhcp"}}));
    ASSERT_TRUE(spread);
    base::StringWriter log;
    auto refused = editor.applyIfaceIfupdown("", log, *spread);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "bond0 and its members are configured in different files (" + main + ", " + part +
                  "); keep them in one file first");
    EXPECT_TRUE(rec.recorded().empty()) << "nothing written, nothing run";

    auto together = parseIfaceEdit(formOf({{"name", "bond0"},
                                           {"iftype", "bond"},
                                           {"create", "1"},
                                           {"members", "pn2,pn3"},
                                           {"method4", "dhcp"}}));
    ASSERT_TRUE(together);
    ASSERT_TRUE(editor.applyIfaceIfupdown("", log, *together)) << log.str();
    // The bond goes into the part, right after its last member, and the main file stays as it was.
    // No bond mode was chosen, so no bond-mode line is written.
    EXPECT_EQ(ReadText(part),
              "auto pn2\niface pn2 inet manual\nauto pn3\niface pn3 inet manual\n"
              "auto bond0\niface bond0 inet dhcp\n    bond-slaves pn2 pn3\n");
    EXPECT_EQ(ReadText(main), "auto pn0\niface pn0 inet dhcp\n\nsource " + main + ".d/*\n");
    EXPECT_TRUE(rec.called("ifup -i " + main + " pn3")) << "ifupdown reads the editor's file";
  });
}

// The netplan document of a new bond and bridge, accepted by the real generator, whose output
// joins the member to the new device.
TEST(NetcfgIfaceEdit, NetplanCreatesBondsAndBridgesTheGeneratorAccepts) {
  if (std::system("command -v netplan >/dev/null 2>&1") != 0) GTEST_SKIP() << "netplan.io missing";
  InNetSandbox([] {
    struct Case {
      const char* type;
      std::map<std::string, std::string> form;
      // The whole document, including the empty "pn0: {}" entry. netplan refuses a bond or bridge
      // whose member is not itself defined, so this entry must be written although it configures
      // nothing.
      const char* doc;
      const char* netdev;
      const char* memberLine;
    } cases[] = {
        {"bond",
         {{"name", "bond0"},
          {"iftype", "bond"},
          {"create", "1"},
          {"members", "pn0"},
          {"bond_mode", "balance-xor"},
          {"method4", "manual"},
          {"addresses", "192.0.2.20/24"}},
         "network:\n    bonds:\n        bond0:\n            addresses:\n                -   "
         "192.0.2.20/24\n"
         "            interfaces:\n                -   pn0\n            parameters:\n"
         "                mode: balance-xor\n    ethernets:\n        pn0: {}\n    version: 2\n",
         "Kind=bond",
         "Bond=bond0"},
        {"bridge",
         {{"name", "br0"},
          {"iftype", "bridge"},
          {"create", "1"},
          {"members", "pn0"},
          {"method4", "dhcp"}},
         "network:\n    bridges:\n        br0:\n            dhcp4: true\n            interfaces:\n"
         "                -   pn0\n    ethernets:\n        pn0: {}\n    version: 2\n",
         "Kind=bridge",
         "Bridge=br0"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      // Both cases share one sandbox, so the file and the generator's output of the first are
      // removed. Otherwise the second edit would be merged into a document that already has pn0 in
      // the bond, and its revert would restore that file instead of removing it.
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
      // Two generated files show the link from both ends: the .netdev file gives the kind of the
      // new device, and the member's .network file names the device it joins.
      EXPECT_NE(ReadText("/run/systemd/network/10-netplan-" + name + ".netdev").find(c.netdev),
                std::string::npos);
      EXPECT_NE(ReadText("/run/systemd/network/10-netplan-pn0.network").find(c.memberLine),
                std::string::npos);
      EXPECT_TRUE(rec.called("netplan apply"));
      EXPECT_EQ(slot.revertPending().first, "iface:" + name);
      EXPECT_NE(
          ReadText(slot.scriptPath()).find("rm -f /etc/netplan/90-panel.yaml\nnetplan apply\n"),
          std::string::npos);
      slot.confirmRevert();
    }
  });
}

}  // namespace
}  // namespace panel::netcfg
