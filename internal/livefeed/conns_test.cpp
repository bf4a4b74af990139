// The connection views' parsers, the access-log address map over real files, and the peers of
// real loopback connections as ss reports them in a private network namespace.

#include "internal/livefeed/conns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/livefeed/producers.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::livefeed {
namespace {

using system::testing::TempDir;
using system::testing::WriteFile;

// Tables of inputs for the three text helpers. SCOPED_TRACE names the input in a failure, since
// the loops share one check.
TEST(LiveConns, AddressesAndTimeStamps) {
  struct IPCase {
    const char* in;
    bool want;
  };
  const IPCase ips[] = {
      {"10.0.0.255", true},   {"2001:db8::7", true}, {"256.1.1.1", false}, {"a.b.c.d", false},
      {"example.com", false}, {"1.2.3", false},      {"1.2.3.4.5", false}, {"::1", true},
      {"1.2..4", false},      {"fe80:1", false},     {"0.0.0.0", true},    {"-1.2.3.4", false},
  };
  for (const IPCase& c : ips) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(looksLikeIP(c.in), c.want);
  }
  struct OnlyCase {
    const char* in;
    const char* want;
  };
  // The last two have no port to cut: a colon in first place does not count as a separator, and
  // "plain" has none.
  const OnlyCase only[] = {{"[2001:db8::1]:443", "2001:db8::1"},
                           {"203.0.113.5:51234", "203.0.113.5"},
                           {":80", ":80"},
                           {"plain", "plain"}};
  for (const OnlyCase& c : only) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ipOnly(c.in), c.want);
  }
  struct TimeCase {
    const char* line;
    time_t want;
  };
  // The first three lines name one instant in three zones: 13:55:36 at -0700, 20:55:36 at +0000
  // and 22:55:36 at +0200. The others must give 0: no brackets, a "]" before the first "[", an
  // unknown month, hour 25, and a stamp of 20 characters instead of 26 because its zone is absent.
  const TimeCase times[] = {
      {"1.2.3.4 - - [10/Oct/2024:13:55:36 -0700] \"GET /\"", 1728593736},
      {"1.2.3.4 - - [10/Oct/2024:20:55:36 +0000] x", 1728593736},
      {"1.2.3.4 - - [10/Oct/2024:22:55:36 +0200] x", 1728593736},
      {"no brackets", 0},
      {"] before [10/Oct/2024:20:55:36 +0000]", 0},
      {"[10/Okt/2024:20:55:36 +0000]", 0},
      {"[10/Oct/2024:25:55:36 +0000]", 0},
      {"[10/Oct/2024:20:55:36]", 0},
  };
  for (const TimeCase& c : times) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(accessLogTime(c.line), c.want);
  }
}

TEST(LiveConns, PeersByLocalPortFromSS) {
  // 8443 shows that ports are compared whole and not by their ending. In the line from port 50000,
  // 443 is the peer's port, so this host is the client there and the line must not count.
  // "garbage" holds no address at all.
  auto peers = peersFromSS(
      "0 0 10.0.0.1:443 203.0.113.5:50122\n"
      "0 0 [2001:db8::1]:80 [2001:db8::2]:40000\n"
      "0 0 10.0.0.1:21 203.0.113.5:50123\n"
      "0 0 10.0.0.1:22 203.0.113.5:50124\n"
      "0 0 10.0.0.1:8443 203.0.113.5:50125\n"
      "0 0 10.0.0.1:443 203.0.113.5:50126\n"
      "0 0 127.0.0.1:50000 127.0.0.1:443\n"
      "garbage\n",
      {"80", "443", "21"});
  // The same client appears twice because it has two connections on 443; addresses are not made
  // unique.
  EXPECT_EQ(peers["443"], (std::vector<std::string>{"203.0.113.5", "203.0.113.5"}));
  EXPECT_EQ(peers["80"], (std::vector<std::string>{"2001:db8::2"}));
  EXPECT_EQ(peers["21"], (std::vector<std::string>{"203.0.113.5"}));
  // count is used because indexing the map with "22" would create the key it is meant to prove
  // absent.
  EXPECT_EQ(peers.count("22"), 0u);
  // The counts by service are built from the same ss text: 443 counts as http and 22 as neither.
  // Indexing gives 0 for ftp whether the key is absent or holds 0.
  auto counts = connsFromSS("0 0 10.0.0.1:443 203.0.113.5:50122\n0 0 10.0.0.1:22 1.2.3.4:5\n");
  EXPECT_EQ(counts["http"], 1);
  EXPECT_EQ(counts["ftp"], 0);
}

