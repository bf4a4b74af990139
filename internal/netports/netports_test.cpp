// The port inventory: its parsing and classification on their own, and `ss` for real inside a
// private network namespace where the test's own listeners are the only sockets.

#include "internal/netports/netports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::netports {
namespace {

using system::testing::TempDir;
using system::testing::WriteFile;

// Calls classifyPort directly with hand-written firewall sets, so neither ss nor a process
// directory is involved. The second loopback case has the firewall off and its port listed, either
// of which would expose any other address, and so pins that loopback is checked first. The "0-100"
// and "100-10" cases both span 50 in some reading, yet fail the lower-bound and order checks in
// portInOpenRanges.
TEST(NetportsClassify, ScopeAndExposure) {
  struct Case {
    const char* name;
    const char* addr;
    const char* port;
    bool active;
    std::set<std::string> open;
    const char* scope;
    const char* exposure;
  } cases[] = {
      {"local resolver", "127.0.0.53%lo", "53", true, {}, "Loopback", "local"},
      {"loopback open in the firewall", "127.0.0.1", "22", false, {"22"}, "Loopback", "local"},
      {"IPv6 loopback", "::1", "631", true, {}, "Loopback", "local"},
      {"IPv6 any, firewall off", "::", "22", false, {}, "All IPs", "exposed"},
      {"IPv4 any, single port open", "0.0.0.0", "22", true, {"22"}, "All IPs", "exposed"},
      {"star", "*", "53", true, {}, "All IPs", "filtered"},
      {"in an open range", "0.0.0.0", "8050", true, {"8000-8100"}, "All IPs", "exposed"},
      {"range ends included", "0.0.0.0", "8100", true, {"8000-8100"}, "All IPs", "exposed"},
      {"other single ports only", "0.0.0.0", "8050", true, {"80", "443"}, "All IPs", "filtered"},
      {"a range from 0 never matches", "0.0.0.0", "50", true, {"0-100"}, "All IPs", "filtered"},
      {"an upside-down range", "0.0.0.0", "50", true, {"100-10"}, "All IPs", "filtered"},
      {"one address", "192.0.2.10", "25", true, {}, "192.0.2.10", "filtered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortClass got = classifyPort(c.addr, c.port, c.active, c.open);
    EXPECT_EQ(got.Scope, c.scope);
    EXPECT_EQ(got.Exposure, c.exposure);
  }
  // "x" parses to 0, which returns false before any range is examined, even one this wide.
  EXPECT_FALSE(portInOpenRanges("x", {"1-65535"})) << "a port that is no number";
}

TEST(NetportsParse, LinesOfSS) {
  // Stands in for /proc: parseSSListening takes the root as a parameter and looks for a
  // subdirectory named after each process id.
  TempDir proc{"netports-proc"};
  // Process 4242: a replaced executable in a login's scope; 77: a service.
  ASSERT_EQ(::mkdir((proc.path() + "/4242").c_str(), 0755), 0);
  // Linux appends " (deleted)" to the exe link's target once the running binary has been unlinked;
  // the Exe expected below is the path without that suffix.
  ASSERT_EQ(::symlink("/usr/sbin/old-daemon (deleted)", (proc.path() + "/4242/exe").c_str()), 0);
  // The first line already yields "session-3.scope", so procUnit returns without reaching the
  // second.
  WriteFile(proc.path() + "/4242/cgroup",
            "1:name=systemd:/user.slice/user-0.slice/session-3.scope\n"
            "0::/user.slice/user-0.slice/session-3.scope/sub\n");
  ASSERT_EQ(::mkdir((proc.path() + "/77").c_str(), 0755), 0);
  WriteFile(proc.path() + "/77/cgroup", "0::/system.slice/ssh.service\n");
  std::string out =
      "LISTEN 0 128 [::]:22 [::]:* users:((\"sshd\",pid=77,fd=4),(\"sshd\",pid=78,fd=4))\n"
      "LISTEN 0 4096 127.0.0.53%lo:53 0.0.0.0:* users:((\"daemon\",pid=4242,fd=14))\n"
      "LISTEN 0 5 [::1]:631 [::]:*\n"
      "short line\n"
      "LISTEN 0 5 nocolon *\n"
      "LISTEN 0 5 1.2.3.4: *:*\n"
      "LISTEN 0 5 0.0.0.0:80 0.0.0.0:* users:((\"broken\n";
  std::vector<PortRow> rows = parseSSListening(out, "tcp", proc.path());
  // Must be an ASSERT, because the checks below index rows 0 to 3.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Address, "::");
  EXPECT_EQ(rows[0].Port, "22");
  EXPECT_EQ(rows[0].Process, "sshd");
  EXPECT_EQ(rows[0].PID, 77) << "only the first process counts";
  EXPECT_EQ(rows[0].Unit, "ssh.service");
  // Directory 77 has no exe link, which leaves the field empty while the unit is still found.
  EXPECT_EQ(rows[0].Exe, "");
  EXPECT_EQ(rows[1].Address, "127.0.0.53%lo");
  EXPECT_EQ(rows[1].Exe, "/usr/sbin/old-daemon");
  EXPECT_EQ(rows[1].Unit, "session-3.scope");
  EXPECT_EQ(rows[2].Address, "::1");
  EXPECT_EQ(rows[2].Process, "\u2014");
  EXPECT_EQ(rows[2].PID, 0);
  EXPECT_EQ(rows[2].Unit, "");
  EXPECT_EQ(rows[3].Process, "\u2014") << "a name without its closing quote";
  EXPECT_EQ(rows[3].PID, 0);
  EXPECT_EQ(rows[3].Proto, "tcp");
}

// A listener of the given kind ("tcp" or "udp", address family 4 or 6) that lives as long as
// the sandbox.
void listen(const char* kind, const char* host, int port) {
  // A colon in the host marks it as IPv6.
  std::string family = std::string(host).find(':') != std::string::npos ? "AF_INET6" : "AF_INET";
  std::string type = std::string(kind) == "tcp" ? "SOCK_STREAM" : "SOCK_DGRAM";
  // The Python text uses only single quotes because it is placed inside a double-quoted shell
  // argument. A UDP socket is ready once bound, so only the stream type calls listen(). The sleep
  // keeps the process, and with it the socket, alive while the test polls.
  std::string script = "import socket,time\ns=socket.socket(socket." + family + ",socket." + type +
                       ")\ns.bind(('" + host + "'," + std::to_string(port) + "))\n" +
                       (type == "SOCK_STREAM" ? "s.listen()\n" : "") + "time.sleep(600)\n";
  std::string cmd = "python3 -c \"" + script + "\" >/dev/null 2>&1 &";
  // With the trailing "&" the shell returns 0 without waiting for Python, so this shows only that
  // the shell ran. A failed bind surfaces later as a missing row.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST(NetportsLive, ListsTheNamespacesSocketsInOrder) {
  system::testing::InPrivateNamespaces(
      [] {
        // The listeners are started out of order, by protocol and by port, so the expected table
        // below depends on the sort in listeningPorts.
        listen("udp", "0.0.0.0", 123);
        listen("tcp", "0.0.0.0", 443);
        listen("udp", "127.0.0.1", 53);
        listen("tcp", "::", 22);
        listen("tcp", "0.0.0.0", 8050);
        listen("tcp", "127.0.0.1", 80);
        std::vector<PortRow> rows;
        // A socket can show in the listing a moment before its process does: wait for both.
        auto complete = [&rows] {
          return rows.size() == 6 &&
                 std::all_of(rows.begin(), rows.end(), [](const PortRow& r) { return r.PID > 0; });
        };
        // Rows start empty, so at least one listing is made; the sleeps add up to at most 600
        // times 50 ms, or 30 seconds.
        for (int i = 0; i < 600 && !complete(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          // UDP opens 443 while the listener on 443 is TCP, so its "filtered" result proves the
          // two sets are kept apart. TCP 22 matches by exact text and 8050 through the range.
          rows = listeningPorts({.TCP = {"22", "8000-8100"}, .UDP = {"443"}, .Active = true});
        }
        // The loop can also end by running out of tries, and the comparison below indexes want by
        // row number, so a different count has to stop here.
        ASSERT_EQ(rows.size(), 6u);
        struct Want {
          const char *proto, *addr, *port, *scope, *exposure;
        } want[] = {{"tcp", "*", "22", "All IPs", "exposed"},  // ss prints a dual-stack "::" so
                    {"tcp", "127.0.0.1", "80", "Loopback", "local"},
                    {"tcp", "0.0.0.0", "443", "All IPs", "filtered"},
                    {"tcp", "0.0.0.0", "8050", "All IPs", "exposed"},
                    {"udp", "127.0.0.1", "53", "Loopback", "local"},
                    {"udp", "0.0.0.0", "123", "All IPs", "filtered"}};
        for (size_t i = 0; i < rows.size(); ++i) {
          SCOPED_TRACE(want[i].port);
          EXPECT_EQ(rows[i].Proto, want[i].proto);
          EXPECT_EQ(rows[i].Address, want[i].addr);
          EXPECT_EQ(rows[i].Port, want[i].port);
          EXPECT_EQ(rows[i].Scope, want[i].scope);
          EXPECT_EQ(rows[i].Exposure, want[i].exposure);
          EXPECT_EQ(rows[i].Process, "python3");
          EXPECT_GT(rows[i].PID, 0);
          // The executable path may carry a version suffix after "python3", hence a substring
          // search instead of equality.
          EXPECT_NE(rows[i].Exe.find("/python3"), std::string::npos) << rows[i].Exe;
        }
      },
      true);
}

}  // namespace
}  // namespace panel::netports
