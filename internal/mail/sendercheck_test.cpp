#include "internal/mail/sendercheck.h"

#include <arpa/inet.h>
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
  LoginOf loginOf = [](const Endpoint& client,
                       const Endpoint& server) -> std::optional<std::string> {
    if (client.Addr != server.Addr) return std::nullopt;
    if (client.Port == 40000 && (server.Port == 25 || server.Port == kDeliveryPort)) return "alice";
    // The delivery agent, acting for one of alice's mailboxes.
    if (client.Port == 40002 && server.Port == kDeliveryPort) return "alice/delivery";
    return std::nullopt;
  };
  using Request = std::map<std::string, std::string>;
  auto local = [](std::string sender, std::string clientPort = "40000",
                  std::string serverPort = "25") {
    return Request{{"client_address", "127.0.0.1"},
                   {"client_port", clientPort},
                   {"server_address", "127.0.0.1"},
                   {"server_port", serverPort},
                   {"sender", sender}};
  };
  const std::string delivery = std::to_string(kDeliveryPort);
  struct Case {
    const char* name;
    Request request;
    std::string want;
  } cases[] = {
      {"own domain", local("info@example.test"), "DUNNO"},
      {"own address at a host name", local("alice@vm"), "DUNNO"},
      {"own address at a host name, any case", local("Alice@Mail.Example.Test"), "DUNNO"},
      {"the host's administrator", local("root@mail.example.test"),
       "REJECT Sender address not permitted for local user alice"},
      {"another login at a host name", local("bob@vm"),
       "REJECT Sender address not permitted for local user alice"},
      {"another account's domain", local("ceo@other.test"),
       "REJECT Sender address not permitted for local user alice"},
      {"no domain", local("alice"), "REJECT Sender address not permitted for local user alice"},
      {"bounce", local(""), "DUNNO"},
      {"unknown socket, host name", local("x@mail.example.test", "40001"),
       "REJECT Sender address not permitted for local user unknown"},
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
               {"server_address", "::1"},
               {"server_port", "25"},
               {"sender", "ceo@other.test"}},
       "REJECT Sender address not permitted for local user alice"},
      // The delivery agent's channel: its mailbox owner's domains or the null sender only, and
      // no one else at all.
      {"delivery agent, its owner's domain", local("info@example.test", "40002", delivery), "OK"},
      {"delivery agent, null sender", local("", "40002", delivery), "OK"},
      {"delivery agent, another account's domain", local("ceo@other.test", "40002", delivery),
       "REJECT Sender address not permitted for local user alice"},
      {"delivery agent, no domain", local("alice", "40002", delivery),
       "REJECT Sender address not permitted for local user alice"},
      {"a tenant's program on the delivery port", local("info@example.test", "40000", delivery),
       "REJECT Delivery channel not permitted for local user alice"},
      {"a tenant's bounce on the delivery port", local("", "40000", delivery),
       "REJECT Delivery channel not permitted for local user alice"},
      {"unknown socket on the delivery port", local("info@example.test", "40001", delivery),
       "REJECT Delivery channel not permitted for local user unknown"},
      {"a login on the delivery port",
       Request{{"client_address", "127.0.0.1"},
               {"client_port", "40000"},
               {"server_address", "127.0.0.1"},
               {"server_port", delivery},
               {"sasl_username", "info@example.test"},
               {"sender", "info@example.test"}},
       "REJECT Delivery channel not permitted for local user alice"},
      {"a remote client on the delivery port",
       Request{{"client_address", "192.0.2.9"},
               {"client_port", "40002"},
               {"server_address", "192.0.2.10"},
               {"server_port", delivery},
               {"sender", "info@example.test"}},
       "REJECT Delivery channel not permitted for local user unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalSenderAction(c.request, loginOf, senders, {}), c.want);
  }

  // While alice's account is suspended her programs send nothing, not even as her own domain
  // or as the null sender; logins, other hosts and clients no login is found for are judged as
  // before.
  SuspendedLogins suspended = ParseSuspendedLogins("alice\n\n  carol  \n");
  EXPECT_EQ(suspended, (SuspendedLogins{"alice", "carol"}));
  Case whileSuspended[] = {
      {"own domain", local("info@example.test"), "REJECT Sending suspended for local user alice"},
      {"bounce", local(""), "REJECT Sending suspended for local user alice"},
      {"IPv6 loopback",
       Request{{"client_address", "::1"},
               {"client_port", "40000"},
               {"server_address", "::1"},
               {"server_port", "25"},
               {"sender", "info@example.test"}},
       "REJECT Sending suspended for local user alice"},
      {"unknown socket", local("info@example.test", "40001"),
       "REJECT Sender address not permitted for local user unknown"},
      {"a login",
       Request{{"client_address", "127.0.0.1"},
               {"sasl_username", "info@example.test"},
               {"sender", "info@example.test"}},
       "DUNNO"},
      {"a remote client", Request{{"client_address", "192.0.2.9"}, {"sender", "x@example.test"}},
       "DUNNO"},
  };
  for (const Case& c : whileSuspended) {
    SCOPED_TRACE(std::string("suspended, ") + c.name);
    EXPECT_EQ(LocalSenderAction(c.request, loginOf, senders, suspended), c.want);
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
                                             .MilterSocketPath = dir + "/panel-milter",
                                             .SendersPath = root / "panel_local_senders",
                                             .RecheckMs = 50});
  ASSERT_TRUE(service) << service.error().message();
  ::usleep(150000);
  EXPECT_FALSE(std::filesystem::exists(dir + "/panel-sender"));
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  struct stat st {};
  for (int i = 0; i < 1500 && ::lstat((dir + "/panel-sender").c_str(), &st) != 0; i++) {
    ::usleep(20000);
  }
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The directory changes hands: so does the socket, for Postfix to reach it.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  for (int i = 0;
       i < 1500 && (::lstat((dir + "/panel-sender").c_str(), &st) != 0 || st.st_uid != 65534);
       i++) {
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
      "request=smtpd_access_policy\nclient_address=192.0.2.9\nclient_port=1\n"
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

// Postfix's side of the milter protocol: the option negotiation asks for the server's port
// and the SASL login; a loopback client's From is checked against the login behind its
// socket (here a kernel table that names nobody), and a second message on the same
// connection starts afresh.
TEST(SenderPolicyService, MilterRefusesAFromTheLoginBehindTheSocketMayNotUse) {
  base::TempDir root{"sender-milter"};
  root.write("senders", "nobody: example.test\n*: vm\n");
  root.write("logins", "");
  root.write("hosted", "example.test\nother.test\nvm\n");
  root.write("net/tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n"
             "   0: 0100007F:9C40 0100007F:0019 01 00000000:00000000 00:00000000 00000000 "
             "65534 0 1 1\n");
  root.write("net/tcp6", "  sl\n");
  ASSERT_EQ(::mkdir((root / "private").c_str(), 0700), 0);
  std::string path = root / "private/panel-milter";
  auto service = SenderPolicyService::Start({.SocketPath = root / "private/panel-sender",
                                             .MilterSocketPath = path,
                                             .SendersPath = root / "senders",
                                             .LoginsPath = root / "logins",
                                             .HostedPath = root / "hosted",
                                             .ProcNet = root / "net",
                                             .RecheckMs = 50});
  ASSERT_TRUE(service) << service.error().message();
  struct stat st {};
  for (int i = 0; i < 1500 && ::lstat(path.c_str(), &st) != 0; i++) ::usleep(20000);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto be32 = [](uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<char*>(&v), 4);
  };
  auto send = [&](char cmd, const std::string& data) {
    std::string p = be32(static_cast<uint32_t>(data.size() + 1)) + cmd + data;
    ASSERT_EQ(::write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  };
  // The next reply: its command and data.
  auto reply = [&]() -> std::pair<char, std::string> {
    std::string buf;
    uint32_t len = 0;
    while (buf.size() < 4 || buf.size() < 4 + len) {
      char c;
      if (::read(fd, &c, 1) != 1) return {'?', buf};
      buf += c;
      if (buf.size() == 4)
        len = [&] {
          uint32_t v;
          std::memcpy(&v, buf.data(), 4);
          return ntohl(v);
        }();
    }
    return {buf[4], buf.substr(5)};
  };
  using namespace std::string_literals;
  send('O', be32(6) + be32(0x1ff) + be32(0x1fffff));
  auto [cmd, data] = reply();
  ASSERT_EQ(cmd, 'O');
  EXPECT_EQ(data, be32(6) + be32(0) + be32(0x2 | 0x8 | 0x10 | 0x80 | 0x100 | 0x200) + be32(0) +
                      "{daemon_port} {daemon_addr}\0"s + be32(2) + "{auth_authen}\0"s);
  send('D',
       "C{daemon_port}\0"s
       "25\0"s
       "{daemon_addr}\0"s
       "127.0.0.1\0"s);
  send('C',
       "localhost\0"s
       "4"s +
           "\x9c\x40"s + "127.0.0.1\0"s);
  EXPECT_EQ(reply().first, 'c');
  struct Message {
    std::string from, want;
  } messages[] = {
      {"CEO <ceo@other.test>", "y550 5.7.1 From address not permitted for local user nobody\0"s},
      {"Info <info@example.test>", "a"},
      {"Friend <friend@elsewhere.test>", "a"},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE(m.from);
    send('M', "<x@vm>\0"s);
    EXPECT_EQ(reply().first, 'c');
    send('L', "Subject\0hi\0"s);
    send('L', "From\0"s + m.from + "\0"s);
    send('N', "");
    auto [c, d] = reply();
    EXPECT_EQ(std::string(1, c) + d, m.want);
    send('A', "");
  }
  send('Q', "");
  EXPECT_EQ(reply().first, '?') << "the service closes the connection";
  ::close(fd);
}

}  // namespace
}  // namespace panel::mail