TEST(LiveConns, FtpSessionsByProcess) {
  // ftpwho -v of ProFTPD: a line per session process, then its client's lines; a session still
  // authenticating is "(none)".
  auto users = ftpSessionsFrom(
      "standalone FTP daemon [1234], up for 2 min\n"
      " 5678 alice    [  0m3s]  0m3s idle\n"
      "      client: localhost [127.0.0.1]\n"
      "      server: 0.0.0.0:21 (ProFTPD)\n"
      " 5679 bob      [  1m0s] (n/a) STOR x.txt\n"
      "      client: h.example [(2001:db8::9)]\n"
      " 5680 (none)   [  0m0s] (authenticating)\n"
      "      client: localhost [127.0.0.1]\n"
      "Service class                      -   3 users\n");
  // Of the three session lines, 5680 is left out because it has no login yet. The client lines
  // start with "client:" and so add nothing.
  EXPECT_EQ(users, (std::map<int64_t, std::string>{{5678, "alice"}, {5679, "bob"}}));
  EXPECT_TRUE(ftpSessionsFrom("").empty());
  // A line of at least two fields whose first is not a number names no session.
  EXPECT_TRUE(ftpSessionsFrom("no users 1.2.3.4\n").empty());

  // Two connections of one address: each is told apart by the process serving it.
  auto peers = ftpPeersFromSS(
      "0 0 127.0.0.1:21 127.0.0.1:50000 users:((\"proftpd\",pid=5678,fd=0),"
      "(\"proftpd\",pid=5678,fd=1))\n"
      "0 0 127.0.0.1:21 127.0.0.1:50002 users:((\"proftpd\",pid=5680,fd=0))\n"
      "0 0 10.0.0.1:443 203.0.113.5:50122 users:((\"nginx\",pid=77,fd=9))\n"
      "0 0 10.0.0.1:21 203.0.113.5:50123\n");
  // Three of the four lines have local port 21; the nginx connection on 443 is left out.
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].IP, "127.0.0.1");
  // ss names this process once per descriptor, and the first mention is enough.
  EXPECT_EQ(peers[0].PID, 5678);
  // 5680 has no login in the sessions above, so this connection cannot be mistaken for alice's,
  // though both come from 127.0.0.1.
  EXPECT_EQ(peers[1].PID, 5680);
  EXPECT_EQ(peers[2].IP, "203.0.113.5");
  // Without a users column there is no process to name, and the id stays 0.
  EXPECT_EQ(peers[2].PID, 0);
}

