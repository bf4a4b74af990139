#include "internal/files/ftp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::files {
namespace {

TEST(FTPListing, MachineAndUnixLines) {
  auto m = parseMLSD(
      "type=cdir;modify=20261216101500; .\r\n"
      "type=pdir; ..\r\n"
      "type=file;size=1234;modify=20261216101530;UNIX.mode=0644; read me.txt\r\n"
      "Type=dir;Sizd=4096;Modify=20250101000000; pub\r\n"
      "type=OS.unix=slink:/etc;size=4; link\r\n"
      "garbage-without-name\r\n");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].Name, "read me.txt");
  EXPECT_EQ(m[0].Size, 1234u);
  EXPECT_EQ(m[0].MTime, "2026-12-16 10:15");
  EXPECT_FALSE(m[0].Dir);
  EXPECT_EQ(m[1].Name, "pub");
  EXPECT_TRUE(m[1].Dir);
  EXPECT_EQ(m[1].Size, 4096u);
  EXPECT_FALSE(m[2].Dir);  // a link is not a folder

  // 2026-12-16 12:00 UTC: a time without a year is of this year, unless it lies ahead.
  const int64_t now = 1797422400;
  struct Case {
    const char* line;
    const char* name;
    uint64_t size;
    const char* mtime;
    bool dir;
  } cases[] = {
      {"-rw-r--r--   1 ftp  ftp        12 Dec 16 09:05 hello.txt", "hello.txt", 12,
       "2026-12-16 09:05", false},
      {"drwxr-xr-x   2 ftp  ftp      4096 Mar  3  2024 old dir", "old dir", 4096,
       "2024-03-03 00:00", true},
      {"-rw-r--r--   1 ftp  ftp         1 Dec 30 23:59 future", "future", 1, "2025-12-30 23:59",
       false},
      {"lrwxrwxrwx   1 ftp  ftp         4 Jan  2 10:00 etc -> /etc", "etc", 4, "2026-01-02 10:00",
       false},
      {"-rw-r--r--   1 owner        77 Jun  1 08:00  two  blanks", " two  blanks", 77,
       "2026-06-01 08:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parseUnixList(std::string("total 8\r\n") + c.line + "\r\n", now);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].Name, c.name);
    EXPECT_EQ(e[0].Size, c.size);
    EXPECT_EQ(e[0].MTime, c.mtime);
    EXPECT_EQ(e[0].Dir, c.dir);
  }
  EXPECT_TRUE(parseUnixList("drwxr-xr-x 2 a a 0 Dec 16 09:05 .\r\n", now).empty());
}

TEST(FTPTarget, OnlyPublicAddressesForAccountUsers) {
  struct Case {
    const char* addr;
    bool internal;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"224.0.0.251", true},
      {"224.0.1.1", false},
      {"0.0.0.0", true},
      {"203.0.113.21", false},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"2001:db8::1", false},
      {"100.64.0.1", true},       // shared address space of providers
      {"100.100.100.200", true},  // a cloud's metadata service there
      {"100.128.0.1", false},
      {"64:ff9b::a9fe:a9fe", true},  // NAT64 to 169.254.169.254
      {"64:ff9b::808:808", false},   // NAT64 to 8.8.8.8
      {"::10.0.0.1", true},          // IPv4-compatible
      {"not an address", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(internalAddress(c.addr), c.internal);
  }
  system::testing::InSandbox([] {
    system::testing::WriteFile("/etc/hosts",
                               "127.0.0.1 localhost\n203.0.113.21 public.test mixed.test\n"
                               "10.0.0.5 mixed.test\n");
    system::testing::WriteFile("/etc/host.conf", "multi on\n");
    auto local = ftpTargetAllowed("localhost", {});
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().message(),
              "localhost points at a private or internal address (127.0.0.1): an account reaches "
              "only servers on the public internet, never this server or a private network");
    auto mixed = ftpTargetAllowed("mixed.test", {});
    ASSERT_FALSE(mixed);
    EXPECT_NE(mixed.error().message().find("(10.0.0.5)"), std::string::npos);
    auto pub = ftpTargetAllowed("public.test", {"198.51.100.7"});
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(*pub, std::vector<std::string>{"203.0.113.21"});
    // The host's own public addresses, however an address is spelt.
    EXPECT_FALSE(ftpTargetAllowed("public.test", {"2001:db8::1", "203.0.113.21"}));
    EXPECT_FALSE(ftpTargetAllowed("2001:0db8:0000::0001", {"2001:db8::1"}));
    // An IPv6 form that reaches one of the host's own IPv4 addresses is that address.
    for (const char* spelt : {"::ffff:203.0.113.21", "::ffff:cb00:7115", "64:ff9b::cb00:7115",
                              "::203.0.113.21", "0:0:0:0:0:ffff:203.0.113.21"}) {
      SCOPED_TRACE(spelt);
      EXPECT_FALSE(ftpTargetAllowed(spelt, {"203.0.113.21"}));
    }
    EXPECT_TRUE(ftpTargetAllowed("::ffff:203.0.113.22", {"203.0.113.21"}));
    auto none = ftpTargetAllowed("no-such-host.invalid", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "can't resolve \"no-such-host.invalid\"");
  });
}

