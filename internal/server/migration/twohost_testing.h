#pragma once
// Test support of the migration tests: two hosts joined by a veth pair, each with a panel of
// its own. The test's own process is the destination, inside servertest::InUserSandbox with a
// network of its own, where it holds kDestIP on "mig0". The source is a child process in a
// network namespace of its own ("migsrc", kSourceIP on "mig1") and a mount namespace with its
// own /etc, /home, /var, /run, /opt, /usr/local and /srv, so its users, homes and daemons are
// not the destination's; its panel answers at https://192.0.2.1:8443 with its migration API
// open to the destination. The test's setup of the source runs inside the child and hands
// texts (API keys, fingerprints) back by name.
//
//   servertest::InUserSandbox(45000, [] {
//     SourceHost src([](Panel& p) { ...; return std::map<std::string, std::string>{...}; });
//     AccountsPanel dest;  // after the source: the child is forked before any thread starts
//     ... src.URL() ... src.text("alicekey") ...
//   }, /*net=*/true);

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "internal/httpd/test_server.h"
#include "internal/server/access/apikey.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server::servertest {

inline constexpr const char* kSourceIP = "192.0.2.1";
inline constexpr const char* kDestIP = "192.0.2.2";

// A source's setup: alice (a real user whose home holds a site's page and files more files of
// 4 KB under "www/alice.example/f/") and carol hosted there; hands back alice's key (an account
// key) as "alicekey" and root's (an administrator's) as "rootkey".
inline std::map<std::string, std::string> hostAlice(Panel& p, int files = 0) {
  namespace fs = std::filesystem;
  EXPECT_TRUE(system::CreateUser("alice", "/bin/bash", "/home/alice"));
  auto ids = system::Lookup("alice");
  for (const char* who : {"alice", "carol"}) {
    model::Account a;
    a.Username = who;
    a.Plan = "Default";
    if (std::string(who) == "alice") {
      a.Home = "/home/alice";
      a.UID = ids->UID;
      a.GID = ids->GID;
    }
    EXPECT_TRUE(state::Save(*p.srv->store, "accounts", who, a));
  }
  fs::path site = "/home/alice/www/alice.example";
  fs::create_directories(site / "f");
  std::ofstream(site / "index.html") << "alice's page\n";
  std::string block(4096, 'x');
  for (int i = 0; i < files; ++i) {
    std::string name = std::to_string(i);
    std::ofstream(site / "f" / name) << name << block.substr(name.size());
  }
  EXPECT_EQ(std::system(fmt::format("chown -R {}:{} /home/alice", ids->UID, ids->GID).c_str()), 0);
  auto alice = p.srv->apiKeys->createAPIKey("alice", "move", "rw", {});
  auto root = p.srv->apiKeys->createAPIKey("root", "move", "rw", {});
  EXPECT_TRUE(alice && root);
  return {{"alicekey", alice ? alice->Token : ""}, {"rootkey", root ? root->Token : ""}};
}

// The network namespace "migsrc" with kSourceIP, joined to this one (kDestIP) by a veth pair.
inline void joinHosts() {
  EXPECT_EQ(std::system(fmt::format("ip netns add migsrc && "
                                    "ip link add mig0 type veth peer name mig1 netns migsrc && "
                                    "ip addr add {0}/24 dev mig0 && ip link set mig0 up && "
                                    "ip -n migsrc addr add {1}/24 dev mig1 && "
                                    "ip -n migsrc link set mig1 up && ip -n migsrc link set lo up",
                                    kDestIP, kSourceIP)
                            .c_str()),
            0);
}

