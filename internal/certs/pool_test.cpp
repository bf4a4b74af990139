// The service certificate pool over a configuration in a temporary panel root: activation,
// deployment with chains, fallbacks, deletion, and failed saves that fail the operation.

#include "internal/certs/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/certs/sources.h"
#include "internal/state/state.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

// A real Pool runs over a configuration in a temporary directory, while its outward calls only
// count or record, so a test can tell which service was applied and how often. Members are built
// in declaration order: root, cfg and the counters come before pool, whose dependencies refer to
// them. The lambdas hold this, so a Fixture must stay where it was built.
struct Fixture {
  base::TempDir root{"certs-pool"};
  config::Store cfg;
  int ftpApplies = 0, mailApplies = 0, reloads = 0;
  bool ftpInstalled = false;
  std::vector<std::string> removed;
  Pool pool{PoolDeps{
      .cfg = cfg,
      .ftpApply = [this](base::Writer&) -> base::Result<void> {
        ++ftpApplies;
        return {};
      },
      .mailApply = [this](base::Writer&) -> base::Result<void> {
        ++mailApplies;
        return {};
      },
      .svcCertInstalled = [this](std::string_view t) { return t != "ftp" || ftpInstalled; },
      .reloadWeb = [this] { ++reloads; },
      .acmeRemove = [this](const std::string& host, bool) { removed.push_back(host); },
      .acmeInUse = {}}};
  base::StringWriter log;

  Fixture() {
    config::Config c = config::Default(root.path());
    c.Panel.Hostname = "host.example.test";
    cfg.Set(c);
    // The empty update proves that the configuration can be saved before a test relies on saving
    // it.
    EXPECT_TRUE(cfg.Update([](config::Config&) {}));
  }
  std::shared_ptr<const config::Config> conf() { return cfg.Get(); }
  // A file that cannot be read counts as empty text, so a comparison with real certificate text
  // fails instead of ending the test.
  std::string read(const std::string& p) { return base::ReadFile(p).value_or(""); }
  // Each call generates a new pair, so two stored entries differ in key and certificate even
  // though they name the same host. The chain is an unrelated self-signed certificate, which is
  // enough here because the tests compare file contents and do not verify the chain.
  model::SiteCert store(bool chain = true) {
    auto pem = *tlsutil::GenerateSelfSigned({"host.example.test"});
    auto ca = *tlsutil::GenerateSelfSigned({"ca.example.test"});
    auto e =
        pool.svcStoreCert("custom", "Custom certificate", pem.cert, pem.key, chain ? ca.cert : "");
    EXPECT_TRUE(e);
    return *e;
  }
};

