// The proxy that holds an account user's WebDAV and S3 runs to the address checked for their
// host: what it lets through and refuses, and real rclone against Apache's WebDAV and the S3
// fake while the host's name has come to point at the loopback.

#include "internal/backupdest/pinproxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/backupdest/browse.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/dest_testing.h"
#include "internal/backupdest/remote_host_testing.h"
#include "internal/backupdest/transport.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::backupdest {
namespace {

namespace fs = std::filesystem;
using system::testing::ReadText;
using system::testing::WriteFile;
using testing::Dest;
using testing::have;
using testing::kRemote;
using testing::RemoteHost;

// A TCP listener on 127.0.0.1 that counts the connections it gets; echo sends back what each
// one writes until it closes, else each is closed at once.
class LoopbackListener {
 public:
  LoopbackListener(int port, bool echo) : echo(echo) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    bound = ntohs(sa.sin_port);
    loop = std::thread([this] { run(); });
  }
  ~LoopbackListener() {
    stop = true;
    loop.join();
    ::close(fd);
  }
  int port() const { return bound; }
  int accepted() const { return count; }

 private:
  void run() {
    while (!stop) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++count;
      char buf[4096];
      ssize_t n;
      while (echo && (n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, n, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  bool echo;
  int fd = -1;
  int bound = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> count{0};
  std::thread loop;
};

// Connects to the proxy, sends request and reads what comes back until the proxy or the target
// closes.
std::string ask(int proxyPort, const std::string& request) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(proxyPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::send(c, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(c, SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(c);
  return got;
}

TEST(PinProxy, ReachesOnlyTheCheckedAddressForTheNamedHost) {
  LoopbackListener target(0, /*echo=*/true);
  int p = target.port();
  auto proxy = PinProxy::Start({.host = "dav.example", .port = p, .addr = "127.0.0.1"});
  ASSERT_TRUE(proxy) << proxy.error().message();
  ASSERT_GT(proxy->port(), 0);
  std::string url = fmt::format("http://127.0.0.1:{}", proxy->port());
  for (const char* key : {"HTTPS_PROXY=", "HTTP_PROXY="}) {
    EXPECT_NE(std::find(proxy->env().begin(), proxy->env().end(), key + url), proxy->env().end());
  }
  struct Case {
    std::string request;
    std::string want;  // what the answer begins with
    bool reached;      // the target got the connection
  } cases[] = {
      {fmt::format("CONNECT dav.example:{0} HTTP/1.1\r\nHost: dav.example:{0}\r\n\r\nping", p),
       "HTTP/1.1 200 Connection established\r\n\r\nping", true},
      {fmt::format("CONNECT DAV.Example:{} HTTP/1.1\r\n\r\n", p), "HTTP/1.1 200", true},
      {fmt::format("PUT http://dav.example:{}/dav/a HTTP/1.1\r\nHost: dav.example\r\n\r\nbody", p),
       fmt::format("PUT http://dav.example:{}/dav/a HTTP/1.1\r\nHost: dav.example\r\n\r\nbody", p),
       true},
      {fmt::format("CONNECT other.example:{} HTTP/1.1\r\n\r\n", p), "HTTP/1.1 403", false},
      {fmt::format("CONNECT dav.example:{} HTTP/1.1\r\n\r\n", p + 1), "HTTP/1.1 403", false},
      {"CONNECT dav.example HTTP/1.1\r\n\r\n", "HTTP/1.1 403", false},
      {fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", p), "HTTP/1.1 403", false},
      {fmt::format("GET http://localhost:{}/ HTTP/1.1\r\n\r\n", p), "HTTP/1.1 403", false},
      {fmt::format("GET http://dav.example:{}@127.0.0.2:{}/ HTTP/1.1\r\n\r\n", p, p),
       "HTTP/1.1 403", false},
      {"GET /dav/ HTTP/1.1\r\nHost: dav.example\r\n\r\n", "HTTP/1.1 403", false},
      {"garbage\r\n\r\n", "HTTP/1.1 400", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int before = target.accepted();
    std::string got = ask(proxy->port(), c.request);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(target.accepted() - before, c.reached ? 1 : 0);
  }
  // Nothing pinned, nothing runs.
  auto none = PinProxy::Start({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->env().empty());
}

TEST(PinProxy, URLTargetsAndWhatIsPinned) {
  struct Case {
    const char* url;
    const char* host;
    int port;
  } cases[] = {
      {"http://dav.example/dav", "dav.example", 80},
      {"HTTP://dav.example:8080", "dav.example", 8080},
      {"https://u:p@dav.example:8443/x?y", "dav.example", 8443},
      {"s3.example:9000", "s3.example", 9000},
      {"s3.example", "s3.example", 443},
      {"http://[2001:db8::1]:81/", "2001:db8::1", 81},
      {"http://dav.example:99999/", "dav.example", 0},
      {"http:///dav", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    PinnedTarget t = urlTarget(c.url);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
  }
  DestScope admin{};
  DestScope bob{.owner = "bob", .restricted = true};
  auto dav = Dest("webdav", {{"url", "http://192.0.2.10:8080/dav"}});
  EXPECT_FALSE(rclonePinFor(dav, admin)->pinned());
  auto pinned = rclonePinFor(dav, bob);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->addr, "192.0.2.10");
  EXPECT_EQ(pinned->port, 8080);
  EXPECT_FALSE(rclonePinFor(Dest("webdav", {{"url", "http://127.0.0.1/"}}), bob));
  EXPECT_FALSE(rclonePinFor(Dest("s3", {{"bucket", "b"}, {"region", "eu-west-1"}}), bob)->pinned());
  EXPECT_TRUE(rclonePinFor(Dest("s3", {{"endpoint", "192.0.2.11:9000"}}), bob)->pinned());
}

base::NullWriter unheard;

// A name that pointed at the remote host when it was checked and at the loopback when rclone
// runs: an account user's WebDAV and S3 transports and a saved WebDAV connection still reach
// the remote host only; an administrator's destination, not pinned, follows the name.
TEST(RemoteDestinations, ARenamedHostReachesOnlyTheCheckedAddress) {
  for (const char* tool : {"rclone", "apache2", "python3"}) {
    if (!have(tool)) GTEST_SKIP() << "no " << tool;
  }
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        remote.webdav();
        remote.s3();
        fs::create_directories("/opt/panel/etc");
        WriteFile("/srv/local/a.tar.gz", "archive-a");
        LoopbackListener davTrap(8080, /*echo=*/false);
        LoopbackListener s3Trap(9000, /*echo=*/false);
        std::string hosts = ReadText("/etc/hosts");
        WriteFile("/etc/hosts", hosts + fmt::format("{} dav.rebind.test s3.rebind.test\n", kRemote));
        DestScope bob{.root = "/opt/panel", .owner = "bob", .restricted = true};
        DestScope admin{.root = "/opt/panel"};
        auto davDest = Dest("webdav", {{"url", "http://dav.rebind.test:8080/dav"},
                                       {"user", "remote"},
                                       {"password", "secret"},
                                       {"path", "pinned"}});
        auto s3Dest = Dest("s3", {{"bucket", "backups"},
                                  {"endpoint", "http://s3.rebind.test:9000"},
                                  {"access_key", "AK"},
                                  {"secret_key", "SK"},
                                  {"path", "pinned"}});
        auto dav = newBackupTransport(davDest, bob);
        auto s3 = newBackupTransport(s3Dest, bob);
        auto conn = connRemoteFor(davDest, bob);
        auto adminDav = newBackupTransport(davDest, admin);
        ASSERT_TRUE(dav && s3 && conn && adminDav);

        WriteFile("/etc/hosts", hosts + "127.0.0.1 dav.rebind.test s3.rebind.test\n");
        for (auto* t : {&*dav, &*s3}) {
          auto up = (*t)->upload("/srv/local/a.tar.gz", "bob-20260101-000000.tar.gz", unheard);
          ASSERT_TRUE(up) << up.error().message();
          auto names = (*t)->list("bob-");
          ASSERT_TRUE(names) << names.error().message();
          EXPECT_EQ(*names, std::vector<std::string>{"bob-20260101-000000.tar.gz"});
        }
        EXPECT_EQ(ReadText("/srv/dav/root/dav/pinned/bob-20260101-000000.tar.gz"), "archive-a");
        EXPECT_EQ(ReadText("/srv/s3/backups/pinned/bob-20260101-000000.tar.gz"), "archive-a");
        auto entries = browse(*conn, bob, "", [](std::string_view) { return true; });
        ASSERT_TRUE(entries) << entries.error().message();
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ(entries->front().name, "bob-20260101-000000.tar.gz");
        base::StringWriter log;
        auto got = downloadStream(*conn, bob, "bob-20260101-000000.tar.gz", "/srv/local/b.tar.gz", log);
        ASSERT_TRUE(got) << got.error().message() << log.str();
        EXPECT_EQ(ReadText("/srv/local/b.tar.gz"), "archive-a");
        EXPECT_EQ(davTrap.accepted(), 0);
        EXPECT_EQ(s3Trap.accepted(), 0);

        // Without the pin the renamed host is the loopback: the trap shows the test's renaming
        // takes hold.
        EXPECT_FALSE((*adminDav)->list(""));
        EXPECT_GT(davTrap.accepted(), 0);
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::backupdest