// A scripted FTP server on 127.0.0.1 that names another address in its PASV replies and
// answers every folder listing and retrieve through the given functions.
class ScriptedServer {
 public:
  // data writes a listing or a file to the data connection; returns nothing.
  using DataFn = std::function<void(const std::string& verb, const std::string& arg, int fd)>;

  explicit ScriptedServer(DataFn data, bool acceptLogin = true)
      : data(std::move(data)), acceptLogin(acceptLogin) {
    ctrl = listenLocal(&port);
    thread = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop = true;
    thread.join();
    ::close(ctrl);
  }
  int Port() const { return port; }
  std::string Commands() const { return seen; }

 private:
  static int listenLocal(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  }
  // Waits for a connection on fd while the test runs.
  int acceptWait(int fd) {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
  }
  static void say(int fd, const std::string& line) {
    std::string l = line + "\r\n";
    (void)!::write(fd, l.data(), l.size());
  }
  void serve() {
    while (!stop) {
      int c = acceptWait(ctrl);
      if (c < 0) return;
      session(c);
      ::close(c);
    }
  }
  void session(int c) {
    say(c, "220 scripted");
    std::string buf;
    int pasv = -1;
    for (;;) {
      size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos) {
        pollfd p{c, POLLIN, 0};
        if (stop) return;
        if (::poll(&p, 1, 100) != 1) continue;
        char tmp[512];
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      std::string verb = line.substr(0, line.find(' '));
      std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
      seen += (verb == "PASS" ? std::string("PASS ***") : line) + "\n";
      if (verb == "USER") {
        say(c, "331 password please");
      } else if (verb == "PASS") {
        say(c, acceptLogin ? "230 in" : "530 Login incorrect.");
      } else if (verb == "PWD") {
        say(c, "257 \"/\"");
      } else if (verb == "CWD" || verb == "TYPE") {
        say(c, "250 ok");
      } else if (verb == "EPSV") {
        say(c, "500 no EPSV here");
      } else if (verb == "PASV") {
        int p = 0;
        pasv = listenLocal(&p);
        say(c, "227 Entering Passive Mode (10,9,9,9," + std::to_string(p / 256) + "," +
                   std::to_string(p % 256) + ")");
      } else if (verb == "MLSD" || verb == "LIST" || verb == "RETR") {
        int d = pasv >= 0 ? acceptWait(pasv) : -1;
        if (pasv >= 0) ::close(pasv);
        pasv = -1;
        if (d < 0) return;
        ++dataConnections;
        say(c, "150 here it comes");
        data(verb, arg, d);
        ::close(d);
        say(c, "226 done");
      } else if (verb == "QUIT") {
        say(c, "221 bye");
        return;
      } else {
        say(c, "502 not implemented");
      }
    }
  }

  DataFn data;
  bool acceptLogin;
  int ctrl = -1, port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::string seen;

 public:
  std::atomic<int> dataConnections{0};
};

void send(int fd, std::string_view s) { (void)!::write(fd, s.data(), s.size()); }