// FTP counts as not installed here, so one activation shows both outcomes: a target that is only
// recorded and targets that are also deployed.
TEST(Pool, ActivateAllSetsEveryTargetAndDeploysWithTheChain) {
  Fixture f;
  auto e = f.store();
  ASSERT_TRUE(f.pool.svcActivate("all", e.ID, f.log)) << f.log.str();
  auto c = f.conf();
  ASSERT_TRUE(c->ServicesTLS);
  for (const char* t : panelServices) EXPECT_EQ(c->ServicesTLS->Active.at(t), e.ID) << t;
  EXPECT_EQ(Pool::commonActive(*c->ServicesTLS), e.ID);
  EXPECT_EQ(c->TLS.Mode, "custom");
  // The certificate comes first, then a line break, then the chain. TLS expects the server's own
  // certificate ahead of the intermediates, so the order matters as much as the content.
  std::string withChain = f.read(e.CertFile) + "\n" + f.read(e.ChainFile);
  EXPECT_EQ(f.read(c->Path(c->TLS.Cert)), withChain);
  EXPECT_EQ(f.read(c->Path(c->TLS.Key)), f.read(e.KeyFile));
  // FTP is missing: recorded, not applied; mail gets the ".full" file.
  EXPECT_NE(f.log.str().find("==> ftp isn't installed — the certificate is stored and applies "
                             "automatically once it exists."),
            std::string::npos);
  EXPECT_EQ(f.ftpApplies, 0);
  EXPECT_EQ(f.mailApplies, 1);
  EXPECT_EQ(c->Mail.TLSCert, e.CertFile + ".full");
  EXPECT_EQ(c->Mail.TLSKey, e.KeyFile);
  EXPECT_EQ(f.read(e.CertFile + ".full"), withChain);
  // Masking with perms::all limits the comparison to the permission bits. What remains must be
  // 0600, so neither group nor others can read the private key.
  EXPECT_EQ(std::filesystem::status(e.KeyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(f.pool.activeHostnameCert(), std::make_pair(e.CertFile, e.KeyFile));
  // The configuration still names the entry as active, but without its certificate file there is
  // no usable pair, and the lookup gives nullopt rather than a dead path.
  std::filesystem::remove(e.CertFile);
  EXPECT_EQ(f.pool.activeHostnameCert(), std::nullopt);
}

// acme.sh installs the full chain as the certificate and the CA again as the chain: the panel's
// listener and mail sent the intermediate twice.
TEST(Pool, AFullChainCertificateIsDeployedWithoutItsChainTwice) {
  Fixture f;
  auto e = f.store();
  std::string leaf = f.read(e.CertFile), ca = f.read(e.ChainFile);
  // The certificate file now holds leaf and CA while the chain file still holds the same CA. Plain
  // joining would give leaf, CA, CA; both deployed files must equal leaf + ca.
  ASSERT_TRUE(base::WriteFileAtomic(e.CertFile, leaf + ca, 0644));
  ASSERT_TRUE(f.pool.svcActivate("all", e.ID, f.log)) << f.log.str();
  auto c = f.conf();
  for (const std::string& path : {c->Path(c->TLS.Cert), e.CertFile + ".full"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(f.read(path), leaf + ca);
  }
}

// Activating one certificate for every service, FTP installed, again and again in turn with
// another: each time every service holds the one activated, and each apply runs.
TEST(Pool, ActivateAllInTurn) {
  Fixture f;
  f.ftpInstalled = true;
  // Both entries cover the same host, so only the ID and the contents tell them apart.
  model::SiteCert entries[] = {f.store(), f.store()};
  for (int i = 0; i < 6; ++i) {
    // i % 2 picks the entries 0, 1, 0, 1, 0, 1, so each round activates an entry that was not
    // active just before.
    const model::SiteCert& e = entries[i % 2];
    ASSERT_TRUE(f.pool.svcActivate("all", e.ID, f.log)) << f.log.str();
    EXPECT_EQ(Pool::commonActive(*f.conf()->ServicesTLS), e.ID);
  }
  // Six activations give six applies of each service: a switch back to an entry that was deployed
  // earlier is not skipped.
  EXPECT_EQ(f.ftpApplies, 6);
  EXPECT_EQ(f.mailApplies, 6);
}

TEST(Pool, Refusals) {
  Fixture f;
  // A stored request gives a pool entry that has an ID but no certificate yet, which three of the
  // cases below need.
  auto csr = f.pool.svcStoreCSR("-----BEGIN CERTIFICATE REQUEST-----\n", "key");
  ASSERT_TRUE(csr);
  struct Case {
    const char* name;
    // The operation is kept as a function so that it runs inside the loop, under the trace with
    // its case's name. It captures f and csr by reference, and both outlive the array.
    std::function<base::Result<void>()> op;
    std::string want;
  };
  // The key in the edit case is a single space: blank text counts as a missing key, not as one
  // that fails to parse.
  const Case cases[] = {
      {"pending request", [&] { return f.pool.svcActivate("all", csr->ID, f.log); },
       "this is a pending CSR — no certificate to activate yet"},
      {"unknown", [&] { return f.pool.svcActivate("panel", "nope", f.log); },
       "certificate not found"},
      {"edit without key", [&] { return f.pool.svcSaveRun(f.log, csr->ID, "x", " ", ""); },
       "both a certificate and a private key are required"},
      {"no key file", [&] { return f.pool.applyServiceCert("mail", f.log, *csr); },
       "that certificate has no key/file yet"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
  }
  // ServicesTLS exists because the request was stored in it. Its empty Active map shows that no
  // refused activation left a target behind.
  EXPECT_TRUE(f.conf()->ServicesTLS->Active.empty());
  // Deleting an ID that the pool does not hold succeeds, so a repeated deletion is no error.
  EXPECT_TRUE(f.pool.svcDeleteRun(f.log, "host.example.test", "nope"));
}

TEST(Pool, DeactivatingThePanelBringsAFreshSelfSignedOne) {
  Fixture f;
  auto e = f.store(false);
  ASSERT_TRUE(f.pool.svcActivate("panel", e.ID, f.log));
  ASSERT_TRUE(f.pool.svcDeactivate("panel", f.log));
  auto c = f.conf();
  EXPECT_EQ(c->TLS.Mode, "self-signed");
  // The target keeps its key in the map with an empty ID; at() would throw if deactivation had
  // erased it.
  EXPECT_EQ(c->ServicesTLS->Active.at("panel"), "");
  std::string first = f.read(c->Path(c->TLS.Cert));
  // The replacement must be a new certificate and not the deactivated one still being served.
  EXPECT_NE(first, f.read(e.CertFile));
  ASSERT_TRUE(tlsutil::CertCoversHost(first, "host.example.test"));
  // Deactivating once more, with no entry active, generates another certificate instead of keeping
  // the first replacement.
  ASSERT_TRUE(f.pool.svcDeactivate("panel", f.log));
  EXPECT_NE(f.read(c->Path(c->TLS.Cert)), first);
}

TEST(Pool, DeletingAnActiveEntryClearsItsTargets) {
  Fixture f;
  auto e = f.store();
  ASSERT_TRUE(f.pool.svcActivate("mail", e.ID, f.log));
  ASSERT_TRUE(f.pool.svcActivate("panel", e.ID, f.log));
  // The hostname target gets a second entry, so the test can show that deletion clears only the
  // targets that use the deleted ID.
  auto other = f.store();
  ASSERT_TRUE(f.pool.svcActivate("hostname", other.ID, f.log));
  ASSERT_TRUE(f.pool.svcDeleteRun(f.log, "host.example.test", e.ID));
  auto c = f.conf();
  // An index of -1 means that the pool's list no longer has the entry.
  EXPECT_EQ(Pool::poolCertIndex(*c->ServicesTLS, e.ID), -1);
  EXPECT_FALSE(base::Exists(e.CertFile));
  EXPECT_FALSE(base::Exists(e.KeyFile));
  EXPECT_FALSE(base::Exists(e.ChainFile));
  EXPECT_EQ(c->ServicesTLS->Active.at("mail"), "");
  EXPECT_EQ(c->ServicesTLS->Active.at("panel"), "");
  EXPECT_EQ(c->ServicesTLS->Active.at("hostname"), other.ID);
  // The mail paths are emptied together with the target, as they would otherwise name files that
  // have just been deleted.
  EXPECT_EQ(c->Mail.TLSCert, "");
  EXPECT_EQ(c->Mail.TLSKey, "");
  EXPECT_EQ(c->TLS.Mode, "self-signed");
  EXPECT_TRUE(f.removed.empty());  // not a Let's Encrypt entry
}

// Editing keeps an existing chain when none is given and re-applies where the entry is active.
TEST(Pool, EditKeepsTheChainAndReapplies) {
  Fixture f;
  auto e = f.store();
  ASSERT_TRUE(f.pool.svcActivate("mail", e.ID, f.log));
  auto pem = *tlsutil::GenerateSelfSigned({"host.example.test"});
  ASSERT_TRUE(f.pool.svcSaveRun(f.log, e.ID, pem.cert, pem.key, ""));
  EXPECT_EQ(f.read(e.CertFile), pem.cert);
  EXPECT_EQ(f.read(e.CertFile + ".full"), pem.cert + "\n" + f.read(e.ChainFile));
  // One apply comes from the activation and one from the edit, which makes 2.
  EXPECT_EQ(f.mailApplies, 2);
  // A certificate and a key from two different pairs are refused, even for an entry that already
  // exists.
  auto bad = *tlsutil::GenerateSelfSigned({"x.test"});
  EXPECT_FALSE(f.pool.svcSaveRun(f.log, e.ID, pem.cert, bad.key, ""));
}

// A configuration that cannot be saved fails activation, deactivation and deletion.
TEST(Pool, FailedSavesFailTheOperation) {
  Fixture f;
  auto e = f.store();
  std::string file = f.root.path() + "/etc/config.toml";
  std::filesystem::remove(file);
  // A directory with something in it takes the place of the configuration file, so a save cannot
  // replace it. Unlike missing write permission, this also stops a process that runs as root.
  std::filesystem::create_directories(file + "/blocked");
  EXPECT_FALSE(f.pool.svcActivate("hostname", e.ID, f.log));
  // Mail was not active, yet the call must still fail: the result depends on the save and not on
  // whether the target had an entry.
  EXPECT_FALSE(f.pool.svcDeactivate("mail", f.log));
  EXPECT_FALSE(f.pool.svcDeleteRun(f.log, "host.example.test", e.ID));
  EXPECT_FALSE(f.pool.applyPanelCert(f.log, e));
}

// The redeploy after a renewal skips a target whose entry is gone and applies the others.
TEST(Pool, RedeploySkipsVanishedEntries) {
  Fixture f;
  auto e = f.store();
  ASSERT_TRUE(f.pool.svcActivate("mail", e.ID, f.log));
  ASSERT_TRUE(f.pool.svcActivate("hostname", e.ID, f.log));
  // The unknown ID is written straight into the configuration, because svcActivate refuses an ID
  // that the pool does not hold.
  ASSERT_TRUE(f.cfg.Update([](config::Config& c) { c.ServicesTLS->Active["panel"] = "gone"; }));
  std::string before = f.read(f.conf()->Path(f.conf()->TLS.Cert));
  f.pool.redeployServiceCerts(f.log);
  // The activation accounts for one mail apply and the redeploy for the other; the vanished panel
  // entry did not stop it.
  EXPECT_EQ(f.mailApplies, 2);
  EXPECT_EQ(f.reloads, 1);
  // The skipped panel target keeps the certificate file it had, so the listener still has
  // something to serve.
  EXPECT_EQ(f.read(f.conf()->Path(f.conf()->TLS.Cert)), before);
}

// The sources' refusals come before acme.sh or the pool is touched; a completed request is no
// longer pending; a deleted Let's Encrypt entry leaves acme.sh's registration while another
// one relies on it.
TEST(Sources, RefusalsAndCompletion) {
  Fixture f;
  base::TempDir state("certs-state");
  auto store = *state::Store::Open(state.path());
  dns::Manager dns(*store);
  acme::Client client;  // not installed here
  Challenges challenges;
  Sources src(SourcesDeps{.cfg = f.cfg,
                          .pool = f.pool,
                          .client = client,
                          .challenges = challenges,
                          .dns = dns,
                          .callback = [] { return acme::Callback{}; }});
  auto pem = *tlsutil::GenerateSelfSigned({"host.example.test"});
  auto other = *tlsutil::GenerateSelfSigned({"x.test"});
  struct Case {
    const char* name;
    std::function<base::Result<void>()> op;
    std::string want;
  };
  const Case cases[] = {
      {"no host name", [&] { return src.svcLECertRun(f.log, {.Service = "all", .Host = ""}); },
       "set the panel hostname first (Settings)"},
      {"acme.sh missing",
       [&] { return src.svcLECertRun(f.log, {.Service = "all", .Host = "host.example.test"}); },
       "Let's Encrypt isn't set up yet — configure the account under Settings first"},
      {"pasted pair without key", [&] { return src.svcCustomJob(f.log, pem.cert, "", "", "all"); },
       "both a certificate and a private key are required"},
      {"unknown request", [&] { return src.svcCompleteRun(f.log, "all", "nope", pem.cert, ""); },
       "pending CSR not found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
  }
  // Both parts are valid on their own but come from different pairs. Only the start of the message
  // is compared, as the detail after the colon comes from the key check.
  auto mismatch = src.svcCustomJob(f.log, pem.cert, other.key, "", "all");
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("certificate and key do not match: "));
  // Either no service record exists or its list is empty, so no refusal above stored an entry.
  EXPECT_FALSE(f.conf()->ServicesTLS && !f.conf()->ServicesTLS->Certs.empty());

  ASSERT_TRUE(src.svcCSRJob(f.log, "host.example.test", "Org", "DE"));
  // The job returns no ID, so the test takes it from the last entry in the list.
  std::string id = f.conf()->ServicesTLS->Certs.back().ID;
  EXPECT_FALSE(src.svcCompleteRun(f.log, "ftp", id, pem.cert, ""));  // not its key
  // The failed completion leaves the type at "csr", so the request is still pending and can be
  // completed with the right certificate.
  EXPECT_EQ(f.pool.find(id)->Type, "csr");
  // Two Let's Encrypt entries: deleting one keeps the host's registration, the last removes it.
  auto le1 = *f.pool.svcStoreCert("letsencrypt", "Let's Encrypt", pem.cert, pem.key, "");
  auto le2 = *f.pool.svcStoreCert("letsencrypt", "Let's Encrypt", pem.cert, pem.key, "");
  ASSERT_TRUE(f.pool.svcDeleteRun(f.log, "host.example.test", le1.ID));
  EXPECT_TRUE(f.removed.empty());
  ASSERT_TRUE(f.pool.svcDeleteRun(f.log, "host.example.test", le2.ID));
  EXPECT_EQ(f.removed, std::vector<std::string>{"host.example.test"});
}

}  // namespace
}  // namespace panel::certs