// A source panel of the test's own process served from "migsrc" at kSourceIP:8443, for tests
// whose two panels share one host but whose destination must see the source as another
// server (an account owner's connections may not name this one).
class ForeignListener {
 public:
  explicit ForeignListener(httpd::Handler h) {
    joinHosts();
    // A socket stays in the namespace it was made in: the listener is made on a thread that
    // entered "migsrc", and so is the thread that serves it.
    std::thread([&] {
      int netns = ::open("/run/netns/migsrc", O_RDONLY | O_CLOEXEC);
      if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "enter the source's network namespace";
        return;
      }
      ::close(netns);
      server = std::make_unique<httpd::httptest::TestServer>(std::move(h), httpd::ServerOptions{},
                                                             fmt::format("{}:8443", kSourceIP));
    }).join();
  }
  ~ForeignListener() {
    server.reset();
    (void)std::system("ip netns del migsrc");
  }
  std::string URL() const { return fmt::format("https://{}:8443", kSourceIP); }

 private:
  std::unique_ptr<httpd::httptest::TestServer> server;
};

class SourceHost {
 public:
  // setup runs inside the source once its panel is up (API on, "root" its administrator) and
  // returns the texts the test reads with text().
  using Setup = std::function<std::map<std::string, std::string>(Panel& panel)>;

  explicit SourceHost(const Setup& setup) {
    joinHosts();
    int report[2], stop[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::fflush(stdout);
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(stop[1]);
      runSource(setup, report[1], stop[0]);
    }
    ::close(report[1]);
    ::close(stop[0]);
    stopFd = stop[1];
    readReport(report[0]);
    ::close(report[0]);
  }
  ~SourceHost() {
    // The source ends its panel once the pipe closes; a source that hangs is killed.
    ::close(stopFd);
    for (int i = 0; i < 3000 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    (void)std::system("ip netns del migsrc");
  }

  std::string URL() const { return fmt::format("https://{}:8443", kSourceIP); }
  std::string text(const std::string& name) const {
    auto it = texts.find(name);
    EXPECT_NE(it, texts.end()) << "the source handed back no " << name;
    return it == texts.end() ? "" : it->second;
  }

 private:
  // Inside the child: the source host's namespaces, its panel and the test's setup; reports
  // "name\tvalue" lines, then "ready" (or "fail\t<why>"), and serves until stop closes.
  [[noreturn]] void runSource(const Setup& setup, int reportFd, int stopFd) {
    auto say = [reportFd](const std::string& line) {
      std::string l = line + "\n";
      (void)!::write(reportFd, l.data(), l.size());
    };
    int netns = ::open("/run/netns/migsrc", O_RDONLY | O_CLOEXEC);
    if (netns < 0 || ::setns(netns, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      say("fail\tenter the source's namespaces");
      ::_exit(2);
    }
    system::testing::MountSandboxTrees(etcCopy.path(), scratch.path());
    {
      Panel panel;
      bool configured = static_cast<bool>(panel.srv->cfg.Update([](config::Config& c) {
        c.Auth.AdminUsers = {"root"};
        c.API.Enabled = true;
        c.API.AllowedCIDRs = {"192.0.2.0/24"};
        c.Panel.IPs = {kSourceIP};
      }));
      httpd::httptest::TestServer https(panel.srv->Handler(), {},
                                        fmt::format("{}:8443", kSourceIP));
      std::map<std::string, std::string> handed = setup(panel);
      for (const auto& [name, value] : handed) say(name + "\t" + value);
      say(configured && !::testing::Test::HasFailure() ? "ready" : "fail\tsetup of the source");
      char c;
      while (::read(stopFd, &c, 1) > 0 || errno == EINTR) {
      }
    }
    ::_exit(0);
  }

  void readReport(int fd) {
    std::string got;
    // The source's panel and setup take seconds; on a busy machine many more.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (got.find("ready\n") == std::string::npos && got.find("fail\t") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(got.find("ready\n"), std::string::npos) << "the source did not come up: " << got;
    size_t at = 0;
    for (size_t nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = got.substr(at, nl - at);
      if (size_t tab = line.find('\t'); tab != std::string::npos)
        texts[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }

  system::testing::TempDir etcCopy{"twohost"}, scratch{"twohost"};
  pid_t pid = -1;
  int stopFd = -1;
  std::map<std::string, std::string> texts;
};

}  // namespace panel::server::servertest
