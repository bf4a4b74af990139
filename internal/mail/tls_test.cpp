#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/mail/manager.h"
#include "internal/state/state.h"

namespace panel::mail {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  base::TempDir root{"mail-test"};
  std::unique_ptr<state::Store> store;
  config::Store cfg;
  std::unique_ptr<Manager> mail;
  Options opts;

  Fixture() {
    store = std::move(*state::Store::Open(root.path()));
    cfg.Set(config::Default(root.path()));
    opts.SNIDir = root / "sni";
    opts.EximDir = root / "exim4";
    opts.HomeRoots = {root / "home"};
    mail = std::make_unique<Manager>(*store, cfg, opts);
    base::Ignore(base::MkdirAll(root / "certs", 0755));
    base::Ignore(base::MkdirAll(root / "exim4", 0755));
    base::Ignore(base::MkdirAll(root / "home/alice", 0755));
  }
  std::string file(const std::string& rel, const std::string& text) {
    std::string p = root / rel;
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0600));
    return p;
  }
  void domain(model::MailDomain d) { ASSERT_TRUE(state::Save(*store, kDomainKind, d.Domain, d)); }
  model::MailDomain own(std::string domain, std::string host, std::string cert, std::string key) {
    model::MailDomain d;
    d.Domain = domain;
    d.Mode = "own";
    d.MailHost = host;
    d.CertFile = cert;
    d.KeyFile = key;
    return d;
  }
  std::string read(const std::string& rel) {
    auto t = base::ReadFile(root / rel);
    return t ? *t : "<missing>";
  }
};

TEST(TLSCertKey, MailPairOnlyWhenBothSet) {
  Fixture f;
  config::Config c = *f.cfg.Get();
  c.TLS.Cert = "etc/tls/panel.crt";
  c.TLS.Key = "etc/tls/panel.key";
  c.Mail.TLSCert = "/etc/ssl/mail.crt";
  f.cfg.Set(c);
  auto [cert, key] = f.mail->tlsCertKey();
  EXPECT_EQ(cert, f.root / "etc/tls/panel.crt");
  EXPECT_EQ(key, f.root / "etc/tls/panel.key");
  c.Mail.TLSKey = "/etc/ssl/mail.key";
  f.cfg.Set(c);
  EXPECT_EQ(f.mail->tlsCertKey(),
            std::make_pair(std::string("/etc/ssl/mail.crt"), std::string("/etc/ssl/mail.key")));
}

