// The webmail stand-in checks single sign-on tokens as the panel mints them, and opens the
// mailbox over IMAP through the master login only for a token that passes.

#include "cmd/fernwick-standin/sso.h"

#include "cmd/fernwick-standin/imap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/ssotoken/ssotoken.h"

namespace {

// 32 bytes is the least the program accepts as a key file; with a shorter one it answers 503
// before it looks at the token.
const std::string kKey(32, 'k');

TEST(FernwickStandin, CheckToken) {
  std::string good = panel::ssotoken::Mint(kKey, "info@example.test", std::chrono::seconds(60));
  std::string expired = panel::ssotoken::Mint(kKey, "info@example.test", std::chrono::seconds(-1));
  std::string otherKey =
      panel::ssotoken::Mint(std::string(32, 'x'), "info@example.test", std::chrono::seconds(60));
  // The payload of another address under the signature of the good token.
  std::string payload = good.substr(0, good.find('.'));
  std::string forged = panel::ssotoken::Mint(kKey, "boss@example.test", std::chrono::seconds(60));
  // Both halves come from properly minted tokens and decode well, so only the comparison of the
  // signature with the payload can refuse the pair.
  std::string swapped = forged.substr(0, forged.find('.')) + good.substr(good.find('.'));
  std::string flipped = good;
  // Puts another letter of the base64url alphabet in place, so the payload still decodes and the
  // refusal has to come from the signature. Choosing between A and B makes sure that the character
  // really changes.
  flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
  // Taken after the tokens were minted, so now + 61 lies past the good token's 60 seconds however
  // long minting took.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  struct Case {
    const char* name;
    std::string token;
    int64_t now;
    std::string want;  // the address, or the error
  } cases[] = {
      {"valid", good, now, "info@example.test"},
      {"valid until its last second only", good, now + 61, "token expired"},
      {"expired", expired, now, "token expired"},
      {"altered payload", flipped, now, "bad signature"},
      {"payload of another address", swapped, now, "bad signature"},
      {"another key", otherKey, now, "bad signature"},
      {"no signature", payload, now, "malformed token"},
      {"empty", "", now, "malformed token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fernwick::CheckToken(kKey, c.token, c.now);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
}

// Binds with port 0, which lets the kernel choose, and reads the choice back with getsockname. The
// socket is closed before returning because the program under test has to bind the port itself.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The status line and body of a GET of target on 127.0.0.1:port, or "" when nothing answers.
std::string get(int port, const std::string& target) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::write(s, req.data(), req.size());
  std::string out;
  char buf[1024];
  // Reads until the server closes, which it does after each reply, so no Content-Length has to be
  // parsed.
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(s);
  size_t head = out.find("\r\n\r\n");
  return head == std::string::npos ? out
                                   : out.substr(0, out.find("\r\n")) + " | " + out.substr(head + 4);
}

// An IMAP server on a loopback port that takes only the master login of info@example.test with
// the password s3cret, whose inbox holds two messages; it records each LOGIN line.
class FakeIMAP {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns;
  // the connection waits in the backlog until accept takes it.
  FakeIMAP() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    server = std::thread([this] {
      for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0;) {
        session(c);
        ::close(c);
      }
    });
  }
  // Shutting the listener down makes the blocked accept fail, which ends the thread's loop;
  // without it join would not return. The descriptor is closed only after the join, as the thread
  // uses it until then.
  ~FakeIMAP() {
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
  }
  std::vector<std::string> logins() {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  }
  int port = 0;

 private:
  // Serves one client until it closes or sends something other than LOGIN, SELECT INBOX or FETCH,
  // such as LOGOUT. One read may bring part of a line or several lines, so buf collects the bytes
  // and the inner loop takes out whole lines.
  void session(int c) {
    auto say = [c](const std::string& text) { (void)!::write(c, text.data(), text.size()); };
    say("* OK ready\r\n");
    std::string buf;
    char chunk[512];
    for (ssize_t n; (n = ::read(c, chunk, sizeof chunk)) > 0;) {
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find("\r\n")) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        std::string tag = line.substr(0, line.find(' '));
        std::string cmd = line.substr(tag.size() + 1);
        // Recorded before the credentials are compared, so refused logins are listed too.
        if (cmd.starts_with("LOGIN ")) {
          {
            std::lock_guard<std::mutex> l(mu);
            seen.push_back(cmd);
          }
          say(tag + (cmd == "LOGIN \"info@example.test*webmail\" \"s3cret\"" ? " OK in\r\n"
                                                                            : " NO refused\r\n"));
        } else if (cmd == "SELECT INBOX") {
          say("* 2 EXISTS\r\n" + tag + " OK selected\r\n");
        } else if (cmd.starts_with("FETCH ")) {
          say("* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {15}\r\nSubject: one\r\n\r\n)\r\n"
              "* 2 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {15}\r\nSubject: two\r\n\r\n)\r\n" +
              tag + " OK fetched\r\n");
        } else {
          say(tag + " OK bye\r\n");
          return;
        }
      }
    }
  }
  int listener = -1;
  std::thread server;
  // Guards seen, which the server thread writes and the test reads through logins().
  std::mutex mu;
  std::vector<std::string> seen;
};

