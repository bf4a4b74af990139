// Own-host mail certificates: the refusals before anything is written, the files in the
// root-owned tree with their owners and modes (never through a link), the signing request
// completed with a certificate the real openssl issued from it, the removal, the Let's
// Encrypt zone rule, and the site certificates offered for the own host.

#include "internal/certs/mailcert.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/dns/zone.h"
#include "internal/state/state.h"
#include "internal/system/process.h"
#include "internal/system/system.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

struct MailCertFixture {
  base::TempDir tmp{"certs-mail"};
  std::unique_ptr<state::Store> st = *state::Store::Open(tmp.path() + "/state");
  config::Store cfg;
  acme::Client client;
  dns::Manager dns{*st};
  Challenges challenges;
  std::map<std::string, model::Site> sites;
  std::map<std::string, model::MailDomain> domains;
  std::vector<std::string> assigned;  // domain|cert|key|chain|label
  int applies = 0;
  int64_t gid = [] {
    struct group* g = ::getgrnam("www-data");
    return g ? static_cast<int64_t>(g->gr_gid) : 33;
  }();
  SiteCerts sc{SiteCertsDeps{
      .cfg = cfg,
      .client = client,
      .dns = dns,
      .challenges = challenges,
      .callback = [] { return acme::Callback{}; },
      .getSite = [](std::string_view) -> base::Result<model::Site> { return base::Err("none"); },
      .sites = [this](std::string_view owner) -> base::Result<std::vector<model::Site>> {
        std::vector<model::Site> out;
        for (const auto& [id, s] : sites)
          if (owner.empty() || s.Owner == owner) out.push_back(s);
        return out;
      },
      .homeOf = [this](const std::string& u) -> base::Result<std::string> {
        if (u == "admin") return base::Err("user: unknown user admin");
        return home(u);
      },
      .groupOf = [this](const std::string&) -> base::Result<int64_t> { return gid; },
      .acmeOthers = {},
      .mail = mailStandIn(),
      .sslDir = {}}};
  MailDomainCerts mc{MailDomainCertsDeps{
      .cfg = cfg,
      .client = client,
      .dns = dns,
      .challenges = challenges,
      .callback = [] { return acme::Callback{}; },
      .siteCerts = sc,
      .loadDomain = [this](std::string_view d) -> std::optional<model::MailDomain> {
        auto it = domains.find(std::string(d));
        if (it == domains.end()) return std::nullopt;
        return it->second;
      },
      .saveDomain = [this](const model::MailDomain& md) -> base::Result<void> {
        domains[md.Domain] = md;
        return {};
      },
      .groupOf = [this](const std::string&) -> base::Result<int64_t> { return gid; },
      .setForDomain = [this](std::string_view d, const MailCertPaths& p, std::string_view label) {
        assigned.push_back(std::string(d) + "|" + p.Cert + "|" + p.Key + "|" + p.Chain + "|" +
                           std::string(label));
        return std::string();
      },
      .applyMail = [this](base::Writer&) -> base::Result<void> {
        ++applies;
        return {};
      },
      .certDir = [this](std::string_view owner, std::string_view domain) {
        return dir(owner, domain);
      }}};

  MailCertFixture() {
    cfg.Set(config::Default(tmp.path()));
    for (const char* u : {"alice", "bob"}) std::filesystem::create_directories(home(u));
    addDomain("example.test", "alice", "own", "mail.example.test");
    addDomain("plain.test", "alice", "server", "");
    addDomain("bob.test", "bob", "own", "");
  }
  std::string home(std::string_view u) const { return tmp.path() + "/home/" + std::string(u); }
  std::string dir(std::string_view owner, std::string_view domain) const {
    return tmp.path() + "/etc/accounts/" + std::string(owner) + "/mail-ssl/" +
           std::string(domain);
  }
  void addDomain(std::string d, std::string owner, std::string mode, std::string host) {
    model::MailDomain md;
    md.Domain = d;
    md.Owner = std::move(owner);
    md.Mode = std::move(mode);
    md.MailHost = std::move(host);
    domains[d] = md;
  }
};

std::string msgOf(const MailCertMsg& m) {
  std::string out = m.Key.empty() ? m.Text : m.Key;
  for (const std::string& a : m.Args) out += " " + a;
  return out;
}

