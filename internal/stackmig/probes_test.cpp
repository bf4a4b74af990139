/*
 * Exercises the health checks over real sockets: first against small scripted TCP servers, then
 * against actual named and nginx processes. Every test body runs inside InPrivateNamespaces and
 * relies on ports such as 25, 53, 80 and 443 being free there, since several checks first expect a
 * failure with nothing listening. Servers start in the background, so a test has to wait for a
 * port, or let the check's own retries wait, before it expects success. Scope matters too: leaving
 * a block stops its servers and frees their ports for the next step.
 */
#include "internal/stackmig/probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/mail/health.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::stackmig {
namespace {

using system::testing::InPrivateNamespaces;
using system::testing::TempDir;
using system::testing::WriteFile;

// A TCP server on 127.0.0.1:port that, after an optional delay before it listens, answers each
// connection with reply (after reading the request when readFirst) and closes it.
class ScriptedServer {
 public:
  // Returns before the port is open, because binding happens on the thread. Callers that need an
  // answer at once poll the port first.
  ScriptedServer(int port, std::string reply, bool readFirst = false,
                 std::chrono::milliseconds delay = {})
      : reply(std::move(reply)) {
    loop = std::jthread([this, port, readFirst, delay](std::stop_token st) {
      auto until = std::chrono::steady_clock::now() + delay;
      // The delay is slept in 20 ms slices so that destroying the server during it does not have
      // to sit out the rest.
      while (!st.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Closing a connection from this side can leave it in TIME_WAIT. Without SO_REUSEADDR a
      // later server in the same test, such as the second one on port 143, could fail to bind.
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        // A non-fatal failure, since this runs on the server's own thread; the test goes on and
        // its later expectations show the effect.
        ADD_FAILURE() << "listen on " << port;
        ::close(fd);
        return;
      }
      while (!st.stop_requested()) {
        // Polling for 50 ms at a time lets the loop notice a stop request; a bare accept would
        // block until another client came and hang the join.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        // Counted for every connection, including those a test makes merely to see whether the
        // port is open.
        ++accepted;
        if (readFirst) {
          char buf[256];
          pollfd q{c, POLLIN, 0};
          // The wait is capped at 2 s so that a client that connects and sends nothing cannot hold
          // the server. Reading the request first also matters for the close below: closing a
          // socket with unread input can reset the connection and lose the reply.
          if (::poll(&q, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
        }
        (void)!::write(c, this->reply.data(), this->reply.size());
        ::close(c);
      }
      ::close(fd);
    });
  }
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> accepted{0};

 private:
  std::string reply;
  // Declared after reply and accepted so that it is destroyed first: the jthread destructor
  // requests a stop and joins while the members the thread uses still exist.
  std::jthread loop;
};

// apache2ctl as far as migApachePorts asks it.
struct ApacheOper : oper {
  std::string listing;
  // Hands back the listing together with an error, so the ports have to be taken from the text
  // even when the command reports failure.
  system::Output out(const std::string&, const std::vector<std::string>&) override {
    return {listing, base::Err("exit status 1")};
  }
  base::Result<void> run(base::Writer&, const std::string&,
                         const std::vector<std::string>&) override {
    return {};
  }
  base::Result<void> shell(base::Writer&, const std::string&) override { return {}; }
};

TEST(StackmigProbes, HTTPAndBannerAnswers) {
  InPrivateNamespaces(
      [] {
        ScriptedServer err500(8001, "HTTP/1.1 500 Internal Server Error\r\n\r\n", true);
        // Three bytes and then a close, one short of "HTTP": a reply that is cut off must count as
        // no answer.
        ScriptedServer short3(8002, "HTT", true);
        // The 220 stands in the middle of the line, which pins down that the banner is searched
        // for the text and not compared from its start.
        ScriptedServer smtp(8003, "mx.example ESMTP 220 ready\r\n");
        ScriptedServer late(8004, "500 busy\r\n220 ok\r\n");
        // Bound until each listens: a probe of a port not yet open would answer no.
        for (int port : {8001, 8002, 8003, 8004}) {
          std::string addr = "127.0.0.1:" + std::to_string(port);
          // Up to 1000 tries 10 ms apart, so about 10 s of waiting at least before giving up.
          for (int i = 0; i < 1000 && !mail::dialOpen(addr); ++i) ::usleep(10000);
        }
        EXPECT_TRUE(migHTTPAlive("127.0.0.1:8001"));
        EXPECT_FALSE(migHTTPAlive("127.0.0.1:8002"));
        // No server was started on 8009, so this covers a refused connection.
        EXPECT_FALSE(migHTTPAlive("127.0.0.1:8009"));
        EXPECT_TRUE(migBanner("127.0.0.1:8003", "220"));
        EXPECT_FALSE(migBanner("127.0.0.1:8004", "220")) << "220 only on the second line";
        EXPECT_FALSE(migBanner("127.0.0.1:8009", "220"));
      },
      true);
}

TEST(StackmigProbes, WebAndApacheChecks) {
  InPrivateNamespaces(
      [] {
        ApacheOper apache;
        auto r = migWebVerify();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "web server is not answering on 127.0.0.1:80/443");
        auto a = migApacheVerify(apache);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message(), "Apache is not answering on its configured ports");
        {
          // Only 443 accepts: enough for nginx, and for an Apache whose ports are not named.
          ScriptedServer tls(443, "");
          for (int i = 0; i < 1000 && !mail::dialOpen("127.0.0.1:443"); ++i) ::usleep(10000);
          EXPECT_TRUE(migWebVerify());
          EXPECT_TRUE(migApacheVerify(apache));
        }
        // 8081 follows the word "port" on two lines and 8082 on one. The "*:8081" line has no such
        // word, so the expected result is 8081 once, then 8082.
        apache.listing =
            "VirtualHost configuration:\n"
            "*:8081                 is a NameVirtualHost\n"
            "         default server localhost (/etc/apache2/sites-enabled/a.conf:1)\n"
            "         port 8081 namevhost localhost (/etc/apache2/sites-enabled/a.conf:1)\n"
            "         port 8082 namevhost other (/etc/apache2/sites-enabled/b.conf:1)\n"
            "         port 8081 namevhost third (/etc/apache2/sites-enabled/c.conf:1)\n"
            "ServerRoot: \"/etc/apache2\"\n";
        EXPECT_EQ(migApachePorts(apache), (std::vector<std::string>{"8081", "8082"}));
        // The server on 443 went away with its block and nothing listens on 8081, so the check can
        // pass only through 8082: one answering port out of those named is enough.
        ScriptedServer only(8082, "HTTP/1.0 200 OK\r\n\r\n", true);
        for (int i = 0; i < 1000 && !mail::dialOpen("127.0.0.1:8082"); ++i) ::usleep(10000);
        EXPECT_TRUE(migApacheVerify(apache));
      },
      true);
}

TEST(StackmigProbes, MailCheckWaitsForSMTPBeforeIMAP) {
  InPrivateNamespaces(
      [] {
        {
          ScriptedServer imap(143, "* OK ready\r\n");
          // Two tries instead of the default 45 keep the expected failure short.
          auto r = migMailVerify({}, 2);
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), "SMTP :25 did not return a 220 banner");
          // This server is never polled for readiness, so any count above zero would come from the
          // mail check itself.
          EXPECT_EQ(imap.accepted, 0) << "IMAP is probed only after SMTP passed";
        }
        {
          // SMTP comes up seconds after the restart: the retries wait for it.
          ScriptedServer smtp(25, "220 mx ESMTP\r\n", false, std::chrono::seconds(2));
          ScriptedServer imap(143, "* OK Dovecot ready.\r\n");
          // Needs the default number of tries: with one second between them, 45 tries easily span
          // the 2 s in which port 25 is still closed.
          EXPECT_TRUE(migMailVerify());
        }
        ScriptedServer smtp(25, "220 mx ESMTP\r\n");
        // A well-formed IMAP line that refuses service. It arrives on every retry, so the check
        // must fail on what the greeting says and not on a missing connection.
        ScriptedServer imap(143, "* BYE not today\r\n");
        auto r = migMailVerify({}, 3);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "IMAP :143 did not return a greeting");
      },
      true);
}

