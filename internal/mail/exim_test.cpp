/*
 * Tests the mail host's Exim support, from single string checks up to a real Exim process. The
 * first tests are tables of inputs and expected results for the value checks. The next ones change
 * settings or add mailboxes, forwards and domains through MailFixture, then look into the
 * generated configuration or read the lookup files back. The last two run in a sandbox, write the
 * lists and then the configuration to the system's own paths, and judge Exim by its exit status
 * and by pieces of text in its output.
 */
#include <gtest/gtest.h>

#include "internal/base/io.h"
#include "internal/mail/checks.h"
#include "internal/mail/fromcheck.h"
#include "internal/mail/localident.h"
#include "internal/mail/mail_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::mail {
namespace {

using testing::MailFixture;
using testing::Sh;

// Comma, semicolon, space, tab and newline each separate, and a run of them counts as one, so no
// empty entries come out: ", " between two networks gives two items, and separators alone give
// none. The entries are only split here, not judged; "a" and "b" come back as they are.
TEST(ParseTrustedNets, SplitsAtEverySeparator) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.0/8, 192.168.1.0/24", {"10.0.0.0/8", "192.168.1.0/24"}},
      {" ,;\t\n ; ,", {}},
      {"a;b\tc\nd", {"a", "b", "c", "d"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseTrustedNets(c.in), c.want);
  }
}

// Every input goes through the three checks, so a row also shows that a value fit for one place is
// refused in the others. Many refused values mean something to Exim: a colon or comma separates
// list items, a leading bar starts a pipe, a dollar sign with braces is expanded, and a newline
// starts a new configuration line.
TEST(MailChecks, AllowOnlyPlainValues) {
  struct Case {
    std::string in;
    bool address, path, net;
  } cases[] = {
      {"info@example.test", true, false, false},
      {"first.last+tag@sub.example.test", true, false, false},
      {":include:/etc/shadow", false, false, false},
      {"|/bin/sh -c id", false, false, false},
      {"/root/.ssh/authorized_keys", false, true, false},
      {"a@b.test\nroot@x.test", false, false, false},
      {"a@b.test, c@d.test", false, false, false},
      {"${run{/bin/id}}@x.test", false, false, false},
      {".a@b.test", false, false, false},
      {"a..b@b.test", false, false, false},
      {"\"q\"@b.test", false, false, false},
      {"/home/alice/mail/example.test/info", false, true, false},
      {"/home/alice/../bob/mail", false, false, false},
      {"/home/alice/mail:x", false, false, false},
      {"/home/al ice", false, false, false},
      {"10.0.0.5", false, false, true},
      {"2001:db8::/32", false, false, true},
      {"10.0.0.0/33", false, false, false},
      {"10.0.0.0/", false, false, false},
      {"example.test", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PlainAddress(c.in), c.address);
    // This check is about the form of a path, not about whose file it names:
    // /root/.ssh/authorized_keys passes, while /home/alice/../bob/mail fails because its ".."
    // leads out of the home it seems to be in.
    EXPECT_EQ(SafePath(c.in), c.path);
    EXPECT_EQ(ValidNet(c.in), c.net);
  }
}

