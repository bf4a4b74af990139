/*
 * Checks the rspamd and Redis configuration that the mail manager generates. The two Rspamd tests
 * drive a MailFixture and read back the files below its root, while the two live tests run in a
 * sandbox and put questions to the real programs. Where a write is repeated with unchanged input,
 * the test expects "no change", because a reported change is what leads to a restart. value()
 * folds the three outcomes of such a write into one number, so a failure cannot pass for
 * "unchanged".
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/io.h"
#include "internal/mail/mail_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

namespace fs = std::filesystem;

// 1 or 0 for a change reported, -1 for a failure.
int value(const base::Result<bool>& r) { return r ? (*r ? 1 : 0) : -1; }
using testing::MailFixture;
using testing::Sh;

TEST(Rspamd, SettingsFollowTheConfiguration) {
  // A score of 0 selects the default of 15. With SPF rejection on, the expected weight is the
  // reject score plus 5 (15 + 5 = 20, 18 + 5 = 23), so that weight alone passes the reject
  // threshold. With it off, only the explanatory line is expected in groups.conf.
  struct Case {
    int64_t score;
    bool spf, clamav;
    std::string actions, groups;
    bool virus;
  } cases[] = {
      {0, true, false, "reject = 15;", "weight = 20.0;", false},
      {18, true, true, "reject = 18;", "weight = 23.0;", true},
      {9, false, false, "reject = 9;", "# SPF hard-fail is scored, not force-rejected\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    // Each case needs a fixture of its own: the first writeRspamd must report a change, which it
    // could not do reliably over the files of the case before.
    MailFixture f;
    f.set([&](config::Config& cfg) {
      cfg.Mail.SpamRejectScore = c.score;
      cfg.Mail.RejectOnSPFFail = c.spf;
      cfg.Mail.ClamAV = c.clamav;
    });
    std::string dir = f.root / "rspamd/local.d";
    auto changed = f.mail->writeRspamd();
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(*changed);
    EXPECT_NE(f.read(dir + "/actions.conf").find(c.actions), std::string::npos);
    EXPECT_NE(f.read(dir + "/groups.conf").find(c.groups), std::string::npos);
    EXPECT_EQ(f.read(dir + "/antivirus.conf").find("CLAM_VIRUS") != std::string::npos, c.virus);
    EXPECT_NE(f.read(dir + "/milter_headers.conf").find("authserv_id = \"mail.example.test\";"),
              std::string::npos);
    // Nothing changed: nothing written, so nothing restarts.
    EXPECT_EQ(value(f.mail->writeRspamd()), 0);
  }
  // A host name that cannot stand in a quoted string is not written.
  MailFixture f;
  // The name closes the quoted string and the block around it, then opens a block of its own.
  // Written as it stands, it would add configuration, so the fallback name is expected.
  f.set([](config::Config& c) { c.Mail.Hostname = "x\";\n}\nevil {"; });
  EXPECT_EQ(f.mail->mailAuthservID(), "localhost");
}

TEST(Rspamd, EximDropsTheMilterAndSigning) {
  MailFixture f;
  std::string dir = f.root / "rspamd/local.d";
  model::MailDomain d;
  d.Domain = "example.test";
  d.DKIMKey = "PEM";
  // The record has to be in the store before the write, since the key file is made from its
  // DKIMKey. "PEM" is no real key, which shows that the text is copied without being parsed.
  ASSERT_TRUE(state::Save(*f.store, kDomainKind, d.Domain, d));
  base::StringWriter log;
  ASSERT_EQ(value(f.mail->writeRspamdMilter(true, log)), 1);
  EXPECT_EQ(f.read(f.root / "rspamd/dkim/example.test.mail.key"), "PEM");
  EXPECT_TRUE(fs::exists(dir + "/worker-proxy.inc"));
  EXPECT_EQ(value(f.mail->writeRspamdMilter(true, log)), 0);
  // Switching the milter off reports a change because files are removed. The same call again finds
  // nothing to remove and reports 0.
  EXPECT_EQ(value(f.mail->writeRspamdMilter(false, log)), 1);
  EXPECT_FALSE(fs::exists(dir + "/worker-proxy.inc"));
  EXPECT_FALSE(fs::exists(dir + "/dkim_signing.conf"));
  EXPECT_EQ(value(f.mail->writeRspamdMilter(false, log)), 0);
}

TEST(RspamdLive, ConfigtestPasses) {
  system::testing::InSandbox([] {
    MailFixture f(true);
    f.set([](config::Config& c) {
      c.Mail.RejectOnSPFFail = true;
      c.Mail.ClamAV = true;
    });
    ASSERT_TRUE(f.mail->writeRspamd());
    int st = 0;
    std::string out = Sh("rspamadm configtest", &st);
    EXPECT_EQ(st, 0) << out;
  });
}

// Redis, started through the service manager on the generated include, answers only on its
// socket, and refuses to be reconfigured.
TEST(RedisLive, HardenedServerListensOnNoPort) {
  system::testing::InSandbox(
      [] {
        MailFixture f(true);
        // What the package leaves on a host: its log directory (the sandbox's /var/log is empty).
        Sh("install -d -o redis -g redis /var/log/redis /run/redis");
        base::StringWriter log;
        auto r = f.mail->hardenRedis(log);
        ASSERT_TRUE(r) << r.error().message() << log.str();
        // Success alone is not enough here: the log must also be free of "!! " lines.
        EXPECT_EQ(log.str().find("!! "), std::string::npos) << log.str();
        EXPECT_NE(f.read("/etc/redis/redis.conf").find("\ninclude /etc/redis/redis-panel.conf\n"),
                  std::string::npos);
        EXPECT_NE(Sh("id -nG _rspamd").find("redis"), std::string::npos);
        std::string pong;
        // The server may need a moment before it answers on its socket. The loop asks up to 300
        // times, 0.1 s apart, so it waits about 30 s plus the time of the commands, and stops at
        // the first PONG.
        for (int i = 0; i < 300 && pong.find("PONG") == std::string::npos; ++i) {
          ::usleep(100000);
          pong = Sh("redis-cli -s /run/redis/redis-server.sock PING");
        }
        EXPECT_NE(pong.find("PONG"), std::string::npos)
            << pong << log.str() << Sh("journalctl -u redis-server; systemctl status redis-server");
        // With -H there is no header line, so empty output means that nothing in the sandbox
        // listens on TCP, Redis included.
        EXPECT_EQ(Sh("ss -Hltn"), "") << "no TCP listener";
        std::string cfg = Sh("redis-cli -s /run/redis/redis-server.sock CONFIG GET port");
        EXPECT_NE(cfg.find("unknown command"), std::string::npos) << cfg;
        // A second run changes nothing and leaves the running server alone.
        std::string pid = Sh("systemctl show -p MainPID --value redis-server");
        base::StringWriter again;
        ASSERT_TRUE(f.mail->hardenRedis(again));
        // An unchanged main process ID shows that the second run did not restart the server.
        EXPECT_EQ(Sh("systemctl show -p MainPID --value redis-server"), pid);
        // The counts are of matching lines: none mentions panel-redis, and exactly one names the
        // include, so the second run did not append it again.
        EXPECT_EQ(Sh("grep -c panel-redis /etc/redis/redis.conf; grep -c redis-panel.conf "
                     "/etc/redis/redis.conf"),
                  "0\n1\n");
        base::Ignore(system::Systemctl({"stop", "redis-server"}));
      },
      true);
}

}  // namespace
}  // namespace panel::mail
