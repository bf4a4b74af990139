#include "internal/mail/loginpolicy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/system/passwd.h"

namespace panel::mail {
namespace {

// Request bodies as Dovecot sends them; a master login names the master user as its user.
std::string report(std::string_view remote, bool success, std::string_view user = "info@a.test",
                   std::string_view login = "info@a.test") {
  return fmt::format(R"({{"login":"{}","protocol":"imap","remote":"{}","user":"{}",)"
                     R"("success":{},"policy_reject":false,"tls":true}})",
                     login, remote, user, success ? "true" : "false");
}

std::string allow(std::string_view remote, std::string_view user = "info@a.test",
                  std::string_view login = "info@a.test") {
  return fmt::format(R"({{"login":"{}","protocol":"imap","remote":"{}","user":"{}","tls":true}})",
                     login, remote, user);
}

constexpr std::string_view kOpen = R"({"status":0,"msg":""})";
constexpr std::string_view kShut =
    R"({"status":-1,"msg":"Too many failed logins from your address"})";

TEST(LoginPolicyAnswer, TenFailuresWithinAnHourCloseOnlyThatAddress) {
  LoginGuard guard;
  auto suspended = [](std::string_view user) { return user == "box@carol.test"; };
  const int64_t t0 = 1'800'000'000;
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(LoginPolicyAnswer("report", report("203.0.113.7", false), guard, t0 + i, suspended),
              kOpen);
  }
  // Successes, refused attempts and the webmail's master logins count nothing.
  LoginPolicyAnswer("report", report("203.0.113.7", true), guard, t0 + 10, suspended);
  LoginPolicyAnswer("report", R"({"remote":"203.0.113.7","success":false,"policy_reject":true})",
                    guard, t0 + 10, suspended);
  for (int i = 0; i < 20; ++i) {
    LoginPolicyAnswer("report", report("127.0.0.1", false, "webmail"), guard, t0 + 10, suspended);
  }
  // Nor do a suspended mailbox's, which are refused whatever the password, by user or, where
  // Dovecot names none, by login name.
  for (int i = 0; i < 20; ++i) {
    LoginPolicyAnswer("report", report("203.0.113.7", false, "box@carol.test", "box@carol.test"),
                      guard, t0 + 10, suspended);
    LoginPolicyAnswer("report", report("203.0.113.7", false, "", "box@carol.test"), guard, t0 + 10,
                      suspended);
  }
  EXPECT_EQ(LoginPolicyAnswer("allow", allow("203.0.113.7"), guard, t0 + 10, suspended), kOpen);
  EXPECT_EQ(LoginPolicyAnswer("allow", allow("127.0.0.1"), guard, t0 + 10, suspended), kOpen);

