#pragma once
// Test support of the mail package: a Manager over a fresh state store and configuration,
// record helpers, and a shell runner for the real mail tools inside a sandbox.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/mail/manager.h"
#include "internal/state/state.h"
#include "internal/system/process.h"

namespace panel::mail::testing {

struct MailFixture {
  base::TempDir root{"mail-test"};
  std::unique_ptr<state::Store> store;
  config::Store cfg;
  std::unique_ptr<Manager> mail;

  // With host paths (for tests inside a sandbox) or, by default, every generated tree below
  // the temporary root.
  explicit MailFixture(bool hostPaths = false) {
    store = std::move(*state::Store::Open(root.path()));
    config::Config c = config::Default(root.path());
    c.Mail.Hostname = "mail.example.test";
    cfg.Set(c);
    Options o;
    if (!hostPaths) {
      o.SNIDir = root / "dovecot/panel-sni";
      o.EximDir = root / "exim4";
      o.EximLive = root / "exim4.live";
      o.DovecotDir = root / "dovecot";
      o.RspamdLocalDir = root / "rspamd/local.d";
      o.RspamdDKIMDir = root / "rspamd/dkim";
      o.RedisDir = root / "redis";
      o.SystemdDir = root / "systemd";
      o.PostfixDir = root / "postfix";
      o.MilterEtcDir = root / "milter-etc";
      base::Ignore(base::MkdirAll(o.PostfixDir, 0755));
      base::Ignore(base::MkdirAll(o.EximDir, 0755));
      base::Ignore(base::MkdirAll(o.DovecotDir, 0755));
    }
    o.HomeRoots = {root / "home", "/home"};
    mail = std::make_unique<Manager>(*store, cfg, o);
  }

