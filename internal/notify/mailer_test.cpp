/*
 * Exercises the mailer end to end against an in-process SMTPServer whose mode, offered mechanisms
 * and login are set for each test, then compares what the server recorded with what was sent.
 * Failure tests check the error text and, where it matters, the time taken or that nothing was
 * delivered. The name lookup test needs its own network and mount namespaces, and the certificate
 * test changes process-wide environment variables and puts values back before asserting. The last
 * two tests call addrOnly and buildMessage directly, without a server.
 */
#include "internal/notify/mailer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/notify/smtp_server_test.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::notify {
namespace {

using test::SMTPServer;

Mailer smtpMailer(const SMTPServer& srv, std::string security, std::string host = "localhost") {
  Mailer m;
  m.From = "Brelvane Panel <panel@example.com>";
  m.Transport = "smtp";
  m.Host = std::move(host);
  m.Port = srv.port;
  m.Security = std::move(security);
  // Five seconds for each limit makes a stuck exchange fail the test soon; tests about timing
  // replace the limit they examine.
  m.Limits.connect = m.Limits.command = m.Limits.data = std::chrono::seconds(5);
  return m;
}

// The mode and the requested security agree in each row, so delivery has to succeed; the rows
// differ in encryption and in the mechanism chosen. The CRAM-MD5 row covers the fallback to PLAIN
// when the server lists neither supported mechanism.
TEST(Mailer, DeliversOverEachTransportWithTheOfferedMechanism) {
  struct Case {
    const char* name;
    const char* mode;      // how the server speaks
    const char* security;  // what the mailer asks for
    const char* offered;   // AUTH mechanisms the server lists
    const char* user;
    const char* wantMech;
    bool wantTLS;
  } cases[] = {
      {"plain text without login", "none", "none", "", "", "", false},
      {"STARTTLS with PLAIN offered", "starttls", "starttls", "PLAIN LOGIN", "bob@example.com",
       "PLAIN", true},
      {"implicit TLS with only LOGIN offered", "tls", "tls", "LOGIN", "bob@example.com", "LOGIN",
       true},
      {"STARTTLS with neither offered tries PLAIN", "starttls", "starttls", "CRAM-MD5",
       "bob@example.com", "PLAIN", true},
      {"plain text login to loopback", "none", "none", "PLAIN", "bob", "PLAIN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPServer srv(c.mode, c.offered, c.user, "s3cret");
    Mailer m = smtpMailer(srv, c.security);
    m.Username = c.user;
    m.Password = "s3cret";
    // The recipient is padded and carries a display name to show that both are gone from the
    // envelope and from the To header. The body uses bare LF and a line starting with a dot, which
    // SMTP treats specially.
    auto sent = m.Send(" Alice <alice@example.org> ", "Job failed: Apply mail", "line one\n.dot\n");
    ASSERT_TRUE(sent.has_value()) << sent.error().message();

    auto got = srv.delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tls, c.wantTLS);
    EXPECT_EQ(got[0].mech, c.wantMech);
    // The row without a login has no password to record, since Send skips authentication for an
    // empty user name.
    if (*c.user) {
      EXPECT_EQ(got[0].password, "s3cret");
    }
    EXPECT_EQ(got[0].hello, "localhost");
    // The recorded sender includes the parameters of the MAIL command, hence the BODY=8BITMIME
    // after the address.
    EXPECT_EQ(got[0].from, "<panel@example.com> BODY=8BITMIME");
    EXPECT_EQ(got[0].to, std::vector<std::string>{"<alice@example.org>"});
    // The Date value depends on the clock, so the headers are compared only up to its name; its
    // format is pinned in the BuildMessage test.
    EXPECT_TRUE(
        got[0].data.starts_with("From: Brelvane Panel <panel@example.com>\r\n"
                                "To: alice@example.org\r\n"
                                "Subject: Job failed: Apply mail\r\n"
                                "Date: "))
        << got[0].data;
    // Starts with the blank line that ends the headers. The dot line must arrive with exactly one
    // dot and both lines with CRLF.
    EXPECT_TRUE(got[0].data.ends_with("\r\n\r\nline one\r\n.dot\r\n")) << got[0].data;
  }
}

// The rows fail at different stages: a rejected login after the TLS upgrade, a missing STARTTLS
// after the greeting, and a certificate mismatch while connecting with TLS. The first error
// carries Send's advice in front of the server's reply; the other two come from dial and pass
// through without a prefix.
TEST(Mailer, ReportsServerAndTLSFailures) {
  struct Case {
    const char* name;
    const char* mode;
    const char* security;
    const char* host;
    const char* password;
    const char* want;  // start of the error
  } cases[] = {
      {"wrong password", "starttls", "starttls", "localhost", "wrong",
       "SMTP authentication failed — check the username (usually the FULL email address) and the "
       "password (some providers require an app-specific password): 535 5.7.8"},
      {"STARTTLS not offered", "none", "starttls", "localhost", "s3cret",
       "smtp: server doesn't support STARTTLS"},
      {"certificate not for the dialled address", "tls", "tls", "127.0.0.1", "s3cret",
       "tls: certificate verify failed for 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMTPServer srv(c.mode, "PLAIN", "bob@example.com", "s3cret");
    Mailer m = smtpMailer(srv, c.security, c.host);
    m.Username = "bob@example.com";
    m.Password = c.password;
    auto sent = m.Send("alice@example.org", "s", "b");
    ASSERT_FALSE(sent.has_value());
    // Only the start is compared, leaving the rest of the server's or TLS library's wording free
    // to vary.
    EXPECT_TRUE(sent.error().message().starts_with(c.want)) << sent.error().message();
    EXPECT_TRUE(srv.delivered().empty());
  }
}

// The host name is the one the certificate is accepted for in the other tests, so the missing
// trust is the only reason left for this refusal.
TEST(Mailer, UntrustedCertificateIsRefused) {
  SMTPServer srv("tls", "", "", "");
  const char* trusted = ::getenv("SSL_CERT_FILE");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string saved = trusted ? trusted : "";
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  // Only the send runs with an empty set of trusted certificates. The variables are put back
  // before the assertions, since a failing ASSERT leaves the test at once and would pass the
  // change on to later tests.
  auto sent = smtpMailer(srv, "tls").Send("alice@example.org", "s", "b");
  ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().message().starts_with("tls: certificate verify failed"))
      << sent.error().message();
}

TEST(Mailer, RefusesPasswordInClearTextToAnotherHostBeforeConnecting) {
  // The host does not resolve: had the mailer tried to connect, the error would say so.
  for (const char* security : {"none", "", "bogus"}) {
    // All three values mean no encryption: "none" by name, the empty one and "bogus" because they
    // are neither "tls" nor "starttls".
    SCOPED_TRACE(security);
    Mailer m;
    m.From = "panel@example.com";
    m.Transport = "smtp";
    m.Host = "mail.invalid";
    m.Security = security;
    m.Username = "bob";
    m.Password = "s3cret";
    auto sent = m.Send("alice@example.org", "s", "b");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(),
              "refusing to send the SMTP password without encryption to mail.invalid — choose "
              "STARTTLS or TLS (Settings → Email)");
  }
}

