#include "internal/server/mail/mail_cert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/mail/mail_pages_testing.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailDNSPages;
using servertest::has;
using servertest::Reply;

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

// A site certificate goes to the mail domain of the site's zone only in mode "own", only for
// the site's owner, and a failed apply still leaves it assigned.
TEST(MailCerts, UseSiteCertificate) {
  MailDNSPages p;
  p.panel->AddAccount("alice");
  p.panel->AddAccount("bob");
  p.zone("example.test", "alice");
  model::Site site;
  site.ID = "www-example-test";
  site.Owner = "alice";
  site.Domain = "www.example.test";
  site.TLS.Certs = {{.ID = "c1",
                     .Type = "custom",
                     .Label = "Wildcard",
                     .CertFile = "/c/cert.pem",
                     .KeyFile = "/c/key.pem",
                     .ChainFile = "/c/chain.pem",
                     .CSRFile = "",
                     .Created = base::Time::Now()}};
  ASSERT_TRUE(state::Save(*p.panel->srv->store, "sites", site.ID, site));

  auto use = [&](const std::string& who, const std::string& cert) {
    return p.Post(who, "mailsettings",
                  Form({{"action", "cert-use"}, {"site", site.ID}, {"cert", cert}}));
  };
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = use(c.who, c.cert);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r, c.want)) << r.body;
    EXPECT_EQ(p.record("example.test")->CertFile, "");
  }
  p.fail = true;
  r = use("alice", "c1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Certificate assigned to mail for example.test — it will serve")) << r.body;
  auto md = p.record("example.test");
  EXPECT_EQ(md->Cert, "Wildcard");
  EXPECT_EQ(md->CertFile, "/c/cert.pem");
  EXPECT_EQ(md->ChainFile, "/c/chain.pem");

  MailCerts& certs = *p.panel->srv->mailCerts;
  auto T = i18n::For("en");
  EXPECT_FALSE(certs.siteMailCheckbox(site)) << "*.www.example.test does not cover mail";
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

}  // namespace
}  // namespace panel::server
