// The proxy that holds an account user's WebDAV and S3 runs to the address checked for their
// host: what it lets through and refuses, and real rclone against Apache's WebDAV and the S3
// fake while the host's name has come to point at the loopback.

#include "internal/backupdest/pinproxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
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
#include "internal/state/state.h"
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

// A TCP listener on 127.0.0.1 (anyAddress: on every address of the namespace, IPv4 and IPv6:
// 127.0.0.2, ::1, 169.254.169.254 when it is there) that counts the connections it gets; echo
// sends back what each one writes until it closes, else each gets the answer of a local HTTP
// service, 200 with "loopback-secret-xyz", and is closed.
class LoopbackListener {
 public:
  LoopbackListener(int port, bool echo, bool anyAddress = false) : echo(echo) {
    int one = 1;
    int zero = 0;
    if (anyAddress) {
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(static_cast<uint16_t>(port));
      sa.sin6_addr = in6addr_any;
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      bound = ntohs(sa.sin6_port);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      bound = ntohs(sa.sin_port);
    }
    EXPECT_EQ(::listen(fd, 16), 0);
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
      // An HTTP service of the host that answers whatever it is asked.
      if (!echo) {
        constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\nloopback-secret-xyz";
        ::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      }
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

// A socket made inside the network namespace netns, as a confined rclone makes its sockets.
int socketIn(int netns) {
  int fd = -1;
  std::thread([&] {
    if (::setns(netns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

// Connects from inside the run's namespace to the proxy, sends request and reads what comes back
// until the proxy or the target closes.
std::string ask(const PinProxy& proxy, const std::string& request) {
  int proxyPort = proxy.port();
  int c = socketIn(proxy.netns());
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
  RcloneNet net = proxy->net(true);
  for (const char* key : {"HTTPS_PROXY=", "HTTP_PROXY="}) {
    EXPECT_NE(std::find(net.env.begin(), net.env.end(), key + url), net.env.end());
  }
  EXPECT_EQ(net.netns, proxy->netns());
  EXPECT_TRUE(net.owner);
  // The run's namespace reaches nothing of the host's: not the target on the host's loopback.
  {
    int c = socketIn(proxy->netns());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(c);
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
    std::string got = ask(*proxy, c.request);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(target.accepted() - before, c.reached ? 1 : 0);
  }
  // Nothing pinned, nothing runs.
  auto none = PinProxy::Start({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->net(false).env.empty());
  EXPECT_EQ(none->net(false).netns, -1);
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
        WriteFile("/etc/hosts",
                  hosts + fmt::format("{} dav.rebind.test s3.rebind.test\n", kRemote));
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
        auto got =
            downloadStream(*conn, bob, "bob-20260101-000000.tar.gz", "/srv/local/b.tar.gz", log);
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

// A web server on the remote host that answers every request as /srv/conf/answer says: "302
// <location>" or "307 <location>" redirects, "<status> body" answers that status with a body of
// its own words.
constexpr const char* kRedirector = R"py(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def answer(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        if n: self.rfile.read(n)
        code, arg = open("/srv/conf/answer").read().split(" ", 1)
        body = b"" if arg.startswith("http") else b"remote-body-words <html>oops</html>"
        self.send_response(int(code))
        if not body: self.send_header("Location", arg.strip())
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    do_GET = do_PUT = do_HEAD = do_PROPFIND = do_MKCOL = do_DELETE = do_POST = answer
http.server.ThreadingHTTPServer((sys.argv[1], 8081), H).serve_forever()
)py";

// An FTP server on the remote host that refuses EPSV and names in its PASV answer the address
// given (argv[2]) with the data port (argv[3]), where it serves the data itself: the listing of
// one archive and that archive's bytes.
constexpr const char* kPasvLiar = R"py(import socket, sys, threading
host, named, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = socket.socket(); data.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
data.bind((host, port)); data.listen(4)
def serve(c):
    f = c.makefile("rb")
    say = lambda s: c.sendall((s + "\r\n").encode())
    say("220 ready")
    for line in f:
        verb, _, arg = line.decode().strip().partition(" ")
        verb = verb.upper()
        if verb == "USER": say("331 password")
        elif verb == "PASS": say("230 in")
        elif verb == "PWD": say('257 "/"')
        elif verb in ("CWD", "TYPE"): say("250 ok" if verb == "CWD" else "200 ok")
        elif verb == "EPSV": say("500 not understood")
        elif verb == "PASV":
            say("227 Entering Passive Mode (%s,%d,%d)" % (named.replace(".", ","), port >> 8, port & 255))
        elif verb in ("MLSD", "LIST", "NLST", "RETR"):
            d, _ = data.accept()
            say("150 here")
            if verb == "RETR": d.sendall(b"archive-via-ftp")
            elif verb == "MLSD": d.sendall(b"type=file;size=15; bob-20260101-000000.tar.gz\r\n")
            else: d.sendall(b"-rw-r--r-- 1 u g 15 Jan 01 2026 bob-20260101-000000.tar.gz\r\n")
            d.close()
            say("226 done")
        elif verb == "SIZE": say("213 15")
        elif verb == "QUIT": say("221 bye"); break
        else: say("502 no")
    c.close()
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind((host, 21)); srv.listen(4)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";

// A port of this namespace where nothing listens.
int closedPort() {
  LoopbackListener probe(0, /*echo=*/false);
  return probe.port();
}

// An account user's WebDAV and S3 destinations at a server that redirects every request to a
// service of the panel's host (or answers with words of its own): rclone's test, upload, listing,
// browsing and download reach nothing of the host, whatever address the redirect names, and the
// owner reads the panel's words only, alike for an open and a closed port of the host. An
// administrator's destination, not confined, follows the redirect: the trap shows it is real.
TEST(RemoteDestinations, ARedirectReachesNothingOfThePanelsHost) {
  for (const char* tool : {"rclone", "python3"}) {
    if (!have(tool)) GTEST_SKIP() << "no " << tool;
  }
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        ASSERT_EQ(std::system("ip addr add 127.0.0.2/8 dev lo 2>/dev/null; true"), 0);
        WriteFile("/srv/conf/redirector.py", kRedirector);
        LoopbackListener trap(0, /*echo=*/false, /*anyAddress=*/true);
        int t = trap.port();
        int closed = closedPort();
        WriteFile("/srv/conf/answer", "500 body");
        remote.start({"python3", "/srv/conf/redirector.py", kRemote});
        ASSERT_TRUE(testing::listening(8081));
        WriteFile("/srv/local/a.tar.gz", "archive-a");
        DestScope bob{.root = "/opt/panel", .owner = "bob", .restricted = true};
        DestScope admin{.root = "/opt/panel"};
        std::string url = fmt::format("http://{}:8081", kRemote);
        auto dav = Dest("webdav", {{"url", url + "/dav"}, {"user", "u"}, {"password", "p"}});
        auto s3 = Dest(
            "s3",
            {{"bucket", "backups"}, {"endpoint", url}, {"access_key", "AK"}, {"secret_key", "SK"}});
        // Every way an owner's destination meets rclone; each must fail.
        auto attempts = [&](const model::BackupDest& d, const DestScope& scope) {
          std::vector<std::string> errors;
          auto note = [&](const base::Result<void>& r) {
            errors.push_back(r ? std::string("ok") : r.error().message());
          };
          auto tr = newBackupTransport(d, scope);
          EXPECT_TRUE(tr) << tr.error().message();
          if (!tr) return errors;
          auto names = (*tr)->list("");
          note(names ? base::Result<void>() : base::Err(names.error()));
          note((*tr)->upload("/srv/local/a.tar.gz", "bob-20260101-000000.tar.gz", unheard));
          std::unique_ptr<state::Store> store = *state::Store::Open("/opt/panel");
          RemoteConns conns(*store, "/opt/panel");
          note(conns.testDest(d, "bob", scope));
          auto h = connRemoteFor(d, scope);
          EXPECT_TRUE(h) << h.error().message();
          if (!h) return errors;
          auto entries = browse(*h, scope, "", [](std::string_view) { return true; });
          note(entries ? base::Result<void>() : base::Err(entries.error()));
          base::StringWriter log;
          note(downloadStream(*h, scope, "bob-20260101-000000.tar.gz", "/srv/local/b", log));
          EXPECT_EQ(log.str().find("remote-body-words"), std::string::npos) << log.str();
          EXPECT_EQ(log.str().find("loopback-secret"), std::string::npos) << log.str();
          return errors;
        };
        struct Case {
          std::string name;
          std::string answer;  // the remote server's answer to every request
        } cases[] = {
            {"307 to 127.0.0.1", fmt::format("307 http://127.0.0.1:{}/x", t)},
            {"302 to localhost", fmt::format("302 http://localhost:{}/x", t)},
            {"307 to [::1]", fmt::format("307 http://[::1]:{}/x", t)},
            {"307 to 127.0.0.2", fmt::format("307 http://127.0.0.2:{}/x", t)},
            {"302 to the host's own address", fmt::format("302 http://203.0.113.1:{}/x", t)},
            {"302 to a public host", fmt::format("302 http://{}:{}/x", kRemote, t)},
            {"a body of the server's words", "400 body"},
        };
        for (const model::BackupDest& d : {dav, s3}) {
          for (const Case& c : cases) {
            SCOPED_TRACE(d.Type + ": " + c.name);
            WriteFile("/srv/conf/answer", c.answer);
            for (const std::string& e : attempts(d, bob)) {
              EXPECT_NE(e, "ok");
              for (const char* leak : {"remote-body-words", "oops", "loopback-secret", "127.0.0",
                                       "::1", "localhost", "203.0.113"}) {
                EXPECT_EQ(e.find(leak), std::string::npos) << e;
              }
            }
          }
          // An open and a closed port of the host read alike.
          SCOPED_TRACE(d.Type + ": open and closed ports");
          WriteFile("/srv/conf/answer", fmt::format("307 http://127.0.0.1:{}/x", t));
          auto open = attempts(d, bob);
          WriteFile("/srv/conf/answer", fmt::format("307 http://127.0.0.1:{}/x", closed));
          EXPECT_EQ(attempts(d, bob), open);
        }
        EXPECT_EQ(trap.accepted(), 0);

        // Not confined, the administrator's run follows the redirect to the trap.
        WriteFile("/srv/conf/answer", fmt::format("307 http://127.0.0.1:{}/x", t));
        auto adminDav = newBackupTransport(dav, admin);
        ASSERT_TRUE(adminDav);
        EXPECT_FALSE((*adminDav)->list(""));
        EXPECT_GT(trap.accepted(), 0);
      },
      /*net=*/true);
}

// An SFTP login name that sftp would read as a host of its own ("127.0.0.1:x@<host>" is host
// 127.0.0.1, path "x@<host>"; "sftp://127.0.0.1/..." is a URL): refused, so the run dials the
// checked host alone, and the trap at the loopback's port of the same number gets nothing. The
// plain name still stores and lists at the remote host.
TEST(RemoteDestinations, AnSFTPLoginNeverNamesTheHostDialled) {
  for (const char* tool : {"sftp", "sshpass", "/usr/sbin/sshd"}) {
    if (!have(tool)) GTEST_SKIP() << "no " << tool;
  }
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        remote.sshd();
        LoopbackListener trap(2222, /*echo=*/false);
        fs::create_directories("/opt/panel/etc");
        WriteFile("/srv/local/a.tar.gz", "archive-a");
        DestScope bob{.root = "/opt/panel", .owner = "bob", .restricted = true};
        DestScope admin{.root = "/opt/panel"};
        struct Case {
          const char* name;
          std::string user;
        } cases[] = {
            {"a host before a colon", "127.0.0.1:x"},
            {"a name before a colon", "localhost:backups"},
            {"a URL", "sftp://127.0.0.1/x"},
            {"a URL with the port", "sftp://remote@127.0.0.1:2222/x"},
            {"brackets", "[127.0.0.1]:x"},
        };
        for (const Case& c : cases) {
          for (const DestScope* scope : {&bob, &admin}) {
            SCOPED_TRACE(fmt::format("{} as {}", c.name, scope->restricted ? "bob" : "admin"));
            auto d = Dest(
                "sftp",
                {{"host", kRemote}, {"port", "2222"}, {"user", c.user}, {"password", "secret"}});
            auto t = newBackupTransport(d, *scope);
            if (t) {
              EXPECT_FALSE(
                  (*t)->upload("/srv/local/a.tar.gz", "bob-20260101-000000.tar.gz", unheard));
            }
            EXPECT_FALSE(t);
            EXPECT_EQ(trap.accepted(), 0);
          }
        }
        auto plain = Dest("sftp", {{"host", kRemote},
                                   {"port", "2222"},
                                   {"user", "remote"},
                                   {"password", "secret"},
                                   {"path", "/srv/home/sftp-bob"}});
        fs::create_directories("/srv/home/sftp-bob");
        ASSERT_EQ(std::system("chown remote /srv/home/sftp-bob"), 0);
        auto t = newBackupTransport(plain, bob);
        ASSERT_TRUE(t) << t.error().message();
        auto up = (*t)->upload("/srv/local/a.tar.gz", "bob-20260101-000000.tar.gz", unheard);
        ASSERT_TRUE(up) << up.error().message();
        EXPECT_EQ(ReadText("/srv/home/sftp-bob/bob-20260101-000000.tar.gz"), "archive-a");
        EXPECT_EQ(trap.accepted(), 0);
      },
      /*net=*/true);
}

// The host's own address written as IPv6 (mapped, compatible, NAT64): every account user's
// destination type refuses it as it refuses the address itself, and nothing reaches the trap
// listening there. An administrator's SFTP destination there reaches it: the spelling is real.
TEST(RemoteDestinations, TheHostsOwnAddressSpeltAsIPv6IsRefused) {
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        LoopbackListener trap(0, /*echo=*/false, /*anyAddress=*/true);
        std::string port = std::to_string(trap.port());
        DestScope bob{
            .root = "/opt/panel", .owner = "bob", .restricted = true, .ownAddrs = {"203.0.113.1"}};
        fs::create_directories("/opt/panel/etc");
        for (const char* own :
             {"::ffff:203.0.113.1", "::ffff:cb00:7101", "64:ff9b::cb00:7101", "::203.0.113.1"}) {
          std::string url = fmt::format("http://[{}]:{}/dav", own, port);
          struct Case {
            const char* type;
            model::BackupDest d;
          } cases[] = {
              {"ftp",
               Dest("ftp", {{"host", own}, {"port", port}, {"user", "u"}, {"password", "p"}})},
              {"sftp",
               Dest("sftp", {{"host", own}, {"port", port}, {"user", "u"}, {"password", "p"}})},
              {"smb", Dest("smb", {{"host", own}, {"port", port}, {"share", "s"}})},
              {"webdav", Dest("webdav", {{"url", url}, {"user", "u"}, {"password", "p"}})},
              {"s3", Dest("s3", {{"bucket", "b"},
                                 {"endpoint", url},
                                 {"access_key", "AK"},
                                 {"secret_key", "SK"}})},
          };
          for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{} at {}", c.type, own));
            auto t = newBackupTransport(c.d, bob);
            if (t) EXPECT_FALSE((*t)->list(""));
            EXPECT_FALSE(t);
            EXPECT_FALSE(connRemoteFor(c.d, bob));
            EXPECT_EQ(trap.accepted(), 0);
          }
        }
        auto adminSFTP = newBackupTransport(
            Dest(
                "sftp",
                {{"host", "::ffff:203.0.113.1"}, {"port", port}, {"user", "u"}, {"password", "p"}}),
            {.root = "/opt/panel"});
        ASSERT_TRUE(adminSFTP);
        EXPECT_FALSE((*adminSFTP)->list(""));
        EXPECT_GT(trap.accepted(), 0);
      },
      /*net=*/true);
}

// An account user's FTP connection at a server whose PASV answer names the host's loopback or
// the cloud's metadata address: browsing and downloading dial only the control address, get the
// server's own listing and bytes, and the address named is never reached.
TEST(RemoteDestinations, APassiveAnswerReachesOnlyTheControlAddress) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        ASSERT_EQ(std::system("ip addr add 169.254.169.254/32 dev lo"), 0);
        WriteFile("/srv/conf/pasv.py", kPasvLiar);
        LoopbackListener trap(0, /*echo=*/false, /*anyAddress=*/true);
        DestScope bob{.root = "/opt/panel", .owner = "bob", .restricted = true};
        auto ftp = Dest("ftp", {{"host", kRemote}, {"user", "u"}, {"password", "p"}});
        for (const char* named : {"127.0.0.1", "169.254.169.254"}) {
          SCOPED_TRACE(named);
          remote.start(
              {"python3", "/srv/conf/pasv.py", kRemote, named, std::to_string(trap.port())});
          ASSERT_TRUE(testing::listening(21)) << ReadText("/srv/conf/daemons.log");
          auto h = connRemoteFor(ftp, bob);
          ASSERT_TRUE(h) << h.error().message();
          auto entries = browse(*h, bob, "", [](std::string_view) { return true; });
          ASSERT_TRUE(entries) << entries.error().message();
          ASSERT_EQ(entries->size(), 1u);
          EXPECT_EQ(entries->front().name, "bob-20260101-000000.tar.gz");
          base::StringWriter log;
          auto got = downloadStream(*h, bob, "bob-20260101-000000.tar.gz", "/srv/b.tar.gz", log);
          ASSERT_TRUE(got) << got.error().message();
          EXPECT_EQ(ReadText("/srv/b.tar.gz"), "archive-via-ftp");
          auto t = newBackupTransport(ftp, bob);
          ASSERT_TRUE(t);
          auto names = (*t)->list("bob-");
          ASSERT_TRUE(names) << names.error().message();
          EXPECT_EQ(*names, std::vector<std::string>{"bob-20260101-000000.tar.gz"});
          remote.stopAll();
        }
        EXPECT_EQ(trap.accepted(), 0);
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::backupdest