// The server accepts the connection but never greets, so the wait falls under the command limit.
// The connect and data limits stay at 5 s, and finishing sooner shows that neither of them ended
// the wait.
TEST(Mailer, HungServerCostsOnlyTheCommandLimit) {
  SMTPServer srv("hang", "", "", "");
  Mailer m = smtpMailer(srv, "none");
  m.Limits.command = std::chrono::milliseconds(300);
  // A steady clock keeps the measurement right if the system time is changed meanwhile.
  auto start = std::chrono::steady_clock::now();
  auto sent = m.Send("alice@example.org", "s", "b");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "smtp: i/o timeout");
  // Proves the command time-out (300 ms here, 20 s by default): well past it, far below 20 s.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A server may take minutes to accept the message data (its filters run then): the default
// limits wait for it well past the command limit, and the mail is reported sent.
TEST(Mailer, ASlowAcknowledgementOfTheDataIsWaitedFor) {
  // The last argument delays the server's answer to the data by 31 s, longer than the default
  // command limit of 20 s, so this test takes at least that long.
  SMTPServer srv("none", "", "", "", std::chrono::seconds(31));
  Mailer m = smtpMailer(srv, "none");
  // Restores the default limits; the 5 s data limit set by smtpMailer would end the send before
  // the server answers.
  m.Limits = {};
  auto sent = m.Send("alice@example.org", "s", "b");
  EXPECT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(srv.delivered().size(), 1u);
}

