/*
 * Checks certificate name matching directly and the certificate flows of mail domains through
 * posts to the mail settings page. Each page test builds its own MailDNSPages, adds accounts and
 * zones, and then judges a request by its reply and by the domain record read back through
 * p.record. Steps inside a test depend on each other: a domain has to be saved in mode "own"
 * before a certificate can be assigned, and later checks rely on what earlier posts stored or
 * refused to store.
 */
#include "internal/server/mail/mail_cert.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/server/mail/mail_pages_testing.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailDNSPages;
using servertest::has;
using servertest::Reply;

// The wildcard stands for exactly one label: the parent of mail.example.test is example.test,
// which matches "*.example.test", while the parent of a.mail.example.test is mail.example.test,
// which does not. The xexample.test case fails if the suffix is ever compared without its dot, and
// the last case keeps an empty host from matching an empty name.
TEST(MailCerts, HostCoveredByCert) {
  struct Case {
    const char* host;
    std::vector<std::string> names;
    bool want;
  } cases[] = {
      {"mail.example.test", {"*.example.test"}, true},
      {"example.test", {"*.example.test"}, false},
      {"a.mail.example.test", {"*.example.test"}, false},
      {"Mail.Example.Test.", {"mail.example.test"}, true},
      {"mail.example.test", {" MAIL.example.test. "}, true},
      {"mail.example.test", {"", "www.example.test"}, false},
      {"mail.example.test", {"*.mail.example.test"}, false},
      {"xexample.test", {"*.example.test"}, false},
      {"", {""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hostCoveredByCert(c.host, c.names), c.want);
  }
}

// Accounts alice and bob, alice's zone example.test and her site www.example.test with the
// certificate "c1".
model::Site aliceWithSiteCert(MailDNSPages& p) {
  p.panel->AddAccount("alice");
  p.panel->AddAccount("bob");
  p.zone("example.test", "alice");
  model::Site site;
  site.ID = "www-example-test";
  site.Owner = "alice";
  site.Domain = "www.example.test";
  // No files are created at these paths; the tests compare them as strings with what ends up in
  // the domain record. The label is what the record later shows as Cert.
  site.TLS.Certs = {{.ID = "c1",
                     .Type = "custom",
                     .Label = "Wildcard",
                     .CertFile = "/c/cert.pem",
                     .KeyFile = "/c/key.pem",
                     .ChainFile = "/c/chain.pem",
                     .CSRFile = "",
                     .Created = base::Time::Now()}};
  // EXPECT instead of ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(state::Save(*p.panel->srv->store, "sites", site.ID, site));
  return site;
}

// A site certificate goes to the mail domain of the site's zone only in mode "own", only for
// the site's owner, and a failed apply still leaves it assigned.
TEST(MailCerts, UseSiteCertificate) {
  MailDNSPages p;
  model::Site site = aliceWithSiteCert(p);

  // The form names a site and a certificate but no domain: the target is found through the zone
  // that covers the site.
  auto use = [&](const std::string& who, const std::string& cert) {
    return p.Post(who, "mailsettings",
                  Form({{"action", "cert-use"}, {"site", site.ID}, {"cert", cert}}));
  };
  // Saving mode "server" first gives the domain a record, so the refusal that follows is about the
  // mode and not about a missing record.
  Reply r = p.Post("alice", "mailsettings", Form({{"domain", "example.test"}, {"mode", "server"}}));
  ASSERT_TRUE(has(r, "saved.")) << r.body;
  r = use("alice", "c1");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(has(r, "Set example.test to “own hostname”")) << r.body;

  r = p.Post(
      "alice", "mailsettings",
      Form({{"domain", "example.test"}, {"mode", "own"}, {"mailhost", "mail.example.test"}}));
  ASSERT_TRUE(has(r, "saved.")) << r.body;
  struct Case {
    const char *name, *who, *cert, *want;
  } cases[] = {
      {"another account's site", "bob", "c1", "That site isn&#39;t yours."},
      {"an id the site lacks", "alice", "c9", "That certificate has no key/file yet."},
      {"legacy without a pair", "alice", "legacy", "That certificate has no key/file yet."},
  };
  // CertFile is checked after each refusal, so a case that wrongly assigns something fails under
  // its own name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = use(c.who, c.cert);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r, c.want)) << r.body;
    EXPECT_EQ(p.record("example.test")->CertFile, "");
  }
  // From here on the apply step fails. The reply is still 200, because the assignment itself is
  // kept and its text says that the certificate will be served later.
  p.fail = true;
  r = use("alice", "c1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Certificate assigned to mail for example.test — it will serve")) << r.body;
  auto md = p.record("example.test");
  EXPECT_EQ(md->Cert, "Wildcard");
  EXPECT_EQ(md->CertFile, "/c/cert.pem");
  EXPECT_EQ(md->ChainFile, "/c/chain.pem");

  // The server's own instance is used, so it sees the mail domain record that the posts above
  // stored.
  MailCerts& certs = *p.panel->srv->mailCerts;
  auto T = i18n::For("en");
  EXPECT_FALSE(certs.siteMailCheckbox(site)) << "*.www.example.test does not cover mail";
  // The alias is set on the local copy alone, which is enough because siteMailCheckbox is handed
  // the site. It equals the mail host exactly, so no wildcard is involved.
  site.Aliases = {"mail.example.test"};
  EXPECT_TRUE(certs.siteMailCheckbox(site));
  auto [ok, why] = certs.certSuitableForMail(*T, {"*.example.test"}, "www.example.test");
  EXPECT_TRUE(ok) << why;
  std::tie(ok, why) = certs.certSuitableForMail(*T, {"www.example.test"}, "example.test");
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "this certificate doesn't cover the mail host mail.example.test");
  std::tie(ok, why) = certs.certSuitableForMail(*T, {"*.nowhere.test"}, "nowhere.test");
  EXPECT_EQ(why, "this domain has no DNS zone on the server");
}

