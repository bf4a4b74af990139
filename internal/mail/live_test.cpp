// The whole stack on a fresh root, in a private mount, process and network namespace with only
// loopback: Install through the service-manager stand-in (the packages are on this host
// already, so the package manager is a stand-in too), then mail through the real Exim into a
// Dovecot Maildir, by SMTP and by quillpost, and logins through Dovecot.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/base/strings.h"
#include "internal/dns/manager.h"
#include "internal/ledger/ledger.h"
#include "internal/mail/listen.h"
#include "internal/mail/localident.h"
#include "internal/mail/loginpolicy.h"
#include "internal/mail/mail_testing.h"
#include "internal/mail/webmail.h"
#include "internal/model/account.h"
#include "internal/ssotoken/ssotoken.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/proc.h"

namespace panel::mail {
namespace {

namespace fs = std::filesystem;
using testing::ImapLoginFrom;
using testing::kSwaksTimeout;
using testing::MailFixture;
using testing::Sh;

std::string quillpostBinary() {
  return fs::path(system::OwnProgram()).parent_path().parent_path().parent_path() /
         "cmd/panel/quillpost";
}

size_t newMessages(const std::string& maildir) {
  size_t n = 0;
  if (!fs::exists(maildir + "/new")) return 0;
  for (auto& e : fs::directory_iterator(maildir + "/new")) n += e.is_regular_file();
  return n;
}

// Polls cond every 0.1 s for up to tenths tenths of a second. The bound is for what never
// comes: a delivery through rspamd and Dovecot takes a second on a quiet machine and tens of
// seconds at five times its processors in load beside the other mail tests.
bool waitFor(const std::function<bool()>& cond, int tenths = 1200) {
  for (int i = 0; i < tenths; ++i) {
    if (cond()) return true;
    ::usleep(100000);
  }
  return false;
}

// Whether Exim's queue empties: a message is taken off it only after its delivery wrote the
// mailbox, and one that is deferred stays queued for its retry, far longer than the bound.
bool queueEmpties() {
  return waitFor([] { return Sh("exim -bpc") == "0\n"; });
}

TEST(MailLive, InstallThenDeliverAndLogIn) {
  std::string quillpost = quillpostBinary();
  ASSERT_TRUE(fs::exists(quillpost)) << quillpost;
  system::testing::InSandbox(
      [&] {
        MailFixture f(true);
        ledger::Init(*f.store);
        f.set([](config::Config& c) {
          c.Mail.Hostname = "";
          c.Panel.Hostname = "mail.example.test";
          c.Webmail.Enabled = true;
          // No DNS in here: senders cannot be verified.
          c.Mail.VerifySenderHeaders = false;
        });
        auto c = f.cfg.Get();
        testing::SelfSigned("mail.example.test", c->Path(c->TLS.Cert), c->Path(c->TLS.Key));
        // The host's public address, which its programs may also send to.
        Sh("ip addr add 198.51.100.10/32 dev lo");
        // What the packages leave on a host, which the sandbox's empty /var/log lacks.
        Sh("install -d -o redis -g redis /var/log/redis /run/redis; "
           "install -d -o Debian-exim -g adm /var/log/exim4; "
           "install -d -o _rspamd -g _rspamd /var/log/rspamd");
        // Exim ships an init script only; on a host systemd's SysV generator makes its unit.
        testing::WriteFileForTest("/etc/systemd/system/exim4.service",
                                  "[Unit]\nDescription=LSB: exim Mail Transport Agent\n"
                                  "[Service]\nType=forking\nRemainAfterExit=yes\n"
                                  "ExecStart=/etc/init.d/exim4 start\n"
                                  "ExecStop=/etc/init.d/exim4 stop\n"
                                  "ExecReload=/etc/init.d/exim4 reload\n");
        int st = 0;
        std::string out = Sh("useradd -m -s /bin/sh alice && id -u alice", &st);
        ASSERT_EQ(st, 0) << out;
        int uid = std::stoi(out);
        std::string maildir = "/home/alice/mail/example.test/info";
        Sh("install -d -o alice -g alice /home/alice/mail /home/alice/mail/example.test " +
           maildir);

        model::Mailbox box = f.box("info@example.test", "alice", maildir);
        box.UID = box.GID = uid;
        box.PassHash = HashPassword("correct horse").value();
        // Her filter forwards what asks for it to her second mailbox.
        std::string sales = "/home/alice/mail/example.test/sales";
        f.forwardToSecondMailbox(box, sales);
        f.domain("example.test", "alice", "server");
        f.domain("other.test", "bob", "server");

        // Bob, another account, whose filter redirects to his second mailbox.
        testing::MailRedirectAcross bob = testing::MailRedirectAcross::Make(f, "other.test");

        system::testing::FakeTools tools;
        tools.Add("apt-get");
        base::StringWriter log;
        auto r = f.mail->Install(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        EXPECT_NE(tools.calls().find("apt-get -o DPkg::Lock::Timeout=300 install -y "
                                     "--no-install-recommends "),
                  std::string::npos)
            << tools.calls();
        EXPECT_NE(log.str().find("==> Exim + rspamd installed and running\n"), std::string::npos);
        EXPECT_TRUE(f.cfg.Get()->Mail.Installed);
        EXPECT_EQ(f.cfg.Get()->Mail.Hostname, "mail.example.test");
        EXPECT_TRUE(fs::exists("/etc/dovecot/dovecot.conf.orig"));
        EXPECT_EQ(f.read("/etc/exim4/update-exim4.conf.conf"), "dc_use_split_config='false'\n");
        EXPECT_NE(f.read("/etc/systemd/system/exim4.service.d/10-panel-order.conf")
                      .find("\nAfter=rspamd.service dovecot.service\n"),
                  std::string::npos);
        out = Sh("/usr/sbin/exim4 -bV", &st);
        EXPECT_EQ(st, 0) << out;
        out = Sh("doveconf -n >/dev/null", &st);
        EXPECT_EQ(st, 0) << out;
        auto entries = ledger::List();
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ(entries->front().Component, "mail");
        EXPECT_EQ(entries->front().Title, "Exim + rspamd");

        // The host's ident service names the login behind each loopback client.
        auto ident = IdentService::Start({});
        ASSERT_TRUE(ident) << ident.error().message();
        // Dovecot asks the panel's login policy before every login, SMTP's through Dovecot
        // included, and refuses one it cannot ask about: the service runs from the start, as
        // in the panel (3 failures close an address here, 10 in the panel: Dovecot's own delay
        // after each failure makes ten slow to reach).
        auto policy = LoginPolicyService::Start(
            {.KeyPath = f.cfg.Path(std::string(kLoginPolicyKeyFile)), .Guard = {.Limit = 3}});
        ASSERT_TRUE(policy) << policy.error().message();
        // Whether the service, asked as Dovecot asks it, has closed the address: it counts a
        // failure when Dovecot reports it, which may come after the client heard of it.
        const std::string policyKey(
            base::TrimSpace(f.read(f.cfg.Path(std::string(kLoginPolicyKeyFile)))));
        auto closed = [&](const std::string& addr) {
          return Sh("curl -s -m 20 -H 'X-API-Key: " + policyKey + "' --data '{\"remote\":\"" +
                    addr +
                    "\",\"login\":\"info@example.test\",\"user\":\"info@example.test\"}' "
                    "'http://127.0.0.1:" +
                    std::to_string(kLoginPolicyPort) + "/?command=allow'")
                     .find("\"status\":-1") != std::string::npos;
        };

        // Mail by SMTP reaches the Maildir.
        ASSERT_TRUE(waitFor([] { return Sh("ss -Hltn").find(":25 ") != std::string::npos; }))
            << Sh("ss -Hltn") << Sh("systemctl status exim4");
        out =
            Sh("swaks --to info@example.test --from info@example.test --server 127.0.0.1:25 "
               "--timeout 20",
               &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(waitFor([&] { return newMessages(maildir) == 1; }))
            << out << f.read("/var/log/exim4/mainlog") << Sh("journalctl -u dovecot");

        // And so does a message a tenant hands to quillpost.
        out =
            Sh("printf 'To: info@example.test\\n\\nhi\\n' | setpriv --reuid=alice --regid=alice "
               "--init-groups " +
                   quillpost + " -t",
               &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(waitFor([&] { return newMessages(maildir) == 2; }))
            << out << f.read("/var/log/exim4/mainlog");

        // A tenant's program cannot send as another account's domain, in the envelope or in
        // From, though it connects from the host itself without a login.
        struct Spoof {
          std::string name, flags, header, want;
        } spoofs[] = {
            {"envelope", "-f ceo@other.test", "",
             "Sender address not permitted for local user alice"},
            {"header", "-f info@example.test", "From: CEO <ceo@other.test>\\n",
             "From address not permitted for local user alice"},
        };
        for (const Spoof& sp : spoofs) {
          SCOPED_TRACE(sp.name);
          out = Sh("printf '" + sp.header +
                       "To: info@example.test\\n\\nhi\\n' | setpriv --reuid=alice "
                       "--regid=alice --init-groups " +
                       quillpost + " -t " + sp.flags + " 2>&1",
                   &st);
          EXPECT_NE(st, 0) << out;
          EXPECT_NE(out.find(sp.want), std::string::npos) << out;
        }
        // Nor over SMTP to the host's public address, nor as the host's own administrator.
        auto asAlice = [&](const std::string& args) {
          return Sh(
              "setpriv --reuid=alice --regid=alice --init-groups swaks --to "
              "info@example.test --timeout 20 " +
                  args + " 2>&1",
              &st);
        };
        struct Attack {
          std::string name, args, want;
        } attacks[] = {
            {"envelope, public address",
             "--server 198.51.100.10:25 --from info@other.test --h-From info@other.test",
             "Sender address not permitted for local user alice"},
            {"From, public address",
             "--server 198.51.100.10:25 --from info@example.test --h-From info@other.test",
             "From address not permitted for local user alice"},
            {"From as the host's administrator",
             "--server 127.0.0.1:25 --from alice@mail.example.test "
             "--h-From 'Server Administrator <root@mail.example.test>'",
             "From address not permitted for local user alice"},
            {"envelope as the host's administrator",
             "--server 198.51.100.10:25 --from root@mail.example.test",
             "Sender address not permitted for local user alice"},
        };
        for (const Attack& a : attacks) {
          SCOPED_TRACE(a.name);
          out = asAlice(a.args);
          EXPECT_NE(st, 0) << out;
          EXPECT_NE(out.find(a.want), std::string::npos) << out;
        }
        out =
            Sh("printf 'From: Server Administrator <root@mail.example.test>\\nTo: "
               "info@example.test\\n\\nYour account will be suspended\\n' | setpriv "
               "--reuid=alice --regid=alice --init-groups " +
                   quillpost + " -t 2>&1",
               &st);
        // quillpost takes its envelope from From, so the refusal comes at the envelope.
        EXPECT_NE(st, 0) << out;
        EXPECT_NE(out.find("address not permitted for local user alice"), std::string::npos) << out;
        // Her own address at the host's name she may use, at the public address too.
        out = asAlice(
            "--server 198.51.100.10:25 --from alice@mail.example.test "
            "--h-From 'Alice <alice@mail.example.test>'");
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(waitFor([&] { return newMessages(maildir) == 3; }))
            << out << f.read("/var/log/exim4/mainlog");

        // rspamd's controller is on no TCP port and its socket is rspamd's own: a tenant can
        // neither read nor change its settings; root (the panel) can.
        // rspamd takes a while to compile its rules at start.
        ASSERT_TRUE(waitFor([] { return fs::exists(std::string(kRspamdController)); }, 3000))
            << Sh("systemctl status rspamd; ss -Hlx");
        EXPECT_EQ(Sh("ss -Hltn").find(":11334 "), std::string::npos) << Sh("ss -Hltn");
        out =
            Sh("setpriv --reuid=alice --regid=alice --init-groups curl -s -m 5 "
               "http://127.0.0.1:11334/auth",
               &st);
        EXPECT_NE(st, 0) << out;
        out = Sh("setpriv --reuid=alice --regid=alice --init-groups rspamc -h " +
                     std::string(kRspamdController) + " stat",
                 &st);
        EXPECT_NE(st, 0) << out;
        out = Sh("rspamc -h " + std::string(kRspamdController) + " stat", &st);
        EXPECT_EQ(st, 0) << out;
        // A message she puts into Junk still teaches rspamd, through Dovecot's learning service.
        testing::WriteFileForTest(
            "/tmp/junk.py",
            "import imaplib, sys\n"
            "words = ' '.join('cheap offer number %d buy now' % i for i in range(40))\n"
            "m = imaplib.IMAP4('127.0.0.1')\n"
            "m.login('info@example.test', 'correct horse')\n"
            "msg = ('From: x@elsewhere.test\\r\\nSubject: offer\\r\\n\\r\\n' + words + "
            "'\\r\\n').encode()\n"
            "print(m.append('Junk', None, None, msg))\n"
            "m.logout()\n");
        out = Sh("python3 /tmp/junk.py", &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(waitFor([] {
          std::string stat = Sh("rspamc -h " + std::string(kRspamdController) + " stat");
          return stat.find("learned: 1") != std::string::npos;
        })) << Sh("rspamc -h " + std::string(kRspamdController) + " stat")
            << Sh("journalctl -u dovecot | tail -20");

        // Its own domain it may use.
        out =
            Sh("printf 'From: Info <info@example.test>\\nTo: info@example.test\\n\\nhi\\n' | "
               "setpriv --reuid=alice --regid=alice --init-groups " +
                   quillpost + " -t -f info@example.test 2>&1",
               &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(waitFor([&] { return newMessages(maildir) == 4; }))
            << out << f.read("/var/log/exim4/mainlog");

        // A message from outside that her filter forwards leaves through the delivery agent's
        // channel from her mailbox's address, its From kept.
        out =
            Sh("swaks --to info@example.test --from friend@elsewhere.test --server "
               "127.0.0.1:25 --timeout 20 --h-From 'Friend <friend@elsewhere.test>' "
               "--h-Subject 'please forward me'",
               &st);
        EXPECT_EQ(st, 0) << out;
        ASSERT_TRUE(waitFor([&] { return newMessages(sales) == 1; }))
            << out << f.read("/var/log/exim4/mainlog") << Sh("journalctl -u dovecot");
        EXPECT_EQ(newMessages(maildir), 4u);
        std::string forwarded = Sh("cat " + sales + "/new/*");
        EXPECT_NE(forwarded.find("From: Friend <friend@elsewhere.test>"), std::string::npos)
            << forwarded;
        EXPECT_NE(forwarded.find("Return-Path: <info@example.test>"), std::string::npos)
            << forwarded;

        // Bob's filter redirects what alice (another account, logged in) writes to his mailbox:
        // the delivery agent's channel takes it from his mailbox's address with her From.
        out = testing::AliceWritesToBob(&st);
        EXPECT_EQ(st, 0) << out;
        ASSERT_TRUE(waitFor([&] { return newMessages(bob.sales) == 1; }))
            << f.read("/var/log/exim4/mainlog") << Sh("journalctl -u dovecot | tail -20");
        forwarded = Sh("cat " + bob.sales + "/new/*");
        EXPECT_NE(forwarded.find("Return-Path: <info@other.test>"), std::string::npos) << forwarded;
        EXPECT_NE(forwarded.find("From: Alice <info@example.test>"), std::string::npos)
            << forwarded;
        EXPECT_TRUE(queueEmpties()) << Sh("exim -bp");
        // A tenant's program cannot use that channel, whatever it sends as.
        testing::AliceCannotUseTheDeliveryChannel(kDeliveryPort);

        // While the panel's ident service is down, a program's mail waits, and is not refused
        // for good.
        ident->reset();
        out = asAlice("--server 127.0.0.1:25 --from alice@mail.example.test");
        EXPECT_NE(st, 0) << out;
        EXPECT_NE(out.find("451 Sender identity check unavailable, try again later"),
                  std::string::npos)
            << out;
        ident = IdentService::Start({});
        ASSERT_TRUE(ident) << ident.error().message();

        // With senders verified, a program's default sender (its login at the kernel's host
        // name) is accepted, and its cron-style mail to root and to a user of the host name
        // stays on the host: root's in the spool of "mail", alice's in her own.
        f.set([](config::Config& c) { c.Mail.VerifySenderHeaders = true; });
        r = f.mail->Apply(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        // (Exim restarts with the new configuration: a refused connection is tried again.)
        EXPECT_TRUE(waitFor([&] {
          out =
              Sh("printf 'Subject: cron output\\n\\nall done\\n' | setpriv --reuid=alice "
                 "--regid=alice --init-groups " +
                     quillpost + " root alice@mail.example.test 2>&1",
                 &st);
          return out.find("Connection refused") == std::string::npos;
        })) << out;
        EXPECT_EQ(st, 0) << out << f.read("/var/log/exim4/mainlog");
        EXPECT_TRUE(waitFor([&] {
          return f.read("/var/mail/mail").find("all done") != std::string::npos &&
                 f.read("/var/mail/alice").find("all done") != std::string::npos;
        })) << f.read("/var/log/exim4/mainlog")
            << Sh("exim -bp");
        char kernel[256] = {};
        ASSERT_EQ(::gethostname(kernel, sizeof kernel - 1), 0);
        EXPECT_NE(
            f.read("/var/mail/alice").find("Return-path: <alice@" + std::string(kernel) + ">"),
            std::string::npos)
            << f.read("/var/mail/alice");
        EXPECT_TRUE(queueEmpties()) << Sh("exim -bp");
        f.set([](config::Config& c) { c.Mail.VerifySenderHeaders = false; });
        r = f.mail->Apply(log);
        ASSERT_TRUE(r) << r.error().message();

        // The administrator's mailboxes deliver as vmail: their auto-replies leave from the
        // administrator's domain, and the mailbox keeps its own copy at once.
        const std::string bossDir = testing::AdminMailboxAway(f);
        r = f.mail->Reload(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        size_t before = newMessages(maildir);
        out =
            Sh("swaks --to boss@admin.test --from info@example.test --server 127.0.0.1:25 "
               "--timeout 20 --h-Subject 'are you there'",
               &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_TRUE(waitFor([&] { return newMessages(bossDir) == 1; }))
            << f.read("/var/log/exim4/mainlog") << Sh("journalctl -u dovecot | tail -20");
        EXPECT_TRUE(waitFor([&] { return newMessages(maildir) == before + 1; }))
            << f.read("/var/log/exim4/mainlog") << Sh("journalctl -u dovecot | tail -20");
        EXPECT_NE(Sh("cat " + maildir + "/new/*").find("Back on Monday."), std::string::npos);
        EXPECT_TRUE(queueEmpties()) << Sh("exim -bp");

        // The webmail program runs as its own user: it signs a mailbox user in by single sign-on,
        // opens the mailbox over IMAP through the master login and lists it, and can read
        // nothing of the panel root.
        ASSERT_TRUE(base::MkdirAll("/opt/panel", 0755));
        fs::copy_file(FERNWICK_STANDIN, std::string(kFernwickProgram),
                      fs::copy_options::overwrite_existing);
        dns::Manager dns(*f.store);
        auto none = [](base::Writer&) -> base::Result<void> { return {}; };
        Webmail webmail({.cfg = f.cfg, .dns = dns, .applyMail = none, .applyWeb = none});
        auto key = webmail.webmailSSOKey();
        ASSERT_TRUE(key) << key.error().message();
        r = webmail.installWebmailUnit(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        std::string token = ssotoken::Mint(*key, "info@example.test", std::chrono::seconds(60));
        EXPECT_TRUE(waitFor([&] {
          out = Sh("curl -s -m 20 http://127.0.0.1:8091/sso?token=" + token);
          return !out.empty();
        })) << Sh("systemctl status fernwick; journalctl -u fernwick");
        // (The inbox holds boss's vacation reply.)
        EXPECT_TRUE(out.starts_with("signed in as info@example.test\nINBOX: ")) << out;
        EXPECT_NE(out.find("\nSubject: Away\n"), std::string::npos)
            << out << Sh("journalctl -u dovecot | tail -20");
        out = Sh("ss -Hltnp 'sport = :8091'");
        ASSERT_NE(out.find("pid="), std::string::npos) << out;
        std::string pid = out.substr(out.find("pid=") + 4);
        pid = pid.substr(0, pid.find(','));
        EXPECT_EQ(Sh("stat -c %U /proc/" + pid), "fernwick\n");
        out = Sh("setpriv --reuid=fernwick --regid=fernwick --clear-groups cat " +
                     f.cfg.Path("etc/config.toml"),
                 &st);
        EXPECT_NE(st, 0) << out;
        Sh("systemctl stop fernwick");

        // Password guessing from one address is stopped there; the right password from
        // another address still logs in.
        Sh("ip addr add 203.0.113.7/32 dev lo");
        const std::string login =
            "swaks --server 127.0.0.1:587 -tls --auth PLAIN --auth-user info@example.test "
            "--from info@example.test --to info@example.test --timeout 20 --quit-after AUTH ";
        for (int i = 0; i < 12; ++i)
          Sh(login + "--local-interface 203.0.113.7 --auth-password wrong");
        out = Sh(login + "--local-interface 203.0.113.7 --auth-password 'correct horse'", &st);
        EXPECT_NE(st, 0) << out;
        EXPECT_NE(out.find("Too many failed logins from your address"), std::string::npos) << out;
        out = Sh(login + "--local-interface 127.0.0.1 --auth-password 'correct horse'", &st);
        EXPECT_EQ(st, 0) << out;

        // Over IMAP and POP3 the panel's login policy counts Dovecot's failed logins per
        // address; the closed address cannot log in even with the right password, any other
        // address can.
        EXPECT_NE(f.read("/etc/dovecot/dovecot.conf")
                      .find("\n!include_try /etc/dovecot/panel-login-policy.conf\n"),
                  std::string::npos);
        EXPECT_EQ(fs::status("/etc/dovecot/panel-login-policy.conf").permissions() &
                      fs::perms::others_all,
                  fs::perms::none);
        Sh("ip addr add 203.0.113.8/32 dev lo");
        const std::string tryLogin =
            "python3 -c '\n"
            "import imaplib, poplib, socket, ssl, sys\n"
            "src, proto, user, pw = sys.argv[1:5]\n"
            "ctx = ssl._create_unverified_context()\n"
            "def conn(host, port, timeout=None):\n"
            "    return socket.create_connection((host, port), 30, source_address=(src, 0))\n"
            "try:\n"
            "    if proto == \"imap\":\n"
            "        class C(imaplib.IMAP4):\n"
            "            def _create_socket(self, timeout):\n"
            "                return conn(self.host, self.port)\n"
            "        m = C(\"127.0.0.1\"); m.starttls(ctx); m.login(user, pw)\n"
            "    else:\n"
            "        p = poplib.POP3(\"127.0.0.1\"); p.sock.close()\n"
            "        p.sock = conn(\"127.0.0.1\", 110); p.file = p.sock.makefile(\"rb\")\n"
            "        p._getresp(); p.stls(ctx); p.user(user); p.pass_(pw)\n"
            "    print(\"logged in\")\n"
            "except Exception as e:\n"
            "    print(\"refused:\", e)\n"
            "' ";
        out = Sh(tryLogin + "203.0.113.8 imap info@example.test 'correct horse'");
        EXPECT_NE(out.find("logged in"), std::string::npos) << out;
        // Each is refused for its password, which the service counts, not for a connection
        // that failed before Dovecot checked it.
        for (int i = 0; i < 3; ++i) {
          out = Sh(tryLogin + "203.0.113.8 imap info@example.test wrong");
          EXPECT_NE(out.find("AUTHENTICATIONFAILED"), std::string::npos) << out;
        }
        ASSERT_TRUE(waitFor([&] { return closed("203.0.113.8"); }))
            << Sh("journalctl -u dovecot | tail -20");
        for (const char* proto : {"imap", "pop3"}) {
          SCOPED_TRACE(proto);
          out = Sh(tryLogin + "203.0.113.8 " + proto + " info@example.test 'correct horse'");
          EXPECT_NE(out.find("refused:"), std::string::npos)
              << out << Sh("journalctl -u dovecot | tail -20");
          out = Sh(tryLogin + "127.0.0.1 " + proto + " info@example.test 'correct horse'");
          EXPECT_NE(out.find("logged in"), std::string::npos)
              << out << Sh("journalctl -u dovecot | tail -20");
        }
        // Every webmail user signs in from loopback through the master login: failures there
        // do not close the webmail.
        for (int i = 0; i < 3; ++i) Sh(tryLogin + "127.0.0.1 imap info@example.test wrong");
        ASSERT_TRUE(waitFor([&] { return closed("127.0.0.1"); }));
        out = Sh(tryLogin + "127.0.0.1 imap info@example.test 'correct horse'");
        EXPECT_NE(out.find("refused:"), std::string::npos) << out;
        out = Sh(tryLogin + "127.0.0.1 imap 'info@example.test*webmail' " +
                 f.mail->webmailMasterSecret().value());
        EXPECT_NE(out.find("logged in"), std::string::npos) << out;
        // The mailbox's password, and the webmail master login, open it.
        out = Sh("doveadm auth test info@example.test 'correct horse'");
        EXPECT_NE(out.find("auth succeeded"), std::string::npos) << out;
        out = Sh("doveadm auth test info@example.test 'wrong horse'");
        EXPECT_EQ(out.find("auth succeeded"), std::string::npos) << out;
        std::string master = f.mail->webmailMasterSecret().value();
        out = Sh("doveadm auth test 'info@example.test*webmail' " + master);
        EXPECT_NE(out.find("auth succeeded"), std::string::npos) << out;

        // A login whose check cannot be made is refused, the right password from an address
        // with no failures too: while the service does not answer in time, and while it is
        // down (then Dovecot also waits a while before it tries to connect again).
        policy->reset();
        struct Unchecked {
          std::string name;
          bool silent;  // something listens on the service's port and never answers
        } unchecked[] = {{"a service that does not answer", true}, {"no service", false}};
        for (const Unchecked& u : unchecked) {
          SCOPED_TRACE(u.name);
          base::Error err("silent policy");
          int silent = u.silent ? ListenTCP("127.0.0.1", kLoginPolicyPort, "silent", err) : -1;
          if (u.silent) ASSERT_GE(silent, 0) << err.message();
          for (const char* proto : {"imap", "pop3"}) {
            SCOPED_TRACE(proto);
            out = Sh(tryLogin + "198.51.100.10 " + proto + " info@example.test 'correct horse'");
            EXPECT_NE(out.find("refused:"), std::string::npos)
                << out << Sh("journalctl -u dovecot | tail -20");
          }
          if (silent >= 0) ::close(silent);
        }

        // Redis answers on no TCP port.
        EXPECT_EQ(Sh("ss -Hltn").find(":6379"), std::string::npos) << Sh("ss -Hltn");

        Sh("systemctl stop exim4 dovecot rspamd redis-server");
      },
      true);
}

// The outside world: an SMTP server at 192.0.2.2:25 in a network namespace of its own behind a
// veth pair (a relay on this host's own address would be this host to Exim). It takes mail for
// any address but nosuch@, which it refuses for good, and keeps each message in dir, its
// accepted RCPT lines first. The server's process id.
std::string startOutsideServer(const std::string& dir) {
  Sh("mkdir -p " + dir);
  testing::WriteFileForTest(
      "/tmp/outside.py",
      "import itertools, socketserver, sys\n"
      "n = itertools.count()\n"
      "class H(socketserver.StreamRequestHandler):\n"
      "    def handle(self):\n"
      "        w = lambda s: self.wfile.write((s + '\\r\\n').encode())\n"
      "        w('220 outside.test ESMTP')\n"
      "        rcpts = []\n"
      "        while True:\n"
      "            line = self.rfile.readline()\n"
      "            if not line: return\n"
      "            cmd = line.decode(errors='replace').strip(); up = cmd.upper()\n"
      "            if up.startswith(('EHLO', 'HELO')): w('250 outside.test')\n"
      "            elif up.startswith('MAIL'): rcpts = []; w('250 OK')\n"
      "            elif up.startswith('RCPT'):\n"
      "                if '<nosuch@' in cmd.lower(): w('550 5.1.1 no such user here')\n"
      "                else: rcpts.append(cmd); w('250 OK')\n"
      "            elif up == 'DATA':\n"
      "                w('354 go ahead'); data = b''\n"
      "                while True:\n"
      "                    l = self.rfile.readline()\n"
      "                    if not l or l in (b'.\\r\\n', b'.\\n'): break\n"
      "                    data += l\n"
      "                open(sys.argv[1] + '/%d.eml' % next(n), 'wb').write(\n"
      "                    ('\\n'.join(rcpts) + '\\n').encode() + data)\n"
      "                w('250 OK queued')\n"
      "            elif up == 'QUIT': w('221 bye'); return\n"
      "            else: w('250 OK')\n"
      "socketserver.ThreadingTCPServer.allow_reuse_address = True\n"
      "socketserver.ThreadingTCPServer(('0.0.0.0', 25), H).serve_forever()\n");
  std::string pid(base::TrimSpace(
      Sh("unshare -n python3 /tmp/outside.py " + dir + " >/tmp/outside.log 2>&1 & echo $!")));
  ::usleep(300000);
  Sh("ip link add outside0 type veth peer name outside1 netns " + pid +
     " && ip addr add 192.0.2.1/24 dev outside0 && ip link set outside0 up && nsenter -t " + pid +
     " -n sh -c 'ip link set lo up; ip addr add 192.0.2.2/24 dev outside1; ip link set outside1 "
     "up'");
  return pid;
}

// What the outside server received, all messages joined.
std::string outsideReceived(const std::string& dir) { return Sh("cat " + dir + "/*.eml"); }

// Mail as a provider's customers live with it: a failed delivery comes back to its sender, a
// domain whose mail moved elsewhere gets it there, a full mailbox makes mail wait, a suspended
// account's mail waits and its mailboxes neither sign in nor send until the suspension is
// lifted, and a guessed password counts once.
TEST(MailLive, BouncesMovedDomainsFullMailboxesAndSuspension) {
  system::testing::InSandbox(
      [&] {
        MailFixture f(true);
        f.set([](config::Config& c) {
          c.Mail.Hostname = "";
          c.Panel.Hostname = "mail.example.test";
          c.Mail.VerifySenderHeaders = false;  // no DNS in here
          c.Mail.Smarthost = "192.0.2.2";      // the outside world's relay
          c.Webmail.Enabled = true;            // the master login of the webmail
        });
        auto c = f.cfg.Get();
        testing::SelfSigned("mail.example.test", c->Path(c->TLS.Cert), c->Path(c->TLS.Key));
        Sh("install -d -o redis -g redis /var/log/redis /run/redis; "
           "install -d -o Debian-exim -g adm /var/log/exim4; "
           "install -d -o _rspamd -g _rspamd /var/log/rspamd");
        testing::WriteFileForTest("/etc/systemd/system/exim4.service",
                                  "[Unit]\nDescription=LSB: exim Mail Transport Agent\n"
                                  "[Service]\nType=forking\nRemainAfterExit=yes\n"
                                  "ExecStart=/etc/init.d/exim4 start\n"
                                  "ExecStop=/etc/init.d/exim4 stop\n"
                                  "ExecReload=/etc/init.d/exim4 reload\n");
        const std::string outside = "/tmp/outside-mail";
        std::string outsidePid = startOutsideServer(outside);

        // alice's mailboxes, and carol's, an account of her own.
        struct Owner {
          std::string login;
          int uid = 0;
        } alice{"alice"}, carol{"carol"};
        for (Owner* o : {&alice, &carol}) {
          int st = 0;
          std::string out = Sh("useradd -m -s /bin/sh " + o->login + " && id -u " + o->login, &st);
          ASSERT_EQ(st, 0) << out;
          o->uid = std::stoi(out);
        }
        auto mailbox = [&](const std::string& address, const Owner& o, int64_t quotaMB = 0) {
          std::string domain = address.substr(address.find('@') + 1);
          std::string dir =
              "/home/" + o.login + "/mail/" + domain + "/" + address.substr(0, address.find('@'));
          Sh("install -d -o " + o.login + " -g " + o.login + " /home/" + o.login + "/mail /home/" +
             o.login + "/mail/" + domain + " " + dir);
          model::Mailbox box = f.box(address, o.login, dir);
          box.UID = box.GID = o.uid;
          box.PassHash = HashPassword("correct horse").value();
          box.QuotaMB = quotaMB;
          EXPECT_TRUE(f.mail->Save(box));
          return dir;
        };
        f.domain("example.test", "alice", "server");
        f.domain("dave.test", "alice", "server");
        f.domain("carol.test", "carol", "server");
        const std::string info = mailbox("info@example.test", alice);
        const std::string small = mailbox("small@example.test", alice, 1);
        const std::string boss = mailbox("boss@dave.test", alice);
        const std::string carolBox = mailbox("box@carol.test", carol);
        model::Account carolAccount{.Username = "carol", .UID = carol.uid, .GID = carol.uid};
        ASSERT_TRUE(state::Save(*f.store, "accounts", "carol", carolAccount));

        system::testing::FakeTools tools;
        tools.Add("apt-get");
        base::StringWriter log;
        auto r = f.mail->Install(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        auto ident = IdentService::Start({});
        ASSERT_TRUE(ident) << ident.error().message();
        // Exim's own count of failed logins is what is looked at here: the panel's service,
        // which Dovecot asks too, closes no address within this test.
        auto policy = LoginPolicyService::Start(
            {.KeyPath = f.cfg.Path(std::string(kLoginPolicyKeyFile)), .Guard = {.Limit = 1000}});
        ASSERT_TRUE(policy) << policy.error().message();
        ASSERT_TRUE(waitFor([] { return Sh("ss -Hltn").find(":587 ") != std::string::npos; }))
            << Sh("ss -Hltn") << Sh("systemctl status exim4");
        const std::string mainlog = "/var/log/exim4/mainlog";
        int st = 0;
        std::string out;
        auto submit = [&](const std::string& user, const std::string& to,
                          const std::string& extra = "") {
          return Sh("swaks --server 127.0.0.1:587 -tls --auth PLAIN --auth-user " + user +
                        " --auth-password 'correct horse' --from " + user + " --to " + to +
                        kSwaksTimeout + extra + " 2>&1",
                    &st);
        };

        // A message the outside refuses comes back to its sender, from Exim's Mailer-Daemon,
        // and nothing stays frozen in the queue; a second one too.
        for (int i = 1; i <= 2; ++i) {
          SCOPED_TRACE(i);
          out = submit("info@example.test", "nosuch@outside.test");
          EXPECT_EQ(st, 0) << out;
          ASSERT_TRUE(waitFor([&] { return newMessages(info) == static_cast<size_t>(i); }))
              << f.read(mainlog) << Sh("exim -bp");
        }
        std::string bounce = Sh("cat " + info + "/new/*");
        EXPECT_NE(bounce.find("no such user here"), std::string::npos) << bounce;
        EXPECT_NE(bounce.find("From: Mail Delivery System <Mailer-Daemon@mail.example.test>"),
                  std::string::npos)
            << bounce;
        EXPECT_TRUE(queueEmpties()) << Sh("exim -bp") << f.read(mainlog);
        EXPECT_EQ(f.read(mainlog).find("frozen"), std::string::npos) << f.read(mainlog);
        // A tenant giving the null sender still cannot write as the host's Mailer-Daemon.
        out =
            Sh("printf 'From: Mail Delivery System <Mailer-Daemon@mail.example.test>\\nTo: "
               "info@example.test\\n\\nYour mail failed\\n' | setpriv --reuid=alice --regid=alice "
               "--init-groups /usr/sbin/exim4 -f '<>' -odq -oep -t 2>&1",
               &st);
        EXPECT_NE(st, 0) << out;
        EXPECT_NE(out.find("From address not permitted for local user alice"), std::string::npos)
            << out;

        // A domain whose mail moved elsewhere: this host's own senders reach its new servers,
        // and its old mailbox gets nothing; switched back, the mailbox gets its mail again.
        struct Move {
          std::string mode;
          bool here;
        } moves[] = {{"external", false}, {"off", false}, {"server", true}};
        size_t leftHost = 0;
        for (const Move& m : moves) {
          SCOPED_TRACE(m.mode);
          auto md = state::Load<model::MailDomain>(*f.store, kDomainKind, "dave.test");
          ASSERT_TRUE(md);
          md->Mode = m.mode;
          ASSERT_TRUE(state::Save(*f.store, kDomainKind, "dave.test", *md));
          r = f.mail->Reload(log);
          ASSERT_TRUE(r) << r.error().message();
          size_t before = newMessages(boss);
          out = submit("info@example.test", "boss@dave.test", "--h-Subject 'moved " + m.mode + "'");
          EXPECT_EQ(st, 0) << out;
          EXPECT_TRUE(queueEmpties()) << Sh("exim -bp") << f.read(mainlog);
          if (m.here) {
            EXPECT_TRUE(waitFor([&] { return newMessages(boss) == before + 1; }))
                << f.read(mainlog);
          } else {
            ++leftHost;
            EXPECT_EQ(newMessages(boss), before);
            std::string got = outsideReceived(outside);
            EXPECT_NE(got.find("RCPT TO:<boss@dave.test>"), std::string::npos) << got;
            EXPECT_NE(got.find("Subject: moved " + m.mode), std::string::npos) << got;
          }
        }
        EXPECT_EQ(leftHost, 2u);

        // A full mailbox with "reject on quota" off makes mail wait, the second over-quota
        // message too, rather than refusing it for good; with room, both are delivered.
        Sh("head -c 450000 /dev/urandom > /tmp/big.bin");
        for (int i = 0; i < 3; ++i) {
          SCOPED_TRACE(i);
          out =
              Sh("swaks --server 127.0.0.1:25 --from friend@elsewhere.test --to "
                 "small@example.test --attach /tmp/big.bin" +
                     std::string(kSwaksTimeout) + "2>&1",
                 &st);
          EXPECT_EQ(st, 0) << out;
          if (i == 0)
            ASSERT_TRUE(waitFor([&] { return newMessages(small) == 1; })) << f.read(mainlog);
        }
        EXPECT_TRUE(waitFor([&] {
          std::string text = f.read(mainlog);
          size_t n = 0;
          for (size_t at = text.find("== small@example.test"); at != std::string::npos;
               at = text.find("== small@example.test", at + 1))
            ++n;
          return n >= 2;
        })) << f.read(mainlog);
        std::string text = f.read(mainlog);
        EXPECT_EQ(text.find("** small@example.test"), std::string::npos) << text;
        EXPECT_NE(text.find("452 4.2.2"), std::string::npos) << text;
        EXPECT_EQ(Sh("exim -bpc"), "2\n") << Sh("exim -bp");
        EXPECT_EQ(newMessages(small), 1u);
        model::Mailbox roomy = f.mail->Get("small@example.test").value();
        roomy.QuotaMB = 10;
        ASSERT_TRUE(f.mail->Save(roomy));
        r = f.mail->Reload(log);
        ASSERT_TRUE(r) << r.error().message();
        Sh("exim -qff");
        EXPECT_TRUE(waitFor([&] { return newMessages(small) == 3; })) << f.read(mainlog);
        EXPECT_TRUE(queueEmpties()) << Sh("exim -bp");

        // A suspended account: its mailbox signs in nowhere, its programs send nothing, and its
        // mail waits, refused for now at SMTP and held in the queue; lifted, all of it comes.
        const std::string imapLogin =
            "python3 -c 'import imaplib, ssl\n"
            "m = imaplib.IMAP4(\"127.0.0.1\"); m.starttls(ssl._create_unverified_context())\n"
            "try:\n    m.login(\"box@carol.test\", \"correct horse\"); print(\"logged in\")\n"
            "except Exception as e:\n    print(\"refused:\", e)\n' 2>&1";
        out = Sh(imapLogin);
        EXPECT_NE(out.find("logged in"), std::string::npos) << out;
        // A session of hers that stays open, saying "open" once signed in and "ended" once the
        // server drops it (within two minutes).
        const std::string session = "/tmp/carol-session";
        Sh("python3 -c 'import imaplib, ssl, time\n"
           "m = imaplib.IMAP4(\"127.0.0.1\"); m.starttls(ssl._create_unverified_context())\n"
           "m.login(\"box@carol.test\", \"correct horse\"); print(\"open\", flush=True)\n"
           "try:\n    for i in range(600): m.noop(); time.sleep(0.2)\n"
           "except Exception as e:\n    print(\"ended:\", e, flush=True)\n' >" +
           session + " 2>&1 &");
        ASSERT_TRUE(waitFor([&] { return f.read(session).starts_with("open\n"); }))
            << f.read(session);
        const std::string master = f.mail->webmailMasterSecret().value();
        Sh("ip addr add 203.0.113.9/32 dev lo");
        for (bool suspended : {true, false}) {
          SCOPED_TRACE(suspended ? "suspended" : "lifted");
          carolAccount.Suspended = suspended;
          ASSERT_TRUE(state::Save(*f.store, "accounts", "carol", carolAccount));
          r = f.mail->ApplySuspension("carol", suspended, log);
          ASSERT_TRUE(r) << r.error().message() << log.str();
          if (suspended) {
            // Her open session is ended.
            EXPECT_TRUE(waitFor([&] {
              return f.read(session).find("\nended:") != std::string::npos;
            })) << f.read(session);
            // Her client retrying the right password is refused every time, whatever the
            // password, and so guesses nothing: past ten, others behind the same address still
            // sign in, over IMAP and submission, with the panel's count of failed logins at its
            // limit of ten as Exim's is.
            policy->reset();
            policy = LoginPolicyService::Start(
                {.KeyPath = f.cfg.Path(std::string(kLoginPolicyKeyFile))});
            ASSERT_TRUE(policy) << policy.error().message();
            const std::string auth =
                "swaks --server 127.0.0.1:587 -tls --auth PLAIN --auth-password 'correct horse' "
                "--from info@example.test --to info@example.test --timeout 20 --quit-after AUTH "
                "--local-interface 203.0.113.9 --auth-user ";
            for (int i = 0; i < 11; ++i) {
              SCOPED_TRACE(i);
              out = ImapLoginFrom("203.0.113.9", "box@carol.test", "correct horse");
              EXPECT_NE(out.find("AUTHENTICATIONFAILED"), std::string::npos) << out;
              out = Sh(auth + "box@carol.test", &st);
              EXPECT_NE(st, 0) << out;
            }
            out = ImapLoginFrom("203.0.113.9", "info@example.test", "correct horse");
            EXPECT_NE(out.find("logged in"), std::string::npos)
                << out << Sh("journalctl -u dovecot | tail -20");
            out = Sh(auth + "info@example.test", &st);
            EXPECT_EQ(st, 0) << out << Sh("exim_dumpdb /var/spool/exim4 ratelimit")
                             << Sh("grep 'authenticator failed' " + mainlog + " | tail -3");
            policy->reset();
            policy =
                LoginPolicyService::Start({.KeyPath = f.cfg.Path(std::string(kLoginPolicyKeyFile)),
                                           .Guard = {.Limit = 1000}});
            ASSERT_TRUE(policy) << policy.error().message();
          }
          // The webmail's master login opens her mailbox only while she is not suspended.
          out = ImapLoginFrom("127.0.0.1", "box@carol.test*webmail", master);
          EXPECT_NE(out.find(suspended ? "refused:" : "logged in"), std::string::npos) << out;
          if (!suspended) {
            // What waited in the queue is delivered at once.
            EXPECT_TRUE(waitFor([&] { return newMessages(carolBox) == 1; }))
                << f.read(mainlog) << Sh("exim -bp");
          }
          out = Sh(imapLogin);
          EXPECT_NE(out.find(suspended ? "refused:" : "logged in"), std::string::npos) << out;
          out = submit("box@carol.test", "someone@outside.test");
          EXPECT_EQ(st == 0, !suspended) << out;
          out =
              Sh("printf 'To: someone@outside.test\\n\\nhi\\n' | setpriv --reuid=carol "
                 "--regid=carol --init-groups /usr/sbin/exim4 -odi -oep -t 2>&1",
                 &st);
          EXPECT_EQ(st == 0, !suspended) << out;
          if (suspended) {
            EXPECT_NE(out.find("Sending suspended for local user carol"), std::string::npos) << out;
          }
          out =
              Sh("swaks --server 127.0.0.1:25 --from friend@elsewhere.test --to box@carol.test"
                 " --h-Subject 'from outside'" +
                     std::string(kSwaksTimeout) + "2>&1",
                 &st);
          if (suspended) {
            EXPECT_NE(st, 0) << out;
            EXPECT_NE(out.find("451 Mailbox temporarily unavailable"), std::string::npos) << out;
            // Handed over on this host, it waits in the queue.
            out =
                Sh("printf 'Subject: waiting\\n\\nheld while suspended\\n' | /usr/sbin/exim4 "
                   "-odi box@carol.test 2>&1",
                   &st);
            EXPECT_EQ(st, 0) << out;
            EXPECT_EQ(Sh("exim -bpc"), "1\n") << Sh("exim -bp") << f.read(mainlog);
            EXPECT_EQ(newMessages(carolBox), 0u);
          } else {
            EXPECT_EQ(st, 0) << out;
            EXPECT_TRUE(waitFor([&] { return newMessages(carolBox) == 2; })) << f.read(mainlog);
          }
        }
        EXPECT_NE(Sh("cat " + carolBox + "/new/*").find("held while suspended"), std::string::npos);
        EXPECT_TRUE(queueEmpties()) << Sh("exim -bp");

        // Each failed login counts once against its address: nine leave the right password
        // working there, past ten it is refused.
        Sh("ip addr add 203.0.113.7/32 dev lo");
        const std::string login =
            "swaks --server 127.0.0.1:587 -tls --auth PLAIN --auth-user info@example.test "
            "--from info@example.test --to info@example.test --timeout 20 --quit-after AUTH "
            "--local-interface 203.0.113.7 ";
        for (int i = 0; i < 9; ++i) Sh(login + "--auth-password wrong");
        out = Sh(login + "--auth-password 'correct horse'", &st);
        EXPECT_EQ(st, 0) << out << Sh("exim_dumpdb /var/spool/exim4 ratelimit");
        for (int i = 0; i < 2; ++i) Sh(login + "--auth-password wrong");
        out = Sh(login + "--auth-password 'correct horse'", &st);
        EXPECT_NE(st, 0) << out;
        EXPECT_NE(out.find("Too many failed logins from your address"), std::string::npos) << out;

        Sh("kill " + outsidePid);
        Sh("systemctl stop exim4 dovecot rspamd redis-server");
      },
      true);
}

}  // namespace
}  // namespace panel::mail