// A colon separates items in an Exim list, so a literal one has to be doubled. For
// [2001:db8::1]:587 the brackets go, the address becomes 2001::db8::::1 and the port follows as
// ::587. Port 0, a second port, and any space or newline refuse the value.
TEST(MailChecks, SmarthostInEximForm) {
  struct Case {
    std::string in;
    // An empty optional means that the whole value is refused; no usable part of it is kept.
    std::optional<std::string> want;
  } cases[] = {
      {"relay.example.test", "relay.example.test"},
      {"relay.example.test:587", "relay.example.test::587"},
      {"192.0.2.1:25", "192.0.2.1::25"},
      {"[2001:db8::1]:587", "2001::db8::::1::587"},
      {"relay.example.test:0", std::nullopt},
      {"relay.example.test:587:1", std::nullopt},
      {"relay ${run{x}}", std::nullopt},
      {"a.test\n  driver = x", std::nullopt},
      {"relay.example.test : evil.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EximSmarthost(c.in), c.want);
  }
}

TEST(EximConfig, SettingsEnterTheTemplate) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {"defaults",
       [](config::Config& c) {
         // With both settings off, their conditions must be missing from the text altogether. A
         // limit of 0 is not written out as "ratelimit = 0", since here it stands for no sending
         // limit.
         c.Mail.VerifySenderHeaders = false;
         c.Mail.SendLimitPerHour = 0;
       },
       {"primary_hostname = mail.example.test\n", "message_size_limit = 64M\n",
        "hostlist  relay_from_hosts = <; 127.0.0.1 ; ::1\n", "dnslookup:\n",
        "ignore_target_hosts = 0.0.0.0 : 127.0.0.0/8\n",
        // Failed logins are limited whatever the sending limit.
        "ratelimit = 10 / 1h / per_cmd / readonly / authfail:$sender_host_address\n"},
       {"ratelimit = 0 / 1h / strict", "/ $authenticated_id", "verify   = sender",
        "!authenticated = *\n          !verify = header_syntax", "__"}},
      {"trusted networks, limits",
       [](config::Config& c) {
         // The expected host list opens with "<;", which makes the semicolon its separator. The
         // colons of 2001:db8::/32 can therefore stay single, unlike those of a smarthost. The two
         // loopback addresses stay in front of whatever networks are set.
         c.Mail.TrustedNets = "10.0.0.5, 2001:db8::/32";
         c.Mail.MaxMessageMB = 25;
         c.Mail.SendLimitPerHour = 100;
         c.Mail.VerifySenderHeaders = true;
       },
       {"relay_from_hosts = <; 127.0.0.1 ; ::1 ; 10.0.0.5 ; 2001:db8::/32\n",
        "message_size_limit = 25M\n", "ratelimit = 100 / 1h / strict / $authenticated_id\n",
        "          !verify   = sender\n", "          !verify = header_syntax\n"},
       {}},
      {"a bad network is left out",
       [](config::Config& c) { c.Mail.TrustedNets = "10.0.0.5 ${run{/bin/id}} 300.1.1.1"; },
       {"relay_from_hosts = <; 127.0.0.1 ; ::1 ; 10.0.0.5\n"},
       {"${run", "300.1"}},
      {"blank smarthost",
       [](config::Config& c) { c.Mail.Smarthost = "  \t"; },
       {"dnslookup:\n"},
       {"manualroute"}},
      {"smarthost with port",
       [](config::Config& c) { c.Mail.Smarthost = "relay.example.test:587"; },
       {"route_list = * relay.example.test::587\n  no_more\n"},
       {"dnslookup"}},
  };
  // A new fixture for each row keeps the settings of one row from reaching the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailFixture f;
    f.set(c.set);
    base::StringWriter log;
    auto conf = f.mail->eximConfig(log);
    // The text is dereferenced below, so a failed generation has to end the test here.
    ASSERT_TRUE(conf) << conf.error().message();
    for (const std::string& s : c.has) EXPECT_NE(conf->find(s), std::string::npos) << s;
    for (const std::string& s : c.hasNot) EXPECT_EQ(conf->find(s), std::string::npos) << s;
  }
  // Settings that cannot enter the configuration stop it.
  for (auto bad : std::vector<std::function<void(config::Config&)>>{
           [](config::Config& c) { c.Mail.Hostname = "mail.test\nbegin acl"; },
           [](config::Config& c) { c.Mail.Hostname = "${run{/bin/id}}"; },
           [](config::Config& c) { c.Mail.Smarthost = "relay.test\n  driver = pipe"; }}) {
    // A bad network is dropped and the good ones are kept, but a hostname or smarthost with a
    // newline or an expansion in it makes eximConfig return an error and no text.
    MailFixture f;
    f.set(bad);
    base::StringWriter log;
    EXPECT_FALSE(f.mail->eximConfig(log));
  }
}

