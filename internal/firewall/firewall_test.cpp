/*
 * Checks the nftables script Render builds and the helpers around it, at two depths. Pure string
 * cases compare the script, the validators and the port lists with expected values. The other
 * script cases go on to feed the text to the real nft inside private namespaces, first through
 * nftValidate and in some tests through an actual load, since nft decides what the script means.
 * Rules and configurations come from the small builders at the top. The last test starts real
 * listeners, so it needs root and an installed sshd and is skipped otherwise.
 */
#include "internal/firewall/firewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::firewall {
namespace {

using config::FirewallConfig;
using config::FirewallRule;

// PANEL_FW_TESTDATA must be a directory path known at compile time; the slash is added here.
std::string testdata(const std::string& name) {
  return system::testing::ReadText(std::string(PANEL_FW_TESTDATA) + "/" + name);
}

// Runs nft with args and the script on standard input; the output, or "!<output>" on failure.
std::string nft(const std::vector<std::string>& args, const std::string& script = "") {
  base::StringWriter out;
  system::StringReader in(script);
  // Both output streams go to one writer, so comparing the result with "" also proves that a
  // successful run printed no warning.
  system::Cmd cmd{.Path = "nft", .Args = args, .Stdin = &in, .Stdout = &out, .Stderr = &out};
  auto r = system::RunCmd(cmd);
  // The "!" keeps a failure distinct from a listing and makes the first character readable even
  // when nft printed nothing.
  return r ? out.str() : "!" + out.str();
}

// The values are matched by position and are all strings, so a swapped pair still compiles. Note
// that the port comes before the interface.
FirewallRule rule(std::string action, std::string proto, std::string source = "",
                  std::string dest = "", std::string port = "", std::string iface = "",
                  std::string note = "") {
  return {action, proto, source, dest, port, iface, note};
}

FirewallConfig richConfig() {
  FirewallConfig c;
  c.ICMP = true;
  // Blanks around an entry are trimmed and the empty entry is skipped, so two entries land in
  // allow4 and one in allow6.
  c.Allowlist = {" 203.0.113.5 ", "198.51.100.0/24", "2001:db8::/32", ""};
  c.Blocklist = {"203.0.113.5", "192.0.2.0/24", "2001:db8:bad::1"};
  // The order here is not the order in the script. The "deny" and "drop" rules go before the ICMP
  // and open-port lines, the three "allow" rules after them, where "both" becomes one tcp and one
  // udp line.
  c.Rules = {
      rule("deny", "tcp", "10.0.0.0/8", "", "22", "", "no"),
      rule("allow", "both", "", "", "5000-5010"),
      rule("allow", "all", "", "", "", "eth1"),
      rule("drop", "icmp", "2001:db8::7"),
      rule("allow", "udp", "", "192.0.2.10"),
  };
  auto& p = c.Protection;
  p.RateLimit = true;
  // SynBurst is not set here; for a value below 1 Render writes twice the rate, 2 * 25 = 50
  // packets.
  p.SynPerSec = 25;
  p.ConnLimit = 50;
  p.Portscan = true;
  p.ScanPerSec = 10;
  // A ban below 1 second makes Render fall back to 3600 seconds.
  p.ScanBanSec = 0;
  return c;
}

// The whole script of a configuration that uses every feature, byte for byte.
TEST(FirewallRender, MatchesTheGoldenScript) {
  // The second "22" equals the first once trimmed and the empty port is skipped, so tcp_open holds
  // 22, 8443 and 49152-49252.
  std::string got = Render({"22", " 22", "", "8443", "49152-49252"}, {"53"}, richConfig());
  EXPECT_EQ(got, testdata("rich.nft"));
}

// Every edge case renders a script that nft accepts and loads as the table inet panel_fw.
TEST(FirewallRender, EdgeCasesCheckAndLoadInANamespace) {
  struct Case {
    const char* name;
    FirewallConfig cfg;
    std::vector<std::string> tcp, udp;
    // Pieces of text the script must hold and must not hold.
    std::vector<std::string> present, absent;
  };
  FirewallConfig empty;
  // The scan sets, their drop lines and the meters hang on one condition, the switch together with
  // a rate above 0, so the switch alone must add none of them.
  FirewallConfig scanNoRate;
  scanNoRate.Protection.Portscan = true;
  FirewallConfig burst;
  burst.Protection.RateLimit = true;
  burst.Protection.SynPerSec = 25;
  FirewallConfig rateZero;
  rateZero.Protection.RateLimit = true;
  FirewallConfig onlyAll;
  // A rule for all protocols without source, destination or interface would become a bare "accept"
  // that opens everything, so ruleLines gives no line for it. The note is set to show that it
  // never reaches the script.
  onlyAll.Rules = {rule("allow", "all", "", "", "", "", "nothing")};
  FirewallConfig both;
  both.Allowlist = {"192.0.2.9"};
  both.Blocklist = {"192.0.2.9"};
  // An empty list leaves out the whole "elements" line, as the first case pins. The last case pins
  // neighbouring lines, because moving the block lines above the allow lines would turn the
  // verdict for an address on both lists.
  const Case cases[] = {
      {"empty lists",
       empty,
       {},
       {},
       {"\t\tset tcp_open {\n\t\t\ttype inet_service\n\t\t\tflags "
        "interval\n\t\t\tauto-merge\n\t\t}\n"},
       {"elements", "scan4", "meter"}},
      {"port scan without a rate", scanNoRate, {"22"}, {}, {}, {"scan4", "psc4", "psc6"}},
      {"burst defaults to twice the rate",
       burst,
       {"22"},
       {},
       {"limit rate over 25/second burst 50 packets"},
       {}},
      {"rate limit without a rate", rateZero, {"22"}, {}, {}, {"fw_rate4"}},
      {"no connection limit", empty, {"22"}, {}, {}, {"connlim4"}},
      {"all without a match", onlyAll, {"22"}, {}, {}, {"nothing", "\t\t\taccept\n"}},
      {"allowed and blocked",
       both,
       {"22"},
       {},
       {"ip saddr @allow4 accept\n\t\t\tip6 saddr @allow6 accept\n\t\t\tip saddr @block4 drop"},
       {}},
  };
  system::testing::InPrivateNamespaces(
      [&] {
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          std::string script = Render(c.tcp, c.udp, c.cfg);
          for (const auto& s : c.present) EXPECT_NE(script.find(s), std::string::npos) << s;
          for (const auto& s : c.absent) EXPECT_EQ(script.find(s), std::string::npos) << s;
          EXPECT_TRUE(nftValidate(script)) << script;
          // No cleanup is needed between cases: the script adds the table, which makes the delete
          // succeed even on a first load, then deletes it and builds it anew.
          EXPECT_EQ(nft({"-f", "-"}, script), "");
          EXPECT_NE(nft({"list", "table", "inet", "panel_fw"}).find("chain input"),
                    std::string::npos);
        }
        // The rich script loads too, and loading it again replaces the table as a whole.
        std::string rich = Render({"22", "8443"}, {"53"}, richConfig());
        ASSERT_TRUE(nftValidate(rich));
        ASSERT_EQ(nft({"-f", "-"}, rich), "");
        ASSERT_EQ(nft({"-f", "-"}, rich), "");
        std::string listed = nft({"list", "table", "inet", "panel_fw"});
        EXPECT_NE(listed.find("192.0.2.0/24"), std::string::npos) << listed;
        EXPECT_NE(listed.find("meter psc4"), std::string::npos) << listed;
        // The removal script leaves no table behind.
        ASSERT_EQ(nft({"-f", "-"}, std::string(kRemovalScript)), "");
        // Listing a table that does not exist fails, which the helper marks with "!".
        EXPECT_EQ(nft({"list", "table", "inet", "panel_fw"})[0], '!');
      },
      true);
}