// A server's PASV address is never dialled, a pull ends 32 folder levels down, a stalled
// transfer ends after the stall limit, and a refused login says nothing of the password.
TEST(FTPClient, UntrustedServerCannotSteerOrHoldThePull) {
  base::TempDir dir("ftp-client");
  auto tree = Tree::Open({.Dir = dir.path(), .Writable = dir.path()});
  ASSERT_TRUE(tree) << tree.error().message();

  {
    ScriptedServer srv([](const std::string& verb, const std::string&, int fd) {
      if (verb == "MLSD") send(fd, "type=dir;modify=20261216101500; d\r\n");
    });
    auto c = FTPClient::Connect({.Host = "127.0.0.1", .Port = srv.Port()});
    ASSERT_TRUE(c) << c.error().message();
    auto entries = c->List("/");
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_TRUE((*entries)[0].Dir);
    EXPECT_GE(srv.dataConnections, 1);  // through the control address, not 10.9.9.9
    EXPECT_NE(srv.Commands().find("PASV"), std::string::npos);

    auto pulled = ftpPull(*c, "/top", true, *tree, "");
    ASSERT_FALSE(pulled);
    EXPECT_NE(pulled.error().message().find("deeper than 32 levels"), std::string::npos)
        << pulled.error().message();
    std::string deepest = dir.path() + "/top";
    for (int i = 2; i <= kPullDepth; ++i) deepest += "/d";
    struct stat st {};
    EXPECT_EQ(::stat(deepest.c_str(), &st), 0);
    EXPECT_NE(::stat((deepest + "/d").c_str(), &st), 0);
  }
  {
    ScriptedServer srv([](const std::string& verb, const std::string&, int fd) {
      if (verb != "RETR") return;
      send(fd, "partial");
      std::this_thread::sleep_for(std::chrono::seconds(8));
    });
    auto c = FTPClient::Connect(
        {.Host = "127.0.0.1", .Port = srv.Port(), .Stall = std::chrono::milliseconds(1000)});
    ASSERT_TRUE(c) << c.error().message();
    auto start = std::chrono::steady_clock::now();
    auto pulled = ftpPull(*c, "slow.bin", false, *tree, "");
    ASSERT_FALSE(pulled);
    EXPECT_NE(pulled.error().message().find("too slow"), std::string::npos)
        << pulled.error().message();
    // Proves the stall limit (1 s here) ends a transfer the server would hold 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
  {
    ScriptedServer srv([](const std::string&, const std::string&, int) {}, /*acceptLogin=*/false);
    auto c = FTPClient::Connect(
        {.Host = "127.0.0.1", .Port = srv.Port(), .User = "bob", .Pass = "s3cret-pass"});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message().find("s3cret-pass"), std::string::npos) << c.error().message();
    EXPECT_NE(srv.Commands().find("USER bob"), std::string::npos);
  }
  {
    ScriptedServer srv([](const std::string&, const std::string&, int) {});
    auto c = FTPClient::Connect({.Host = "127.0.0.1", .Port = srv.Port()});
    ASSERT_TRUE(c);
    EXPECT_NE(srv.Commands().find("USER anonymous"), std::string::npos);
    auto bad = c->List("pub\r\nDELE x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(srv.Commands().find("DELE"), std::string::npos);
  }
  EXPECT_FALSE(FTPClient::Connect({.Host = ""}));
  EXPECT_EQ(FTPClient::Connect({.Host = "a/b@c"}).error().message(), "invalid host \"a/b@c\"");
}

// The user name and password go out as the arguments of USER and PASS: a line break in them
// would send commands of the caller's choosing (to whatever listens on the port) and is
// refused before anything is sent.
TEST(FTPClient, CredentialsNeverAddCommands) {
  ScriptedServer srv([](const std::string&, const std::string&, int) {});
  struct Case {
    const char* name;
    std::string user, pass;
  } cases[] = {
      {"user", "bob\r\nDELE x", "pw"},
      {"password", "bob", "pw\nRMD y"},
      {"nul", "bob", std::string("pw\0MKD z", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = FTPClient::Connect(
        {.Host = "127.0.0.1", .Port = srv.Port(), .User = c.user, .Pass = c.pass});
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "the user name and password may not hold control characters");
  }
  EXPECT_EQ(srv.Commands(), "");
}

}  // namespace
}  // namespace panel::files