// A resolver that never answers costs no more than the connect limit. The test runs in its own
// network namespace, whose resolver is a socket on port 53 that reads and never replies.
TEST(Mailer, SlowNameLookupCostsOnlyTheConnectLimit) {
  system::testing::TempDir dir("notify-test");
  // With these options the system resolver waits 5 s twice, 10 s in all, before it gives up. That
  // leaves a wide gap to the 300 ms limit under test.
  system::testing::WriteFile(dir / "resolv.conf",
                             "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  system::testing::InPrivateNamespaces(
      [&] {
        // The bind mount covers /etc/resolv.conf only inside the private namespaces, so the host's
        // own resolver settings are untouched.
        if (::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
            0)
          system::testing::FailChild("bind resolv.conf");
        // The socket has to exist and be bound: a query to a closed port would be refused at once,
        // and the lookup would fail quickly instead of hanging.
        int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
          system::testing::FailChild("bind port 53");
        Mailer m;
        m.From = "Brelvane Panel <panel@example.com>";
        m.Transport = "smtp";
        m.Host = "mail.example.test";
        m.Port = 25;
        m.Security = "none";
        m.Limits.connect = std::chrono::milliseconds(300);
        auto start = std::chrono::steady_clock::now();
        auto sent = m.Send("alice@example.org", "s", "b");
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().message(),
                  "dial tcp mail.example.test:25: lookup mail.example.test: timed out");
        // Proves the connect time-out (300 ms here) bounds the lookup, which the resolver
        // alone would let run 10 s.
        EXPECT_LT(took, std::chrono::seconds(3));
        ::close(silent);
      },
      /*net=*/true);
}

// A lone CR is a line ending to some servers: every line ending reaches the wire as CRLF, and
// only then are lines beginning with "." stuffed, so "\r.\r" cannot end the data early.
TEST(Mailer, LoneCarriageReturnsAreNormalisedBeforeDotStuffing) {
  // The body mixes lone CR and lone LF and has two lines of a single dot. buildMessage adds a CR
  // only before a bare LF, so lone CRs are converted after it, on the way to the wire. All six
  // lines must arrive, and "four" gains the final CRLF it lacks.
  SMTPServer srv("none", "", "", "");
  auto sent = smtpMailer(srv, "none").Send("alice@example.org", "s", "one\rtwo\r.\rthree\n.\nfour");
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  auto got = srv.delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data.ends_with("\r\n\r\none\r\ntwo\r\n.\r\nthree\r\n.\r\nfour\r\n"))
      << got[0].data;
}

// The subject tries to add Bcc and X headers, once with CRLF and once with a bare LF. Dropping
// those characters joins the pieces into one line, and the match requires the Date header to
// follow it directly.
TEST(Mailer, HeaderValuesCannotStartHeadersOfTheirOwn) {
  SMTPServer srv("none", "", "", "");
  auto sent = smtpMailer(srv, "none")
                  .Send("alice@example.org", "Hi\r\nBcc: victim@example.net\nX: y", "body\n");
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  auto got = srv.delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].data.find("\r\nSubject: HiBcc: victim@example.netX: y\r\nDate: "),
            std::string::npos)
      << got[0].data;
}