  LoginPolicyAnswer("report", report("203.0.113.7", false), guard, t0 + 100, suspended);
  struct Case {
    const char* name;
    std::string body;
    int64_t at;
    std::string_view want;
  } cases[] = {
      {"the tenth failure closes the address", allow("203.0.113.7"), t0 + 101, kShut},
      {"another address still tries", allow("198.51.100.1"), t0 + 101, kOpen},
      {"the webmail's master login is never refused", allow("203.0.113.7", "webmail"), t0 + 101,
       kOpen},
      {"a login named like the master user is", allow("203.0.113.7", "webmail", "webmail"),
       t0 + 101, kShut},
      {"a body that is no JSON refuses nothing", "{", t0 + 101, kOpen},
      {"still closed just before the first failure is an hour old", allow("203.0.113.7"), t0 + 3599,
       kShut},
      {"open again once it is", allow("203.0.113.7"), t0 + 3600, kOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoginPolicyAnswer("allow", c.body, guard, c.at, suspended), c.want);
  }
}

TEST(LoginGuard, KeepsABoundedNumberOfAddresses) {
  LoginGuard guard({.Limit = 2, .WindowSec = 3600, .MaxAddresses = 3});
  for (int i = 0; i < 2; ++i) guard.Failed("10.0.0.1", 100);
  for (int a = 2; a <= 4; ++a) guard.Failed("10.0.0." + std::to_string(a), 200 + a);
  // The address whose last failure is oldest made room for the newest.
  EXPECT_FALSE(guard.Refused("10.0.0.1", 300));
  guard.Failed("10.0.0.4", 300);
  EXPECT_TRUE(guard.Refused("10.0.0.4", 300));
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One HTTP request over fd; its whole answer: the head, then as many bytes as it names.
std::string roundTrip(int fd, const std::string& request) {
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[1024];
  pollfd p{fd, POLLIN, 0};
  auto complete = [&] {
    size_t end = out.find("\r\n\r\n");
    size_t cl = out.find("Content-Length: ");
    return end != std::string::npos && cl != std::string::npos &&
           out.size() >= end + 4 + std::stoul(out.substr(cl + 16));
  };
  // The deadline only stops a hung test.
  while (!complete() && ::poll(&p, 1, 30000) > 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One request on a connection of its own.
std::string post(int port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "connect failed";
  std::string out = roundTrip(fd, request);
  ::close(fd);
  return out;
}

std::string request(std::string_view command, std::string_view key, std::string_view body) {
  return fmt::format(
      "POST /?command={} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      command, key, body.size(), body);
}

TEST(LoginPolicyService, AnswersOnlyRequestsThatCarryTheKey) {
  base::TempDir dir("login-policy");
  std::string keyPath = dir.path() + "/policy.key";
  auto svc = LoginPolicyService::Start(
      {.Port = 0, .KeyPath = keyPath, .Guard = {.Limit = 1, .WindowSec = 3600}});
  ASSERT_TRUE(svc) << svc.error().message();
  std::string key = std::string(base::TrimSpace(base::ReadFile(keyPath).value()));
  ASSERT_EQ(key.size(), 64u);
  int port = (*svc)->Port();

  // Without the key a local program can neither report failures nor ask.
  std::string out = post(port, request("report", "nope", report("203.0.113.7", false)));
  EXPECT_NE(out.find("HTTP/1.1 403 "), std::string::npos) << out;
  out = post(port, request("allow", key, allow("203.0.113.7")));
  EXPECT_NE(out.find("HTTP/1.1 200 "), std::string::npos) << out;
  EXPECT_NE(out.find(kOpen), std::string::npos) << out;

  // Dovecot keeps its connection for the next request.
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  out = roundTrip(fd, request("report", key, report("203.0.113.7", false)));
  EXPECT_NE(out.find(kOpen), std::string::npos) << out;
  EXPECT_EQ(out.find("Connection: close"), std::string::npos) << out;
  out = roundTrip(fd, request("allow", key, allow("203.0.113.7")));
  EXPECT_NE(out.find(kShut), std::string::npos) << out;
  ::close(fd);

  // A key made anew is taken up without a restart.
  ASSERT_TRUE(base::WriteFileAtomic(keyPath, std::string(64, 'a') + "\n", 0600));
  out = post(port, request("allow", std::string(64, 'a'), allow("198.51.100.1")));
  EXPECT_NE(out.find(kOpen), std::string::npos) << out;
  out = post(port, request("allow", key, allow("198.51.100.1")));
  EXPECT_NE(out.find("HTTP/1.1 403 "), std::string::npos) << out;
}

// Only root and Dovecot's user may hold a connection: a program of an account that opens more
// idle connections than the service answers at once has each closed as it is accepted, and the
// key's holder is still answered beside them.
TEST(LoginPolicyService, ClosesTheConnectionsOfOtherOwnersAsTheyAreAccepted) {
  auto nobody = system::FindPasswdEntry(system::HostPasswd(), "nobody");
  ASSERT_TRUE(nobody && *nobody) << "the host has a user nobody";
  const auto uid = static_cast<uid_t>((*nobody)->UID);
  const auto gid = static_cast<gid_t>((*nobody)->GID);
  EXPECT_FALSE(DovecotMayAsk(std::nullopt)) << "a socket the kernel does not list";
  EXPECT_TRUE(DovecotMayAsk(0));
  EXPECT_FALSE(DovecotMayAsk(uid));
  if (auto dovecot = system::FindPasswdEntry(system::HostPasswd(), "dovecot"); dovecot && *dovecot)
    EXPECT_TRUE(DovecotMayAsk(static_cast<uid_t>((*dovecot)->UID)));

  base::TempDir dir("login-policy-owners");
  std::string keyPath = dir.path() + "/policy.key";
  auto svc = LoginPolicyService::Start({.Port = 0, .KeyPath = keyPath});
  ASSERT_TRUE(svc) << svc.error().message();
  std::string key = std::string(base::TrimSpace(base::ReadFile(keyPath).value()));
  int port = (*svc)->Port();

  // More connections than the service answers at once, each waited on until the service ends
  // it (the deadline only stops a hung test: the old service kept them open for good).
  constexpr int kIdle = 40;
  int opened[2], closed[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(closed), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    std::vector<int> fds;
    for (int i = 0; i < kIdle; ++i) fds.push_back(connectTo(port));
    (void)!::write(opened[1], "o", 1);
    char ended = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char b;
      if (fd >= 0 && ::poll(&p, 1, 30000) > 0 && ::read(fd, &b, 1) == 0) ++ended;
    }
    (void)!::write(closed[1], &ended, 1);
    ::_exit(0);
  }
  char o = 0, ended = 0;
  ASSERT_EQ(::read(opened[0], &o, 1), 1);
  std::string out = post(port, request("allow", key, allow("203.0.113.9")));
  EXPECT_NE(out.find(kOpen), std::string::npos) << "the key's holder beside them: " << out;
  ASSERT_EQ(::read(closed[0], &ended, 1), 1);
  EXPECT_EQ(ended, kIdle);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {opened[0], opened[1], closed[0], closed[1]}) ::close(fd);
}

}  // namespace
}  // namespace panel::mail
