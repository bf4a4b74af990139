// The panel program started for real on a temporary root and a free loopback port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/file.h"
#include "internal/httpd/test_server.h"

namespace {

using namespace std::chrono_literals;
using panel::httpd::httptest::Recorder;
using panel::httpd::httptest::RunCommand;
using panel::httpd::httptest::TempDir;

// A loopback port that was free a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One run of the panel program; stdout and stderr go to files in dir.
class Program {
 public:
  // Starts panel with args. With pamDir set, the program runs in a private mount namespace in
  // which pamDir is mounted over /etc/pam.d.
  Program(const TempDir& dir, std::vector<std::string> args, const std::string& pamDir = "")
      : out(dir / "stdout"), err(dir / "stderr") {
    std::vector<std::string> argv;
    if (!pamDir.empty())
      argv = {"unshare",
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount --bind \"$0\" /etc/pam.d && exec \"$@\"",
              pamDir};
    argv.push_back(PANEL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    pid = ::fork();
    if (pid == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
      std::vector<char*> cargv;
      for (std::string& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid > 0 && status < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string Log() const { return panel::base::ReadFile(err).value_or(""); }
  std::string Stdout() const { return panel::base::ReadFile(out).value_or(""); }

  // Waits until the log holds text, or the program ends, or the timeout passes.
  bool WaitForLog(const std::string& text, std::chrono::seconds timeout = 20s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (Exited(0ms)) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Whether the program ended within timeout; its exit status is then in status.
  bool Exited(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      int st = 0;
      if (status >= 0) return true;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  void Signal(int sig) { ::kill(pid, sig); }

  pid_t pid = -1;
  int status = -1;

 private:
  std::string out, err;
};

// A root whose configuration listens on a free loopback port.
struct Root {
  explicit Root(const std::string& extra = "[auth]\npam_service = \"\"\n") : port(freePort()) {
    EXPECT_TRUE(panel::base::MkdirAll(dir / "etc", 0750));
    EXPECT_TRUE(panel::base::WriteFileAtomic(
        dir / "etc/config.toml",
        "[panel]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n" + extra, 0600));
  }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }

  TempDir dir;
  TempDir logs;
  int port;
};

// The status and Location of a GET.
std::string statusOf(const std::string& url) {
  return RunCommand("curl -sk -o /dev/null -w '%{http_code} %header{location}' '" + url + "'").out;
}

// The Cookie header value of an administrator's session on root.
std::string adminCookie(const Root& root) {
  auto secret = panel::base::ReadFile(root.dir / "etc/session.key");
  EXPECT_TRUE(secret);
  Recorder rec;
  panel::auth::Manager(secret.value_or(""), true).Create(rec, "root", "admin");
  std::string cookie = rec.Header().Get("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

TEST(PanelProgram, ServesItsRootAndShutsDownOnSIGTERM) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a private mount namespace for /etc/pam.d";
  Root root("");
  TempDir pam;
  Program panel(root.logs, {"-root", root.dir.path.string()}, pam.path.string());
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
  std::thread client([&] {
    RunCommand("curl -sk --http1.1 --max-time 30 -o /dev/null -X POST -H 'Cookie: " + cookie +
               "' -H 'Content-Type: application/x-www-form-urlencoded' -T " + fifo + " '" +
               root.URL("/app/sites") + "'");
  });
  ASSERT_EQ(::write(keepOpen, "a=1", 3), 3);
  std::this_thread::sleep_for(1s);

  auto signalled = std::chrono::steady_clock::now();
  panel.Signal(SIGTERM);
  panel.Signal(SIGTERM);  // a second signal does not shorten the grace period
  ASSERT_TRUE(panel.Exited(13000ms));
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(panel.status, 0);
  EXPECT_GE(took, 9s) << "the request in progress was not waited for";
  EXPECT_LE(took, 11500ms);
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
