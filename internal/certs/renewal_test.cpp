// The renewal pass and loop over a fake acme.sh at the real program path (inside a sandbox
// whose /var is a throw-away copy), and the readers of acme.sh's certificate directories.

#include "internal/certs/renewal.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

using system::testing::InSandbox;
using system::testing::ReadText;
using system::testing::WriteFile;

struct Fixture {
  base::TempDir root{"certs-renew"};
  config::Store cfg;
  int mailApplies = 0, reloads = 0, poolMail = 0, health = 0;
  acme::Client client;
  Challenges challenges;
  Pool pool{PoolDeps{.cfg = cfg,
                     .ftpApply = {},
                     .mailApply = [this](base::Writer&) -> base::Result<void> {
                       ++poolMail;
                       return {};
                     },
                     .svcCertInstalled = {},
                     .reloadWeb = {},
                     .acmeRemove = {},
                     .acmeInUse = {}}};
  std::vector<std::chrono::nanoseconds> waits;
  int passesBeforeStop = 3;
  Renewal renew{
      RenewalDeps{.client = client,
                  .challenges = challenges,
                  .pool = pool,
                  .callback =
                      [] {
                        return acme::Callback{"https://127.0.0.1:8443/internal/acme/dns", "tok"};
                      },
                  .applyMail = [this] { ++mailApplies; },
                  .reloadWeb = [this] { ++reloads; },
                  .healthChecks = [this] { ++health; },
                  .now = [] { return base::Time::FromUnix(1700000000); },
                  .wait =
                      [this](std::chrono::nanoseconds d, std::stop_token) {
                        waits.push_back(d);
                        WriteFile("/var/tmp/order", ReadText("/var/tmp/order") + "wait\n");
                        return static_cast<int>(waits.size()) <= passesBeforeStop;
                      }}};

  // This writes to acme.sh's real program path, so a Fixture may be built only inside InSandbox.
  Fixture() {
    cfg.Set(config::Default(root.path()));
    // acme.sh's sweep: records the call, prints /var/tmp/out and exits with /var/tmp/rc.
    WriteFile(acme::kProgram,
              "#!/bin/sh\necho \"$*\" >> /var/tmp/order\ncat /var/tmp/out 2>/dev/null\n"
              "exit $(cat /var/tmp/rc 2>/dev/null || echo 0)\n",
              0755);
  }
};

TEST(Renewal, ARenewedSweepReappliesOnceAndRecordsTheOutcome) {
  InSandbox([] {
    Fixture f;
    auto pem = *tlsutil::GenerateSelfSigned({"host.test"});
    auto e = *f.pool.svcStoreCert("letsencrypt", "Let's Encrypt", pem.cert, pem.key, "");
    base::StringWriter log;
    ASSERT_TRUE(f.pool.svcActivate("mail", e.ID, log));
    // The activation above already applied mail once; the reset leaves only what the pass does.
    f.poolMail = 0;
    // One domain is renewed and another fails, with exit status 1. The pass must report both: a
    // failed sweep still deploys what it renewed.
    WriteFile("/var/tmp/out", "[x] Renew: 'host.test'\n[x] Error renew other.test.\n");
    WriteFile("/var/tmp/rc", "1");
    f.renew.runRenewal();
    auto s = f.renew.snapshot();
    EXPECT_TRUE(s.Renewed);
    EXPECT_EQ(s.Err, "exit status 1");
    EXPECT_EQ(s.Failed, std::vector<std::string>{"other.test"});
    EXPECT_FALSE(s.Running);
    EXPECT_EQ(s.LastCheck, base::Time::FromUnix(1700000000));
    EXPECT_EQ(f.mailApplies, 1);
    EXPECT_EQ(f.poolMail, 1);  // the active mail certificate was re-applied
    EXPECT_EQ(f.reloads, 1);
    EXPECT_EQ(f.health, 1);
    // Nothing due: no re-application, the error cleared.
    WriteFile("/var/tmp/out", "===Starting cron===\n===End cron===\n");
    WriteFile("/var/tmp/rc", "0");
    // The second pass overwrites the whole outcome, so the earlier error and failed names do not
    // linger.
    f.renew.runRenewal();
    s = f.renew.snapshot();
    EXPECT_FALSE(s.Renewed);
    EXPECT_EQ(s.Err, "");
    EXPECT_TRUE(s.Failed.empty());
    // These counts stay at 1 from the first pass, while the health checks, which do not depend on
    // a renewal, go to 2.
    EXPECT_EQ(f.mailApplies, 1);
    EXPECT_EQ(f.reloads, 1);
    EXPECT_EQ(f.health, 2);
  });
}