// The rows follow the order of the checks: transport, presence of From, its syntax, the recipient,
// then the host in dial. Host "x" is never contacted, because those rows fail earlier. "SMTP "
// with a trailing blank gets past the transport check, which the recipient error proves.
TEST(Mailer, SendChecksSettingsAndAddressesFirst) {
  struct Case {
    const char* name;
    const char* transport;
    const char* from;
    const char* to;
    const char* host;
    const char* want;
  } cases[] = {
      {"off", "off", "panel@example.com", "a@example.org", "x",
       "email is turned off — set a transport in Settings → Email"},
      {"empty transport", "", "panel@example.com", "a@example.org", "x",
       "email is turned off — set a transport in Settings → Email"},
      {"no From", "smtp", "  ", "a@example.org", "x",
       "no From address configured (Settings → Email)"},
      {"bad From", "smtp", "Panel <panel>", "a@example.org", "x",
       "invalid From address: mail: missing @ in addr-spec"},
      {"bad recipient", "SMTP ", "panel@example.com", "two words@example.org", "x",
       "invalid recipient address: mail: invalid local part"},
      {"no host", "smtp", "panel@example.com", "a@example.org", " ", "no SMTP host configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mailer m;
    m.Transport = c.transport;
    m.From = c.from;
    m.Host = c.host;
    auto sent = m.Send(c.to, "s", "b");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message(), c.want);
  }
}

// Blanks and letter case are ignored, but the word must match whole: "sendmail" is off like any
// other unknown transport.
TEST(Mailer, EnabledOnlyForSMTPAndLocalInAnyCase) {
  struct Case {
    const char* transport;
    bool want;
  } cases[] = {{"smtp", true}, {"SMTP ", true}, {" Local", true},
               {"off", false}, {"", false},     {"sendmail", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    Mailer m;
    m.Transport = c.transport;
    EXPECT_EQ(m.Enabled(), c.want);
  }
}

// The accepted rows cover a quoted name with a comma, angle brackets without a name and a
// bracketed domain. Among the rejected ones, a list of two addresses fails because the split at
// the last @ leaves a comma, a blank and another @ in the local part.
TEST(AddrOnly, ReturnsTheBareAddressOfOneAddress) {
  struct Case {
    const char* in;
    const char* want;  // empty: an error
  } cases[] = {
      {"panel@example.com", "panel@example.com"},
      {"  Panel <panel@example.com> ", "panel@example.com"},
      {"\"Brelvane, Panel\" <panel@example.com>", "panel@example.com"},
      {"<panel@example.com>", "panel@example.com"},
      {"first.last+tag@sub.example.com", "first.last+tag@sub.example.com"},
      {"root@[127.0.0.1]", "root@[127.0.0.1]"},
      {"", ""},
      {"panel", ""},
      {"a@b@", ""},
      {"a@example.com, b@example.com", ""},
      {"Panel panel@example.com", ""},
      {"Pa<nel <panel@example.com>", ""},
      {"a..b@example.com", ""},
      {"a@example..com", ""},
      {"a@exa\nmple.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = addrOnly(c.in);
    // An expected error is written as an empty string, which cannot be confused with a result
    // since addrOnly never succeeds with an empty address.
    if (*c.want)
      EXPECT_EQ(got.value_or("(error)"), c.want);
    else
      EXPECT_FALSE(got.has_value()) << *got;
  }
}

TEST(BuildMessage, WritesHeadersDateAndCRLFBody) {
  // A fixed date with a negative half-hour offset checks the weekday, the zero padding and the
  // sign together: -(4 * 3600 + 30 * 60) is -16200 seconds, printed as -0430. The time shown stays
  // local, 09:07:03, not UTC.
  base::Time date = base::Time::FromCivil({2024, 3, 5, 9, 7, 3, 0}, -(4 * 3600 + 30 * 60));
  // The body's bare LF gains a CR, its CRLF stays single, and the last line stays open:
  // buildMessage adds no ending that the body lacks.
  EXPECT_EQ(buildMessage("Panel <p@example.com>", "a@example.org", "Hello", "a\nb\r\nc", date),
            "From: Panel <p@example.com>\r\n"
            "To: a@example.org\r\n"
            "Subject: Hello\r\n"
            "Date: Tue, 05 Mar 2024 09:07:03 -0430\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "a\r\nb\r\nc");
}

}  // namespace
}  // namespace panel::notify
