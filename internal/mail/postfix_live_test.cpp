// The Postfix stacks for real. Postfix and Exim cannot be installed side by side, so the test
// runs in a private mount namespace whose /usr, /etc, /var, /run and /opt are throw-away
// overlays over the host's: the packages are downloaded first, then the network namespace is
// left for one with only loopback, and the package manager installs and purges from its cache
// inside the overlays. Daemons run through the service-manager stand-in. Nothing outlives the
// namespace.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/io.h"
#include "internal/ledger/ledger.h"
#include "internal/mail/localident.h"
#include "internal/mail/loginpolicy.h"
#include "internal/mail/mail_testing.h"
#include "internal/mail/sendercheck.h"
#include "internal/model/account.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

namespace fs = std::filesystem;
using testing::ImapLoginFrom;
using testing::kSwaksTimeout;
using testing::MailFixture;
using testing::Sh;

constexpr const char* kLeanPkgs =
    "postfix postfix-pcre bogofilter opendkim opendkim-tools opendmarc "
    "postfix-policyd-spf-python postgrey";
constexpr const char* kRemovedPkgs =
    "exim4-daemon-heavy exim4-base exim4-config rspamd redis-server";

// Runs body as root in the overlay namespace described above; false from ready() when the
// packages could not be fetched (no mirror reachable), in which case body does not run.
void InPackageOverlay(const std::function<void()>& body) {
  system::testing::TempDir scratch("mail-overlay");
  system::testing::InPrivateNamespaces([&] {
    system::testing::MountTmpfs(scratch.path());
    for (const char* dir : {"/usr", "/etc", "/var", "/run", "/opt", "/srv"}) {
      system::testing::MountThrowAwayOverlay(scratch.path(), dir);
    }
    system::testing::MountTmpfs("/home");
    int st = 0;
    std::string out = Sh(std::string("flock /tmp/apt.lock env DEBIAN_FRONTEND=noninteractive "
                                     "apt-get -q install -d -y --no-install-recommends ") +
                             kLeanPkgs +
                             " && flock /tmp/apt.lock env DEBIAN_FRONTEND=noninteractive "
                             "apt-get -q install -d -y --reinstall --no-install-recommends " +
                             kRemovedPkgs,
                         &st);
    if (st != 0) {
      std::printf("packages could not be downloaded; Postfix not tested:\n%s\n", out.c_str());
      GTEST_SKIP();
    }
    if (::unshare(CLONE_NEWNET) != 0) system::testing::FailChild("unshare net");
    if (std::system("ip link set lo up") != 0) system::testing::FailChild("lo up");
    body();
  });
}

size_t maildirCount(const std::string& maildir) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(maildir + "/new", ec)) n += e.is_regular_file();
  return n;
}

// Polls cond every 0.1 s for up to tenths tenths of a second: a bound for what never comes, with
// room for a mail stack just installed at five times the processors in load.
bool eventually(const std::function<bool()>& cond, int tenths = 1200) {
  for (int i = 0; i < tenths; ++i) {
    if (cond()) return true;
    ::usleep(100000);
  }
  return false;
}

std::string swaks(const std::string& to) {
  int st = 0;
  std::string out = Sh("swaks --to " + to + " --from info@example.test --server 127.0.0.1:25" +
                           kSwaksTimeout + "--h-Subject 'live test'",
                       &st);
  return st == 0 ? "" : out;
}

// The newest message of a Maildir.
std::string newestMessage(const std::string& maildir) {
  fs::path newest;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(maildir + "/new", ec)) {
    if (newest.empty() || e.last_write_time() > fs::last_write_time(newest)) newest = e.path();
  }
  return newest.empty() ? "" : base::ReadFile(newest.string()).value_or("");
}

size_t dkimSignatures(const std::string& message) {
  size_t n = 0;
  for (size_t at = message.find("DKIM-Signature:"); at != std::string::npos;
       at = message.find("DKIM-Signature:", at + 1))
    ++n;
  return n;
}

// A program of alice's (a site, a cron job) hands a message to Postfix on loopback, or on
// another address of the host.
std::string aliceSends(const std::string& header, int* status,
                       const std::string& server = "127.0.0.1",
                       const std::string& sender = "info@example.test") {
  return Sh("su alice -c \"swaks --to info@example.test --from " + sender + " --server " + server +
                ":25" + kSwaksTimeout + "--h-Subject loopback --h-From '" + header + "'\" 2>&1",
            status);
}