// Values of rules and ports that nft would refuse, or that could change the script, fail the
// check instead of being loaded; the script never holds them.
TEST(FirewallRender, BadValuesFailTheCheck) {
  struct Case {
    const char* name;
    FirewallConfig cfg;
    std::vector<std::string> tcp;
    // A part of nft's own message, which shows that the check failed for the intended reason and
    // not for some other error.
    const char* nftSays;
  };
  auto withRule = [](FirewallRule r) {
    FirewallConfig c;
    c.Rules = {r};
    return c;
  };
  auto withSource = [&](std::string source) {
    return withRule(rule("deny", "tcp", std::move(source)));
  };
  const Case cases[] = {
      {"v4 source, v6 destination",
       withRule(rule("deny", "tcp", "10.0.0.1", "2001:db8::1")),
       {"22"},
       "Error"},
      {"reversed range", withRule(rule("allow", "tcp", "", "", "2000-1000")), {"22"}, "Error"},
      {"a source that is no address",
       withSource("1.2.3.4 }\n\t\tchain evil { type filter hook input priority -1; accept; }\n#"),
       {"22"},
       "Prefix length 99"},
      {"a host name", withSource("example.com"), {"22"}, "Prefix length 99"},
      {"a quote in the interface",
       withRule(rule("allow", "all", "", "", "", "eth0\" accept")),
       {"22"},
       "maximum length"},
      {"a port with a brace", {}, {"22 }"}, "Service out of range"},
  };
  system::testing::InPrivateNamespaces(
      [&] {
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          std::string script = Render(c.tcp, {}, c.cfg);
          EXPECT_EQ(script.find("evil"), std::string::npos);
          EXPECT_EQ(script.find("example.com"), std::string::npos);
          auto r = nftValidate(script);
          // This has to stop the test on success, since the lines below read the error.
          ASSERT_FALSE(r);
          EXPECT_TRUE(r.error().message().starts_with("nft check failed: ")) << r.error().message();
          EXPECT_NE(r.error().message().find(c.nftSays), std::string::npos) << r.error().message();
        }
      },
      true);
}