// Runs the real program as a child process against FakeIMAP and checks its HTTP answers, then
// which logins reached the IMAP side. The order matters: FakeIMAP comes first because its port
// goes into the settings file, and the files must exist before the program starts.
TEST(FernwickStandin, SignsInOnlyWithAValidTokenThroughTheMasterLogin) {
  panel::base::TempDir run("fernwick-run");
  FakeIMAP imap;
  int port = freePort();
  // The three files its unit copies for it; it is given no panel root.
  ASSERT_TRUE(panel::base::WriteFileAtomic(
      run / "fernwick.conf",
      "# settings\nport = " + std::to_string(port) + "\nimap = 127.0.0.1:" +
          std::to_string(imap.port) + "\n",
      0600));
  // Written without a line end, since the program uses the file's bytes as they are for the HMAC
  // key.
  ASSERT_TRUE(panel::base::WriteFileAtomic(run / "webmail-sso.key", kKey, 0600));
  // The program trims this line end; Quoted would refuse a password that still held it.
  ASSERT_TRUE(panel::base::WriteFileAtomic(run / "webmail-master.pass", "s3cret\n", 0600));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(FERNWICK_STANDIN, "fernwick", "-settings", (run / "fernwick.conf").c_str(), "-sso-key",
            (run / "webmail-sso.key").c_str(), "-master-pass",
            (run / "webmail-master.pass").c_str(), nullptr);
    ::_exit(127);
  }
  std::string answer;
  // Polls until the program listens, with at most 3000 pauses of 10 ms, 30 seconds in all. A path
  // it does not serve is enough, as any answer proves that it is up.
  for (int i = 0; i < 3000 && answer.empty(); ++i) {
    answer = get(port, "/health");
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answer, "HTTP/1.1 404 Not Found | not found\n");

  struct Case {
    const char* name;
    std::string token;
    std::string want;
  } cases[] = {
      {"valid", panel::ssotoken::Mint(kKey, "info@example.test", std::chrono::seconds(60)),
       "HTTP/1.1 200 OK | signed in as info@example.test\nINBOX: 2\nSubject: one\nSubject: "
       "two\n"},
      {"expired", panel::ssotoken::Mint(kKey, "info@example.test", std::chrono::seconds(-1)),
       "HTTP/1.1 403 Forbidden | token expired\n"},
      {"another key",
       panel::ssotoken::Mint(std::string(32, 'z'), "info@example.test", std::chrono::seconds(60)),
       "HTTP/1.1 403 Forbidden | bad signature\n"},
      {"valid token, mailbox the master login refuses",
       panel::ssotoken::Mint(kKey, "other@example.test", std::chrono::seconds(60)),
       "HTTP/1.1 502 Bad Gateway | mailbox login failed for other@example.test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(port, "/sso?token=" + c.token), c.want);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Only tokens that passed reached the IMAP server.
  EXPECT_EQ(imap.logins(), (std::vector<std::string>{
                               "LOGIN \"info@example.test*webmail\" \"s3cret\"",
                               "LOGIN \"other@example.test*webmail\" \"s3cret\"",
                           }));
}

// Without the refusal, the third text would end the LOGIN line and start a command of its own. The
// second shows the escaping: the quote and the backslash each gain a backslash before them.
TEST(FernwickStandin, QuotedLoginsCarryNoCommand) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"info@example.test*webmail", "\"info@example.test*webmail\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\r\na2 DELETE INBOX", std::nullopt},
      {"x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fernwick::Quoted(c.text), c.want);
  }
}

}  // namespace