struct stat mcStatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(MailDomainCerts, UploadChecksEverythingBeforeItWritesAndOwnsTheFilesAsRoot) {
  MailCertFixture f;
  auto wild = *tlsutil::GenerateSelfSigned({"*.example.test"});
  auto deeper = *tlsutil::GenerateSelfSigned({"x.mail.example.test"});
  auto other = *tlsutil::GenerateSelfSigned({"mail.example.test"});
  struct Case {
    std::string name, owner;
    bool admin;
    std::string domain, cert, key, want, chain = "";
  } refused[] = {
      {"mode server", "alice", false, "plain.test", wild.cert, wild.key,
       "Set plain.test to \u201cown hostname\u201d in Mail \u2192 Settings first."},
      {"no record", "alice", false, "none.test", wild.cert, wild.key,
       "Set none.test to \u201cown hostname\u201d in Mail \u2192 Settings first."},
      {"another owner's domain", "alice", false, "bob.test", wild.cert, wild.key,
       "That domain isn't yours."},
      {"no key", "alice", false, "example.test", wild.cert, "  ", "mf.cert_both_required"},
      {"a host one label below", "alice", false, "example.test", deeper.cert, deeper.key,
       "mf.cert_no_cover host mail.example.test"},
      // The mail daemons read the files whole: nothing but certificates goes into them.
      {"text after the certificate", "alice", false, "example.test",
       wild.cert + "\nssl_cert = </etc/shadow\n", wild.key,
       "the certificate holds something other than PEM certificates"},
      {"a key in the chain", "alice", false, "example.test", wild.cert, wild.key,
       "the chain holds something other than PEM certificates", wild.key},
      {"a chain block that does not parse", "alice", false, "example.test", wild.cert, wild.key,
       "the chain holds something other than PEM certificates",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = f.mc.mailCertUpload(c.owner, c.admin, c.domain, c.cert, c.key, c.chain);
    ASSERT_FALSE(r);
    EXPECT_EQ(msgOf(r.error()), c.want);
  }
  auto mismatch = f.mc.mailCertUpload("alice", false, "Example.TEST ", wild.cert, other.key, "");
  ASSERT_FALSE(mismatch);
  EXPECT_NE(msgOf(mismatch.error()).find("do not match"), std::string::npos)
      << msgOf(mismatch.error());
  EXPECT_FALSE(base::Exists(f.tmp.path() + "/etc")) << "a refusal wrote something";

  // A wildcard of the parent covers the own host; the administrator acts for alice, and the
  // files land in alice's tree.
  auto ok = f.mc.mailCertUpload("root", true, "example.test", wild.cert, wild.key, wild.cert);
  ASSERT_TRUE(ok) << msgOf(ok.error());
  std::string d = f.dir("alice", "example.test");
  EXPECT_EQ(ok->Cert, d + "/cert.crt");
  EXPECT_EQ(ok->Key, d + "/key.key");
  EXPECT_EQ(ok->Chain, d + "/chain.chain");
  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {{d, 0750}, {d + "/..", 0750}, {ok->Cert, 0644}, {ok->Key, 0640},
               {ok->Chain, 0644}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    struct stat st = mcStatOf(w.path);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(f.gid));
    EXPECT_EQ(st.st_mode & 07777, w.mode);
  }
  EXPECT_EQ(base::ReadFile(ok->Key).value_or(""), std::string(base::TrimSpace(wild.key)) + "\n");

