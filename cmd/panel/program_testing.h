#pragma once
// Test support for the panel program: a temporary root whose configuration listens on a free
// loopback port, the program started on it (optionally behind a shell step inside a private
// mount namespace, such as one whose /etc holds throw-away system users), and the session cookie
// of an administrator minted with the root's own session key.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/file.h"
#include "internal/httpd/test_server.h"

namespace panel::entry::testing {

using namespace std::chrono_literals;
using panel::httpd::httptest::FreePort;
using panel::httpd::httptest::Recorder;
using panel::httpd::httptest::RunCommand;
using panel::httpd::httptest::TempDir;

// One run of the panel program; stdout and stderr go to files in dir.
class Program {
 public:
  // Starts panel with args. With setup set, the program runs in a private mount namespace
  // after the shell commands of setup, which see the directory namespaceArg as "$0". With
  // ownHost also in private network and process namespaces, whose every process ends with
  // the program.
  Program(const TempDir& dir, std::vector<std::string> args, const std::string& setup = "",
          const std::string& namespaceArg = "", bool ownHost = false)
      : out(dir / "stdout"), err(dir / "stderr") {
    std::vector<std::string> argv;
    if (!setup.empty()) {
      argv = {"unshare", "-m", "--propagation", "private"};
      if (ownHost)
        argv.insert(argv.end(), {"-n", "-p", "-f", "--mount-proc", "--kill-child=SIGKILL"});
      argv.insert(argv.end(), {"sh", "-c", "set -e; " + setup + "; exec \"$@\"", namespaceArg});
    }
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
  bool WaitForLog(const std::string& text, std::chrono::seconds timeout = 120s) {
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
  // The program's own process ID outside its namespaces (with ownHost, pid is unshare's).
  pid_t ProgramPID() const {
    std::string children = panel::base::ReadFile("/proc/" + std::to_string(pid) + "/task/" +
                                                 std::to_string(pid) + "/children")
                               .value_or("");
    return children.empty() ? pid : static_cast<pid_t>(std::stol(children));
  }

  pid_t pid = -1;
  int status = -1;

 private:
  std::string out, err;
};

// A root whose configuration listens on a free loopback port.
// A panel root of a test. Its configuration turns source routing off: the program applies it
// at every start, writing its boot unit and script into the host's /etc and /usr/local/sbin,
// which a test of a program on the test machine's own host must not change.
struct Root {
  explicit Root(const std::string& extra = "[auth]\npam_service = \"\"\n") : port(FreePort()) {
    EXPECT_TRUE(panel::base::MkdirAll(dir / "etc", 0750));
    EXPECT_TRUE(panel::base::WriteFileAtomic(dir / "etc/config.toml",
                                             "[panel]\nlisten = \"127.0.0.1:" +
                                                 std::to_string(port) + "\"\n" + extra +
                                                 "\n[network]\nsource_route = false\n",
                                             0600));
  }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }

  TempDir dir;
  TempDir logs;
  int port;
};

// Passwords of the throw-away system users e2eadmin and e2euser, which exist only inside the
// namespace of sandboxSetup.
inline constexpr const char* kAdminPassword = "Adm1n e2e pass";
inline constexpr const char* kUserPassword = "Us3r e2e pass";

// Shell commands that add the users e2eadmin and e2euser and remove the PAM service file of
// the panel, which the program then writes: for an /etc that is a throw-away copy.
inline std::string throwAwayUsers() {
  return std::string(
             "rm -f /etc/pam.d/panel; "
             "useradd -M -s /usr/sbin/nologin e2eadmin; "
             "useradd -M -s /usr/sbin/nologin e2euser; "
             "printf '%s\\n' 'e2eadmin:") +
         kAdminPassword + "' 'e2euser:" + kUserPassword + "' | chpasswd";
}

// The setup of a Program whose /etc is a tmpfs copy of the host's (over the directory "$0"),
// with the throw-away users.
inline std::string sandboxSetup() {
  return "mount -t tmpfs tmpfs \"$0\"; cp -a /etc/. \"$0\"/; mount --bind \"$0\" /etc; " +
         throwAwayUsers();
}

// The setup of a Program that runs as on a host of its own (see Program's ownHost): /etc a
// tmpfs copy of the host's with the users of sandboxSetup, /var and /usr overlays of the host's
// whose changes go to a tmpfs over "$0" (a package the panel removes stays on the host), empty
// /home and /run, and the loopback interface up.
inline std::string ownHostSetup() {
  return "mount -t tmpfs tmpfs \"$0\"; mkdir \"$0\"/etc; cp -a /etc/. \"$0\"/etc/; "
         "mount --bind \"$0\"/etc /etc; "
         "for d in var usr; do mkdir \"$0\"/$d \"$0\"/$d-work; mount -t overlay overlay -o "
         "lowerdir=/$d,upperdir=\"$0\"/$d,workdir=\"$0\"/$d-work /$d; done; "
         "mount -t tmpfs tmpfs /home; mount -t tmpfs tmpfs /run; mkdir /run/lock; "
         "ip link set lo up; " +
         throwAwayUsers();
}

// s as one word of a shell command line.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The status and Location of a GET.
inline std::string statusOf(const std::string& url) {
  return RunCommand("curl -sk -o /dev/null -w '%{http_code} %header{location}' '" + url + "'").out;
}

// The Cookie header value of an administrator's session on root.
inline std::string adminCookie(const Root& root) {
  auto secret = panel::base::ReadFile(root.dir / "etc/session.key");
  EXPECT_TRUE(secret);
  Recorder rec;
  panel::auth::Manager(secret.value_or(""), true).Create(rec, "root", "admin");
  std::string cookie = rec.Header().Get("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

}  // namespace panel::entry::testing
