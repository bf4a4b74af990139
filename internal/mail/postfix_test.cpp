#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/mail/mail_testing.h"
#include "internal/model/account.h"

namespace panel::mail {
namespace {

namespace fs = std::filesystem;
using testing::MailFixture;

// A fixture whose default certificate exists, so that writePostfix gets past the TLS copies.
struct PostfixFixture : MailFixture {
  PostfixFixture() {
    set([](config::Config& c) { c.Mail.Stack = "postfix-rspamd"; });
    auto c = cfg.Get();
    testing::WriteFileForTest(c->Path(c->TLS.Cert), "CERT\n");
    testing::WriteFileForTest(c->Path(c->TLS.Key), "KEY\n");
  }
  std::string pf(const std::string& name) const { return read(root / ("postfix/" + name)); }
  // The value of a main.cf line "name = value"; "<absent>" when there is none.
  std::string mainValue(const std::string& name) const {
    std::string text = pf("main.cf");
    std::string key = "\n" + name + " = ";
    size_t at = text.find(key);
    if (at == std::string::npos) {
      key = "\n" + name + " =\n";
      return text.find(key) == std::string::npos ? "<absent>" : "";
    }
    at += key.size();
    return text.substr(at, text.find('\n', at) - at);
  }
};

TEST(BracketSmarthost, OnePairOfBrackets) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"relay.example.net", "[relay.example.net]"},
      {" relay.example.net:587 ", "[relay.example.net]:587"},
      {"192.0.2.7:25", "[192.0.2.7]:25"},
      {"[relay.example.net]:587", "[relay.example.net]:587"},
      {"[relay.example.net]", "[relay.example.net]"},
      {"2001:db8::25", "[2001:db8::25]"},
      {"[2001:db8::25]:587", "[2001:db8::25]:587"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bracketSmarthost(c.in), c.want);
  }
}

TEST(WritePostfix, InterfacesBindAndSize) {
  struct Case {
    const char* name;
    std::string mailBind, mainIP;
    int64_t maxMB;
    std::string inet, bind, bind6, size;
  } cases[] = {
      {"all by default", "", "192.0.2.1", 0, "all", "", "<absent>", "67108864"},
      {"main without IP", "main", "", -3, "all", "", "<absent>", "67108864"},
      {"main IP", "main", " 192.0.2.1 ", 10, "127.0.0.1, 192.0.2.1", "192.0.2.1", "<absent>",
       "10485760"},
      {"own address", "198.51.100.9", "192.0.2.1", 25, "127.0.0.1, 198.51.100.9", "198.51.100.9",
       "<absent>", "26214400"},
      {"IPv6 address", "2001:db8::9", "", 1, "127.0.0.1, 2001:db8::9", "", "2001:db8::9",
       "1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostfixFixture f;
    f.set([&](config::Config& cf) {
      cf.Network.MailBind = c.mailBind;
      cf.Panel.MainIP = c.mainIP;
      cf.Mail.MaxMessageMB = c.maxMB;
    });
    base::StringWriter log;
    auto r = f.mail->writePostfix(log);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(f.mainValue("inet_interfaces"), c.inet);
    EXPECT_EQ(f.mainValue("smtp_bind_address"), c.bind);
    EXPECT_EQ(f.mainValue("smtp_bind_address6"), c.bind6);
    EXPECT_EQ(f.mainValue("message_size_limit"), c.size);
    EXPECT_EQ(f.mainValue("myhostname"), "mail.example.test");
  }
}

TEST(WritePostfix, RefusesValuesThatWouldBreakMainCf) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    const char* want;
  } cases[] = {
      {"bind", [](config::Config& c) { c.Network.MailBind = "1.2.3.4\nrelayhost = evil"; },
       "mail bind address"},
      {"main IP",
       [](config::Config& c) {
         c.Network.MailBind = "main";
         c.Panel.MainIP = "1.2.3.4 x";
       },
       "main IP"},
      {"host name", [](config::Config& c) { c.Mail.Hostname = "mail.example.test\nx = y"; },
       "mail host name"},
      {"smarthost", [](config::Config& c) { c.Mail.Smarthost = "relay.test\nmynetworks = 0/0"; },
       "smarthost"},
      {"relay password",
       [](config::Config& c) {
         c.Mail.Smarthost = "relay.test";
         c.Mail.SmarthostUser = "u";
         c.Mail.SmarthostPass = "p\n[other]:25 x:y";
       },
       "smarthost user or password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostfixFixture f;
    testing::WriteFileForTest(f.root / "postfix/main.cf", "old main\n");
    f.set(c.set);
    base::StringWriter log;
    auto r = f.mail->writePostfix(log);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(f.pf("main.cf"), "old main\n");
    EXPECT_FALSE(fs::exists(f.root / "postfix/sasl_passwd"));
  }
}