// An allow-list or block-list entry that is no address or network is left out of the script,
// named by unusableEntries, and the rest of the script passes nft's check; nothing of the
// entry reaches the script.
TEST(FirewallRender, ListEntriesThatAreNoAddressAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> allow, block;
    std::vector<std::string> present, warnings;
  };
  // Warnings list the allow-list before the block-list and quote the trimmed entry, so "
  // example.com " loses its blanks and line breaks show as escapes. The valid neighbours of a bad
  // entry must stay in the set.
  const Case cases[] = {
      {"a prefix out of range",
       {"192.0.2.2", "0.0.0.0/99"},
       {},
       {"elements = { 192.0.2.2 }"},
       {R"(allow-list entry "0.0.0.0/99" is not an address or network; it is left out)"}},
      {"a host name and an injection",
       {" example.com "},
       {"1.2.3.4 }\n\t\tchain evil { type filter hook input priority -1; accept; }\n#",
        "2001:db8::/999", "2001:db8::9"},
       {"elements = { 2001:db8::9 }"},
       {R"(allow-list entry "example.com" is not an address or network; it is left out)",
        R"(block-list entry "1.2.3.4 }\n\t\tchain evil { type filter hook input priority -1; accept; }\n#" is not an address or network; it is left out)",
        R"(block-list entry "2001:db8::/999" is not an address or network; it is left out)"}},
      {"every entry valid", {"198.51.100.0/24", ""}, {"203.0.113.5"}, {"198.51.100.0/24"}, {}},
  };
  system::testing::InPrivateNamespaces(
      [&] {
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          FirewallConfig cfg;
          cfg.Allowlist = c.allow;
          cfg.Blocklist = c.block;
          std::string script = Render({"22"}, {}, cfg);
          for (const auto& p : c.present) EXPECT_NE(script.find(p), std::string::npos) << script;
          // "/99" and "/999" also cover the fixed tokens Render writes for bad rule values: a list
          // entry must be left out, not replaced by one, or the whole script would fail.
          for (const char* gone : {"evil", "example.com", "/99", "/999"})
            EXPECT_EQ(script.find(gone), std::string::npos) << gone;
          EXPECT_TRUE(nftValidate(script)) << script;
          EXPECT_EQ(unusableEntries(cfg), c.warnings);
        }
      },
      true);
}

