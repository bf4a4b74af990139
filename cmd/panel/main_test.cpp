// The panel program started for real on a temporary root and a free loopback port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/panel/program_testing.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace {

using namespace panel::entry::testing;

TEST(PanelProgram, ServesItsRootAndShutsDownOnSIGTERM) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a private mount namespace for /etc/pam.d";
  Root root("");
  TempDir pam;
  Program panel(root.logs, {"-root", root.dir.path.string()}, "mount --bind \"$0\" /etc/pam.d",
                pam.path.string());
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();

  std::string log = panel.Log();
  EXPECT_NE(log.find(" Brelvane Panel "), std::string::npos) << log;
  EXPECT_NE(log.find("panel listening on https://" + root.Addr() + " (IPs: ["), std::string::npos)
      << log;
  EXPECT_NE(log.find("), auth via PAM service \"panel\"\n"), std::string::npos) << log;
  auto pamFile = panel::base::ReadFile(pam / "panel");
  ASSERT_TRUE(pamFile);
  EXPECT_EQ(pamFile->size(), 127u);
  for (const char* sub : {"etc/tls", "state", "var/log", "var/run", "var/backup", "jail"}) {
    SCOPED_TRACE(sub);
    struct stat st {};
    ASSERT_EQ(::stat((root.dir / sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  std::string san =
      RunCommand("openssl x509 -noout -ext subjectAltName -in " + (root.dir / "etc/tls/panel.crt"))
          .out;
  for (const char* name : {"DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1"})
    EXPECT_NE(san.find(name), std::string::npos) << san;

  EXPECT_EQ(statusOf(root.URL("/")), "303 /login");
  EXPECT_EQ(statusOf(root.URL("/app")), "301 /app/");
  EXPECT_EQ(statusOf(root.URL("/login/")), "404 ");

  std::string connect = "openssl s_client -connect " + root.Addr() + " </dev/null >/dev/null 2>&1";
  EXPECT_NE(RunCommand(connect + " -tls1_1").status, 0) << "TLS 1.1 must be refused";
  EXPECT_EQ(RunCommand(connect + " -tls1_2").status, 0);

  panel.Signal(SIGTERM);
  ASSERT_TRUE(panel.Exited(3000ms));
  EXPECT_EQ(panel.status, 0);
  EXPECT_NE(panel.Log().find("shutting down\n"), std::string::npos);
}

// Dovecot refuses every mailbox login that the panel's login policy service does not answer, so
// the service answers while the rest of the start is still to come: here the configuration,
// a pipe the test fills only after asking. It is one service that goes on once the panel serves.
TEST(PanelProgram, AnswersMailboxLoginChecksBeforeTheRestOfItsStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs private network and mount namespaces";
  Root root;
  const std::string config = root.dir / "etc/config.toml";
  const std::string settings = panel::base::ReadFile(config).value_or("");
  ASSERT_EQ(::unlink(config.c_str()), 0);
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  Program panel(root.logs, {"-root", root.dir.path.string()}, "ip link set lo up", "", true);
  // The pipe opens for writing once the program opens it to read its configuration.
  int held = -1;
  while ((held = ::open(config.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
         !panel.Exited(10ms)) {
  }
  ASSERT_GE(held, 0) << panel.Log();
  // The key, which the service makes as it starts.
  const std::string key(panel::base::TrimSpace(
      panel::base::ReadFile(root.dir / "etc/mail-login-policy.key").value_or("")));
  auto ask = [&] {
    return RunCommand("nsenter -t " + std::to_string(panel.ProgramPID()) +
                      " -n curl -s --max-time 120 -X POST -H 'X-API-Key: " + key +
                      "' --data '{\"remote\":\"192.0.2.7\"}' "
                      "'http://127.0.0.1:950/?command=allow'")
        .out;
  };
  EXPECT_EQ(ask(), "{\"status\":0,\"msg\":\"\"}") << panel.Log();

  ASSERT_EQ(::write(held, settings.data(), settings.size()), static_cast<ssize_t>(settings.size()));
  ::close(held);
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();
  EXPECT_EQ(ask(), "{\"status\":0,\"msg\":\"\"}") << panel.Log();
  EXPECT_EQ(panel.Log().find("login policy"), std::string::npos) << panel.Log();
}

TEST(PanelProgram, ServesAReplacedCertificateFromTheNextHandshake) {
  Root root;
  Program panel(root.logs, {"-root", root.dir.path.string()});
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();
  std::string subject = "openssl s_client -connect " + root.Addr() +
                        " </dev/null 2>/dev/null | openssl x509 -noout -subject";
  EXPECT_EQ(RunCommand(subject).out.find("CN = replaced"), std::string::npos);
  // Written aside and renamed over, as a renewal does; the new file has a new mtime.
  std::string cert = root.dir / "etc/tls/panel.crt", key = root.dir / "etc/tls/panel.key";
  ASSERT_EQ(RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                       "-days 2 -subj /CN=replaced -keyout " +
                       key + ".new -out " + cert + ".new 2>/dev/null && mv " + key + ".new " + key +
                       " && mv " + cert + ".new " + cert)
                .status,
            0);
  EXPECT_NE(RunCommand(subject).out.find("CN = replaced"), std::string::npos);
}

TEST(PanelProgram, ShutdownWaitsForARequestInProgressAtMostTheGracePeriod) {
  Root root;
  Program panel(root.logs, {"-root", root.dir.path.string()});
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();

  // A signed-in request whose body never ends: the guard waits for the CSRF field in it, as a
  // long-lived stream holds its handler.
  std::string cookie = adminCookie(root);
  std::string fifo = root.logs / "body";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Close-on-exec: the client must not hold a writer of its own body.
  int keepOpen = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  std::string trace = root.logs / "curl-trace";
  std::thread client([&] {
    RunCommand("curl -sk --http1.1 --max-time 120 -o /dev/null --trace-ascii " + trace +
               " -X POST -H 'Cookie: " + cookie +
               "' -H 'Content-Type: application/x-www-form-urlencoded' -T " + fifo + " '" +
               root.URL("/app/sites") + "'");
  });
  ASSERT_EQ(::write(keepOpen, "a=1", 3), 3);
  // Until the panel has read the start of the body: the client has sent it (past the TLS
  // handshake and the headers, which alone leave the connection idle between requests) and the
  // panel's end of the connection holds nothing unread.
  std::string conn = "ss -tnHi state established '( sport = :" + std::to_string(root.port) + " )'";
  bool reading = false;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !reading && std::chrono::steady_clock::now() < until;) {
    auto sent = panel::base::ReadFile(trace);
    if (sent && sent->find("=> Send data,") != std::string::npos) {
      std::string ss = RunCommand(conn).out;
      reading = ss.starts_with("0 ") && ss.find("bytes_received:") != std::string::npos;
    }
    if (!reading) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(reading) << RunCommand(conn).out;

  auto signalled = std::chrono::steady_clock::now();
  panel.Signal(SIGTERM);
  panel.Signal(SIGTERM);  // a second signal does not shorten the grace period
  // Proves the grace period (10 s) ends the wait: the request alone would last 120 s.
  ASSERT_TRUE(panel.Exited(60s));
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(panel.status, 0);
  EXPECT_GE(took, 9s) << "the request in progress was not waited for";
  ::close(keepOpen);
  client.join();
}

TEST(PanelProgram, DevelopmentModeReadsTheSourceTreeAndServesTheUIKit) {
  Root root;
  std::string web = std::string(PANEL_SOURCE_DIR) + "/internal/web";
  ::setenv("PANEL_DEV", web.c_str(), 1);
  Program dev(root.logs, {"-root", root.dir.path.string()});
  ::unsetenv("PANEL_DEV");
  ASSERT_TRUE(dev.WaitForLog("panel listening on")) << dev.Log();
  EXPECT_NE(dev.Log().find("PANEL_DEV: templates and /static are read from " + web +
                           ", not from the binary\n"),
            std::string::npos)
      << dev.Log();
  std::string get = "curl -sk -o /dev/null -w '%{http_code}' -H 'Cookie: " + adminCookie(root) +
                    "' '" + root.URL("/app/ui-kit") + "'";
  EXPECT_EQ(RunCommand(get).out, "200");
}

TEST(PanelProgram, AnAddressInUseIsFatalAfterStartUp) {
  Root root;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(root.port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Program panel(root.logs, {"-root", root.dir.path.string()});
  ASSERT_TRUE(panel.Exited(20000ms));
  ::close(fd);
  EXPECT_EQ(panel.status, 1);
  EXPECT_NE(panel.Log().find(" serve: "), std::string::npos) << panel.Log();
}

TEST(PanelProgram, AnUnreadableConfigurationIsFatal) {
  Root root;
  ASSERT_TRUE(panel::base::WriteFileAtomic(root.dir / "etc/config.toml", "[panel\n", 0600));
  for (const char* flag : {"", "-uninstall"}) {
    SCOPED_TRACE(flag);
    std::vector<std::string> args = {"-root", root.dir.path.string()};
    if (*flag) args.push_back(flag);
    Program panel(root.logs, args);
    ASSERT_TRUE(panel.Exited(20000ms));
    EXPECT_EQ(panel.status, 1);
    EXPECT_NE(panel.Log().find(" load config: "), std::string::npos) << panel.Log();
  }
}

TEST(PanelProgram, UninstallOfARootWithoutRecordsHasNothingToDo) {
  for (const char* flag : {"-uninstall", "-purge"}) {
    SCOPED_TRACE(flag);
    Root root;
    Program panel(root.logs, {"-root", root.dir.path.string(), flag});
    ASSERT_TRUE(panel.Exited(20000ms));
    EXPECT_EQ(panel.status, 0) << panel.Log();
    EXPECT_NE(panel.Stdout().find("Nothing is recorded in the install ledger"), std::string::npos);
    EXPECT_FALSE(panel::base::IsDir(root.dir / "state")) << "an uninstall prepares nothing";
  }
}

TEST(PanelProgram, ARelativeRootIsTakenFromTheWorkingDirectory) {
  Root root;
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.dir.path.parent_path());
  Program panel(root.logs, {"-root", root.dir.path.filename().string()});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(panel.WaitForLog("panel listening on")) << panel.Log();
  EXPECT_TRUE(panel::base::IsDir(root.dir / "etc/tls"));
  EXPECT_TRUE(panel::base::Exists(root.dir / "etc/tls/panel.crt"));
  panel.Signal(SIGINT);
  ASSERT_TRUE(panel.Exited(3000ms));
  EXPECT_EQ(panel.status, 0);
}

}  // namespace