TEST(StackmigProbes, DNSCheckAgainstRealNamed) {
  InPrivateNamespaces(
      [] {
        // With no managed zone the check falls back to an open TCP port 53, which fails here
        // because named has not been started.
        auto none = [] { return std::vector<std::string>{}; };
        auto r = migDNSVerify(none);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "DNS is not answering on 127.0.0.1:53");

        TempDir dir("stackmig-test");
        WriteFile(dir / "example.test.zone",
                  "$TTL 300\n@ IN SOA ns1.example.test. admin.example.test. 1 3600 600 86400 300\n"
                  "@ IN NS ns1.example.test.\nns1 IN A 127.0.0.1\n");
        // The pid file and session key go to the temporary directory, so named needs no system
        // directories. With recursion off it answers from its own zone and does not go looking for
        // other names.
        WriteFile(dir / "named.conf",
                  "options { directory \"" + dir.str() +
                      "\"; listen-on port 53 { 127.0.0.1; }; listen-on-v6 { none; };"
                      " pid-file \"" +
                      dir.str() + "/named.pid\"; session-keyfile \"" + dir.str() +
                      "/session.key\"; recursion no; };\n"
                      "zone \"example.test\" { type primary; file \"" +
                      dir.str() + "/example.test.zone\"; };\n");
        base::StringWriter out;
        // "-f" keeps named in the foreground, so the process started here is the server itself and
        // the later signal and wait reach it.
        auto named = system::Process::Start(system::Cmd{.Path = "named",
                                                        .Args = {"-f", "-c", dir / "named.conf"},
                                                        .Stdout = &out,
                                                        .Stderr = &out});
        ASSERT_TRUE(named) << named.error().message();
        // Up to 30 s for named to load the zone on a busy machine.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // An open port is not enough to wait for, as the zone must be loaded too, so the loop
        // repeats the full check until it passes or the time is up.
        while (std::chrono::steady_clock::now() < deadline &&
               !migDNSVerify([] { return std::vector<std::string>{"example.test"}; }))
          ::usleep(100000);
        EXPECT_TRUE(migDNSVerify([] { return std::vector<std::string>{"example.test"}; }))
            << out.str();
        // The same call that failed at the start passes now, because named also listens on TCP.
        EXPECT_TRUE(migDNSVerify(none));
        // named is up but does not serve this zone, so the failure must name the zone and carry
        // the resolver's reason after the prefix.
        auto missing = migDNSVerify([] { return std::vector<std::string>{"absent.test"}; });
        ASSERT_FALSE(missing);
        EXPECT_TRUE(
            missing.error().message().starts_with("local DNS did not resolve absent.test: "))
            << missing.error().message();
        (*named)->Signal(SIGTERM);
        // Waits for the exit while the output buffer and the directory named uses still exist; the
        // exit status does not matter.
        base::Ignore((*named)->Wait());
      },
      true);
}