// The access logs are opened through the given opener; a later time stamp wins.
TEST(LiveConns, AccessLogMapKeepsTheLatestVisit) {
  TempDir dir("livefeed-test");
  // The last line has "-" in place of the client address, so it must not appear in the map,
  // although its time is the latest of all.
  WriteFile(dir.str() + "/a.log",
            "192.0.2.1 - - [10/Oct/2024:13:00:00 +0000] \"GET /\" 200 1\n"
            "192.0.2.2 - - [10/Oct/2024:15:00:00 +0000] \"GET /\" 200 1\n"
            "- - - [10/Oct/2024:18:00:00 +0000] \"GET /\" 200 1\n");
  WriteFile(dir.str() + "/b.log",
            "192.0.2.1 - - [10/Oct/2024:14:00:00 +0000] \"GET /\" 200 1\n"
            "192.0.2.2 - - [10/Oct/2024:16:00:00 +0200] \"GET /\" 200 1\n"
            "\n");
  // Notes the owner and log name of each call, to show that the opener is given each site's own
  // owner and is not called for a site without a log path.
  std::vector<std::string> opened;
  LogOpener open = [&](const std::string& path, std::string_view owner) -> base::Result<int> {
    opened.push_back(std::string(owner) + ":" + path.substr(path.rfind('/') + 1));
    if (owner == "mallory") return base::Err("refused");
    // The descriptor now belongs to accessLogIPMap, which closes it after reading.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  };
  auto map = accessLogIPMap({{"a.test", "alice", dir.str() + "/a.log"},
                             {"b.test", "bob", dir.str() + "/b.log"},
                             {"none.test", "bob", ""},
                             {"m.test", "mallory", dir.str() + "/a.log"}},
                            open);
  EXPECT_EQ(map,
            (std::map<std::string, std::string>{{"192.0.2.1", "b.test"}, {"192.0.2.2", "a.test"}}));
  EXPECT_EQ(opened, (std::vector<std::string>{"alice:a.log", "bob:b.log", "mallory:a.log"}));
}

TEST(LiveTop, ProcessorTicksAndShares) {
  TempDir dir("livefeed-test");
  // Replaces the whole file, so each later read sees the new counters and a pair of reads stands
  // for two moments in time.
  auto stat = [&](const std::string& text) { WriteFile(dir.str() + "/stat", text); };
  stat(
      "cpu  100 0 100 800 0 0 0 0 0 0\n"
      "cpu0 50 0 50 400 0 0 0 0 0 0\n"
      "cpu1 50 0 50 400 0 0 0 0 0 0\n"
      "intr 1 2 3\n"
      "cpu9 1 1 1 1 1 1\n");
  std::vector<cpuTick> a = readCPUStat(dir.str());
  // One entry for the whole host and one for each of cpu0 and cpu1; the cpu9 line after intr adds
  // none.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].total, 1000u);
  EXPECT_EQ(a[0].idle, 800u);
  // The fifth counter, time spent waiting for input and output, counts as idle. The host's total
  // goes from 1000 to 2000 and its idle time from 800 to 1600, so 200 of 1000 ticks were busy: 20
  // %. cpu0 gains 200 ticks, none of them idle, for 100 %; cpu1 gains 800, all of them idle, for 0
  // %.
  stat(
      "cpu  300 0 100 1400 200 0 0 0 0 0\n"
      "cpu0 250 0 50 400 0 0 0 0 0 0\n"
      "cpu1 50 0 50 1000 200 0 0 0 0 0\n");
  std::vector<cpuTick> b = readCPUStat(dir.str());
  EXPECT_EQ(cpuUsage(a, b), (std::vector<int64_t>{20, 100, 0}));
  // With no ticks between the two readings there is nothing to divide by, and the share is 0.
  EXPECT_EQ(cpuUsage(b, b), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(cpuUsage(b, a), (std::vector<int64_t>{0, 0, 0}));  // counters went back
  // A directory without a stat file gives an empty list, not an error.
  EXPECT_TRUE(readCPUStat(dir.str() + "/missing").empty());

  // A process table of the fixture: the first snapshot has no shares, counters that did not
  // move give 0 % for the host and every processor.
  WriteFile(dir.str() + "/meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  WriteFile(dir.str() + "/loadavg", "0.50 1.25 2.00 1/99 4242\n");
  WriteFile(dir.str() + "/uptime", "3700.5 100.0\n");
  // The name in parentheses holds a space, so the columns after it cannot be found by splitting
  // the whole line at blanks. The 100 and 50 further on are the user and system ticks, 150
  // together.
  WriteFile(dir.str() + "/42/stat",
            "42 (my prog) R 1 1 1 0 -1 0 0 0 0 0 100 50 0 0 20 0 1 0 1 100 25 0\n");
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  // All 25 count: 13 for the program, 6 for the flag, 3 for "x y" and three zero bytes.
  WriteFile(dir.str() + "/42/cmdline", std::string("/usr/bin/prog\0--flag\0x y\0", 25));
  WriteFile(dir.str() + "/43/stat",
            "43 (kworker/0:1) S 2 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0 0\n");
  // An empty command line makes the table fall back to the name from stat, shown in square
  // brackets.
  WriteFile(dir.str() + "/43/cmdline", "");
  // The sampler keeps the counters of its last snapshot, so one object must serve all three calls
  // below.
  TopSampler top(dir.str());
  topData first = top.obsTopSnapshot();
  EXPECT_EQ(first.Ncores, 2);
  EXPECT_EQ(first.Cores, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(first.Tasks, 2);
  EXPECT_EQ(first.Running, 1);
  // 750 of 1000 kB are not available, hence 75.
  EXPECT_EQ(first.MemPct, 75);
  EXPECT_EQ(first.Load, "0.50  1.25  2.00");
  ASSERT_EQ(first.Procs.size(), 2u);
  EXPECT_EQ(first.Procs[0].Cmd, "/usr/bin/prog --flag x y");
  EXPECT_EQ(first.Procs[1].Cmd, "[kworker/0:1]");
  // User and system ticks go from 150 to 300, so the process gains 150.
  WriteFile(dir.str() + "/42/stat",
            "42 (my prog) R 1 1 1 0 -1 0 0 0 0 0 200 100 0 0 20 0 1 0 1 100 25 0\n");
  // The host's total and cpu0 both gain 100 busy ticks while every idle counter stands still; cpu1
  // does not move at all.
  stat(
      "cpu  400 0 100 1400 200 0 0 0 0 0\n"
      "cpu0 350 0 50 400 0 0 0 0 0 0\n"
      "cpu1 50 0 50 1000 200 0 0 0 0 0\n");
  topData second = top.obsTopSnapshot();
  EXPECT_EQ(second.CPU, 100);
  EXPECT_EQ(second.Cores, (std::vector<int64_t>{100, 0}));
  // 150 of 100 host ticks over two processors: 300 % of one.
  EXPECT_DOUBLE_EQ(second.Procs[0].CPU, 300.0);
  // Nothing was rewritten since the last snapshot, so all differences are 0 and the shares must
  // not keep their old values.
  topData same = top.obsTopSnapshot();
  EXPECT_EQ(same.CPU, 0);
  EXPECT_EQ(same.Cores, (std::vector<int64_t>{0, 0}));
}

// Real connections on loopback in a network namespace of its own, as ss lists them: the
// ports 80, 443, 21 and 22 over IPv4, and 443 from an IPv6 peer.
TEST(LiveConns, EstablishedPeersOfRealConnections) {
  // A network namespace of its own leaves ports 21, 22, 80 and 443 free to bind and keeps the
  // host's own connections out of ss's list.
  system::testing::InPrivateNamespaces(
      [] {
        // A new network namespace starts with its loopback interface down, and the connects below
        // need it up.
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        std::vector<int> fds;
        // Opens a listener and one client connected to it. The kernel completes the handshake from
        // the backlog, so the connection is established without a call to accept.
        auto listen4 = [&](int port) {
          int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          int one = 1;
          ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
          EXPECT_EQ(::listen(s, 8), 0);
          int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
          // Both descriptors stay open until the checks are done, since closing either would end
          // the connection ss is meant to list.
          fds.insert(fds.end(), {s, c});
        };
        for (int port : {80, 443, 21, 22}) listen4(port);
        int s6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(443);
        a6.sin6_addr = in6addr_loopback;
        // Keeps this socket to IPv6, apart from the IPv4 listener on the same port.
        int one = 1;
        ::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        ASSERT_EQ(::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
        ASSERT_EQ(::listen(s6, 8), 0);
        int c6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(c6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);

        // ss lists both ends of each loopback connection. The client's end has a port picked by
        // the kernel as its local one, so only the server's end matches and each peer is given
        // once.
        auto peers = establishedByPort({"80", "443", "21"});
        EXPECT_EQ(peers["80"], (std::vector<std::string>{"127.0.0.1"}));
        std::vector<std::string> web = peers["443"];
        std::sort(web.begin(), web.end());
        EXPECT_EQ(web, (std::vector<std::string>{"127.0.0.1", "::1"}));
        EXPECT_EQ(peers["21"], (std::vector<std::string>{"127.0.0.1"}));
        // Port 22 has a live connection too, but it was not asked for.
        EXPECT_EQ(peers.count("22"), 0u);
        auto counts = obsConnsSnapshot();
        // One connection on 80 and two on 443.
        EXPECT_EQ(counts["http"], 3);
        EXPECT_EQ(counts["ftp"], 1);
        for (int fd : fds) ::close(fd);
        ::close(s6);
        ::close(c6);
      },
      true);
}

// A real ProFTPD in a network namespace of its own with one login held open by curl (an upload
// waiting for its data): ftpwho names its user for its session process, and ss lists it on
// port 21 with that process.
TEST(LiveConns, FtpwhoNamesTheUserOfARealSession) {
  if (::access("/usr/sbin/proftpd", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
    GTEST_SKIP() << "proftpd or curl is not installed";
  system::testing::InSandbox(
      [] {
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        const std::string dir = "/run/ftp-live-test";
        std::filesystem::create_directories(dir + "/home");
        // The passwd entry below gives carol the same numeric user and group, so her session can
        // write the uploaded file here.
        ASSERT_EQ(std::system(("chown 65534:65534 " + dir + "/home").c_str()), 0);
        const std::string out = system::RunOutputFull("openssl", {"passwd", "-1", "live-pw"}).text;
        // The command's output ends in a newline, which would break the one-line passwd entry
        // built from it.
        const std::string hash(base::TrimSpace(out));
        WriteFile(dir + "/passwd", "carol:" + hash + ":65534:65534::" + dir + "/home:/bin/sh\n",
                  0600);
        // Logins are checked against the passwd file above alone, so carol needs no account on the
        // system.
        WriteFile(dir + "/proftpd.conf",
                  "ServerType standalone\nDefaultServer on\nPort 21\nUseIPv6 off\n"
                  "User nobody\nGroup nogroup\nPidFile " +
                      dir +
                      "/proftpd.pid\n"
                      "AuthOrder mod_auth_file.c\nAuthUserFile " +
                      dir +
                      "/passwd\n"
                      "RequireValidShell off\nWtmpLog off\nDelayEngine off\nDefaultRoot ~\n"
                      "<Limit LOGIN>\n  AllowAll\n</Limit>\n");
        // In standalone mode proftpd goes into the background, so the command returns while the
        // server keeps running. Its output goes to a log that is shown if the start fails.
        ASSERT_EQ(
            std::system(("proftpd -c " + dir + "/proftpd.conf >" + dir + "/log 2>&1").c_str()), 0)
            << system::testing::ReadText(dir + "/log");
        // The upload's data never comes while the test looks: the session stays logged in.
        ASSERT_EQ(std::system(("setsid sh -c 'echo $$ > " + dir +
                               "/client.pid; (sleep 60) | curl -s -T - -u carol:live-pw "
                               "ftp://127.0.0.1/x.txt' >/dev/null 2>&1 &")
                                  .c_str()),
                  0);
        std::map<int64_t, std::string> users;
        // The client logs in at its own pace, so ftpwho is asked every 200 ms until it names a
        // user, for at most 30 seconds.
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until && users.empty();
             std::this_thread::sleep_for(std::chrono::milliseconds(200)))
          users = ftpSessions();
        // On failure the raw output of ftpwho is shown, which tells a login that never came from
        // text that was not parsed.
        ASSERT_EQ(users.size(), 1u) << system::RunOutputFull("ftpwho", {"-v"}).text;
        EXPECT_EQ(users.begin()->second, "carol");
        auto peers = establishedByPort({"21"});
        EXPECT_EQ(peers["21"], (std::vector<std::string>{"127.0.0.1"}));
        std::vector<FTPPeer> sessions = ftpPeers();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].IP, "127.0.0.1");
        // The process id ss gives for the connection equals the one ftpwho gives for the login,
        // the match that ties an address to a user.
        EXPECT_EQ(sessions[0].PID, users.begin()->first);
        // The client's process group and the server, by the ids they wrote.
        base::Ignore(system::RunOutput(
            "sh", {"-c", "kill -- -$(cat " + dir + "/client.pid) $(cat " + dir + "/proftpd.pid)"}));
      },
      true);
}

}  // namespace
}  // namespace panel::livefeed