// The own mail host names the certificate files the mail daemons serve for that name: an
// account's domain gets none for the server's own mail host nor for the own host of another
// account's domain, whether it names the host before or after its certificate is assigned.
TEST(MailCerts, NoCertificateForAHostServedForOthers) {
  MailDNSPages p;
  model::Site site = aliceWithSiteCert(p);
  p.zone("bob.test", "bob");
  auto settings = [&](const std::string& who, const std::string& domain, const std::string& host) {
    return p.Post(who, "mailsettings",
                  Form({{"domain", domain}, {"mode", "own"}, {"mailhost", host}}));
  };
  // This host lies outside the zones the test creates, so the zone owner check does not refuse it
  // and the conflict below is about the host name alone.
  Reply r = settings("bob", "bob.test", "mx.shared.test");
  ASSERT_TRUE(has(r, "saved.")) << r.body;

  // The first host was claimed by bob just above; the second is refused although no domain in this
  // test has claimed it.
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"mx.shared.test", "The mail host mx.shared.test already serves another account&#39;s mail."},
      {"mx.panel.test", "The mail host mx.panel.test already serves another account&#39;s mail."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Each round starts by putting a permitted host back, since the previous round left its
    // forbidden one in the record. Without this the MailHost check below would fail in the second
    // round.
    r = settings("alice", "example.test", "mail.example.test");
    ASSERT_TRUE(has(r, "saved.")) << r.body;
    r = settings("alice", "example.test", c.host);
    EXPECT_TRUE(has(r, c.want)) << r.body;
    EXPECT_EQ(p.record("example.test")->MailHost, "mail.example.test");

    // A record that names the host already (saved before, or the server's name changed since)
    // gets no certificate for it.
    model::MailDomain md = *p.record("example.test");
    // Written straight to the store, because the page would refuse this host; the assignment has
    // to make the same check on its own.
    md.MailHost = c.host;
    ASSERT_TRUE(state::Save(p.panel->srv->mail->store(), mail::kDomainKind, md.Domain, md));
    r = p.Post("alice", "mailsettings",
               Form({{"action", "cert-use"}, {"site", site.ID}, {"cert", "c1"}}));
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r, c.want)) << r.body;
    EXPECT_EQ(p.record("example.test")->CertFile, "");
  }
  EXPECT_EQ(p.record("bob.test")->MailHost, "mx.shared.test");

  // Nor does a second domain of the same account under its first domain's host, whose
  // certificate it would replace: the refusal names the domain the host serves.
  p.zone("second.test", "alice");
  // The loop ended with a forbidden host in the record, so alice's first domain has to claim
  // mail.example.test again before the second one can collide with it.
  r = settings("alice", "example.test", "mail.example.test");
  ASSERT_TRUE(has(r, "saved.")) << r.body;
  r = settings("alice", "second.test", "mail.example.test");
  EXPECT_TRUE(has(r, "The mail host mail.example.test already serves example.test")) << r.body;
  // A refused save leaves no record behind, not even for a domain that had none.
  EXPECT_FALSE(p.record("second.test"));
  // With a host of its own the same domain is accepted, so the refusal was about the host and not
  // about the domain.
  r = settings("alice", "second.test", "mail.second.test");
  EXPECT_TRUE(has(r, "saved.")) << r.body;
}