TEST(StackmigProbes, WebCheckAgainstRealNginx) {
  InPrivateNamespaces(
      [] {
        TempDir dir("stackmig-test");
        // "daemon off" keeps the started process as the nginx master instead of one that forks and
        // exits. The server returns 500 on purpose: an error status still proves that something
        // speaks HTTP.
        WriteFile(dir / "nginx.conf", "daemon off; pid " + dir.str() + "/nginx.pid; error_log " +
                                          dir.str() +
                                          "/error.log;\nevents {}\nhttp { access_log off;\n"
                                          " server { listen 127.0.0.1:80; return 500; } }\n");
        base::StringWriter out;
        auto nginx =
            system::Process::Start(system::Cmd{.Path = "nginx",
                                               .Args = {"-p", dir.str(), "-c", dir / "nginx.conf"},
                                               .Stdout = &out,
                                               .Stderr = &out});
        ASSERT_TRUE(nginx) << nginx.error().message();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !migHTTPAlive("127.0.0.1:80"))
          ::usleep(50000);
        // Nothing listens on 443 here, so port 80 alone has to satisfy the check.
        EXPECT_TRUE(migWebVerify()) << out.str();
        (*nginx)->Signal(SIGTERM);
        // The wait must come before the last check, or nginx could still be answering while it
        // shuts down.
        base::Ignore((*nginx)->Wait());
        EXPECT_FALSE(migWebVerify());
      },
      true);
}

}  // namespace
}  // namespace panel::stackmig