  void set(const std::function<void(config::Config&)>& f) {
    config::Config c = *cfg.Get();
    f(c);
    cfg.Set(c);
  }
  model::Mailbox box(const std::string& address, const std::string& owner = "alice",
                     std::string maildir = "") {
    model::Mailbox b;
    b.Address = address;
    b.Local = address.substr(0, address.find('@'));
    b.Domain = address.substr(address.find('@') + 1);
    b.Owner = owner;
    b.UID = 1000;
    b.GID = 1000;
    b.Maildir = maildir.empty() ? "/home/" + owner + "/mail/" + b.Domain + "/" + b.Local : maildir;
    b.PassHash = "{CRYPT}$6$salt$hash";
    ownDomain(b.Domain, owner);
    EXPECT_TRUE(mail->Save(b));
    return b;
  }
  // The mail domain a mailbox or forwarder of owner needs, made when there is none yet.
  void ownDomain(const std::string& name, const std::string& owner) {
    if (!store->Exists(kDomainKind, name)) domain(name, owner);
  }
  void fwd(const std::string& source, std::vector<std::string> dests, bool keep = false,
           const std::string& owner = "alice") {
    model::Forward f;
    f.Source = source;
    f.Local = source.substr(0, source.find('@'));
    f.Domain = source.substr(source.find('@') + 1);
    f.Owner = owner;
    f.Dests = std::move(dests);
    f.KeepLocal = keep;
    ownDomain(f.Domain, owner);
    EXPECT_TRUE(mail->SaveForward(f));
  }
  void domain(const std::string& name, const std::string& owner = "alice",
              const std::string& mode = "server", const std::string& catchall = "") {
    model::MailDomain d;
    d.Domain = name;
    d.Owner = owner;
    d.Mode = mode;
    d.CatchAll = catchall;
    EXPECT_TRUE(state::Save(*store, kDomainKind, name, d));
  }
  // Gives box a filter that redirects what has "forward me" in its Subject to a second mailbox
  // of its owner, sales@ of its domain at the Maildir sales (made here, owned by box's ids).
  void forwardToSecondMailbox(model::Mailbox& box, const std::string& sales) {
    std::string to = "sales@" + box.Domain;
    box.Rules = {{"", {{"subject", "contains", "forward me"}}, "redirect", to}};
    ASSERT_TRUE(mail->Save(box));
    ASSERT_TRUE(mail->WriteMailboxSieve(box));
    ASSERT_TRUE(base::MkdirAll(sales, 0700));
    ASSERT_EQ(::chown(sales.c_str(), box.UID, box.GID), 0);
    model::Mailbox second = this->box(to, box.Owner, sales);
    second.UID = box.UID;
    second.GID = box.GID;
    ASSERT_TRUE(mail->Save(second));
  }
  std::string read(const std::string& path) const {
    auto t = base::ReadFile(path);
    return t ? *t : "<missing>";
  }
};

// swaks's wait for each answer of the server: a message's answer comes after the milters
// and the policy services have seen it, which takes seconds on a mail stack just installed at
// five times the processors in load; the bound is for an answer that never comes.
inline constexpr const char* kSwaksTimeout = " --timeout 120 ";

// Runs a shell line, returning its combined output and, in status, its exit status.
// The service-manager stand-in comes first on its PATH, as it does for the panel's commands.
inline std::string Sh(const std::string& line, int* status = nullptr) {
  std::string out;
  std::string svcman = system::ServiceManagerStandIn();
  std::string cmd = svcman.empty() ? line : "PATH=" + svcman + ":$PATH; " + line;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A second account for tests inside a sandbox: the login bob, made here, whose domain is domain
// (a mail domain of bob's the caller saves), with
// the mailbox info@domain whose filter redirects what asks for it ("forward me" in its Subject)
// to sales@domain; the two Maildirs.
struct MailRedirectAcross {
  std::string info, sales;
  static MailRedirectAcross Make(MailFixture& f, const std::string& domain) {
    MailRedirectAcross m{"/home/bob/mail/" + domain + "/info",
                         "/home/bob/mail/" + domain + "/sales"};
    int st = 0;
    std::string out = Sh("useradd -m -s /bin/sh bob && id -u bob", &st);
    EXPECT_EQ(st, 0) << out;
    int uid = st == 0 ? std::stoi(out) : 0;
    Sh("install -d -o bob -g bob /home/bob/mail /home/bob/mail/" + domain + " " + m.info);
    model::Mailbox box = f.box("info@" + domain, "bob", m.info);
    box.UID = box.GID = uid;
    f.forwardToSecondMailbox(box, m.sales);
    return m;
  }
};

// The administrator's mailbox boss@admin.test for tests inside a sandbox: it delivers as the
// system user vmail (made here) and is away, with the auto-reply "Back on Monday."; its
// Maildir.
inline std::string AdminMailboxAway(MailFixture& f) {
  int st = 0;
  std::string out =
      Sh("useradd --no-create-home --home-dir /var/vmail --shell /usr/sbin/nologin vmail && id -u "
         "vmail",
         &st);
  EXPECT_EQ(st, 0) << out;
  const std::string dir = "/var/vmail/mail/admin.test/boss";
  Sh("install -d -o vmail -g vmail /var/vmail /var/vmail/mail /var/vmail/mail/admin.test " + dir);
  f.domain("admin.test", "admin", "server");
  model::Mailbox boss = f.box("boss@admin.test", "admin", dir);
  boss.UID = boss.GID = st == 0 ? std::stoi(out) : 0;
  boss.PassHash = HashPassword("boss horse").value();
  boss.Vacation = model::Vacation{};
  boss.Vacation->Enabled = true;
  boss.Vacation->Subject = "Away";
  boss.Vacation->Message = "Back on Monday.";
  boss.Vacation->Days = 1;
  EXPECT_TRUE(f.mail->Save(boss));
  EXPECT_TRUE(f.mail->WriteMailboxSieve(boss));
  return dir;
}

// Alice, logged in as info@example.test (password "correct horse") on the submission port,
// writes to bob's info@other.test what his filter redirects; swaks's output and, in status,
// its exit status.
inline std::string AliceWritesToBob(int* status) {
  return Sh(
      "swaks --server 127.0.0.1:587 -tls --auth PLAIN --auth-user info@example.test "
      "--auth-password 'correct horse' --from info@example.test --to info@other.test" +
          std::string(kSwaksTimeout) +
          "--h-From 'Alice <info@example.test>' --h-Subject 'please forward me'",
      status);
}

// An IMAP login over STARTTLS to this host from the local address src: "logged in", or
// "refused: " and the server's answer.
inline std::string ImapLoginFrom(const std::string& src, const std::string& user,
                                 const std::string& pass) {
  return Sh(
      "python3 -c 'import imaplib, socket, ssl, sys\n"
      "class C(imaplib.IMAP4):\n"
      "    def _create_socket(self, timeout):\n"
      "        return socket.create_connection((self.host, self.port), 30, "
      "source_address=(sys.argv[1], 0))\n"
      "try:\n"
      "    m = C(\"127.0.0.1\"); m.starttls(ssl._create_unverified_context())\n"
      "    m.login(sys.argv[2], sys.argv[3]); print(\"logged in\")\n"
      "except Exception as e:\n    print(\"refused:\", e)\n' " +
      src + " '" + user + "' '" + pass + "' 2>&1");
}

// A program of alice's tries the delivery agent's channel with each sender: each is refused as
// hers.
inline void AliceCannotUseTheDeliveryChannel(int port) {
  for (const char* sender : {"info@example.test", "info@other.test", "<>"}) {
    SCOPED_TRACE(sender);
    int st = 0;
    std::string out =
        Sh(std::string("setpriv --reuid=alice --regid=alice --init-groups swaks "
                       "--to info@other.test --from '") +
               sender + "' --server 127.0.0.1:" + std::to_string(port) + kSwaksTimeout + "2>&1",
           &st);
    EXPECT_NE(st, 0) << out;
    EXPECT_NE(out.find("Delivery channel not permitted for local user alice"), std::string::npos)
        << out;
  }
}

// Writes text to path (mode 0644), making its directories.
inline void WriteFileForTest(const std::string& path, const std::string& text) {
  base::Ignore(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644));
}

// A self-signed certificate and key for name at cert and key.
inline void SelfSigned(const std::string& name, const std::string& cert, const std::string& key) {
  base::Ignore(base::MkdirAll(cert.substr(0, cert.rfind('/')), 0755));
  int st = 0;
  std::string out = Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name +
                           " -keyout " + key + " -out " + cert,
                       &st);
  ASSERT_EQ(st, 0) << out;
}

}  // namespace panel::mail::testing