TEST(WritePostfix, RelayBlock) {
  {
    PostfixFixture f;
    f.set([](config::Config& c) { c.Mail.Smarthost = "relay.example.net:587"; });
    testing::WriteFileForTest(f.root / "postfix/sasl_passwd", "kept\n");
    base::StringWriter log;
    ASSERT_TRUE(f.mail->writePostfix(log));
    EXPECT_EQ(f.mainValue("relayhost"), "[relay.example.net]:587");
    EXPECT_EQ(f.mainValue("smtp_sasl_auth_enable"), "<absent>");
    EXPECT_EQ(f.pf("sasl_passwd"), "kept\n") << "an existing file stays without a user";
  }
  {
    PostfixFixture f;
    f.set([](config::Config& c) {
      c.Mail.Smarthost = "[relay.example.net]:587";
      c.Mail.SmarthostUser = " user@example.net";
      c.Mail.SmarthostPass = "pa ss:word";
    });
    base::StringWriter log;
    ASSERT_TRUE(f.mail->writePostfix(log));
    EXPECT_EQ(f.mainValue("relayhost"), "[relay.example.net]:587");
    EXPECT_EQ(f.pf("sasl_passwd"), "[relay.example.net]:587 user@example.net:pa ss:word\n");
    struct stat st {};
    ASSERT_EQ(::stat((f.root / "postfix/sasl_passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(f.mainValue("smtp_sasl_auth_enable"), "yes");
    EXPECT_EQ(f.mainValue("smtp_sasl_security_options"), "noanonymous");
  }
  {
    PostfixFixture f;
    base::StringWriter log;
    ASSERT_TRUE(f.mail->writePostfix(log));
    EXPECT_EQ(f.mainValue("relayhost"), "<absent>");
  }
}

TEST(WritePostfix, StackPolicyAndSenderRules) {
  struct Case {
    const char* stack;
    bool clamav, verify;
    std::string recipient, milters, sender;
    bool spfLimit;
    std::string nonSmtpd = "inet:127.0.0.1:8891";
  } cases[] = {
      {"postfix-rspamd", true, false,
       "permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination",
       "inet:127.0.0.1:11332", "permit_mynetworks, permit_sasl_authenticated", false,
       "inet:127.0.0.1:11332"},
      {"postfix-lean", false, true,
       "permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination, "
       "reject_rbl_client zen.spamhaus.org, check_policy_service unix:private/policyd-spf, "
       "check_policy_service inet:127.0.0.1:10023",
       "inet:127.0.0.1:8891, inet:127.0.0.1:8893",
       "permit_mynetworks, permit_sasl_authenticated, reject_non_fqdn_sender, "
       "reject_unknown_sender_domain",
       true},
      {"postfix-lean", true, false, "",
       "inet:127.0.0.1:8891, inet:127.0.0.1:8893, "
       "inet:127.0.0.1:7357",
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stack) + (c.clamav ? " clamav" : ""));
    PostfixFixture f;
    f.set([&](config::Config& cf) {
      cf.Mail.Stack = c.stack;
      cf.Mail.ClamAV = c.clamav;
      cf.Mail.VerifySenderHeaders = c.verify;
    });
    base::StringWriter log;
    ASSERT_TRUE(f.mail->writePostfix(log));
    if (!c.recipient.empty()) {
      EXPECT_EQ(f.mainValue("smtpd_recipient_restrictions"),
                "check_recipient_access hash:" + (f.root / "postfix/panel_suspended_domains") +
                    ", " + c.recipient);
    }
    EXPECT_EQ(f.mainValue("smtpd_milters"), c.milters);
    // Every client first meets the local sender check, a policy service of the panel, which
    // tells the host's own clients (at any of its addresses) from others.
    std::string loopback = "check_client_access cidr:" + (f.root / "postfix/panel_clients.cidr");
    if (!c.sender.empty()) {
      EXPECT_EQ(f.mainValue("smtpd_sender_restrictions"), loopback + ", " + c.sender);
      EXPECT_EQ(f.mainValue("submission_sender_restrictions"),
                "reject_authenticated_sender_login_mismatch, " + loopback + ", " + c.sender);
    }
    EXPECT_EQ(f.mainValue("smtpd_restriction_classes"), "panel_local_sender");
    EXPECT_EQ(f.mainValue("panel_local_sender"),
              "check_policy_service { unix:private/panel-sender, default_action=DEFER_IF_PERMIT }");
    EXPECT_EQ(base::ReadFile(f.root / "postfix/panel_clients.cidr").value_or(""),
              "0.0.0.0/0 panel_local_sender\n::/0 panel_local_sender\n");
    EXPECT_EQ(f.mainValue("policyd-spf_time_limit"), c.spfLimit ? "3600" : "<absent>");
    EXPECT_EQ(f.mainValue("smtpd_sender_login_maps"), "hash:" + (f.root / "postfix/sender_logins"));
    // The mail of loopback clients (by their table), of logins (the submission services) and
    // of the sendmail command meets the panel's From check first, and waits while it is down.
    const std::string panel = "{ unix:private/panel-milter, default_action=tempfail }";
    EXPECT_EQ(f.mainValue("panel_sender_milter"), panel);
    EXPECT_EQ(f.mainValue("submission_milters"), "$panel_sender_milter, " + c.milters);
    EXPECT_EQ(f.mainValue("non_smtpd_milters"), "$panel_sender_milter, " + c.nonSmtpd);
    EXPECT_EQ(f.mainValue("smtpd_milter_maps"),
              "cidr:" + (f.root / "postfix/panel_client_milters.cidr"));
    EXPECT_EQ(f.pf("panel_client_milters.cidr"), "0.0.0.0/0\t" + panel + ", " + c.milters +
                                                     "\n::/0\t" + panel + ", " + c.milters + "\n");
    EXPECT_EQ(f.mainValue("local_login_sender_maps"),
              "regexp:" + (f.root / "postfix/panel_login_senders"));
  }
}

TEST(WritePostfix, TablesForwardersCatchAllsAndSenderLogins) {
  PostfixFixture f;
  f.set([](config::Config& c) { c.Mail.TrustedNets = "10.0.0.0/8, 2001:db8::/32;bogus"; });
  f.box("info@example.test", "alice");
  f.box("bob@bob.test", "bob");
  f.domain("example.test", "alice", "server", " all@example.test ");
  f.domain("alias.test", "alice", "own");
  f.domain("bob.test", "bob", "server");
  f.domain("ext.test", "alice", "external", "x@ext.test");
  f.fwd("sales@example.test", {"d1@example.net", " d2@example.net"}, true);
  f.fwd("hi@alias.test", {"info@example.test", "evil\n@x"});
  base::StringWriter log;
  ASSERT_TRUE(f.mail->writePostfix(log)) << log.str();
  EXPECT_EQ(f.pf("virtual_domains"), "bob.test\tOK\nexample.test\tOK\n");
  EXPECT_EQ(f.pf("virtual_mailboxes"), "bob@bob.test\tOK\ninfo@example.test\tOK\n");
  EXPECT_EQ(f.mainValue("virtual_mailbox_maps"), "hash:" + (f.root / "postfix/virtual_mailboxes"));
  EXPECT_EQ(f.pf("virtual_alias"),
            "hi@alias.test\tinfo@example.test\n"
            "sales@example.test\tsales@example.test, d1@example.net, d2@example.net\n"
            // The mailbox of the catch-all's domain keeps its own mail.
            "info@example.test\tinfo@example.test\n"
            "@example.test\tall@example.test\n");
  EXPECT_EQ(f.mainValue("virtual_alias_domains"), "alias.test");
  // A login sends as its own account's domains only: bob never as alice's.
  EXPECT_EQ(f.pf("sender_logins"),
            "@alias.test\tinfo@example.test\n@bob.test\tbob@bob.test\n"
            "@example.test\tinfo@example.test\n");
  EXPECT_EQ(f.mainValue("mynetworks"), "127.0.0.0/8 [::1]/128 10.0.0.0/8 [2001:db8::]/32");
  EXPECT_NE(log.str().find("!! trusted network \"bogus\" left out"), std::string::npos);
  EXPECT_NE(log.str().find("destination \"evil\\n@x\" left out"), std::string::npos);
  // No per-host certificate: an empty map and no map line.
  EXPECT_EQ(f.pf("sni"), "");
  EXPECT_EQ(f.mainValue("tls_server_sni_maps"), "<absent>");
  EXPECT_EQ(f.pf("mail.crt"), "CERT\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.root / "postfix/mail.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(f.pf("master.cf").rfind("# Generated by Panel — DO NOT EDIT.\n", 0), 0u);
  EXPECT_NE(f.pf("master.cf").find("  user=policyd-spf argv=/usr/bin/policyd-spf\n"),
            std::string::npos);
  // Both submission services take the login rule and the From check.
  std::string master = f.pf("master.cf");
  for (std::string line : {"-o smtpd_sender_restrictions=$submission_sender_restrictions\n",
                           "-o smtpd_milters=$submission_milters\n"}) {
    SCOPED_TRACE(line);
    size_t first = master.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(master.find(line, first + 1), std::string::npos);
  }

  // The sendmail command takes a login's own name, also at the name Postfix gives an
  // unqualified sender, and its account's domains.
  f.set([](config::Config& c) {
    c.Mail.Hostname = "";
    c.Panel.Hostname = "panel.example.test";
  });
  ASSERT_TRUE(f.mail->writePostfix(log)) << log.str();
  std::string logins = f.pf("panel_login_senders");
  EXPECT_TRUE(logins.starts_with("/^alice$/\talice, alice@panel.example.test, ")) << logins;
  EXPECT_NE(logins.find(", @alias.test, @example.test, <>\n/^bob$/\tbob, bob@panel.example.test, "),
            std::string::npos)
      << logins;
  EXPECT_NE(logins.find(", @bob.test, <>\n/^root$/\t*\n/^(.+)$/\t$1, $1@panel.example.test, "),
            std::string::npos)
      << logins;
}

// A suspended account's domains answer for now and hold what is queued for them, its logins
// submit nothing, in the files of either MTA; lifted, the files hold nothing of it, and
// suspended again, all of it again.
TEST(SuspensionFiles, HeldWhileSuspendedFreedWhenLifted) {
  PostfixFixture f;
  f.box("info@example.test", "alice");
  f.box("Box@carol.test", "carol");
  f.domain("carol.test", "carol", "server");
  f.domain("moved.test", "carol", "external");
  f.fwd("sales@carol.test", {"info@example.test"}, false, "carol");
  model::Account carol;
  carol.Username = "carol";
  const std::string reply = "\t451 4.2.1 Mailbox temporarily unavailable, try again later\n";
  struct Case {
    const char* name;
    bool suspended;
    std::string domains, transport, logins, mailboxes;
  } cases[] = {
      {"suspended", true, "carol.test" + reply,
       "carol.test\tretry:4.2.1 Mailbox temporarily unavailable\n", "carol\n", "box@carol.test\n"},
      {"lifted", false, "", "", "", ""},
      {"suspended again", true, "carol.test" + reply,
       "carol.test\tretry:4.2.1 Mailbox temporarily unavailable\n", "carol\n", "box@carol.test\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    carol.Suspended = c.suspended;
    ASSERT_TRUE(state::Save(*f.store, "accounts", "carol", carol));
    base::StringWriter log;
    ASSERT_TRUE(f.mail->writePostfix(log)) << log.str();
    EXPECT_EQ(f.pf("panel_suspended_domains"), c.domains);
    EXPECT_EQ(f.pf("panel_suspended_transport"), c.transport);
    EXPECT_EQ(f.pf("panel_suspended_logins"), c.logins);
    ASSERT_TRUE(f.mail->writeEximLists(log)) << log.str();
    EXPECT_EQ(f.read(f.root / "exim4/panel_suspended_domains"), c.suspended ? "carol.test\n" : "");
    EXPECT_EQ(f.read(f.root / "exim4/panel_suspended_logins"), c.logins);
    EXPECT_EQ(f.read(f.root / "exim4/panel_suspended_mailboxes"), c.mailboxes);
  }
  // The maps are in force whatever the stack's restrictions.
  EXPECT_EQ(f.mainValue("transport_maps"),
            "hash:" + (f.root / "postfix/panel_suspended_transport"));
  EXPECT_EQ(f.mainValue("authorized_submit_users"),
            "!" + (f.root / "postfix/panel_suspended_logins") + ", static:all");
  EXPECT_TRUE(f.mainValue("smtpd_recipient_restrictions")
                  .starts_with("check_recipient_access hash:" +
                               (f.root / "postfix/panel_suspended_domains") + ", "));
}

TEST(WritePostfix, PerHostCertificates) {
  PostfixFixture f;
  std::string dir = f.root / "certs";
  testing::WriteFileForTest(dir + "/own.crt", "OWNCERT\n");
  testing::WriteFileForTest(dir + "/own.key", "OWNKEY\n");
  testing::WriteFileForTest(dir + "/chain.pem", "CHAIN\n");
  model::MailDomain d;
  d.Domain = "own.test";
  d.Owner = "alice";
  d.Mode = "own";
  d.MailHost = "mx.own.test";
  d.CertFile = dir + "/own.crt";
  d.KeyFile = dir + "/own.key";
  d.ChainFile = dir + "/chain.pem";
  ASSERT_TRUE(state::Save(*f.store, kDomainKind, d.Domain, d));
  // A certificate that cannot be read stages no host.
  model::MailDomain gone = d;
  gone.Domain = "gone.test";
  gone.MailHost = "";
  gone.CertFile = dir + "/missing.crt";
  ASSERT_TRUE(state::Save(*f.store, kDomainKind, gone.Domain, gone));
  base::StringWriter log;
  ASSERT_TRUE(f.mail->writePostfix(log));
  std::string pem = f.root / "postfix/sni.d/mx.own.test.pem";
  EXPECT_EQ(f.read(pem), "OWNKEY\nOWNCERT\nCHAIN\n");
  EXPECT_EQ(f.pf("sni"), "mx.own.test\t" + pem + "\n");
  EXPECT_EQ(f.mainValue("tls_server_sni_maps"), "hash:" + (f.root / "postfix/sni"));
  EXPECT_FALSE(fs::exists(f.root / "postfix/sni.d/gone.test.pem"));
}

TEST(LeanMilters, OpendkimTablesAndSettings) {
  MailFixture f;
  f.set([](config::Config& c) { c.Mail.Stack = "postfix-lean"; });
  model::MailDomain d;
  d.Domain = "example.test";
  d.Owner = "alice";
  d.Mode = "server";
  d.DKIMSelector = "s1";
  d.DKIMKey = "-----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY-----\n";
  ASSERT_TRUE(state::Save(*f.store, kDomainKind, d.Domain, d));
  model::MailDomain other = d;
  other.Domain = "other.test";
  other.DKIMSelector = "";
  ASSERT_TRUE(state::Save(*f.store, kDomainKind, other.Domain, other));
  model::MailDomain bad = d;
  bad.Domain = "bad.test";
  bad.DKIMSelector = "../../x";
  ASSERT_TRUE(state::Save(*f.store, kDomainKind, bad.Domain, bad));
  base::StringWriter log;
  ASSERT_TRUE(f.mail->writeLeanMilters(log));
  std::string etc = f.root / "milter-etc";
  std::string keys = etc + "/opendkim/keys";
  EXPECT_EQ(f.read(etc + "/opendkim/KeyTable"),
            "s1._domainkey.example.test example.test:s1:" + keys +
                "/example.test/s1.private\n"
                "mail._domainkey.other.test other.test:mail:" +
                keys + "/other.test/mail.private\n");
  EXPECT_EQ(f.read(etc + "/opendkim/SigningTable"),
            "*@example.test s1._domainkey.example.test\n"
            "*@other.test mail._domainkey.other.test\n");
  EXPECT_EQ(f.read(keys + "/example.test/s1.private"), d.DKIMKey);
  struct stat st {};
  ASSERT_EQ(::stat((keys + "/example.test/s1.private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(log.str().find("!! opendkim key bad.test"), std::string::npos);
  EXPECT_EQ(f.read(etc + "/opendkim/TrustedHosts"),
            "127.0.0.1\n::1\nlocalhost\nmail.example.test\n");
  std::string conf = f.read(etc + "/opendkim.conf");
  EXPECT_NE(conf.find("\nSocket                  inet:8891@127.0.0.1\n"), std::string::npos)
      << conf;
  EXPECT_NE(conf.find("(TrustedAuthservIDs mail.example.test).\nAuthservID              "
                      "mail.example.test\n"),
            std::string::npos)
      << conf;
  std::string dmarc = f.read(etc + "/opendmarc.conf");
  EXPECT_NE(dmarc.find("\nIgnoreAuthenticatedClients true\nRejectFailures          false\n"),
            std::string::npos)
      << dmarc;
  EXPECT_EQ(f.read(etc + "/default/opendmarc"), "SOCKET=\"inet:8893@127.0.0.1\"\n");
  EXPECT_FALSE(fs::exists(etc + "/clamav/clamav-milter.conf"));

  // With ClamAV on, its milter's settings are written; off again, they stay as they were.
  f.set([](config::Config& c) { c.Mail.ClamAV = true; });
  ASSERT_TRUE(f.mail->writeLeanMilters(log));
  std::string clam = f.read(etc + "/clamav/clamav-milter.conf");
  EXPECT_EQ(clam.rfind("MilterSocket inet:7357@127.0.0.1\nUser clamav\n", 0), 0u) << clam;
  f.set([](config::Config& c) { c.Mail.ClamAV = false; });
  ASSERT_TRUE(f.mail->writeLeanMilters(log));
  EXPECT_EQ(f.read(etc + "/clamav/clamav-milter.conf"), clam);
}

}  // namespace
}  // namespace panel::mail
