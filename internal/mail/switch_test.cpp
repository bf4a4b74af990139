// Switch, Uninstall and ApplyAntivirus with the package manager, the service manager and dpkg
// as fakes, inside a sandbox; the real packages are exercised by PostfixLive.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/mail/mail_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::mail {
namespace {

namespace fs = std::filesystem;
using testing::MailFixture;

// The fakes a switch runs against: apt-get ends with aptStatus, dpkg knows the packages named in
// installed, debconf-set-selections keeps what it was given.
struct SwitchFakes {
  system::testing::FakeTools tools;
  explicit SwitchFakes(int aptStatus, const std::string& installed = "") {
    tools.Add("apt-get", "exit " + std::to_string(aptStatus));
    tools.Add("systemctl", "exit 0");
    tools.Add("doveconf", "exit 0");
    tools.Add("debconf-set-selections", "cat >> " + (tools.path() / "seed"));
    tools.Add("exim4", "[ \"$1\" = -bpc ] && echo 0");
    tools.Add("dpkg-query",
              "for p in " + installed +
                  "; do [ \"$p\" = \"$3\" ] && { echo 'install ok installed'; exit 0; }; done; "
                  "exit 1");
  }
  std::string seed() const { return system::testing::ReadText(tools.path() / "seed"); }
};

void prepare(MailFixture& f) {
  auto c = f.cfg.Get();
  testing::SelfSigned("mail.example.test", c->Path(c->TLS.Cert), c->Path(c->TLS.Key));
  f.box("info@example.test");
}

TEST(Switch, SameStackOnlyApplies) {
  system::testing::InSandbox([] {
    MailFixture f(true);
    prepare(f);
    SwitchFakes fakes(0);
    std::string before = f.cfg.Get()->Mail.Stack;
    base::StringWriter log;
    auto r = f.mail->Switch("exim-rspamd", log);
    ASSERT_TRUE(r) << r.error().message() << log.str();
    EXPECT_EQ(fakes.tools.calls().find("apt-get"), std::string::npos) << fakes.tools.calls();
    EXPECT_EQ(log.str().find("==> switching"), std::string::npos);
    EXPECT_EQ(f.cfg.Get()->Mail.Stack, before);
  });
}

TEST(Switch, FailuresRollBack) {
  struct Case {
    const char* name;
    const char* target;
    int aptStatus;
    const char* reason;
  } cases[] = {
      // The packages cannot be installed.
      {"install", "postfix-lean", 100, "package install failed"},
      // Installed, applied, but there is no Postfix to pass its own check.
      {"test", "postfix-rspamd", 0, "config test failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::testing::InSandbox([&] {
      MailFixture f(true);
      prepare(f);
      SwitchFakes fakes(c.aptStatus);
      base::StringWriter log;
      auto r = f.mail->Switch(c.target, log);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                std::string("switch failed (") + c.reason + ") — rolled back to Exim + rspamd");
      EXPECT_NE(
          log.str().find(std::string("!! ") + c.reason + " — rolling back to Exim + rspamd\n"),
          std::string::npos)
          << log.str();
      EXPECT_EQ(f.cfg.Get()->Mail.Stack, "exim-rspamd");
      EXPECT_EQ(log.str().find("==> removing"), std::string::npos) << "nothing is cleaned up";
      // The debconf answer goes on standard input: no file holds it.
      EXPECT_EQ(fakes.seed(), "postfix postfix/main_mailer_type select No configuration\n");
      std::string calls = fakes.tools.calls();
      EXPECT_NE(calls.find("debconf-set-selections \n"), std::string::npos) << calls;
      EXPECT_NE(calls.find("apt-get -o DPkg::Lock::Timeout=300 install -d -y "
                           "--no-install-recommends postfix "),
                std::string::npos)
          << calls;
      EXPECT_NE(calls.find("systemctl enable --now exim4"), std::string::npos) << calls;
    });
  }
}

// The old MTA's queue goes with its packages: a switch to the other MTA does not start while
// it holds mail, nor when it cannot be read.
TEST(Switch, RefusesWhileTheOldQueueHoldsMail) {
  struct Case {
    const char* name;
    const char* exim;  // the fake's answer to -bpc
    const char* err;
  } cases[] = {
      {"queued", "echo 3",
       "switch not started: the Exim queue holds 3 message(s); deliver or delete them in the "
       "queue console first"},
      {"unreadable", "echo 'spool: permission denied' >&2; exit 1",
       "switch not started: read the Exim queue: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::testing::InSandbox([&] {
      MailFixture f(true);
      prepare(f);
      SwitchFakes fakes(0);
      fakes.tools.Add("exim4", c.exim);
      std::string before = f.cfg.Get()->Mail.Stack;
      base::StringWriter log;
      auto r = f.mail->Switch("postfix-rspamd", log);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().substr(0, std::string(c.err).size()), c.err)
          << r.error().message();
      EXPECT_EQ(f.cfg.Get()->Mail.Stack, before);
      EXPECT_EQ(log.str(), "");
      EXPECT_EQ(fakes.tools.calls().find("apt-get"), std::string::npos) << fakes.tools.calls();
      EXPECT_EQ(fakes.tools.calls().find("systemctl"), std::string::npos) << fakes.tools.calls();
    });
  }
}

TEST(Uninstall, PurgesOnlyInstalledPackagesAndKeepsRecords) {
  system::testing::InSandbox([] {
    MailFixture f(true);
    prepare(f);
    f.set([](config::Config& c) {
      c.Mail.Installed = true;
      c.Mail.Stack = "postfix-lean";
    });
    testing::WriteFileForTest("/etc/opendkim.conf", "x\n");
    testing::WriteFileForTest("/etc/postfix/main.cf", "x\n");
    SwitchFakes fakes(0, "postfix opendkim dovecot-core");
    base::StringWriter log;
    auto r = f.mail->Uninstall(log);
    ASSERT_TRUE(r) << r.error().message();
    std::string calls = fakes.tools.calls();
    EXPECT_NE(calls.find("apt-get -o DPkg::Lock::Timeout=300 purge -y postfix opendkim "
                         "dovecot-core postfix opendkim dovecot-core\n"),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find("systemctl disable --now postfix\n"), std::string::npos);
    EXPECT_NE(log.str().find("==> purging 26 package(s)\n"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("==> mail server removed\n"), std::string::npos);
    EXPECT_FALSE(fs::exists("/etc/opendkim.conf"));
    EXPECT_FALSE(fs::exists("/etc/postfix"));
    EXPECT_FALSE(f.cfg.Get()->Mail.Installed);
    EXPECT_EQ(f.cfg.Get()->Mail.Stack, "");
    EXPECT_TRUE(f.mail->Exists("info@example.test"));
  });
}

TEST(ApplyAntivirus, InstallsOnlyWhenWanted) {
  system::testing::InSandbox([] {
    MailFixture f(true);
    prepare(f);
    SwitchFakes fakes(0);
    base::StringWriter log;
    ASSERT_TRUE(f.mail->ApplyAntivirus(log)) << log.str();
    EXPECT_EQ(fakes.tools.calls().find("apt-get"), std::string::npos);
    if (ClamAVInstalled()) return;
    f.set([](config::Config& c) { c.Mail.ClamAV = true; });
    fakes.tools.Add("apt-get", "exit 100");
    auto r = f.mail->ApplyAntivirus(log);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("install clamav: ")) << r.error().message();
    EXPECT_NE(fakes.tools.calls().find("install -y --no-install-recommends clamav-daemon "
                                       "clamav-freshclam\n"),
              std::string::npos);
  });
}

}  // namespace
}  // namespace panel::mail