// Covers the text ruleLines gives for one rule, seen through Render because the function itself is
// local to its source file.
TEST(FirewallRender, RuleLines) {
  struct Case {
    const char* name;
    FirewallRule rule;
    std::string line;  // "" : no line at all
  };
  // Matches come in a fixed order: interface, source, destination, protocol with port, verdict.
  // The port counts only for tcp, udp and both, so "80" is dropped for icmp and cannot save the
  // "all" rule from having no match.
  const Case cases[] = {
      {"deny tcp from a network", rule("deny", "tcp", "10.0.0.0/8", "", "22"),
       "ip saddr 10.0.0.0/8 tcp dport 22 drop"},
      {"both without a port", rule("allow", "both"),
       "meta l4proto tcp accept\n\t\t\tmeta l4proto udp accept"},
      {"all on an interface", rule("allow", "all", "", "", "", "eth1"), "iifname \"eth1\" accept"},
      {"icmp ignores the port", rule("allow", "icmp", "", "2001:db8::1", "80"),
       "ip6 daddr 2001:db8::1 meta l4proto { icmp, icmpv6 } accept"},
      {"every match", rule("drop", "udp", " 192.0.2.1 ", "192.0.2.2", " 53 ", "eth0"),
       "iifname \"eth0\" ip saddr 192.0.2.1 ip daddr 192.0.2.2 udp dport 53 drop"},
      {"all without a match", rule("allow", "all", "", "", "80"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirewallConfig cfg;
    cfg.Rules = {c.rule};
    std::string with = Render({}, {}, cfg), without = Render({}, {}, {});
    if (c.line.empty()) {
      // Equality with a script without rules proves that the rule adds nothing anywhere, not even
      // an empty line.
      EXPECT_EQ(with, without);
    } else {
      // The tabs and the line break around the text force a match of whole lines, so an extra
      // match before or after it would be noticed.
      EXPECT_NE(with.find("\t\t\t" + c.line + "\n"), std::string::npos) << with;
    }
  }
}

TEST(FirewallChecks, ValidateRule) {
  struct Case {
    const char* name;
    FirewallRule rule;
    const char* reason;
  };
  // validateRule returns at the first failing check, so each bad rule here breaks just one. It is
  // stricter than Render, which takes "drop" as well as "deny", while a port with icmp passes
  // because it is never written.
  const Case cases[] = {
      {"valid", rule("allow", "tcp", "", "", "443"), ""},
      {"drop is not offered", rule("drop", "tcp"), "action"},
      {"unknown protocol", rule("deny", "sctp"), "proto"},
      {"bad source", rule("deny", "tcp", "10.0.0.300"), "source"},
      {"bad destination", rule("deny", "tcp", "", "host"), "dest"},
      {"16-character interface", rule("allow", "all", "", "", "", "abcdefghijklmnop"), "iface"},
      {"15-character interface", rule("allow", "all", "", "", "", "abcdefghijklmno"), ""},
      {"port 0", rule("allow", "tcp", "", "", "0"), "port"},
      {"open range", rule("allow", "tcp", "", "", "80-"), "port"},
      {"mixed families", rule("deny", "tcp", "10.0.0.1", "2001:db8::1"), "family"},
      {"too broad", rule("allow", "all"), "too-broad"},
      {"port with icmp passes", rule("allow", "icmp", "", "", "80"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateRule(c.rule), c.reason);
  }
}

TEST(FirewallChecks, PortSpecsAndAddresses) {
  struct PortCase {
    const char* text;
    bool ok;
  };
  // The split is at the first dash: "1-2-3" gives "1" and "2-3", and the second part is not all
  // digits. "80-" leaves an empty part, and a sign is no digit. The order of the two ends is not
  // compared.
  for (auto [text, ok] : {PortCase{"443", true},
                          {" 443 ", true},
                          {"1000-2000", true},
                          {"2000-1000", true},
                          {"80-", false},
                          {"0", false},
                          {"65536", false},
                          {"1-2-3", false},
                          {"+80", false},
                          {"", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(validPortSpec(text), ok);
  }
  struct IPCase {
    const char* text;
    bool ip, ipOrCIDR;
  };
  // Unlike port specifications, addresses are not trimmed here, so callers trim first. Prefix
  // lengths end at 32 for IPv4 and 128 for IPv6.
  for (auto [text, ip, cidr] : {IPCase{"192.0.2.1", true, true},
                                {"2001:db8::1", true, true},
                                {"192.0.2.0/24", false, true},
                                {"2001:db8::/129", false, false},
                                {"192.0.2.0/33", false, false},
                                {"010.0.0.1", false, false},
                                {"192.0.2.1 ", false, false},
                                {"example.com", false, false},
                                {"", false, false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(validIP(text), ip);
    EXPECT_EQ(validIPOrCIDR(text), cidr);
  }
}

TEST(FirewallChecks, IPListed) {
  struct Case {
    std::vector<std::string> list;
    const char* addr;
    bool listed;
  };
  const Case cases[] = {
      {{"192.168.0.0/16"}, "192.168.1.10", true},   {{" 203.0.113.7 "}, "203.0.113.7", true},
      {{"203.0.113.0/25"}, "203.0.113.200", false}, {{"2001:db8::/32"}, "2001:db8:1::5", true},
      {{"2001:db8::/32"}, "192.0.2.1", false},      {{"0.0.0.0/0"}, "198.51.100.1", true},
      {{"not-an-address"}, "not-an-address", true}, {{"10.0.0.0/8"}, "10.0.0.0/8", true},
      {{"10.0.0.0/8"}, "10.1.0.0/16", false},       {{}, "192.0.2.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ipListed(c.list, c.addr), c.listed);
  }
  // The entries are trimmed for the comparison, so both spellings of "a" go.
  EXPECT_EQ(rmString({" a", "b", "a "}, "a"), std::vector<std::string>{"b"});
}

TEST(FirewallPorts, Inventory) {
  PortInventory inv{.SSHPorts = {"22", "2222"}, .PanelPort = "8443"};
  EXPECT_EQ(firewallPorts(inv).TCP, (std::vector<std::string>{"22", "2222", "8443"}));
  EXPECT_TRUE(firewallPorts(inv).UDP.empty());
  inv.Web = inv.Mail = inv.DNS = inv.FTP = inv.PGRemote = inv.MySQLRemote = true;
  inv.FTPPassiveMin = 49152;
  inv.FTPPassiveMax = 49252;
  Ports p = firewallPorts(inv);
  // The order follows the checks in firewallPorts, with the FTP passive range right after port 21.
  EXPECT_EQ(p.TCP, (std::vector<std::string>{"22", "2222", "8443", "80", "443", "25", "465", "587",
                                             "143", "993", "110", "995", "53", "21", "49152-49252",
                                             "5432", "3306"}));
  EXPECT_EQ(p.UDP, std::vector<std::string>{"53"});
  // A maximum below the minimum of 49152 drops only the passive range; port 21 stays.
  inv.FTPPassiveMax = 100;
  p = firewallPorts(inv);
  EXPECT_EQ(std::count(p.TCP.begin(), p.TCP.end(), "21"), 1);
  // Fourteen entries, 22 to 21, come first, so index 14 held the passive range before and now
  // holds the PostgreSQL port.
  EXPECT_EQ(p.TCP[14], "5432");
}

TEST(FirewallPorts, PanelPort) {
  // "::1" splits at its last colon into ":" and "1"; the left part holds a colon without brackets,
  // so "1" is not taken for a port. "[::]:7443" has the brackets and gives its port.
  for (auto [listen, port] : {std::pair{"0.0.0.0:8443", "8443"},
                              {":9443", "9443"},
                              {"[::]:7443", "7443"},
                              {"0.0.0.0", "8443"},
                              {"0.0.0.0:", "8443"},
                              {"::1", "8443"}}) {
    SCOPED_TRACE(listen);
    EXPECT_EQ(panelPort(listen), port);
  }
}

TEST(FirewallPorts, SSHPorts) {
  // Port 22 is listed for IPv4 and IPv6 and must come out once. Of the two sockets systemd holds,
  // 2222 counts only when configured, and 631 never is.
  const std::string ss =
      "LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=10,fd=3))\n"
      "LISTEN 0 128 [::]:22 [::]:* users:((\"sshd\",pid=10,fd=4))\n"
      "LISTEN 0 4096 0.0.0.0:2222 0.0.0.0:* users:((\"systemd\",pid=1,fd=50))\n"
      "LISTEN 0 4096 0.0.0.0:631 0.0.0.0:* users:((\"systemd\",pid=1,fd=51))\n"
      "LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=20,fd=6))\n";
  struct Case {
    const char* name;
    std::string ss, pending;
    std::vector<int> configured;
    std::vector<std::string> want;
  };
  // The fallback applies only when nothing else gave a port: a pending 2200 keeps the configured
  // 2022 out, and without it the first configured port is used, then "22".
  const Case cases[] = {
      {"daemon and its configured socket", ss, "", {2222}, {"22", "2222"}},
      {"pending port appended once", ss, "2200", {2222}, {"22", "2222", "2200"}},
      {"nothing listening", "", "", {}, {"22"}},
      {"configured port as fallback", "", "", {2022, 22}, {"2022"}},
      {"pending port alone", "", "2200", {2022}, {"2200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The processes exist only in the sample text, so a fixed check by name and pid replaces the
    // default one.
    EXPECT_EQ(sshPortsFrom(c.ss, c.pending, c.configured,
                           [](std::string_view name, int pid) {
                             return (name == "sshd" && pid == 10) ||
                                    (name == "systemd" && pid == 1);
                           }),
              c.want);
  }
}

// An account's program that calls itself sshd opens no port: in a network namespace, a copy of
// python3 named sshd listens on 2022 as an unprivileged user beside the real sshd on 2222 as
// root, and only 2222 is an SSH port of the firewall.
TEST(FirewallPorts, OnlyTheSystemsSshdOpensAPort) {
  if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0)
    GTEST_SKIP() << "needs root and openssh-server";
  system::testing::InPrivateNamespaces(
      [] {
        system::testing::TempDir dir("fw-sshd");
        std::string d = dir.str();
        auto sh = [](const std::string& cmd) {
          return system::RunOutputFull("sh", {"-c", cmd + " 2>&1"});
        };
        // A fresh /run lets the setup create /run/sshd, which sshd needs, without touching the
        // host's directory.
        system::testing::MountTmpfs("/run");
        // Mode 0755 lets the unprivileged user reach the copied interpreter, and the name of the
        // copy is what makes its process show up as "sshd".
        auto setup = sh("chmod 0755 " + d + " && cp \"$(readlink -f /usr/bin/python3)\" " + d +
                        "/sshd && mkdir -m 0755 /run/sshd && ssh-keygen -q -t ed25519 -N '' -f " +
                        d + "/host");
        ASSERT_TRUE(setup.err) << setup.text;
        system::testing::WriteFile(d + "/listen.py",
                                   "import socket, time\ns = socket.socket()\n"
                                   "s.bind(('0.0.0.0', 2022))\ns.listen()\ntime.sleep(600)\n");
        // The shell does not wait for a background job, so success here does not mean that the
        // port is open yet; the loop below waits for that.
        auto fake = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + d + "/sshd " + d +
                       "/listen.py >/dev/null 2>&1 &");
        ASSERT_TRUE(fake.err) << fake.text;
        system::testing::WriteFile(d + "/sshd_config", "ListenAddress 0.0.0.0:2222\nHostKey " + d +
                                                           "/host\nPidFile " + d + "/sshd.pid\n");
        auto real = sh("/usr/sbin/sshd -f " + d + "/sshd_config");
        ASSERT_TRUE(real.err) << real.text;
        std::string ss;
        // Waits 600 times 50 ms, about 30 seconds, for the slower start. The space after the port
        // keeps longer numbers from matching.
        for (int i = 0; i < 600 && ss.find(":2022 ") == std::string::npos; ++i) {
          ss = sh("ss -H -tlnp").text;
          ::usleep(50000);
        }
        ASSERT_NE(ss.find("\"sshd\""), std::string::npos) << ss;
        // Without proof that the program is listening on 2022, its absence from the result below
        // would show nothing.
        ASSERT_NE(ss.find(":2022 "), std::string::npos) << ss;
        EXPECT_EQ(sshPorts(), std::vector<std::string>{"2222"}) << ss;
        EXPECT_EQ(sshPorts("2200"), (std::vector<std::string>{"2222", "2200"})) << ss;
      },
      true);
}

}  // namespace
}  // namespace panel::firewall
