/*
 * Checks the parsing functions on tables of inputs, Deliver against a scripted server in a thread,
 * and the built program as a child process. Scripted listens from its constructor on; a test then
 * sets the answers, calls start, delivers, and calls wait before it reads commands or data, which
 * the server thread writes until then. The program's fixed port 25 is served inside a private
 * network namespace.
 */
#include "cmd/quillpost/quillpost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "internal/system/host_sandbox_test.h"

namespace quillpost {
namespace {

using Strings = std::vector<std::string>;

// ParseArgs runs alone here, so an empty word is still among the recipients; Dedupe drops it
// later.
TEST(Args, WordRules) {
  struct Case {
    const char* name;
    Strings words;
    std::string sender;
    Strings rcpts;
    bool t;
  } cases[] = {
      {"-f then a bracketed word",
       {"-f", "<a@x.test>", "r@y.test"},
       "a@x.test",
       {"r@y.test"},
       false},
      {"-f joined", {"-fa@x.test", "r@y.test"}, "a@x.test", {"r@y.test"}, false},
      {"-f last takes nothing", {"r@y.test", "-f"}, "", {"r@y.test"}, false},
      {"<> is no sender", {"-f", "<>", "r@y.test"}, "", {"r@y.test"}, false},
      {"later -f wins", {"-fa@x.test", "-f", "b@x.test"}, "b@x.test", {}, false},
      {"other dashes ignored, -F value is a recipient",
       {"-i", "-oi", "-t", "-F", "Web Site", ""},
       "",
       {"Web Site", ""},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args a = ParseArgs(c.words);
    EXPECT_EQ(a.Sender, c.sender);
    EXPECT_EQ(a.Recipients, c.rcpts);
    EXPECT_EQ(a.T, c.t);
  }
}

TEST(Headers, BlockEndsAtFirstLineEmptyOnceCRsGo) {
  struct Case {
    const char* name;
    std::string message;
    std::map<std::string, Strings> want;
  } cases[] = {
      {"LF",
       "To: a@x.test\nSubject: one\n  two\n\nTo: body@x.test\n",
       {{"to", {"a@x.test"}}, {"subject", {"one two"}}}},
      {"CR LF",
       "To: a@x.test\r\nCc: b@x.test\r\n\r\nBcc: body@x.test\r\n",
       {{"to", {"a@x.test"}}, {"cc", {"b@x.test"}}}},
      {"a line of two CRs ends it too",
       "To: a@x.test\r\n\r\r\nCc: body@x.test\r\n",
       {{"to", {"a@x.test"}}}},
      {"no blank line: all headers",
       "To: a@x.test\nTO: b@x.test",
       {{"to", {"a@x.test", "b@x.test"}}}},
      {"line without colon ends the header, its continuation lost",
       "To: a@x.test\nnonsense\n more\nCc: c@x.test\n",
       {{"to", {"a@x.test"}}, {"cc", {"c@x.test"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap got = ParseHeaders(c.message);
    EXPECT_EQ(got, (HeaderMap(c.want.begin(), c.want.end())));
  }
}

// A "Bcc:" after the header block is body text and must survive. The case with a line of carriage
// returns holds RemoveBcc to the same end as ParseHeaders.
TEST(Headers, BccRemovalUsesTheSameEnd) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"continued Bcc goes whole",
       "To: a@x.test\nBcc: s@x.test,\n\tt@x.test\nSubject: s\n\nBcc: kept\n",
       "To: a@x.test\nSubject: s\n\nBcc: kept\n"},
      {"CR LF bytes unchanged", "BCC: s@x.test\r\nTo: a@x.test\r\n\r\nbody\r\n",
       "To: a@x.test\r\n\r\nbody\r\n"},
      {"a line of CRs ends the block for both", "To: a@x.test\r\n\r\r\nBcc: in body\r\n",
       "To: a@x.test\r\n\r\r\nBcc: in body\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoveBcc(c.in), c.out);
  }
}

TEST(Addresses, ListsAndSingles) {
  struct Case {
    const char* text;
    std::optional<Strings> list;
  } cases[] = {
      {"a@x.test", Strings{"a@x.test"}},
      {"Alice <a@x.test>, b@y.test", Strings{"a@x.test", "b@y.test"}},
      {"\"Doe, John\" <j@x.test> (work), k@x.test (home)", Strings{"j@x.test", "k@x.test"}},
      {"team: a@x.test, B <b@x.test>;, c@x.test", Strings{"a@x.test", "b@x.test", "c@x.test"}},
      {"undisclosed-recipients:;", Strings{}},
      {"\"quoted local\"@x.test", Strings{"\"quoted local\"@x.test"}},
      {"not an address", std::nullopt},
      {"a@x.test, <broken", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAddressList(c.text);
    // A group without members may come back as nullopt or as an empty vector, since both mean no
    // recipient; list() gives nullopt.
    if (c.list && c.list->empty()) {
      EXPECT_TRUE(!got || got->empty());
      continue;
    }
    EXPECT_EQ(got, c.list);
  }
  EXPECT_EQ(ParseAddress("Web <www@x.test>"), "www@x.test");
  EXPECT_EQ(ParseAddress("a@x.test, b@x.test"), std::nullopt);
}

TEST(Prepare, RecipientsSenderAndBcc) {
  std::string msg =
      "From: Site <site@x.test>\nTo: Alice <a@x.test>, b@y.test\nCc: a@x.test\n"
      "Bcc: hidden@z.test\nSubject: hi\n\nbody\n";
  Prepared p = Prepare(ParseArgs({"-t", " b@y.test ", "b@y.test"}), msg, "dflt@host");
  EXPECT_EQ(p.Env.Recipients, (Strings{"b@y.test", "a@x.test", "hidden@z.test"}));
  EXPECT_EQ(p.Env.Sender, "site@x.test");
  EXPECT_EQ(p.Message.find("Bcc"), std::string::npos);

  // Without -t the headers give no recipients and the Bcc stays.
  Prepared plain = Prepare(ParseArgs({"r@y.test"}), msg, "dflt@host");
  EXPECT_EQ(plain.Env.Recipients, (Strings{"r@y.test"}));
  EXPECT_EQ(plain.Message, msg);

  // A From of two addresses is passed over for the next one, then for the default.
  Prepared two = Prepare(ParseArgs({"-t"}),
                         "From: a@x.test, b@x.test\nFrom: c@x.test\nTo: r@y.test\n\n", "d@h");
  EXPECT_EQ(two.Env.Sender, "c@x.test");
  Prepared none = Prepare(ParseArgs({"-t"}), "From: a@x.test, b@x.test\nTo: r@y.test\n\n", "d@h");
  EXPECT_EQ(none.Env.Sender, "d@h");
  Prepared flag = Prepare(ParseArgs({"-f", "<f@x.test>", "-t"}), msg, "d@h");
  EXPECT_EQ(flag.Env.Sender, "f@x.test");
}

TEST(DefaultSender, FromThePasswdFileByUid) {
  panel::base::TempDir dir("quillpost-test");
  std::string passwd = dir / "passwd";
  std::FILE* f = std::fopen(passwd.c_str(), "w");
  std::fputs("root:x:0:0::/root:/bin/sh\nbroken line\nalice:x:1234:1234::/home/alice:/bin/sh\n", f);
  std::fclose(f);
  EXPECT_EQ(LoginName(passwd, 1234), "alice");
  // 123 is a prefix of 1234 and must not match, since ids are compared as numbers.
  EXPECT_EQ(LoginName(passwd, 123), "");
  EXPECT_FALSE(HostName().empty());
}

// A scripted SMTP server on an ephemeral loopback port: one session, its transcript kept.
class Scripted {
 public:
  // The answers must be set before start(), as the server thread reads them without a lock.
  std::string greeting = "220 test ESMTP";
  std::string ehlo = "250-test\r\n250-8BITMIME\r\n250 SIZE 1000";
  std::set<std::string> refuse;  // recipients answered 550
  std::string dataReply = "250 queued";
  Strings commands;
  std::string data;

  // Port 0 lets the kernel choose, and getsockname then gives the real number. Since listening
  // starts here, a client may connect before the thread reaches accept; the connection waits in
  // the backlog.
  explicit Scripted(int port = 0) {
    lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The server closes its side after QUIT, which can leave the port in TIME_WAIT; this option
    // lets a second server bind port 25 again.
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    this->port = ntohs(a.sin_port);
  }
  ~Scripted() {
    // Joins before closing lfd, which the thread uses in accept. A started server that nobody
    // connects to blocks here.
    if (th.joinable()) th.join();
    ::close(lfd);
  }
  void start() {
    th = std::thread([this] { serve(); });
  }
  void wait() {
    if (th.joinable()) th.join();
  }
  int port = 0;

 private:
  // Answers one client until QUIT or the end of the stream. After a refusal Deliver closes its
  // socket, read returns 0 and the thread ends, so wait() returns in those tests too.
  void serve() {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::string buf;
    // Adds the final CR LF, so a multi-line answer such as ehlo carries only the inner ones.
    auto say = [&](const std::string& s) { (void)!::write(c, (s + "\r\n").data(), s.size() + 2); };
    say(greeting);
    bool inData = false;
    for (;;) {
      size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) {
          ::close(c);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      if (inData) {
        // A lone dot ends the body. Other lines are stored as they came, with doubled dots, so
        // that a test can check the doubling.
        if (line == ".") {
          inData = false;
          say(dataReply);
        } else {
          data += line + "\r\n";
        }
        continue;
      }
      commands.push_back(line);
      std::string verb = line.substr(0, 4);
      if (verb == "EHLO") {
        say(ehlo);
      } else if (verb == "HELO") {
        say("250 test");
      } else if (verb == "MAIL") {
        say("250 ok");
      } else if (verb == "RCPT") {
        std::string to = line.substr(9, line.size() - 10);
        say(refuse.contains(to) ? "550 no such user here" : "250 ok");
      } else if (verb == "DATA") {
        inData = true;
        say("354 go ahead");
      } else if (verb == "QUIT") {
        say("221 bye");
        ::close(c);
        return;
      } else {
        say("500 what");
      }
    }
  }
  int lfd = -1;
  std::thread th;
};

Endpoint at(int port) {
  Endpoint e;
  e.Port = port;
  // A dialogue that gets stuck fails after five seconds instead of the default five minutes.
  e.ReplyTimeoutMs = 5000;
  return e;
}

TEST(Deliver, DialogueWithDotStuffingAndLineEnds) {
  Scripted s;
  s.start();
  Envelope env{"site@x.test", {"a@x.test", "b@y.test"}};
  // The message mixes both line ends and lacks a final one: bare line feeds gain a CR, the
  // existing CR LF stays single, and "last" gets its own. BODY=8BITMIME appears because the
  // default ehlo offers it.
  std::string err = Deliver(at(s.port), "web1", env, "Subject: s\n\n.leading dot\r\nlast");
  s.wait();
  EXPECT_EQ(err, "");
  EXPECT_EQ(s.commands, (Strings{"EHLO web1", "MAIL FROM:<site@x.test> BODY=8BITMIME",
                                 "RCPT TO:<a@x.test>", "RCPT TO:<b@y.test>", "DATA", "QUIT"}));
  EXPECT_EQ(s.data, "Subject: s\r\n\r\n..leading dot\r\nlast\r\n");
}

TEST(Deliver, RefusalsEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(Scripted&)> setup;
    std::string err;
    Strings commands;
  } cases[] = {
      {"first refused recipient stops",
       [](Scripted& s) { s.refuse = {"a@x.test"}; },
       "550 \"no such user here\"",
       {"EHLO localhost", "MAIL FROM:<s@x.test>", "RCPT TO:<a@x.test>"}},
      {"EHLO refused: HELO",
       [](Scripted& s) { s.ehlo = "502 no"; },
       "",
       {"EHLO localhost", "HELO localhost", "MAIL FROM:<s@x.test>", "RCPT TO:<a@x.test>",
        "RCPT TO:<b@x.test>", "DATA", "QUIT"}},
      {"greeting not 220", [](Scripted& s) { s.greeting = "554 go away"; }, "554 \"go away\"", {}},
      {"end of data refused",
       [](Scripted& s) { s.dataReply = "552-too\r\n552 big"; },
       "552 \"too\\nbig\"",
       {"EHLO localhost", "MAIL FROM:<s@x.test>", "RCPT TO:<a@x.test>", "RCPT TO:<b@x.test>",
        "DATA"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    // Offers no extensions, so MAIL FROM carries no parameters. It is set before setup so that a
    // case can override it.
    s.ehlo = "250 test";
    c.setup(s);
    s.start();
    // The empty name is sent as localhost. Where a case expects no QUIT, Deliver has returned at
    // the refusal and Conn has closed the socket.
    std::string err = Deliver(at(s.port), "", {"s@x.test", {"a@x.test", "b@x.test"}}, "hi\n");
    s.wait();
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(s.commands, c.commands);
  }
}

TEST(Deliver, LineBreaksRefusedBeforeSending) {
  EXPECT_NE(Deliver(at(1), "", {"s@x.test\r\nRCPT TO:<x@y>", {"a@x.test"}}, "x"), "");
  EXPECT_NE(Deliver(at(1), "", {"s@x.test", {"a@x.test\nDATA"}}, "x"), "");
  // This envelope passes the line break checks and gets as far as dial, where the error text shows
  // that nothing listens on port 1.
  std::string refused = Deliver(at(1), "", {"s@x.test", {"a@x.test"}}, "x");
  EXPECT_NE(refused.find("refused"), std::string::npos) << refused;
}

struct Ran {
  int status;
  std::string err;
};

// The program itself with words and stdin, in this process's network namespace.
Ran runBinary(const Strings& words, const std::string& input) {
  panel::base::TempDir dir("quillpost-test");
  std::string in = dir / "in", errf = dir / "err";
  std::FILE* f = std::fopen(in.c_str(), "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  std::string cmd = std::string(QUILLPOST_BINARY);
  // Single quotes keep a word with spaces whole for the shell, so a word must not contain one
  // itself.
  for (const std::string& w : words) cmd += " '" + w + "'";
  cmd += " <" + in + " 2>" + errf;
  int rc = std::system(cmd.c_str());
  std::string err;
  if (std::FILE* e = std::fopen(errf.c_str(), "r")) {
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf, e);
    err.assign(buf, n);
    std::fclose(e);
  }
  // -1 stands for a shell that did not exit normally and matches no status the tests expect.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, err};
}

// Without -t the To header gives no recipient, so Run stops before Deliver and no server is
// needed.
TEST(Program, NoRecipientsWithoutConnecting) {
  Ran r = runBinary({"-i"}, "To: a@x.test\n\nhi\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillpost: no recipients\n");
}

TEST(Program, IsStatic) {
  // Status 1 is Run's exit for no recipients; a shell that cannot find the program would give 127.
  Ran r = runBinary({}, "");
  EXPECT_EQ(r.status, 1);
  std::string out;
  std::FILE* p = ::popen(("file -L " + std::string(QUILLPOST_BINARY)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  out.assign(buf, std::fread(buf, 1, sizeof buf, p));
  ::pclose(p);
  // popen succeeds even when the shell finds no such command; the output is then empty and the
  // check is skipped.
  if (out.empty()) GTEST_SKIP() << "no file(1)";
  EXPECT_NE(out.find("statically linked"), std::string::npos) << out;
}

// Port 25 of a private network namespace: the program's real endpoint.
TEST(Program, DeliversToPort25AndReportsRefusals) {
  panel::system::testing::InPrivateNamespaces(
      [] {
        {
          // Each server has its own block, so its destructor frees port 25 for the next one and
          // leaves no listener for the last run.
          Scripted s(25);
          s.start();
          Ran r = runBinary({"-t"}, "From: a@x.test\nTo: Bob <b@y.test>\nBcc: c@z.test\n\nhi\n");
          s.wait();
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(r.err, "");
          EXPECT_EQ(s.data, "From: a@x.test\r\nTo: Bob <b@y.test>\r\n\r\nhi\r\n");
          // Entries 0 and 1 are EHLO and MAIL. The Bcc address gets its RCPT although its header
          // is gone from the data.
          EXPECT_EQ(s.commands[2], "RCPT TO:<b@y.test>");
          EXPECT_EQ(s.commands[3], "RCPT TO:<c@z.test>");
        }
        {
          Scripted s(25);
          s.refuse = {"nobody@y.test"};
          s.start();
          Ran r = runBinary({"nobody@y.test"}, "hi\n");
          s.wait();
          EXPECT_EQ(r.status, 1);
          EXPECT_EQ(r.err, "quillpost: 550 \"no such user here\"\n");
        }
        Ran r = runBinary({"x@y.test"}, "hi\n");
        EXPECT_EQ(r.status, 1);
        // Only the fixed start is compared, as the rest is the system's error text.
        EXPECT_TRUE(r.err.starts_with("quillpost: dial 127.0.0.1:25: ")) << r.err;
      },
      /*net=*/true);
}

}  // namespace
}  // namespace quillpost