TEST(Renewal, LoopRemovesTheCronEntryThenWaits90SecondsThenEveryPeriod) {
  InSandbox([] {
    Fixture f;
    // A default stop_token can't be stopped, so the loop returns only because the fake wait
    // answers false.
    f.renew.renewalLoop(std::chrono::hours(12), std::stop_token{});
    // With passesBeforeStop at 3, waits 1 to 3 succeed and each is followed by a pass; wait 4
    // fails and ends the loop. That makes four waits and three sweeps.
    EXPECT_EQ(f.waits, (std::vector<std::chrono::nanoseconds>{
                           std::chrono::seconds(90), std::chrono::hours(12), std::chrono::hours(12),
                           std::chrono::hours(12)}));
    // The cron entry has to go before the first wait, so acme.sh's own schedule does not run
    // beside the panel's.
    EXPECT_EQ(ReadText("/var/tmp/order"),
              "--uninstall-cronjob --home /var/lib/panel/acme.sh --config-home "
              "/var/lib/panel/acme.sh/data\n"
              "wait\n--config-home /var/lib/panel/acme.sh/data --cron\n"
              "wait\n--config-home /var/lib/panel/acme.sh/data --cron\n"
              "wait\n--config-home /var/lib/panel/acme.sh/data --cron\n"
              "wait\n");
  });
}

TEST(Renewal, WithoutAcmeShAPassChangesNothing) {
  InSandbox([] {
    Fixture f;
    // Without the program the pass returns before it touches the state, so LastCheck stays zero
    // and the health checks are not run.
    std::filesystem::remove(acme::kProgram);
    f.renew.runRenewal();
    auto s = f.renew.snapshot();
    EXPECT_EQ(s.LastCheck, base::Time{});
    EXPECT_EQ(f.health, 0);
  });
}

TEST(CertFiles, SoonestExpiryReadsBothLayouts) {
  base::TempDir home("certs-home");
  auto a = *tlsutil::GenerateSelfSigned({"a.test"});
  auto b = *tlsutil::GenerateSelfSigned({"b.test"});
  WriteFile(home.path() + "/a.test/fullchain.cer", a.cert);
  // A key first, then the certificate.
  WriteFile(home.path() + "/b.test_ecc/b.test.cer", b.key + b.cert);
  // This directory holds only a key, so it has no leaf file and must not be counted.
  WriteFile(home.path() + "/c.test/c.test.key", b.key);
  auto ea = *certNotAfter(home.path() + "/a.test/fullchain.cer");
  auto eb = *certNotAfter(home.path() + "/b.test_ecc/b.test.cer");
  EXPECT_EQ(certLeafPath(home.path() + "/b.test_ecc", "b.test_ecc"),
            home.path() + "/b.test_ecc/b.test.cer");
  EXPECT_EQ(certLeafPath(home.path() + "/c.test", "c.test"), "");
  // The key ahead of the certificate is skipped, and the returned text is the certificate block
  // alone.
  EXPECT_EQ(leafCert(home.path() + "/b.test_ecc/b.test.cer"), b.cert);
  EXPECT_FALSE(leafCert(home.path() + "/c.test/c.test.key"));
  Expiry x = soonestCertExpiry(home.path());
  // Only a.test and b.test_ecc have a readable certificate, which makes 2.
  EXPECT_EQ(x.Count, 2);
  EXPECT_EQ(x.Soonest, std::min(ea, eb));
  // A missing certificate home gives an empty result instead of an exception.
  EXPECT_EQ(soonestCertExpiry(home.path() + "/none").Count, 0);
}

}  // namespace
}  // namespace panel::certs