TEST(StageSNI, StagesOwnHostsSafely) {
  Fixture f;
  std::string crt = f.file("certs/a.crt", "CERT-A\n"), key = f.file("certs/a.key", "KEY-A\n");
  std::string chain = f.file("certs/a.chain", "CHAIN-A\n");
  model::MailDomain a = f.own("a.test", "", crt, key);
  a.ChainFile = chain;
  f.domain(a);
  f.domain(f.own("b.test", "mx.b.test", crt, key));
  model::MailDomain server = f.own("server.test", "", crt, key);
  server.Mode = "server";
  f.domain(server);
  // Host names that would leave the directory or break a map are never staged.
  for (const char* bad : {"../evil", "a b.test", "x:y", "{x}", "mx\n.test"}) {
    f.domain(
        f.own(std::string("bad") + std::to_string(std::hash<std::string>{}(bad) % 1000) + ".test",
              bad, crt, key));
  }
  // A key reached through a symbolic link, a key inside a home and a directory are not read.
  fs::create_symlink("/etc/shadow", f.root / "certs/link.key");
  f.domain(f.own("link.test", "", crt, f.root / "certs/link.key"));
  std::string homeKey = f.file("home/alice/mail.key", "HOME-KEY\n");
  f.domain(f.own("home.test", "", crt, homeKey));
  f.domain(f.own("dir.test", "", crt, f.root / "certs"));
  // A leftover of a host no longer listed goes.
  ASSERT_TRUE(base::MkdirAll(f.root / "sni", 0750));
  f.file("sni/old.test.crt", "OLD");

  auto staged = f.mail->stageSNI();
  std::vector<std::string> hosts;
  for (const auto& e : staged) hosts.push_back(e.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.test", "mx.b.test"}));
  EXPECT_EQ(f.read("sni/a.test.crt"), "CERT-A\n\nCHAIN-A\n");
  EXPECT_EQ(f.read("sni/a.test.key"), "KEY-A\n");
  EXPECT_EQ(f.read("sni/mx.b.test.crt"), "CERT-A\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.root / "sni/a.test.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((f.root / "sni").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(f.root / "sni")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 4u);

  // A key deleted later: the host leaves the directory at the next staging.
  ASSERT_EQ(::unlink(key.c_str()), 0);
  EXPECT_TRUE(f.mail->stageSNI().empty());
  EXPECT_EQ(f.read("sni/a.test.key"), "<missing>");
}

// A name the daemons would serve for two owners, or an account's name for the server's own mail
// host, stages nothing, whatever records say (restored ones, or a host name changed since).
TEST(StageSNI, NoPairForANameOfAnotherOwnerOrOfTheServer) {
  Fixture f;
  config::Config c = *f.cfg.Get();
  c.Mail.Hostname = "mx.panel.test";
  c.Panel.Hostname = "panel.test";
  f.cfg.Set(c);
  std::string crt = f.file("certs/a.crt", "CERT\n"), key = f.file("certs/a.key", "KEY\n");
  auto owned = [&](std::string owner, std::string domain, std::string host) {
    model::MailDomain d = f.own(domain, host, crt, key);
    d.Owner = owner;
    f.domain(d);
  };
  owned("alice", "alice.test", "mx.shared.test");
  owned("bob", "bob.test", "MX.Shared.test");
  owned("carol", "carol.test", "mx.panel.test");
  owned("carol", "carol2.test", "panel.test");
  owned("dave", "dave.test", "mx.dave.test");
  // A second domain of the same owner under the same host (a record from before the settings
  // refused it) does not replace the first one's certificate.
  model::MailDomain dave2 =
      f.own("dave2.test", "mx.dave.test", f.file("certs/d2.crt", "CERT2\n"), key);
  dave2.Owner = "dave";
  f.domain(dave2);
  owned("admin", "admin.test", "mx.panel.test");

  std::vector<std::string> hosts;
  for (const auto& e : f.mail->stageSNI()) hosts.push_back(e.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"mx.panel.test", "mx.dave.test"}));
  EXPECT_EQ(f.read("sni/mx.dave.test.crt"), "CERT\n");
  EXPECT_EQ(f.read("sni/mx.shared.test.crt"), "<missing>");
  EXPECT_EQ(f.read("sni/MX.Shared.test.crt"), "<missing>");
  EXPECT_EQ(f.read("sni/panel.test.crt"), "<missing>");
}

TEST(DKIM, GeneratedPairIsPkcs1AndSpki) {
  auto pair = GenerateDKIM();
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_TRUE(pair->PrivatePEM.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(pair->PublicB64.size(), 392u);
  EXPECT_EQ(pair->PublicB64.find('\n'), std::string::npos);
  // The public text is the key of the private one.
  BIO* bio = BIO_new_mem_buf(pair->PrivatePEM.data(), static_cast<int>(pair->PrivatePEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  EXPECT_EQ(base::Base64Encode(std::string(reinterpret_cast<char*>(der), n)), pair->PublicB64);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
}

TEST(DKIM, StagingWritesIndexAndDropsStaleKeys) {
  Fixture f;
  model::MailDomain a;
  a.Domain = "a.test";
  a.DKIMKey = "PEM-A";
  f.domain(a);
  model::MailDomain b;
  b.Domain = "b.test";
  b.DKIMKey = "PEM-B";
  f.domain(b);
  model::MailDomain none;
  none.Domain = "none.test";
  f.domain(none);
  ASSERT_TRUE(base::MkdirAll(f.root / "exim4/dkim", 0750));
  f.file("exim4/dkim/gone.test.key", "OLD");
  ASSERT_TRUE(f.mail->stageDKIM());
  std::string dir = f.root / "exim4/dkim";
  EXPECT_EQ(f.read("exim4/dkim_keys"),
            "a.test: " + dir + "/a.test.key\nb.test: " + dir + "/b.test.key\n");
  EXPECT_EQ(f.read("exim4/dkim/a.test.key"), "PEM-A");
  EXPECT_EQ(f.read("exim4/dkim/gone.test.key"), "<missing>");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a.test.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Keys removed from every domain: an empty index and no key files.
  a.DKIMKey.clear();
  b.DKIMKey.clear();
  f.domain(a);
  f.domain(b);
  ASSERT_TRUE(f.mail->stageDKIM());
  EXPECT_EQ(f.read("exim4/dkim_keys"), "");
  EXPECT_EQ(f.read("exim4/dkim/a.test.key"), "<missing>");
}

}  // namespace
}  // namespace panel::mail
