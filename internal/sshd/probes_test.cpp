/*
 * Tests the probes against canned command output and against configuration files in a private
 * /etc. A table-driven Runner stands in for systemctl and ss, and small check functions with fixed
 * process ids replace hostDaemon, so the port results don't depend on the host's processes. Where
 * a real sshd can be run, its effective settings and error text are compared with what the probes
 * make of the same files.
 */
#include "internal/sshd/probes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "internal/system/host_sandbox_test.h"

namespace panel::sshd {
namespace {

using system::testing::WriteFile;

// Answers commands from a table keyed by the command line; anything else fails.
Runner table(std::map<std::string, std::string> answers) {
  // The table is moved into the lambda, so the Runner owns it and stays usable after this function
  // returns.
  return
      [answers = std::move(answers)](std::string_view name, const std::vector<std::string>& args) {
        // Name and arguments are joined by single blanks, so a key has to repeat the probe's exact
        // argument order, as in "ss -H -tlnp". An empty table makes every command fail.
        std::string line(name);
        for (const std::string& a : args) line += " " + a;
        auto it = answers.find(line);
        if (it == answers.end()) return system::Output{"", base::Err("exit status 1")};
        return system::Output{it->second, {}};
      };
}

// Port 22 appears twice, for IPv4 and IPv6, and 2222 is held by process 1, as with socket
// activation. The RealPorts test relies on both being live.
const char kSS[] =
    "LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=10,fd=3))\n"
    "LISTEN 0 128 [::]:22 [::]:* users:((\"sshd\",pid=10,fd=4))\n"
    "LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=11,fd=6))\n"
    "LISTEN 0 4096 *:2222 *:* users:((\"systemd\",pid=1,fd=50))\n";

// Trusts the processes of kSS: process 10 is sshd, process 1 the service manager.
bool kSSDaemons(std::string_view name, int pid) {
  // nginx passes with any process id, so whether port 80 is returned depends on the list of names
  // alone.
  return (name == "sshd" && pid == 10) || (name == "systemd" && pid == 1) || name == "nginx";
}

TEST(SSHProbes, ParsesListenersUnitsAndAddresses) {
  EXPECT_EQ(listenerPorts(kSS, {"sshd", "systemd"}, kSSDaemons), (std::vector<int>{22, 22, 2222}));
  EXPECT_EQ(listenerPorts(kSS, {"nginx"}, kSSDaemons), (std::vector<int>{80}));
  // A bare port has no colon, so portOfAddr returns 0 and nothing is listed.
  EXPECT_EQ(parseListenStream("[Socket]\nListenStream=22\nAccept=no\n"), std::vector<int>{});
  // This has the shape of a unit followed by its drop-in: the empty assignment discards 22, and
  // the two later lines each add 2222.
  EXPECT_EQ(parseListenStream("[Socket]\nListenStream=0.0.0.0:22\n# drop-in\n[Socket]\n"
                              "ListenStream=\nListenStream=0.0.0.0:2222\nListenStream=[::]:2222\n"),
            (std::vector<int>{2222, 2222}));
  for (auto [addr, port] : std::vector<std::pair<const char*, int>>{{"0.0.0.0:22", 22},
                                                                    {"[::1]:2222", 2222},
                                                                    {"*:0", 0},
                                                                    {"1.2.3.4:65536", 0},
                                                                    {"22", 0},
                                                                    {"[::]:x", 0}}) {
    EXPECT_EQ(portOfAddr(addr), port) << addr;
  }
  // Both spellings fold into one key and the later line replaces the earlier. A keyword without a
  // value is kept with an empty one.
  auto eff = parseEffective("port 22\nListenAddress 0.0.0.0:22\nlistenaddress [::]:22\nflag\n\n");
  EXPECT_EQ(eff["listenaddress"], "[::]:22");
  EXPECT_EQ(eff["flag"], "");
}

// A process names itself: the name ss shows only says which daemon to check, and a name
// written to look like more than one entry spoils its line.
TEST(SSHProbes, ListenersAreTheDaemonsThemselves) {
  // Supplies the outer parentheses of the process column, so a case spells out just the entries
  // between them.
  auto line = [](std::string users) {
    return "LISTEN 0 128 0.0.0.0:2022 0.0.0.0:* users:(" + users + ")\n";
  };
  auto trusted = [](std::string_view name, int pid) {
    return (name == "sshd" && pid == 612) || (name == "systemd" && pid == 1);
  };
  struct Case {
    const char* name;
    std::string ss;
    std::vector<int> want;
  };
  // In the shared case process 612 is accepted and 700 is not; one is enough, and the port comes
  // once. The forged names all break the strict entry form: after pid=612 follows a quote, and
  // after pid=1 a closing parenthesis, where ",fd=" is required. The whole line is then dropped,
  // even though those process ids would pass the check.
  const Case cases[] = {
      {"the daemon", line("(\"sshd\",pid=612,fd=3)"), {2022}},
      {"shared with a child", line("(\"sshd\",pid=612,fd=3),(\"sshd\",pid=700,fd=3)"), {2022}},
      {"an account's program named sshd", line("(\"sshd\",pid=4242,fd=3)"), {}},
      {"a name that forges the pid", line("(\"sshd\",pid=612\",pid=4242,fd=3)"), {}},
      {"a name that closes its entry", line("(\"systemd\",pid=1)\",pid=4242,fd=3)"), {}},
      {"a name that opens a second entry", line("(\"sshd\",pid=1),(\"\",pid=4242,fd=3)"), {}},
      {"no process column", "LISTEN 0 128 0.0.0.0:2022 0.0.0.0:*\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listenerPorts(c.ss, {"sshd", "systemd"}, trusted), c.want);
  }
  // The host's check: this test's own process is no sshd, however it is named.
  EXPECT_FALSE(hostDaemon("sshd", static_cast<int>(::getpid())));
  EXPECT_TRUE(hostDaemon("systemd", 1));
  // The name alone isn't enough for systemd, and in the next line process 1 isn't enough for a
  // name hostDaemon doesn't know.
  EXPECT_FALSE(hostDaemon("systemd", static_cast<int>(::getpid())));
  EXPECT_FALSE(hostDaemon("nginx", 1));
}

TEST(SSHProbes, DetectMode) {
  Mode none = sshDetectMode(table({}));
  EXPECT_FALSE(none.installed);
  // Neither socket query has an answer, so both fail and the mode stays a classic service.
  Mode classic = sshDetectMode(
      table({{"systemctl list-unit-files ssh.service", "ssh.service enabled enabled\n"}}));
  EXPECT_TRUE(classic.installed);
  EXPECT_FALSE(classic.socketActivated);
  EXPECT_EQ(classic.serviceUnit, "ssh");
  // The first name of each pair fails here, which shows that service and socket are looked up
  // independently and both fall through to "sshd".
  Mode sock = sshDetectMode(table({{"systemctl list-unit-files sshd.service", "sshd.service alias"},
                                   {"systemctl is-active sshd.socket", "active\n"}}));
  EXPECT_TRUE(sock.socketActivated);
  EXPECT_EQ(sock.serviceUnit, "sshd");
  EXPECT_EQ(sock.socketUnit, "sshd.socket");
}

// The port sources combine as the firewall and the page need them; the configuration files are
// the real ones of a private /etc.
TEST(SSHProbes, RealPorts) {
  system::testing::InSandbox([] {
    ::mkdir("/etc/ssh", 0755);
    ::mkdir("/etc/ssh/sshd_config.d", 0755);
    // Ports 22 and 2222 are live but only 22 is configured, so the intersection is 22. The
    // commented line must not add 99.
    WriteFile("/etc/ssh/sshd_config", "Port 22\n#Port 99\n");
    EXPECT_EQ(sshRealPorts(table({{"ss -H -tlnp", kSS}}), kSSDaemons), (std::vector<int>{22}));
    EXPECT_EQ(sshConfigPorts(), std::vector<int>{22});
    WriteFile("/etc/ssh/sshd_config", "#Port 22\n");
    // Now 2222 is the configured port, which removes the live 22 from the result. The unreadable
    // "Port x" is passed over without spoiling the line before it.
    WriteFile("/etc/ssh/sshd_config.d/00-panel-ssh.conf", "PORT 2222\nPort x\n");
    EXPECT_EQ(sshRealPorts(table({{"ss -H -tlnp", kSS}}), kSSDaemons), (std::vector<int>{2222}));
    // ss fails here, so there are no listeners to check and the configured port is used alone.
    EXPECT_EQ(sshRealPorts(table({})), (std::vector<int>{2222}));
    ::unlink("/etc/ssh/sshd_config.d/00-panel-ssh.conf");
    EXPECT_EQ(sshRealPorts(table({})), (std::vector<int>{22})) << "nothing at all gives 22";
    // With nothing configured all live ports are returned, and the repeated 22 is merged.
    EXPECT_EQ(sshRealPorts(table({{"ss -H -tlnp", kSS}}), kSSDaemons), (std::vector<int>{22, 2222}))
        << "unconfigured live ports";
    // The ssh.socket text yields no port, so sshd.socket is asked and supplies 2200.
    EXPECT_EQ(sshSocketListenPorts(table(
                  {{"systemctl cat ssh.socket", "ListenStream=22\n"},
                   {"systemctl cat sshd.socket", "ListenStream=\nListenStream=[::]:2200\n"}})),
              std::vector<int>{2200});
  });
}

TEST(SSHProbes, ConfigArgument) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  // A keyword without an argument gives an empty string, which is different from nullopt for a
  // line that doesn't set the port. A trailing comment falls away because the argument ends at a
  // blank or at its closing quote.
  const Case cases[] = {
      {"Port 22", "22"},
      {"  PORT\t2200 ", "2200"},
      {"port=2201", "2201"},
      {"Port = \"2202\" # moved", "2202"},
      {"Port 2203 # moved", "2203"},
      {"Port", ""},
      {"#Port 22", std::nullopt},
      {"  # Port 22", std::nullopt},
      {"PortX 22", std::nullopt},
      {"ListenAddress 0.0.0.0:22", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(configArgument(c.line, "port"), c.want);
  }
}

// The Port lines of the main file and of the drop-ins (".conf" ones only, in name order), in
// each form sshd accepts; where sshd runs, its effective settings hold the same ports.
TEST(SSHProbes, ConfigPortsAsSshdReadsThem) {
  system::testing::InSandbox([] {
    // Starts from an empty directory, so drop-ins already on the host can't add ports.
    std::filesystem::remove_all(kDropInDir);
    std::filesystem::create_directories(kDropInDir);
    // The Include line is for sshd; sshConfigPorts doesn't follow it and lists the directory
    // itself. Port 2200 is commented out and must not appear.
    WriteFile(kMainConfig,
              "Include /etc/ssh/sshd_config.d/*.conf\n#Port 2200\nPort\t2201\nport = 2202\n"
              "PORT=\"2203\"\n  Port 2204 # the old one\n");
    // Written before a.conf on purpose: the expected 2205 before 2206 shows that names set the
    // order, not creation.
    WriteFile(std::string(kDropInDir) + "/b.conf", "Port 2206\n");
    WriteFile(std::string(kDropInDir) + "/a.conf", "  port 2205  \n");
    WriteFile(std::string(kDropInDir) + "/c.txt", "Port 2207\n");
    std::vector<int> ports = sshConfigPorts();
    EXPECT_EQ(ports, (std::vector<int>{2201, 2202, 2203, 2204, 2205, 2206}));
    if (::geteuid() == 0 && ::access("/usr/sbin/sshd", X_OK) == 0) {
      ::mkdir("/run/sshd", 0755);
      auto eff = system::RunOutput("sshd", {"-T"});
      ASSERT_TRUE(eff) << eff.error().message();
      std::vector<int> sshdPorts;
      std::istringstream in(*eff);
      // sshd prints one "port N" line for each port; the number starts after those five
      // characters.
      for (std::string l; std::getline(in, l);)
        if (l.starts_with("port ")) sshdPorts.push_back(std::stoi(l.substr(5)));
      // Both sides are sorted and freed of repeats, so the order in which sshd prints its ports
      // doesn't matter.
      EXPECT_EQ(sortedUniqInts(sshdPorts), sortedUniqInts(ports)) << *eff;
    }
    // A port out of range gives none.
    WriteFile(std::string(kDropInDir) + "/a.conf", "Port 0\nPort 65536\nPort -1\nPort x\n");
    // Rewriting a.conf removed 2205, and none of its four new lines gives a port: 0, 65536 and -1
    // are out of range and "x" is no number.
    EXPECT_EQ(sshConfigPorts(), (std::vector<int>{2201, 2202, 2203, 2204, 2206}));
  });
}

TEST(SSHProbes, TestConfigReportsSshdsOwnMessage) {
  if (::geteuid() != 0 || ::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "needs sshd";
  system::testing::InSandbox([] {
    ::mkdir("/run/sshd", 0755);
    // The main file holds nothing but the Include, so the 3 expected below can come only from the
    // drop-in.
    WriteFile("/etc/ssh/sshd_config", "Include /etc/ssh/sshd_config.d/*.conf\n");
    WriteFile("/etc/ssh/sshd_config.d/00-panel-ssh.conf", "MaxAuthTries 3\n");
    ASSERT_TRUE(sshTestConfig());
    auto eff = sshEffective();
    ASSERT_TRUE(eff) << eff.error().message();
    EXPECT_EQ(eff->at("maxauthtries"), "3");
    WriteFile("/etc/ssh/sshd_config.d/00-panel-ssh.conf", "MaxAuthTries three\n");
    auto bad = sshTestConfig();
    ASSERT_FALSE(bad);
    // Finding the file and line in the message proves that sshd's own output was returned and not
    // a bare exit status.
    EXPECT_NE(bad.error().message().find("00-panel-ssh.conf line 1"), std::string::npos)
        << bad.error().message();
    // The same broken drop-in makes sshd -T fail, and sshEffective must then report an error
    // instead of a map built from the complaint.
    EXPECT_FALSE(sshEffective());
  });
}

}  // namespace
}  // namespace panel::sshd