// The own host's certificate through the page: refusals inline with what was pasted (never the
// key), the files in the root-owned tree with the account's group, the signing request shown
// for copying, another account refused, and the removal keeping the files.
TEST(MailCertPages, OwnHostCertificateThroughTheSettingsPage) {
  servertest::InUserSandbox(62000, [] {
    // The accounts must exist as system users too: the key file's group is compared with alice's
    // entry from getpwnam further down.
    for (const char* u : {"alice", "bob"}) {
      std::string cmd = std::string("useradd -m -s /bin/bash ") + u + " >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    MailDNSPages p;
    p.panel->AddAccount("alice");
    p.panel->AddAccount("bob");
    p.zone("example.test", "alice");
    Reply r = p.Post("alice", "mailsettings",
                     Form({{"domain", "example.test"}, {"mode", "own"}, {"mailhost", "mail.example.test"}}));
    ASSERT_TRUE(has(r, "saved.")) << r.body;
    r = p.Get("alice", "mailsettings?domain=example.test");
    EXPECT_TRUE(has(r, "None of your site certificates covers this host.")) << r.body;
    EXPECT_TRUE(has(r, "value=\"cert-upload\"")) << r.body;

    // Both certificates cover mail.example.test, one by wildcard and one by name, so mixing the
    // first certificate with the second key can fail only because they do not belong together.
    auto pair = *tlsutil::GenerateSelfSigned({"*.example.test"});
    auto other = *tlsutil::GenerateSelfSigned({"mail.example.test"});
    auto upload = [&](const std::string& who, const std::string& cert, const std::string& key) {
      return p.Post(who, "mailsettings",
                    Form({{"action", "cert-upload"}, {"domain", "example.test"}, {"cert", cert},
                          {"key", key}}));
    };
    r = upload("alice", pair.cert, other.key);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r, "certificate and key do not match")) << r.body;
    EXPECT_TRUE(has(r, pair.cert.substr(0, 40))) << "the pasted certificate is kept";
    // The slice starts at offset 30 and not at the beginning, where a PEM text has a header that
    // is no secret.
    EXPECT_FALSE(has(r, other.key.substr(30, 40))) << "the key came back";
    r = upload("bob", pair.cert, pair.key);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r, "That domain isn&#39;t yours.")) << r.body;
    // Neither the mismatched pair nor bob's attempt may have created the directory.
    EXPECT_FALSE(base::Exists("/etc/panel/accounts/alice/mail-ssl"));

    r = upload("alice", pair.cert, pair.key);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "Certificate assigned to mail for example.test.")) << r.body;
    auto md = p.record("example.test");
    std::string dir = "/etc/panel/accounts/alice/mail-ssl/example.test";
    EXPECT_EQ(md->Cert, "Uploaded certificate");
    EXPECT_EQ(md->CertFile, dir + "/cert.crt");
    EXPECT_EQ(md->KeyFile, dir + "/key.key");
    struct passwd* alice = ::getpwnam("alice");
    ASSERT_NE(alice, nullptr);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link would be judged by its own owner and
    // mode. 0640 lets root write and the account's group read, and the mask 07777 also catches
    // set-id and sticky bits.
    ASSERT_EQ(::lstat(md->KeyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, alice->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    r = p.Post("alice", "mailsettings",
               Form({{"action", "cert-csr"}, {"domain", "example.test"}, {"org", "Example"},
                     {"country", "DE"}}));
    EXPECT_TRUE(has(r, "Signing request generated for mail.example.test")) << r.body;
    EXPECT_TRUE(has(r, "BEGIN CERTIFICATE REQUEST")) << r.body;

    // Without acme.sh the request starts nothing.
    Reply le = p.panel->Do("POST", "/app/mailsettings",
                           {"-H", "Cookie: " + p.cookies["alice"], "-H", "X-Requested-With: fetch",
                            "--data",
                            "csrf=" + p.csrfs["alice"] + "&action=cert-le&domain=example.test"});
    // The request is answered with a job even though that job will fail, so the cause has to be
    // read from the job's log.
    std::string id = servertest::jobOf(le);
    ASSERT_FALSE(id.empty()) << le.body;
    auto job = p.panel->srv->jobs->Get(id);
    ASSERT_TRUE(job);
    EXPECT_FALSE(p.panel->srv->jobs->Wait(id));
    EXPECT_EQ(job->Info().Title, "Get mail certificate");
    EXPECT_EQ(job->Info().Owner, "alice");
    EXPECT_NE(job->Log().find("Let's Encrypt isn't set up"), std::string::npos) << job->Log();
    // For bob the ownership check comes before any job is started, hence the empty id.
    le = p.panel->Do("POST", "/app/mailsettings",
                     {"-H", "Cookie: " + p.cookies["bob"], "-H", "X-Requested-With: fetch",
                      "--data", "csrf=" + p.csrfs["bob"] + "&action=cert-le&domain=example.test"});
    EXPECT_EQ(le.body, "{\"job\":\"\"}") << le.body;

    r = p.Post("alice", "mailsettings", Form({{"action", "cert-remove"}, {"domain", "example.test"}}));
    EXPECT_TRUE(has(r, "Mail certificate removed for example.test.")) << r.body;
    EXPECT_EQ(p.record("example.test")->CertFile, "");
    // Removal clears the paths in the record but leaves the certificate on disk.
    EXPECT_TRUE(base::Exists(dir + "/cert.crt"));
  });
}

}  // namespace
}  // namespace panel::server