// Her shell's sendmail command, with its arguments, given a message.
std::string aliceSendmail(const std::string& args, const std::string& from, int* status) {
  return Sh("printf 'From: " + from +
                "\\nTo: info@example.test\\nSubject: shell\\n\\nhi\\n' | "
                "su alice -c '/usr/sbin/sendmail " +
                args + "' 2>&1",
            status);
}

bool listening(int port) {
  return Sh("ss -Hltn").find(":" + std::to_string(port) + " ") != std::string::npos;
}

TEST(PostfixLive, StacksSwitchDeliverAndRemove) {
  InPackageOverlay([] {
    // Exim asks the panel's ident service who sends from loopback (swaks runs as root).
    auto ident = IdentService::Start({});
    ASSERT_TRUE(ident) << ident.error().message();
    // Postfix asks the panel's policy service instead, whose socket comes with Postfix.
    auto policy = SenderPolicyService::Start({.RecheckMs = 100});
    ASSERT_TRUE(policy) << policy.error().message();
    MailFixture f(true);
    ledger::Init(*f.store);
    f.set([](config::Config& c) {
      c.Mail.Hostname = "";
      c.Panel.Hostname = "mail.example.test";
      c.Mail.VerifySenderHeaders = false;  // no DNS in here
      c.Webmail.Enabled = true;            // the master login of the webmail
    });
    // Dovecot asks the panel's login policy before every login (SMTP's through Dovecot too)
    // and refuses one it cannot ask about.
    auto logins =
        LoginPolicyService::Start({.KeyPath = f.cfg.Path(std::string(kLoginPolicyKeyFile))});
    ASSERT_TRUE(logins) << logins.error().message();
    auto c = f.cfg.Get();
    testing::SelfSigned("mail.example.test", c->Path(c->TLS.Cert), c->Path(c->TLS.Key));
    Sh("install -d -o redis -g redis /var/log/redis /run/redis; "
       "install -d -o Debian-exim -g adm /var/log/exim4; "
       "install -d -o _rspamd -g _rspamd /var/log/rspamd");
    // What systemd's generators make on a host: Exim's unit from its init script, and the
    // Postfix instance behind the packaged postfix.service.
    testing::WriteFileForTest("/etc/systemd/system/exim4.service",
                              "[Unit]\nDescription=exim\n[Service]\nType=forking\n"
                              "RemainAfterExit=yes\nExecStart=/etc/init.d/exim4 start\n"
                              "ExecStop=/etc/init.d/exim4 stop\n"
                              "ExecReload=/etc/init.d/exim4 reload\n");
    testing::WriteFileForTest("/etc/systemd/system/postfix.service",
                              "[Unit]\nDescription=postfix\n[Service]\nType=forking\n"
                              "RemainAfterExit=yes\nExecStart=/usr/sbin/postfix start\n"
                              "ExecStop=/usr/sbin/postfix stop\n"
                              "ExecReload=/usr/sbin/postfix reload\n");
    int st = 0;
    std::string out = Sh("useradd -m -s /bin/sh alice && id -u alice", &st);
    ASSERT_EQ(st, 0) << out;
    int uid = std::stoi(out);
    std::string maildir = "/home/alice/mail/example.test/info";
    Sh("install -d -o alice -g alice /home/alice/mail /home/alice/mail/example.test " + maildir);
    model::Mailbox box = f.box("info@example.test", "alice", maildir);
    box.UID = box.GID = uid;
    box.PassHash = HashPassword("correct horse").value();
    // Her filter forwards what asks for it to her second mailbox.
    std::string sales = "/home/alice/mail/example.test/sales";
    f.forwardToSecondMailbox(box, sales);
    // Both accounts' domains are signed: bob's key must never sign what alice writes.
    f.domain("example.test", "alice", "server");
    f.domain("other.test", "bob", "server");
    for (const char* name : {"example.test", "other.test"}) {
      model::MailDomain d = *state::Load<model::MailDomain>(*f.store, kDomainKind, name);
      d.DKIMKey = GenerateDKIM().value().PrivatePEM;
      ASSERT_TRUE(state::Save(*f.store, kDomainKind, d.Domain, d));
    }

    // Bob, another account, whose filter redirects to his second mailbox.
    testing::MailRedirectAcross bob = testing::MailRedirectAcross::Make(f, "other.test");
    {
      model::Mailbox bobInfo = f.mail->Get("info@other.test").value();
      bobInfo.PassHash = HashPassword("bob horse").value();
      ASSERT_TRUE(f.mail->Save(bobInfo));
    }
    f.fwd("fwd@other.test", {"sales@other.test"}, false, "bob");
    model::Account bobAccount;
    bobAccount.Username = "bob";
    ASSERT_TRUE(state::Save(*f.store, "accounts", "bob", bobAccount));
    // The administrator's mailbox, away.
    const std::string bossDir = testing::AdminMailboxAway(f);
    base::StringWriter log;
    auto r = f.mail->Install(log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();

    // Exim + rspamd → Postfix + lean milters, relaying through a smarthost with a login.
    f.set([](config::Config& c) {
      c.Mail.Smarthost = "127.0.0.1:2525";
      c.Mail.SmarthostUser = "relay";
      c.Mail.SmarthostPass = "s3cret";
    });
    log = {};
    r = f.mail->Switch("postfix-lean", log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_NE(log.str().find("==> switched to Postfix + lean milters\n"), std::string::npos);
    EXPECT_NE(log.str().find("==> removing the old Exim stack\n"), std::string::npos);
    EXPECT_NE(log.str().find("==> removing rspamd + Redis"), std::string::npos);
    EXPECT_EQ(f.cfg.Get()->Mail.Stack, "postfix-lean");
    EXPECT_FALSE(fs::exists("/etc/exim4"));
    EXPECT_FALSE(fs::exists("/usr/sbin/exim4"));
    EXPECT_FALSE(fs::exists("/usr/bin/rspamd"));
    EXPECT_TRUE(system::DebconfHolds("/var/cache/debconf/config.dat", "postfix/main_mailer_type",
                                     "No configuration"))
        << "Postfix's package was told to leave main.cf alone";
    out = Sh("postfix check", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "") << "postfix check warns";
    out = Sh("(postconf -n >/dev/null)");
    EXPECT_EQ(out, "") << "postconf warns";
    // The relay login's map is built with the others, once main.cf is there for postmap.
    EXPECT_EQ(Sh("postmap -q '[127.0.0.1]:2525' hash:/etc/postfix/sasl_passwd"), "relay:s3cret\n")
        << log.str();
    out = Sh("postconf -h smtpd_milters");
    EXPECT_EQ(out, "inet:127.0.0.1:8891, inet:127.0.0.1:8893\n");
    out = Sh("opendkim -n", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(f.read("/etc/opendkim/SigningTable").find("*@example.test mail._domainkey."),
              std::string::npos);
    ASSERT_TRUE(eventually([] { return listening(25); })) << Sh("ss -Hltn") << log.str();
    EXPECT_EQ(swaks("info@example.test"), "");
    EXPECT_TRUE(eventually([&] { return maildirCount(maildir) == 1; }))
        << f.read("/var/log/mail.log");

    // A program of alice's sends as her account only: a From of bob's domain is refused, her
    // own is signed with her key.
    out = aliceSends("CEO <ceo@other.test>", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("550 5.7.1 From address not permitted for local user alice"),
              std::string::npos)
        << out;
    // Nor through the host's public address, nor as the host's own administrator. (The lean
    // stack greylists a client outside mynetworks before DATA, so at the public address only
    // the envelope can be tried here.)
    Sh("ip addr add 198.51.100.10/32 dev lo");
    struct Attack {
      std::string name, header, server, sender, want;
    } attacks[] = {
        {"envelope, public address", "info@other.test", "198.51.100.10", "info@other.test",
         "Sender address not permitted for local user alice"},
        {"From as the host's administrator", "Server Administrator <root@mail.example.test>",
         "127.0.0.1", "alice@mail.example.test",
         "550 5.7.1 From address not permitted for local user alice"},
        {"envelope as the host's administrator", "alice@mail.example.test", "198.51.100.10",
         "root@mail.example.test", "Sender address not permitted for local user alice"},
    };
    for (const Attack& a : attacks) {
      SCOPED_TRACE(a.name);
      out = aliceSends(a.header, &st, a.server, a.sender);
      EXPECT_NE(st, 0) << out;
      EXPECT_NE(out.find(a.want), std::string::npos) << out;
    }
    out = aliceSends("Info <info@example.test>", &st);
    EXPECT_EQ(st, 0) << out;
    ASSERT_TRUE(eventually([&] { return maildirCount(maildir) == 2; }))
        << f.read("/var/log/mail.log");
    EXPECT_NE(newestMessage(maildir).find("d=example.test;"), std::string::npos)
        << newestMessage(maildir);
    // So does her shell's sendmail: another account's envelope is refused at once, its From
    // when Postfix picks the message up; her own is signed.
    out = aliceSendmail("-f x@other.test info@example.test", "info@example.test", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("not authorized to use sender='x@other.test'"), std::string::npos) << out;
    out = aliceSendmail("-t", "CEO <ceo@other.test>", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(eventually([&] {
      return f.read("/var/log/mail.log")
                 .find("5.7.1 From address not permitted for local user alice;") !=
             std::string::npos;
    })) << f.read("/var/log/mail.log");
    out = aliceSendmail("-t", "info@example.test", &st);
    EXPECT_EQ(st, 0) << out;
    ASSERT_TRUE(eventually([&] { return maildirCount(maildir) == 3; }))
        << f.read("/var/log/mail.log");
    EXPECT_NE(newestMessage(maildir).find("d=example.test;"), std::string::npos)
        << newestMessage(maildir);
    EXPECT_NE(newestMessage(maildir).find("Subject: shell"), std::string::npos);
    // A message from outside that her filter forwards leaves by her sendmail command from her
    // mailbox's address, its From kept and signed by no key of ours.
    out =
        Sh(std::string("swaks --to info@example.test --from friend@elsewhere.test --server "
                       "127.0.0.1:25") +
               kSwaksTimeout + "--h-From 'Friend <friend@elsewhere.test>' --h-Subject 'forward me'",
           &st);
    EXPECT_EQ(st, 0) << out;
    ASSERT_TRUE(eventually([&] { return maildirCount(sales) == 1; }))
        << out << f.read("/var/log/mail.log");
    std::string forwarded = newestMessage(sales);
    EXPECT_NE(forwarded.find("Return-Path: <info@example.test>"), std::string::npos) << forwarded;
    EXPECT_NE(forwarded.find("From: Friend <friend@elsewhere.test>"), std::string::npos);
    EXPECT_EQ(forwarded.find("DKIM-Signature"), std::string::npos) << forwarded;
    EXPECT_EQ(maildirCount(maildir), 3u);
    EXPECT_NE(f.read("/var/log/mail.log").find("postfix/delivery/smtpd"), std::string::npos)
        << "the redirect came through the delivery agent's channel";

    // Bob's filter redirects what alice (another account, logged in) writes to his mailbox:
    // it reaches his second mailbox from his mailbox's address, alice's From and signature
    // kept, and his key signs nothing of hers.
    out = testing::AliceWritesToBob(&st);
    EXPECT_EQ(st, 0) << out;
    ASSERT_TRUE(eventually([&] { return maildirCount(bob.sales) == 1; }))
        << f.read("/var/log/mail.log") << Sh("postqueue -p");
    forwarded = newestMessage(bob.sales);
    EXPECT_NE(forwarded.find("Return-Path: <info@other.test>"), std::string::npos) << forwarded;
    EXPECT_NE(forwarded.find("From: Alice <info@example.test>"), std::string::npos);
    EXPECT_EQ(forwarded.find("d=other.test;"), std::string::npos) << forwarded;
    // Her submission is signed once, by her key.
    EXPECT_EQ(dkimSignatures(forwarded), 1u) << forwarded;
    EXPECT_NE(forwarded.find("d=example.test;"), std::string::npos) << forwarded;
    EXPECT_EQ(Sh("postqueue -p").find("other.test"), std::string::npos) << Sh("postqueue -p");
    // A tenant's program cannot use the delivery agent's channel, whatever it sends as.
    testing::AliceCannotUseTheDeliveryChannel(kDeliveryPort);
    // The administrator's mailbox delivers as vmail: it keeps its copy, and its auto-reply
    // leaves from its own address.
    out =
        Sh(std::string("swaks --to boss@admin.test --from info@other.test --server 127.0.0.1:25") +
               kSwaksTimeout + "--h-Subject 'are you there'",
           &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(eventually([&] { return maildirCount(bossDir) == 1; }))
        << f.read("/var/log/mail.log");
    ASSERT_TRUE(eventually([&] { return maildirCount(bob.info) == 1; }))
        << f.read("/var/log/mail.log") << Sh("postqueue -p");
    std::string reply = newestMessage(bob.info);
    EXPECT_NE(reply.find("Back on Monday."), std::string::npos) << reply;
    EXPECT_NE(reply.find("Return-Path: <boss@admin.test>"), std::string::npos) << reply;
    // While the panel's check is down, her mail waits.
    policy->reset();
    out = aliceSends("info@example.test", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("451 4.7.1"), std::string::npos) << out;
    policy = SenderPolicyService::Start({.RecheckMs = 100});
    ASSERT_TRUE(policy) << policy.error().message();

    // Postfix + lean milters → Postfix + rspamd: only the milters go.
    log = {};
    r = f.mail->Switch("postfix-rspamd", log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_NE(log.str().find("==> removing the lean milters"), std::string::npos);
    EXPECT_EQ(log.str().find("==> removing the old Postfix stack"), std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/opendkim"));
    EXPECT_FALSE(fs::exists("/etc/opendkim.conf"));
    EXPECT_FALSE(fs::exists("/etc/opendmarc.conf"));
    out = Sh("postfix check", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_EQ(Sh("(postconf -n >/dev/null)"), "");
    EXPECT_EQ(Sh("postconf -h smtpd_milters"), "inet:127.0.0.1:11332\n");
    ASSERT_TRUE(eventually([] { return listening(25); })) << Sh("ss -Hltn");
    EXPECT_EQ(swaks("info@example.test"), "");
    EXPECT_TRUE(eventually([&] { return maildirCount(maildir) == 4; }))
        << f.read("/var/log/mail.log");
    out = aliceSends("CEO <ceo@other.test>", &st);
    EXPECT_NE(out.find("550 5.7.1 From address not permitted for local user alice"),
              std::string::npos)
        << out;
    // A login submits as its own account's domains only, in the envelope and in From.
    ASSERT_TRUE(eventually([] { return listening(587); })) << Sh("ss -Hltn");
    std::string submit =
        "swaks --server 127.0.0.1:587 -tls --auth PLAIN --auth-user info@example.test "
        "--auth-password 'correct horse' --to info@example.test" +
        std::string(kSwaksTimeout) + "--from ";
    out = Sh(submit + "someone@elsewhere.test", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("not owned by user info@example.test"), std::string::npos) << out;
    out = Sh(submit + "info@example.test --h-From 'CEO <ceo@other.test>'", &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("550 5.7.1 From address not permitted for this login"), std::string::npos)
        << out;
    out = Sh(submit + "info@example.test", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(eventually([&] { return maildirCount(maildir) == 5; }))
        << f.read("/var/log/mail.log");
    // Never signed twice.
    EXPECT_LE(dkimSignatures(newestMessage(maildir)), 1u) << newestMessage(maildir);
    // A login's From must name someone, in plain host-name letters.
    for (const char* from :
         {"--header 'From:'", "--h-From \"$(printf 'info@other.test\\342\\200\\213')\""}) {
      SCOPED_TRACE(from);
      out = Sh(submit + "info@example.test " + from, &st);
      EXPECT_NE(st, 0) << out;
      EXPECT_NE(out.find("550 5.7.1 From address not permitted for this login"), std::string::npos)
          << out;
    }
    // A suspended account (bob's): mail for its domain is refused for now, whoever sends it,
    // and what is queued for it waits; its mailboxes sign in nowhere, the webmail's master
    // login included, and its programs send nothing. Lifted, the mail that waited is
    // delivered and all of it works again; and so on a second time.
    const std::string master = f.mail->webmailMasterSecret().value();
    auto submitFrom = [](const std::string& src, const std::string& user, const std::string& pass,
                         int* status) {
      return Sh("swaks --server 127.0.0.1:587 -tls --auth PLAIN --auth-user " + user +
                    " --auth-password '" + pass + "' --from " + user +
                    " --to sales@other.test --local-interface " + src + kSwaksTimeout +
                    "--h-Subject 'submitted' 2>&1",
                status);
    };
    struct Phase {
      const char* name;
      bool suspended;
    } phases[] = {
        {"suspended", true}, {"lifted", false}, {"suspended again", true}, {"lifted again", false}};
    bool counted = false;
    for (const Phase& p : phases) {
      SCOPED_TRACE(p.name);
      size_t infoBefore = maildirCount(bob.info), salesBefore = maildirCount(bob.sales);
      bobAccount.Suspended = p.suspended;
      ASSERT_TRUE(state::Save(*f.store, "accounts", "bob", bobAccount));
      log = {};
      r = f.mail->ApplySuspension("bob", p.suspended, log);
      ASSERT_TRUE(r) << r.error().message() << log.str();
      if (!p.suspended) {
        // What waited in the queue is delivered at once.
        EXPECT_TRUE(eventually([&] { return maildirCount(bob.info) == infoBefore + 1; }))
            << f.read("/var/log/mail.log") << Sh("postqueue -p");
        EXPECT_NE(newestMessage(bob.info).find("held while suspended"), std::string::npos);
        EXPECT_TRUE(eventually([] {
          return Sh("postqueue -p").find("info@other.test") == std::string::npos;
        })) << Sh("postqueue -p");
      }
      // Mail from anyone to the domain, a forwarder of it too.
      for (const char* rcpt : {"info@other.test", "fwd@other.test"}) {
        SCOPED_TRACE(rcpt);
        out = swaks(rcpt);
        if (p.suspended) {
          EXPECT_NE(out.find("451 4.2.1"), std::string::npos) << out;
          EXPECT_NE(out.find("Mailbox temporarily unavailable, try again later"), std::string::npos)
              << out;
        } else {
          EXPECT_EQ(out, "");
        }
      }
      // Its mailbox signs in over IMAP, by the webmail's master login and on the submission
      // port only while it is not suspended.
      out = ImapLoginFrom("127.0.0.1", "info@other.test", "bob horse");
      EXPECT_NE(out.find(p.suspended ? "AUTHENTICATIONFAILED" : "logged in"), std::string::npos)
          << out;
      out = ImapLoginFrom("127.0.0.1", "info@other.test*webmail", master);
      EXPECT_NE(out.find(p.suspended ? "refused:" : "logged in"), std::string::npos) << out;
      out = submitFrom("127.0.0.1", "info@other.test", "bob horse", &st);
      EXPECT_EQ(st == 0, !p.suspended) << out;
      if (p.suspended && !counted) {
        // Its client retrying the right password guesses nothing: past the ten failed logins
        // that close an address, others behind the same one still sign in.
        counted = true;
        for (int i = 0; i < 11; ++i) {
          SCOPED_TRACE(i);
          out = ImapLoginFrom("198.51.100.10", "info@other.test", "bob horse");
          EXPECT_NE(out.find("AUTHENTICATIONFAILED"), std::string::npos) << out;
          out = submitFrom("198.51.100.10", "info@other.test", "bob horse", &st);
          EXPECT_NE(st, 0) << out;
        }
        out = ImapLoginFrom("198.51.100.10", "info@example.test", "correct horse");
        EXPECT_NE(out.find("logged in"), std::string::npos) << out;
        out = submitFrom("198.51.100.10", "info@example.test", "correct horse", &st);
        EXPECT_NE(out.find("235 2.7.0 Authentication successful"), std::string::npos) << out;
      }
      // Its programs, by the sendmail command and over SMTP.
      out =
          Sh("printf 'Subject: by sendmail\\n\\nhi\\n' | su bob -c '/usr/sbin/sendmail "
             "sales@other.test' 2>&1",
             &st);
      if (p.suspended) {
        EXPECT_NE(st, 0) << out;
        EXPECT_NE(out.find("is not allowed to submit mail"), std::string::npos) << out;
      } else {
        EXPECT_EQ(st, 0) << out;
      }
      out =
          Sh("su bob -c \"swaks --to sales@other.test --from info@other.test --server "
             "127.0.0.1:25" +
                 std::string(kSwaksTimeout) + "--h-Subject program\" 2>&1",
             &st);
      if (p.suspended) {
        EXPECT_NE(st, 0) << out;
        EXPECT_NE(out.find("Sending suspended for local user bob"), std::string::npos) << out;
        // Handed over on this host, its mail waits in the queue.
        out =
            Sh("printf 'Subject: waiting\\n\\nheld while suspended\\n' | /usr/sbin/sendmail "
               "info@other.test",
               &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(eventually([] {
          return Sh("postqueue -p").find("Mailbox temporarily unavailable") != std::string::npos;
        })) << Sh("postqueue -p")
            << f.read("/var/log/mail.log");
        EXPECT_EQ(maildirCount(bob.info), infoBefore);
        EXPECT_EQ(maildirCount(bob.sales), salesBefore);
      } else {
        EXPECT_EQ(st, 0) << out;
        // The forwarder's, the login's and the two programs' messages.
        EXPECT_TRUE(eventually([&] {
          return maildirCount(bob.info) == infoBefore + 2 &&
                 maildirCount(bob.sales) == salesBefore + 4;
        })) << maildirCount(bob.info)
            << " " << maildirCount(bob.sales) << f.read("/var/log/mail.log");
      }
    }

    // A catch-all takes only what no mailbox of its domain takes.
    auto setCatchAll = [&](const std::string& to) {
      model::MailDomain d = *state::Load<model::MailDomain>(*f.store, kDomainKind, "example.test");
      d.CatchAll = to;
      ASSERT_TRUE(state::Save(*f.store, kDomainKind, d.Domain, d));
      base::StringWriter reloadLog;
      auto reloaded = f.mail->Reload(reloadLog);
      ASSERT_TRUE(reloaded) << reloaded.error().message() << reloadLog.str();
    };
    setCatchAll("sales@example.test");
    EXPECT_EQ(swaks("info@example.test"), "");
    EXPECT_EQ(swaks("whoever@example.test"), "");
    EXPECT_TRUE(eventually([&] { return maildirCount(maildir) == 6 && maildirCount(sales) == 2; }))
        << maildirCount(maildir) << " " << maildirCount(sales) << f.read("/var/log/mail.log");
    setCatchAll("");

    // Mail bound to one address: Postfix listens there and on loopback only, which it takes
    // only when it starts again; bound to every address again, it listens on all of them.
    struct Bind {
      const char* name;
      const char* address;
      bool everywhere;
    } binds[] = {{"one address", "198.51.100.10", false}, {"every address", "", true}};
    for (const Bind& b : binds) {
      SCOPED_TRACE(b.name);
      f.set([&](config::Config& c) { c.Network.MailBind = b.address; });
      log = {};
      r = f.mail->Apply(log);
      ASSERT_TRUE(r) << r.error().message() << log.str();
      EXPECT_TRUE(eventually([&] {
        std::string ports = Sh("ss -Hltn");
        bool wildcard = ports.find("0.0.0.0:25 ") != std::string::npos;
        bool bound = ports.find("198.51.100.10:25 ") != std::string::npos;
        return listening(25) && wildcard == b.everywhere && bound != b.everywhere;
      })) << Sh("ss -Hltn")
          << log.str();
    }

    // A map postmap cannot build fails the apply, which puts the files back; once the fault is
    // gone, the next apply builds it.
    Sh("rm -f /etc/postfix/virtual_domains.db && mkdir /etc/postfix/virtual_domains.db");
    log = {};
    r = f.mail->Apply(log);
    ASSERT_FALSE(r) << log.str();
    EXPECT_NE(r.error().message().find("postmap hash:/etc/postfix/virtual_domains failed"),
              std::string::npos)
        << r.error().message();
    Sh("rm -rf /etc/postfix/virtual_domains.db");
    log = {};
    r = f.mail->Apply(log);
    ASSERT_TRUE(r) << r.error().message() << log.str();
    EXPECT_EQ(Sh("postmap -q example.test hash:/etc/postfix/virtual_domains"), "OK\n");
    // An unknown local recipient is refused; mail for outside waits for a smarthost that does
    // not answer.
    EXPECT_NE(swaks("nobody@example.test"), "");
    f.set([](config::Config& c) { c.Mail.Smarthost = "127.0.0.1:2525"; });
    r = f.mail->Apply(log);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Sh("postconf -h relayhost"), "[127.0.0.1]:2525\n");
    EXPECT_EQ(swaks("far@remote.test"), "");
    EXPECT_EQ(swaks("other@remote.test"), "");
    EXPECT_TRUE(eventually([] {
      return Sh("postqueue -p").find("(deferred") != std::string::npos ||
             Sh("postqueue -p").find("Connection refused") != std::string::npos;
    })) << Sh("postqueue -p");
    if (const char* keep = std::getenv("MAIL_LOG_FIXTURE_DIR")) {
      Sh(std::string("postqueue -j > ") + keep + "/postqueue-j; postqueue -p > " + keep +
         "/postqueue-p");
    }
    // Accepted mail is not dropped with the old MTA: no switch while it waits in the queue.
    int queued = std::stoi(Sh("postqueue -j | grep -c '^{'"));
    EXPECT_GE(queued, 2);
    log = {};
    r = f.mail->Switch("exim-rspamd", log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "switch not started: the Postfix queue holds " + std::to_string(queued) +
                  " message(s); deliver or delete them in the queue console first");
    EXPECT_EQ(f.cfg.Get()->Mail.Stack, "postfix-rspamd");
    EXPECT_TRUE(listening(25));
    Sh("postsuper -d ALL");

    // A switch whose packages cannot be installed comes back to where it began.
    {
      system::testing::FakeTools broken;
      broken.Add("apt-get", "exit 100");
      log = {};
      r = f.mail->Switch("exim-rspamd", log);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "switch failed (package install failed) — rolled back to Postfix + rspamd "
                "(milter)");
      EXPECT_NE(log.str().find("!! package install failed — rolling back to Postfix + rspamd "
                               "(milter)\n"),
                std::string::npos);
      EXPECT_EQ(f.cfg.Get()->Mail.Stack, "postfix-rspamd");
    }
    ASSERT_TRUE(eventually([] { return listening(25); })) << Sh("ss -Hltn") << log.str();
    EXPECT_EQ(swaks("info@example.test"), "");
    EXPECT_TRUE(eventually([&] { return maildirCount(maildir) == 7; }));

    // The log Postfix wrote, for the collector's fixtures.
    if (const char* keep = std::getenv("MAIL_LOG_FIXTURE_DIR")) {
      Sh(std::string("cp /var/log/mail.log ") + keep + "/postfix-maillog");
    }

    // Postfix + rspamd → Exim + rspamd: Postfix goes, rspamd stays.
    log = {};
    r = f.mail->Switch("exim-rspamd", log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_NE(log.str().find("==> removing the old Postfix stack\n"), std::string::npos);
    EXPECT_EQ(log.str().find("==> removing rspamd"), std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/postfix"));
    EXPECT_TRUE(fs::exists("/usr/bin/rspamd"));
    out = Sh("/usr/sbin/exim4 -bV", &st);
    EXPECT_EQ(st, 0) << out;
    ASSERT_TRUE(eventually([] { return listening(25); })) << Sh("ss -Hltn");
    EXPECT_EQ(swaks("info@example.test"), "");
    EXPECT_TRUE(eventually([&] { return maildirCount(maildir) == 8; }))
        << f.read("/var/log/exim4/mainlog");
    EXPECT_EQ(swaks("far@remote.test"), "");
    EXPECT_TRUE(
        eventually([] { return Sh("exim -bp").find("far@remote.test") != std::string::npos; }));
    // The queue run delivers in the foreground: it ends once each delivery has ended.
    Sh("exim -qff");
    if (const char* keep = std::getenv("MAIL_LOG_FIXTURE_DIR")) {
      Sh(std::string("exim -bp > ") + keep + "/exim-bp");
    }
    if (const char* keep = std::getenv("MAIL_LOG_FIXTURE_DIR")) {
      Sh(std::string("cp /var/log/exim4/mainlog ") + keep + "/exim-mainlog");
    }

    // Removing the mail server purges the stack and leaves the mailboxes.
    log = {};
    r = f.mail->Uninstall(log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_FALSE(f.cfg.Get()->Mail.Installed);
    EXPECT_EQ(f.cfg.Get()->Mail.Stack, "");
    EXPECT_FALSE(fs::exists("/usr/sbin/exim4"));
    EXPECT_FALSE(fs::exists("/etc/dovecot"));
    EXPECT_EQ(maildirCount(maildir), 8u);
    EXPECT_TRUE(f.mail->Exists("info@example.test"));
    r = f.mail->Uninstall(log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no mail server is installed");
  });
}

}  // namespace
}  // namespace panel::mail