  // Without a chain the old one goes.
  auto again = f.mc.mailCertUpload("alice", false, "example.test", wild.cert, wild.key, "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Chain, "");
  EXPECT_FALSE(base::Exists(d + "/chain.chain"));

  // A link planted at the key's name fails the write and leaves its target alone.
  std::string target = f.tmp.path() + "/target";
  ASSERT_TRUE(base::WriteFileAtomic(target, "keep", 0600));
  std::filesystem::remove(d + "/key.key");
  std::filesystem::create_symlink(target, d + "/key.key");
  auto linked = f.mc.mailCertUpload("alice", false, "example.test", wild.cert, wild.key, "");
  EXPECT_FALSE(linked);
  EXPECT_EQ(base::ReadFile(target).value_or(""), "keep");
  EXPECT_EQ(mcStatOf(target).st_mode & 07777, 0600u);
}

TEST(MailDomainCerts, SigningRequestCompletedWithTheCertificateIssuedForIt) {
  MailCertFixture f;
  auto none = f.mc.mailCertComplete("alice", false, "example.test", "x", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(msgOf(none.error()), "mf.no_pending_csr");

  auto made = f.mc.mailCertCSR("alice", false, "example.test", "Example Ltd", "DE");
  ASSERT_TRUE(made) << msgOf(made.error());
  EXPECT_EQ(msgOf(*made), "mf.csr_generated host mail.example.test");
  model::MailDomain md = f.domains["example.test"];
  std::string d = f.dir("alice", "example.test");
  EXPECT_EQ(md.CSRFile, d + "/request.csr");
  EXPECT_EQ(md.CSRKeyF, d + "/request.key");
  EXPECT_EQ(mcStatOf(md.CSRKeyF).st_mode & 07777, 0640u);
  EXPECT_NE(f.mc.csrText(md).find("BEGIN CERTIFICATE REQUEST"), std::string::npos);

  // A CA signs the request with the real openssl, keeping its names.
  std::string ca = f.tmp.path() + "/ca";
  std::string crt = f.tmp.path() + "/issued.crt";
  auto caPair = *tlsutil::GenerateSelfSigned({"Test CA"});
  ASSERT_TRUE(base::WriteFileAtomic(ca + ".crt", caPair.cert, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(ca + ".key", caPair.key, 0600));
  base::StringWriter out;
  auto signedOK = system::RunStream(out, "openssl",
                                    {"x509", "-req", "-in", md.CSRFile, "-CA", ca + ".crt",
                                     "-CAkey", ca + ".key", "-days", "30", "-copy_extensions",
                                     "copy", "-out", crt});
  ASSERT_TRUE(signedOK) << out.str();
  std::string issued = *base::ReadFile(crt);

  auto foreign = *tlsutil::GenerateSelfSigned({"mail.example.test"});
  struct Case {
    std::string name, cert, want;
  } refused[] = {
      {"nothing pasted", " ", "mf.paste_issued"},
      {"another key's certificate", foreign.cert, "do not match"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = f.mc.mailCertComplete("alice", false, "example.test", c.cert, "");
    ASSERT_FALSE(r);
    EXPECT_NE(msgOf(r.error()).find(c.want), std::string::npos) << msgOf(r.error());
    EXPECT_EQ(f.domains["example.test"].CSRKeyF, md.CSRKeyF) << "the request was dropped";
  }
  auto done = f.mc.mailCertComplete("alice", false, "example.test", issued, caPair.cert);
  ASSERT_TRUE(done) << msgOf(done.error());
  EXPECT_TRUE(tlsutil::CheckPairFiles(done->Cert, done->Key));
  EXPECT_EQ(done->Chain, d + "/chain.chain");
  EXPECT_TRUE(f.domains["example.test"].CSRFile.empty());
  EXPECT_TRUE(f.domains["example.test"].CSRKeyF.empty());
  EXPECT_FALSE(base::Exists(d + "/request.key"));

  // Once the request is gone its key cannot be found again.
  f.domains["example.test"].CSRKeyF = d + "/request.key";
  auto missing = f.mc.mailCertComplete("alice", false, "example.test", issued, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(msgOf(missing.error()), "mf.csr_key_missing");
}

TEST(MailDomainCerts, RemovalForgetsTheAssignmentAndKeepsTheFiles) {
  MailCertFixture f;
  auto wild = *tlsutil::GenerateSelfSigned({"mail.example.test"});
  auto ok = f.mc.mailCertUpload("alice", false, "example.test", wild.cert, wild.key, "");
  ASSERT_TRUE(ok);
  model::MailDomain& md = f.domains["example.test"];
  md.Cert = "Uploaded certificate";
  md.CertFile = ok->Cert;
  md.KeyFile = ok->Key;
  auto gone = f.mc.mailCertRemove("alice", false, "example.test");
  ASSERT_TRUE(gone);
  EXPECT_EQ(msgOf(*gone), "mf.cert_removed domain example.test");
  EXPECT_EQ(f.domains["example.test"].Cert, "");
  EXPECT_EQ(f.domains["example.test"].CertFile, "");
  EXPECT_EQ(f.domains["example.test"].KeyFile, "");
  EXPECT_EQ(f.applies, 1);
  EXPECT_TRUE(base::Exists(ok->Cert));
  auto foreign = f.mc.mailCertRemove("alice", false, "bob.test");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(msgOf(foreign.error()), "That domain isn't yours.");
}

TEST(MailDomainCerts, LetsEncryptOnlyForAnOwnHostInAZoneOfTheRecordsOwner) {
  MailCertFixture f;
  // The zones' records as the DNS manager keeps them.
  for (const char* zone : {"example.test", "bob.test"}) {
    dns::Zone z;
    z.Name = zone;
    z.Owner = "alice";
    z.Type = "master";
    ASSERT_TRUE(state::Save(*f.st, "dnszones", zone, z));
  }
  f.addDomain("nozone.test", "alice", "own", "");
  struct Case {
    std::string domain, owner, want;
  } cases[] = {
      {"example.test", "alice", ""},
      {"nozone.test", "alice", "mf.cert_le_zone host nozone.test"},
      {"bob.test", "bob", "mf.cert_le_zone host bob.test"},  // bob's record, alice's zone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    auto r = f.mc.mailCertLECheck(c.owner, false, c.domain);
    EXPECT_EQ(r ? std::string() : msgOf(r.error()), c.want);
  }
}

model::SiteCert siteEntry(std::string id, std::string type, std::string label, std::string path) {
  model::SiteCert e;
  e.ID = std::move(id);
  e.Type = std::move(type);
  e.Label = std::move(label);
  e.CertFile = std::move(path);
  e.KeyFile = e.CertFile + ".key";
  return e;
}

TEST(MailDomainCerts, SuitableSiteCertificatesEachFileOnceValidAndCoveringByName) {
  MailCertFixture f;
  std::string h = f.home("alice");
  auto write = [&](std::string name, std::string text) {
    std::string p = f.tmp.path() + "/certs/" + name;
    std::filesystem::create_directories(f.tmp.path() + "/certs");
    EXPECT_TRUE(base::WriteFileAtomic(p, text, 0644));
    return p;
  };
  std::string wild = write("wild.crt", tlsutil::GenerateSelfSigned({"*.example.test"})->cert);
  std::string exact = write("exact.crt", tlsutil::GenerateSelfSigned({"mail.example.test"})->cert);
  std::string blog = write("blog.crt", tlsutil::GenerateSelfSigned({"blog.example.test"})->cert);
  std::string broken = write("broken.crt", "not a certificate");
  std::string legacyCrt = h + "/old.crt";
  ASSERT_TRUE(base::WriteFileAtomic(
      legacyCrt, tlsutil::GenerateSelfSigned({"mail.example.test"})->cert, 0644));
  std::filesystem::create_symlink(exact, h + "/link.crt");

  model::Site& a = f.sites["a"];
  a.ID = "a", a.Domain = "a.example.test", a.Owner = "alice";
  a.TLS.Certs = {siteEntry("w1", "letsencrypt", "Let's Encrypt (wildcard)", wild),
                 siteEntry("b1", "custom", "Blog", blog),
                 siteEntry("r1", "csr", "Request", exact),
                 siteEntry("x1", "custom", "Broken", broken),
                 siteEntry("l1", "custom", "Through a link", h + "/link.crt")};
  model::Site& b = f.sites["b"];
  b.ID = "b", b.Domain = "b.example.test", b.Owner = "alice";
  b.TLS.Certs = {siteEntry("w2", "custom", "Same file", wild),
                 siteEntry("e2", "custom", "Exact", exact)};
  model::Site& old = f.sites["c"];
  old.ID = "c", old.Domain = "c.example.test", old.Owner = "alice";
  old.TLS.Mode = "custom";
  old.TLS.CertFile = legacyCrt;
  model::Site& bobs = f.sites["d"];
  bobs.ID = "d", bobs.Domain = "d.example.test", bobs.Owner = "bob";
  bobs.TLS.Certs = {siteEntry("o1", "custom", "Bob's", exact)};

  std::vector<std::string> got;
  for (const MailCertOption& o : f.mc.mailSuitableCerts("alice", "mail.example.test"))
    got.push_back(o.SiteID + "/" + o.CertID + "/" + o.Label + "/" + o.Hostnames.front());
  EXPECT_EQ(got, (std::vector<std::string>{"a/w1/Let's Encrypt/*.example.test",
                                           "b/e2/Exact/mail.example.test",
                                           "c/legacy/Existing certificate/mail.example.test"}));
  auto opts = f.mc.mailSuitableCerts("alice", "mail.example.test");
  ASSERT_FALSE(opts.empty());
  EXPECT_EQ(opts[0].Expires.size(), 10u);
  // A name held only as the parent's wildcard two labels up does not count.
  EXPECT_TRUE(f.mc.mailSuitableCerts("alice", "x.mail.example.test").empty());
}

}  // namespace
}  // namespace panel::certs