// Fills the fixture with good and bad entries side by side, then compares whole files, so the
// order of lines and the exact separators are part of what is checked. A bad entry must not fail
// writeEximLists; it is left out and named in the log.
TEST(EximLists, MapsHoldOnlyRoutableValues) {
  MailFixture f;
  std::string d = f.root / "exim4";
  f.box("info@example.test");
  // The ".." in this mail directory leads from alice's home into bob's, so the mailbox must be
  // missing from panel_mailboxes.
  f.box("sales@example.test", "alice", "/home/alice/../bob/mail");
  f.box("ceo@other.test", "bob");
  f.fwd("copy@example.test", {"info@example.test", " ext@remote.test "}, true);
  // Only the first of these four targets is a plain address. The forward stays in use with that
  // one target, and the other three are dropped.
  f.fwd("away@example.test",
        {"info@example.test", ":include:/etc/shadow", "|/bin/id", "x@y.test\nroot@z.test"});
  // A forward with no target gives no line in either forward file.
  f.fwd("none@example.test", {});
  f.domain("example.test", "alice", "server", " info@example.test ");
  // An external domain is absent from panel_domains, and its catch-all is not written even though
  // the address is a good one.
  f.domain("ext.test", "alice", "external", "info@example.test");
  // The catch-all here is a pipe, so it is dropped and logged, while the domain itself stays
  // listed.
  f.domain("other.test", "bob", "own", "|/bin/sh");
  // A domain with no mailbox: it is missing from panel_domains, yet alice may still send as it.
  f.domain("spare.test", "alice", "own");
  f.domain("admin.test", "admin", "server");
  base::StringWriter log;
  ASSERT_TRUE(f.mail->writeEximLists(log));
  // A program of an account sends as its domains and the host's names; the administrator's
  // mailboxes (delivering as vmail: their vacation replies) as the administrator's domains.
  LocalSenders senders = ParseLocalSenders(f.read(d + "/panel_local_senders"));
  EXPECT_TRUE(MaySendAs(senders, "alice", "spare.test"));
  EXPECT_FALSE(MaySendAs(senders, "alice", "admin.test"));
  EXPECT_TRUE(MaySendAs(senders, "vmail", "admin.test"));
  EXPECT_FALSE(MaySendAs(senders, "vmail", "example.test"));
  EXPECT_TRUE(MaySendAs(senders, "vmail", "mail.example.test"));
  // www-data has no account here, so it gains no tenant's or administrator's domain.
  EXPECT_FALSE(MaySendAs(senders, "www-data", "admin.test"));
  // The two domains that have a mailbox are listed. spare.test and admin.test have none and stay
  // out.
  EXPECT_EQ(f.read(d + "/panel_domains"), "example.test\nother.test\n");
  EXPECT_EQ(f.read(d + "/panel_mailboxes"),
            "ceo@other.test: /home/bob/mail/other.test/ceo\n"
            "info@example.test: /home/alice/mail/example.test/info\n");
  EXPECT_EQ(f.read(d + "/panel_forwards_keep"),
            "copy@example.test: info@example.test, ext@remote.test\n");
  EXPECT_EQ(f.read(d + "/panel_forwards_only"), "away@example.test: info@example.test\n");
  EXPECT_EQ(f.read(d + "/panel_catchall"), "example.test: info@example.test\n");
  // Alice sends as her two domains; bob only as his own.
  EXPECT_EQ(f.read(d + "/panel_login_domains"),
            "ceo@other.test: other.test\n"
            "info@example.test: example.test : spare.test\n");
  for (const char* left : {"sales@example.test", "\":include:/etc/shadow\"", "\"|/bin/id\"",
                           "catch-all of \"other.test\""}) {
    EXPECT_NE(log.str().find(left), std::string::npos) << left << "\n" << log.str();
  }
  // The log begins with the "!! " mark that also introduces the failed configuration test further
  // down.
  EXPECT_TRUE(log.str().starts_with("!! "));
  // Every account's domains, whatever their mode, and the host's name are hosted here.
  HostedDomains hosted = ParseHostedDomains(f.read(d + "/panel_hosted_domains"));
  // ext.test and spare.test are the telling names here, since neither is in panel_domains.
  for (const char* name :
       {"example.test", "ext.test", "other.test", "spare.test", "mail.example.test"}) {
    EXPECT_TRUE(hosted.contains(name)) << name;
  }
}

