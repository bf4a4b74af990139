#include "internal/mail/sendercheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "internal/base/temp_dir_testing.h"

namespace panel::mail {
namespace {

constexpr char kSenders[] =
    "root: *\n"
    "alice: mail.example.test : vm : example.test : Shop.Test\n"
    "*: mail.example.test : vm\n";

TEST(LocalSenders, ParsesTheFileTheWritersMake) {
  LocalSenders s = ParseLocalSenders(kSenders);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s["alice"],
            (std::vector<std::string>{"mail.example.test", "vm", "example.test", "shop.test"}));
  struct Case {
    const char* login;
    const char* domain;
    bool want;
  } cases[] = {
      {"alice", "example.test", true}, {"alice", "SHOP.test", true},
      {"alice", "other.test", false},  {"bob", "vm", true},
      {"bob", "example.test", false},  {"root", "anything.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.login) + " " + c.domain);
    EXPECT_EQ(MaySendAs(s, c.login, c.domain), c.want);
  }
  EXPECT_FALSE(MaySendAs(ParseLocalSenders(""), "alice", "vm")) << "no file allows nothing";
}

TEST(LocalSenderAction, RefusesOnlyAProgramOfThisHostUsingAnotherDomain) {
  LocalSenders senders = ParseLocalSenders(kSenders);
  LoginOf loginOf = [](int local, int remote) -> std::optional<std::string> {
    if (local == 40000 && remote == 25) return "alice";
    return std::nullopt;
  };
  using Request = std::map<std::string, std::string>;
  auto local = [](std::string sender, std::string clientPort = "40000") {
    return Request{{"client_address", "127.0.0.1"},
                   {"client_port", clientPort},
                   {"server_port", "25"},
                   {"sender", sender}};
  };
  struct Case {
    const char* name;
    Request request;
    std::string want;
  } cases[] = {
      {"own domain", local("info@example.test"), "DUNNO"},
      {"host name", local("alice@vm"), "DUNNO"},
      {"another account's domain", local("ceo@other.test"),
       "REJECT Sender address not permitted for local user alice"},
      {"no domain", local("alice"), "REJECT Sender address not permitted for local user alice"},
      {"bounce", local(""), "DUNNO"},
      {"unknown socket, host name", local("x@mail.example.test", "40001"), "DUNNO"},
      {"unknown socket, tenant domain", local("info@example.test", "40001"),
       "REJECT Sender address not permitted for local user unknown"},
      {"a login",
       Request{{"client_address", "127.0.0.1"},
               {"sasl_username", "info@other.test"},
               {"sender", "info@other.test"}},
       "DUNNO"},
      {"a remote client", Request{{"client_address", "192.0.2.9"}, {"sender", "x@other.test"}},
       "DUNNO"},
      {"IPv6 loopback",
       Request{{"client_address", "::1"},
               {"client_port", "40000"},
               {"server_port", "25"},
               {"sender", "ceo@other.test"}},
       "REJECT Sender address not permitted for local user alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalSenderAction(c.request, loginOf, senders), c.want);
  }
}

// Postfix's side of the protocol: several requests on one connection, each ended by an empty
// line and answered with "action=..." and an empty line; the socket comes once its directory
// does.
TEST(SenderPolicyService, AnswersPostfixOnASocketMadeWhenItsDirectoryAppears) {
  base::TempDir root{"sender-policy"};
  std::string dir = root / "private";
  root.write("panel_local_senders", kSenders);
  auto service = SenderPolicyService::Start({.SocketPath = dir + "/panel-sender",
                                             .SendersPath = root / "panel_local_senders",
                                             .RecheckMs = 50});
  ASSERT_TRUE(service) << service.error().message();
  ::usleep(150000);
  EXPECT_FALSE(std::filesystem::exists(dir + "/panel-sender"));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  struct stat st {};
  for (int i = 0; i < 100 && ::lstat((dir + "/panel-sender").c_str(), &st) != 0; i++) {
    ::usleep(20000);
  }
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory changes hands: so does the socket, for Postfix to reach it.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  for (int i = 0;
       i < 100 && (::lstat((dir + "/panel-sender").c_str(), &st) != 0 || st.st_uid != 65534); i++) {
    ::usleep(20000);
  }
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir + "/panel-sender").c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string requests =
      "request=smtpd_access_policy\nprotocol_state=RCPT\nclient_address=127.0.0.1\n"
      "client_port=1\nserver_port=25\nsender=info@example.test\n\n"
      "request=smtpd_access_policy\nclient_address=127.0.0.1\nclient_port=1\n"
      "server_port=25\nsender=x@vm\n\n";
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  std::string replies;
  char buf[512];
  while (replies.size() < 2 ||
         replies.find("\n\n", replies.find("\n\n") + 2) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    replies.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(replies,
            "action=REJECT Sender address not permitted for local user unknown\n\n"
            "action=DUNNO\n\n");
}

}  // namespace
}  // namespace panel::mail
