/*
 * Checks the ident lookup at three levels. The delivery agent test builds a made-up process table
 * in a temporary directory, the reply test feeds queries to a stub lookup, and the service test
 * runs the real service against the kernel's own socket tables. In the last, a forked child
 * running as another user connects to a listener on port 25 and keeps its socket open while the
 * parent asks about it. Two pipes keep parent and child in step.
 */
#include "internal/mail/localident.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::mail {
namespace {

// A process table in the layout of /proc: each process's program, its Uid line (real,
// effective, saved, file system) and its descriptors.
struct FakeProc {
  base::TempDir root{"ident-proc"};
  void add(int pid, const std::string& exe, const std::string& uids,
           const std::vector<std::string>& fds) {
    std::string dir = root / std::to_string(pid);
    root.write(std::to_string(pid) + "/status", "Name:\tx\nUid:\t" + uids + "\nGid:\t0\t0\t0\t0\n");
    std::filesystem::create_directories(dir + "/fd");
    // A symbolic link needs no existing target, so neither the program nor the "socket:[4242]"
    // entries have to be real.
    std::filesystem::create_symlink(exe, dir + "/exe");
    // Numbered from 3, as after standard input, output and error.
    for (size_t i = 0; i < fds.size(); i++)
      std::filesystem::create_symlink(fds[i], dir + "/fd/" + std::to_string(i + 3));
  }
};

// Only Dovecot's delivery program, run by root and acting for a mailbox by its effective uid,
// is the delivery agent; a tenant running the same program, or a root program of another kind,
// is not.
TEST(DeliveryAgentHolds, OnlyRootsDeliveryProgramHoldingTheSocket) {
  // uids holds the four Uid values separated by tabs. The first, the real uid, decides: "0 1000 0
  // 1000" is accepted, while "1000 0 0 0" is not, though its effective uid is root.
  struct Case {
    const char* name;
    std::string exe, uids;
    std::vector<std::string> fds;
    bool want;
  } cases[] = {
      {"LMTP acting for a mailbox", "/usr/lib/dovecot/lmtp", "0\t1000\t0\t1000",
       {"pipe:[7]", "socket:[4242]"}, true},
      {"the local delivery program", "/usr/lib/dovecot/dovecot-lda", "0\t0\t0\t0",
       {"socket:[4242]"}, true},
      {"LMTP started before an upgrade of it", "/usr/lib/dovecot/lmtp (deleted)",
       "0\t1000\t0\t1000", {"socket:[4242]"}, true},
      {"a program named like it", "/usr/lib/dovecot/lmtp.evil", "0\t0\t0\t0",
       {"socket:[4242]"}, false},
      {"the program run by a tenant", "/usr/lib/dovecot/lmtp", "1000\t1000\t1000\t1000",
       {"socket:[4242]"}, false},
      {"a tenant's setuid-root program", "/usr/lib/dovecot/lmtp", "1000\t0\t0\t0",
       {"socket:[4242]"}, false},
      {"another root program", "/usr/bin/python3", "0\t0\t0\t0", {"socket:[4242]"}, false},
      {"another socket", "/usr/lib/dovecot/lmtp", "0\t1000\t0\t1000", {"socket:[42420]"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    // A process that never matches, so the table also holds an entry the walk has to pass over.
    proc.add(1, "/sbin/init", "0\t0\t0\t0", {"socket:[1]"});
    proc.add(77, c.exe, c.uids, c.fds);
    EXPECT_EQ(DeliveryAgentHolds(4242, proc.root.path()), c.want);
  }
}

TEST(IdentReply, AnswersOnlyForConnectionsToTheMailPorts) {
  // The stub checks both addresses, so passing them in the wrong order would fail the known case.
  // It does know a login for port 8080, so NO-USER there can come only from the mail port check.
  LoginOf known = [](const Endpoint& client, const Endpoint& server) -> std::optional<std::string> {
    if (client.Addr != "198.51.100.10" || server.Addr != "127.0.0.1") return std::nullopt;
    if (client.Port == 40000 && server.Port == 25) return "alice";
    if (client.Port == 40001 && server.Port == 8080) return "bob";
    return std::nullopt;
  };
  struct Case {
    const char* name;
    const char* query;
    const char* want;
  } cases[] = {
      {"known", "40000 , 25\r\n", "40000 , 25 : USERID : UNIX : alice"},
      {"no spaces", "40000,25", "40000 , 25 : USERID : UNIX : alice"},
      {"unknown pair", "40002, 25", "40002 , 25 : ERROR : NO-USER"},
      {"not a mail port", "40001, 8080", "40001 , 8080 : ERROR : NO-USER"},
      {"no comma", "40000 25", "0 , 0 : ERROR : INVALID-PORT"},
      {"not a number", "x, 25", "0 , 0 : ERROR : INVALID-PORT"},
      {"out of range", "70000, 25", "0 , 0 : ERROR : INVALID-PORT"},
      {"trailing words", "40000, 25 : x", "0 , 0 : ERROR : INVALID-PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IdentReply(c.query, "198.51.100.10", "127.0.0.1", known), c.want);
  }
}

// A socket address of addr:port.
socklen_t fill(sockaddr_storage& ss, const std::string& addr, int port) {
  // Clears the fields not set below, such as the IPv6 scope and flow label.
  std::memset(&ss, 0, sizeof ss);
  if (addr.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    // The length of this family's own structure, which bind and connect are given instead of that
    // of the larger sockaddr_storage.
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
  return sizeof *a;
}

// The client never binds, so the kernel picks its port during connect and it can be read only
// afterwards.
int localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// One ident query to the service on addr:port, and its reply line.
std::string ask(const std::string& addr, int port, const std::string& query) {
  sockaddr_storage ss{};
  socklen_t len = fill(ss, addr, port);
  int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    // No reply looks like this, so a failed connect shows up in the caller's comparison.
    return "connect failed";
  }
  std::string line = query + "\r\n";
  (void)!::write(fd, line.data(), line.size());
  std::string reply;
  char buf[256];
  // Reads until the service closes the connection, which it does after one reply. A query closed
  // unanswered gives an empty string.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

// The ident service names the login of a program that connects to the mail port from this
// host, from the kernel's socket table, on both address families and on the host's public
// address as on loopback; nothing else.
TEST(IdentService, NamesTheLoginBehindAClientOfThisHostOnTheMailPort) {
  system::testing::InPrivateNamespaces(
      [] {
        ASSERT_EQ(std::system("ip addr add 198.51.100.10/32 dev lo"), 0);
        EXPECT_TRUE(HostAddress("198.51.100.10"));
        EXPECT_TRUE(HostAddress("::ffff:198.51.100.10"));
        EXPECT_TRUE(HostAddress("127.0.0.2"));
        EXPECT_FALSE(HostAddress("198.51.100.11"));
        EXPECT_FALSE(HostAddress("not an address"));
        auto ident = IdentService::Start({});
        ASSERT_TRUE(ident) << ident.error().message();
        for (std::string addr : {"127.0.0.1", "::1", "198.51.100.10"}) {
          SCOPED_TRACE(addr);
          sockaddr_storage ss{};
          socklen_t len = fill(ss, addr, 25);
          int mailPort = ::socket(ss.ss_family, SOCK_STREAM, 0);
          int one = 1;
          ::setsockopt(mailPort, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          if (::bind(mailPort, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            ASSERT_NE(addr, "127.0.0.1") << std::strerror(errno);
            ::close(mailPort);
            continue;  // no IPv6 on this kernel
          }
          ASSERT_EQ(::listen(mailPort, 4), 0);

          // A program running as nobody connects and reports its port.
          int report[2], done[2];
          // report carries the client's port to the parent; done keeps the child waiting, and so
          // its socket established, until the parent has finished asking.
          ASSERT_EQ(::pipe(report), 0);
          ASSERT_EQ(::pipe(done), 0);
          pid_t child = ::fork();
          ASSERT_GE(child, 0);
          if (child == 0) {
            // The group goes first, since after setuid the process may no longer change it. Each
            // failure has its own exit code, which the parent sees in status.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            int c = ::socket(ss.ss_family, SOCK_STREAM, 0);
            // This completes as soon as the kernel queues the connection on the listener, so the
            // child can report its port before the parent calls accept.
            if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) != 0) ::_exit(3);
            int port = localPort(c);
            (void)!::write(report[1], &port, sizeof port);
            char b;
            (void)!::read(done[0], &b, 1);
            ::_exit(0);
          }
          int clientPort = 0;
          ASSERT_EQ(::read(report[0], &clientPort, sizeof clientPort),
                    static_cast<ssize_t>(sizeof clientPort));
          int accepted = ::accept(mailPort, nullptr, nullptr);

          // Drops the inode, which differs from run to run, and keeps the uid to compare.
          auto owner = [](const Endpoint& client, const Endpoint& server) -> std::optional<uid_t> {
            auto sock = HostSocketOwner(client, server);
            if (!sock) return std::nullopt;
            return sock->Owner;
          };
          EXPECT_EQ(owner({addr, clientPort}, {addr, 25}), 65534u);
          // With the ends swapped the row is that of the accepted socket, which belongs to the
          // parent. This shows that the order of the two ends picks whose login is named.
          EXPECT_EQ(owner({addr, 25}, {addr, clientPort}), 0u) << "the server's own end";
          EXPECT_EQ(owner({"127.0.0.2", clientPort}, {addr, 25}), std::nullopt)
              << "the same ports at another address";
          std::string want = std::to_string(clientPort) + " , 25 : USERID : UNIX : nobody\r\n";
          // The service takes both addresses from the query's own connection, so it has to be
          // asked on the same addr that the client used to reach port 25. Asked through another
          // address, it would look for a different pair.
          EXPECT_EQ(ask(addr, (*ident)->Port(), std::to_string(clientPort) + ", 25"), want);
          // The next port up has no connection to port 25 here, so the lookup finds no row.
          EXPECT_EQ(ask(addr, (*ident)->Port(), std::to_string(clientPort + 1) + ", 25"),
                    std::to_string(clientPort + 1) + " , 25 : ERROR : NO-USER\r\n");

          (void)!::write(done[1], "x", 1);
          int status = 0;
          ::waitpid(child, &status, 0);
          // Zero means that the child changed its user and connected, so the logins above were not
          // read from a child that had failed.
          EXPECT_EQ(WEXITSTATUS(status), 0);
          ::close(accepted);
          ::close(mailPort);
          for (int fd : {report[0], report[1], done[0], done[1]}) ::close(fd);
        }
      },
      true);
}

}  // namespace
}  // namespace panel::mail