// The generated configuration, through Debian's update-exim4.conf and the real Exim.
TEST(EximLive, RoutesAndACLsWithRealExim) {
  // The body writes below /etc/exim4 and /var/lib/exim4 and later adds an address to the loopback
  // interface, so it must not run on the host itself.
  system::testing::InSandbox(
      [] {
        MailFixture f(true);
        f.set([](config::Config& c) {
          c.Mail.TrustedNets = "10.0.0.5 2001:db8::/32";
          c.Mail.VerifySenderHeaders = false;  // no DNS in here
        });
        auto c = f.cfg.Get();
        // The key pair is put at the configured paths before Exim is run with the configuration.
        testing::SelfSigned("mail.example.test", c->Path(c->TLS.Cert), c->Path(c->TLS.Key));
        f.box("info@example.test");
        f.box("ceo@other.test", "bob");
        f.fwd("fw@example.test", {"info@example.test"});
        f.domain("example.test", "alice", "server", "info@example.test");
        f.domain("other.test", "bob");
        base::StringWriter log;
        ASSERT_TRUE(f.mail->writeEximLists(log)) << log.str();
        auto r = f.mail->writeExim(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        // With the split configuration off, Debian's generator builds from the single file
        // exim4.conf.template, which is the one that the revert test below reads.
        EXPECT_EQ(f.read("/etc/exim4/update-exim4.conf.conf"), "dc_use_split_config='false'\n");
        const std::string exim = "/usr/sbin/exim4 -C /var/lib/exim4/config.autogenerated ";
        int st = 0;
        // With -bV Exim reads the whole configuration and exits with an error if it cannot parse
        // it, so a broken template shows here before any routing is tried.
        std::string out = Sh(exim + "-bV", &st);
        EXPECT_EQ(st, 0) << out;

        struct Route {
          std::string addr, want;
        } routes[] = {
            {"info@example.test", "router = dovecot_delivery, transport = dovecot_lmtp"},
            {"fw@example.test", "<-- fw@example.test"},
            {"nobody@example.test", "<-- nobody@example.test"},
            {"ceo@other.test", "router = dovecot_delivery"},
            {"nobody@other.test", "Unrouteable address"},
            // The host's own names: its aliases, its users' spools, root's to the spool of
            // "mail" (cron output and the like).
            {"root@mail.example.test", "-> /var/mail/mail\n  transport = address_file"},
            {"postmaster@mail.example.test", "-> /var/mail/mail\n  transport = address_file"},
            {"www-data@mail.example.test", "router = local_user, transport = mail_spool"},
            {"nobody-at-all@mail.example.test", "is undeliverable: Unrouteable address"},
            // A tenant's domain never reaches the host's users.
            {"www-data@example.test", "<-- www-data@example.test"},
        };
        for (const Route& rt : routes) {
          SCOPED_TRACE(rt.addr);
          // -bt routes an address without delivering anything. Its exit status is not read,
          // because some rows expect an address that has no route.
          out = Sh(exim + "-bt " + rt.addr);
          EXPECT_NE(out.find(rt.want), std::string::npos) << out;
        }
        out = Sh(exim +
                 "-be '${if match_ip{10.0.0.5}{+relay_from_hosts}{yes}{no}} "
                 "${if match_ip{::1}{+relay_from_hosts}{yes}{no}} "
                 "${if match_ip{2001:db8::7}{+relay_from_hosts}{yes}{no}} "
                 "${if match_ip{10.0.0.6}{+relay_from_hosts}{yes}{no}}'");
        EXPECT_EQ(out, "yes yes yes no\n");

        // An unknown local recipient is refused at once, from a program of this host too.
        for (const char* host : {"127.0.0.1", "192.0.2.9"}) {
          SCOPED_TRACE(host);
          // -bh plays an SMTP session as if it came from the given host and delivers nothing, and
          // -oMt supplies the ident answer. Both recipients are in one session, which shows that
          // the refusal strikes the unknown one alone and leaves the session usable.
          out =
              Sh("printf 'HELO x\\r\\nMAIL FROM:<>\\r\\nRCPT TO:<nobody@other.test>\\r\\n"
                 "RCPT TO:<ceo@other.test>\\r\\nQUIT\\r\\n' | " +
                 exim + "-oMt root -bh " + host);
          EXPECT_NE(out.find("550 unknown user"), std::string::npos) << out;
          EXPECT_NE(out.find("250 Accepted"), std::string::npos) << out;
        }

        // Through the ACLs: a trusted network relays, a stranger does not; an authenticated
        // login sends only as its account's domains, in the envelope and in From.
        auto smtp = [&](const std::string& host, const std::string& auth, const std::string& from,
                        const std::string& header) {
          // -oMaa and -oMai make Exim take the session as already authenticated under that login.
          // With an empty auth neither is passed and the client counts as unauthenticated.
          std::string id = auth.empty() ? "" : "-oMaa dovecot_plain -oMai " + auth + " ";
          // The doubled backslashes leave the line ends for printf to produce. The values land in
          // its format string inside single quotes, so they must hold no single quote and no
          // percent sign.
          return Sh("printf 'HELO x\\r\\nMAIL FROM:<" + from +
                    ">\\r\\nRCPT TO:<someone@remote.test>\\r\\nDATA\\r\\nFrom: " + header +
                    "\\r\\nSubject: t\\r\\n\\r\\nhi\\r\\n.\\r\\nQUIT\\r\\n' | " + exim + id +
                    "-bh " + host);
        };
        out = smtp("10.0.0.5", "", "x@any.test", "x@any.test");
        EXPECT_NE(out.find("250 Accepted"), std::string::npos) << out;
        out = smtp("192.0.2.9", "", "x@any.test", "x@any.test");
        EXPECT_NE(out.find("550 relay not permitted"), std::string::npos) << out;
        out =
            smtp("192.0.2.9", "info@example.test", "info@example.test", "Info <info@example.test>");
        EXPECT_NE(out.find("250 Accepted"), std::string::npos) << out;
        // "250 Accepted" answers the recipient, but "250 OK id=" comes only after the message
        // data, so it shows that the From header passed as well.
        EXPECT_NE(out.find("250 OK id="), std::string::npos) << out;
        // The From header is the login's own here, so the refusal can come only from the envelope
        // sender.
        out = smtp("192.0.2.9", "info@example.test", "ceo@other.test", "info@example.test");
        EXPECT_NE(out.find("550 Sender address not permitted for this login"), std::string::npos)
            << out;
        // The host's own name is refused like another account's domain: it is not among the
        // domains of this mailbox login.
        for (const char* header : {"CEO <ceo@other.test>", "x@mail.example.test"}) {
          SCOPED_TRACE(header);
          out = smtp("192.0.2.9", "info@example.test", "info@example.test", header);
          EXPECT_NE(out.find("550 From address not permitted for this login"), std::string::npos)
              << out;
        }
        // An unqualified From, and one that parses only in part (Exim would read it up to the
        // fault, before the other account's address).
        for (const char* header : {"info", "info@example.test, <ceo@other.test"}) {
          SCOPED_TRACE(header);
          out = smtp("192.0.2.9", "info@example.test", "info@example.test", header);
          EXPECT_NE(out.find("550 Malformed message headers"), std::string::npos) << out;
        }
        // An outside domain in From is its receivers' to judge.
        out = smtp("192.0.2.9", "info@example.test", "info@example.test", "x@elsewhere.test");
        EXPECT_NE(out.find("250 OK id="), std::string::npos) << out;

        // A program of this host, named by the ident answer for its connection from loopback or
        // from the host's public address, sends only as its login's domains and its own login
        // at the host's names; root as anything.
        Sh("ip addr add 198.51.100.10/32 dev lo");
        struct Local {
          // A client at the public address relays nothing: it writes to a local mailbox.
          std::string name, ident, from, header, want, client = "127.0.0.1",
                                                       to = "someone@remote.test";
        } locals[] = {
            {"own domain", "alice", "info@example.test", "Info <info@example.test>", "250 OK id="},
            {"another account's domain", "alice", "ceo@other.test", "ceo@other.test",
             "550 Sender address not permitted for local user alice"},
            {"another account's From", "alice", "info@example.test", "CEO <ceo@other.test>",
             "550 From address not permitted for local user alice"},
            {"another account's From with a trailing dot", "alice", "info@example.test",
             "ceo@Other.Test.", "550 Malformed message headers"},
            {"an outside From", "alice", "info@example.test", "News <news@elsewhere.test>",
             "250 OK id="},
            {"an unqualified From of her own", "alice", "info@example.test", "alice (Cron Daemon)",
             "250 OK id="},
            {"another login's unqualified From", "alice", "info@example.test", "cron (Cron Daemon)",
             "550 From address not permitted for local user alice"},
            {"her own address at the host's name", "alice", "alice@mail.example.test",
             "Alice <Alice@Mail.Example.Test>", "250 OK id="},
            {"the host's administrator in From", "alice", "alice@mail.example.test",
             "Server Administrator <root@mail.example.test>",
             "550 From address not permitted for local user alice"},
            {"the host's administrator as the sender", "alice", "root@mail.example.test",
             "alice@mail.example.test", "550 Sender address not permitted for local user alice"},
            {"another account's domain at the public address", "alice", "ceo@other.test",
             "ceo@other.test", "550 Sender address not permitted for local user alice",
             "198.51.100.10", "info@example.test"},
            {"another account's From at the public address", "alice", "info@example.test",
             "CEO <ceo@other.test>", "550 From address not permitted for local user alice",
             "198.51.100.10", "info@example.test"},
            {"own domain at the public address", "alice", "info@example.test",
             "Info <info@example.test>", "250 OK id=", "198.51.100.10", "info@example.test"},
            // Exim would read these only up to the fault, before the other account's address.
            {"another account's From after an unclosed one", "alice", "info@example.test",
             "x@elsewhere.test, <ceo@other.test", "550 Malformed message headers"},
            {"another account's From after two words", "alice", "info@example.test",
             "x@elsewhere.test, y@elsewhere.test <ceo@other.test>",
             "550 Malformed message headers"},
            {"the other account's own", "bob", "ceo@other.test", "ceo@other.test", "250 OK id="},
            {"a login of no account", "www-data", "www-data@mail.example.test",
             "www-data@mail.example.test", "250 OK id="},
            {"a login of no account as a tenant", "www-data", "info@example.test",
             "info@example.test", "550 Sender address not permitted for local user www-data"},
            {"root", "root", "x@any.test", "x@any.test", "250 OK id="},
        };
        for (const Local& l : locals) {
          SCOPED_TRACE(l.name);
          // No login is authenticated in these sessions, so what a sender may use depends on the
          // ident passed with -oMt alone.
          out = Sh("printf 'HELO x\\r\\nMAIL FROM:<" + l.from + ">\\r\\nRCPT TO:<" + l.to +
                   ">\\r\\nDATA\\r\\nFrom: " + l.header +
                   "\\r\\nSubject: t\\r\\n\\r\\nhi\\r\\n.\\r\\nQUIT\\r\\n' | " + exim + "-oMt " +
                   l.ident + " -bh " + l.client);
          EXPECT_NE(out.find(l.want), std::string::npos) << out;
        }
        // The identity check (the panel's ident service) unanswered: the mail waits.
        out =
            Sh("printf 'HELO x\\r\\nMAIL FROM:<info@example.test>\\r\\nRCPT TO:<info@example.test>"
               "\\r\\nQUIT\\r\\n' | " +
               exim + "-bh 127.0.0.1");
        // No -oMt is passed, so there is no ident answer. The reply is a 451, which is temporary:
        // the client keeps the mail and tries again, where a 550 would make it give up.
        EXPECT_NE(out.find("451 Sender identity check unavailable, try again later"),
                  std::string::npos)
            << out;
        // The delivery agent's channel: the ident service marks the delivery agent acting for
        // a mailbox; it sends as that mailbox owner's domains (or as the null sender) to anyone
        // with any From, and nothing else gets in.
        struct Delivery {
          // The mark is exactly the account followed by "/delivery". It is taken off before the
          // domains are looked up, so bob/delivery is refused as "local user bob", while
          // alice/delivery/x does not fit the form and is reported whole.
          std::string name, ident, from, header, want;
        } deliveries[] = {
            {"a vacation reply", "alice/delivery", "info@example.test",
             "Info <info@example.test>", "250 OK id="},
            {"a redirect of another account's message", "bob/delivery", "ceo@other.test",
             "Alice <info@example.test>", "250 OK id="},
            {"a null sender", "bob/delivery", "", "x@elsewhere.test", "250 OK id="},
            {"another account's envelope", "bob/delivery", "info@example.test",
             "info@example.test", "550 Sender address not permitted for local user bob"},
            {"a tenant's program", "alice", "info@example.test", "info@example.test",
             "550 Delivery channel not permitted for local user alice"},
            {"a tenant's program naming the mark elsewhere", "alice/delivery/x",
             "info@example.test", "info@example.test",
             "550 Delivery channel not permitted for local user alice/delivery/x"},
            {"root", "root", "x@any.test", "x@any.test",
             "550 Delivery channel not permitted for local user root"},
        };
        for (const Delivery& d : deliveries) {
          SCOPED_TRACE(d.name);
          // -oMi sets the local address and, after the last dot, the port on which the session
          // seems to arrive. That port is what selects the delivery channel's rules, with no
          // listener needed.
          out = Sh("printf 'HELO x\\r\\nMAIL FROM:<" + d.from +
                   ">\\r\\nRCPT TO:<someone@remote.test>\\r\\nDATA\\r\\nFrom: " + d.header +
                   "\\r\\nSubject: t\\r\\n\\r\\nhi\\r\\n.\\r\\nQUIT\\r\\n' | " + exim +
                   "-oMi 127.0.0.1." + std::to_string(kDeliveryPort) + " -oMt " + d.ident +
                   " -bh 127.0.0.1");
          EXPECT_NE(out.find(d.want), std::string::npos) << out;
        }
        out = Sh("printf 'HELO x\\r\\nMAIL FROM:<info@example.test>\\r\\nRCPT "
                 "TO:<someone@remote.test>\\r\\nQUIT\\r\\n' | " +
                 exim + "-oMi 127.0.0.1." + std::to_string(kDeliveryPort) + " -bh 127.0.0.1");
        // A missing ident answer is a temporary failure on this channel too, not a refusal for
        // good.
        EXPECT_NE(out.find("451 Sender identity check unavailable, try again later"),
                  std::string::npos)
            << out;

        // And so does a local submission, by the caller's login (the live configuration is
        // the binary's own: with -C it would give up the privileges it needs to queue).
        out =
            Sh("printf 'From: ceo@other.test\\nTo: x@remote.test\\n\\nhi\\n' | "
               "/usr/sbin/exim4 -oMt alice -odq -oep -t 2>&1",
               &st);
        // With no SMTP dialogue there is no reply code to read. The refusal shows in the exit
        // status, and -oep with 2>&1 brings its text into the output.
        EXPECT_NE(st, 0) << out;
        EXPECT_NE(out.find("From address not permitted for local user alice"), std::string::npos)
            << out;
        out =
            Sh("printf 'From: x@elsewhere.test, ceo@other.test>\nTo: x@remote.test\n\nhi\n' | "
               "/usr/sbin/exim4 -oMt alice -odq -oep -t 2>&1",
               &st);
        EXPECT_NE(st, 0) << out;
        // The closing bracket has no opening one, so this header is refused as malformed before
        // any domain in it is compared.
        EXPECT_NE(out.find("Malformed message headers"), std::string::npos) << out;

        // With senders verified, a program's default sender (its login at the host's name, or
        // at the kernel's) verifies here rather than being looked up outside.
        f.set([](config::Config& c) { c.Mail.VerifySenderHeaders = true; });
        // The configuration is generated again at the same path, so the command in exim picks up
        // the new setting unchanged.
        r = f.mail->writeExim(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        char kernel[256] = {};
        // The buffer starts as zeros and one byte is held back, so the name is terminated even if
        // it had to be cut.
        ASSERT_EQ(::gethostname(kernel, sizeof kernel - 1), 0);
        for (std::string host : {std::string("mail.example.test"), std::string(kernel)}) {
          SCOPED_TRACE(host);
          out = Sh("printf 'HELO x\\r\\nMAIL FROM:<www-data@" + host +
                   ">\\r\\nRCPT TO:<info@example.test>\\r\\nRCPT TO:<root>\\r\\nQUIT\\r\\n' | " +
                   exim + "-oMt www-data -bh 127.0.0.1");
          // Success is checked by what is absent. The newline in front of 451 and 550 limits the
          // match to the start of a line, where a reply code stands.
          EXPECT_EQ(out.find("Sender verify failed"), std::string::npos) << out;
          EXPECT_EQ(out.find("\n451 "), std::string::npos) << out;
          EXPECT_EQ(out.find("\n550 "), std::string::npos) << out;
        }
      },
      true);
}

// Makes writeExim fail in two ways after one good run and checks that the files of the good run
// are back in place each time, along with the error and the log text.
TEST(EximLive, RejectedConfigurationIsReverted) {
  system::testing::InSandbox(
      [] {
        MailFixture f(true);
        auto c = f.cfg.Get();
        testing::SelfSigned("mail.example.test", c->Path(c->TLS.Cert), c->Path(c->TLS.Key));
        base::StringWriter log;
        ASSERT_TRUE(f.mail->writeEximLists(log));
        ASSERT_TRUE(f.mail->writeExim(log)) << log.str();
        std::string live = f.read("/var/lib/exim4/config.autogenerated");
        std::string tmpl = f.read("/etc/exim4/exim4.conf.template");
        // Guards the comparisons below: two empty reads would be equal and prove nothing.
        ASSERT_NE(live.find("acl_check_rcpt"), std::string::npos);

        // A generator whose output Exim refuses.
        system::testing::FakeTools tools;
        // The fake generator overwrites the live file itself, so finding the old content
        // afterwards proves that it was put back and not merely left alone.
        tools.Add("update-exim4.conf",
                  "echo 'this is not = exim' > /var/lib/exim4/config.autogenerated");
        // A changed size limit gives a template that differs from the saved one, so an equal
        // template at the end must be the restored one.
        f.set([](config::Config& c) { c.Mail.MaxMessageMB = 10; });
        auto r = f.mail->writeExim(log);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("exim configtest failed (reverted): "))
            << r.error().message();
        EXPECT_NE(log.str().find("!! exim configtest FAILED — reverting, live config untouched:"),
                  std::string::npos);
        EXPECT_EQ(f.read("/var/lib/exim4/config.autogenerated"), live);
        EXPECT_EQ(f.read("/etc/exim4/exim4.conf.template"), tmpl);

        // This time the generator itself fails, before any test by Exim. The error has another
        // beginning, and what the tool printed is passed on to the log.
        tools.Add("update-exim4.conf", "echo broken; exit 1");
        r = f.mail->writeExim(log);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("update-exim4.conf failed: "));
        EXPECT_NE(log.str().find("update-exim4.conf: broken"), std::string::npos);
        EXPECT_EQ(f.read("/etc/exim4/exim4.conf.template"), tmpl);
      },
      true);
}

}  // namespace
}  // namespace panel::mail
