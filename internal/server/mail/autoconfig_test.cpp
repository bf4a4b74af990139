/*
 * Checks the name helpers directly and the two documents through a test panel with four mail
 * domains in its store. The document test first sets a panel host name and saves the domains, then
 * sends requests by address, by Host header and by posted body. Successful replies are also run
 * through xmllint, so that program must be installed for the test to pass.
 */
#include "internal/server/mail/autoconfig.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/httpd/test_server.h"
#include "internal/server/mail/mail_pages_testing.h"

namespace panel::server {
namespace {

using mailtest::MailPages;
using servertest::has;
using servertest::Reply;

// Whether xmllint takes body as well-formed XML.
bool wellFormed(const std::string& body) {
  // tmp stays in scope until the command has ended, so xmllint still finds the file.
  httpd::httptest::TempDir tmp;
  std::string file = (tmp.path / "doc.xml").string();
  system::testing::WriteFile(file, body);
  return httpd::httptest::RunCommand("xmllint --noout " + file).status == 0;
}

// Each input goes through both functions, which is why the address keeps its local part in the
// host column: domainFromHost cuts at a colon and knows nothing of "@".
TEST(MailAutoconfig, NamesFromAddressAndHost) {
  struct Case {
    const char *in, *email, *host;
  } cases[] = {
      {"a@EXAMPLE.TEST ", "example.test", "a@example.test"},
      {"no-at-sign", "", "no-at-sign"},
      {"autoconfig.Example.Test:8443", "", "example.test"},
      {"autodiscover.example.test", "", "example.test"},
      {"autoconfig.autodiscover.example.test", "", "example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(domainFromEmail(c.in), c.email);
    EXPECT_EQ(domainFromHost(c.in), c.host);
  }
  EXPECT_EQ(xmlEscape("a&b<c>'\""), "a&amp;b&lt;c&gt;&#39;&#34;");
}

// Served domains answer with their mail host; every other request is the same bare 404.
TEST(MailAutoconfig, DocumentsForServedDomainsOnly) {
  MailPages m;
  // With no mail host name set, a domain in mode "server" is expected to answer with the panel's
  // host name.
  ASSERT_TRUE(m.panel->srv->cfg.Update([](config::Config& c) {
    c.Mail.Hostname = "";
    c.Panel.Hostname = "panel.example.net";
  }));
  m.Domain("example.test", "alice", "server", "alice");
  m.Domain("own.test", "alice", "own", "alice");
  m.Domain("ext.test", "alice", "external", "alice");
  // This own-mode record carries a MailHost, so its answer must be imap.host.test; own.test is
  // expected to answer with its own name.
  model::MailDomain host;
  host.Domain = "host.test";
  host.Owner = "alice";
  host.Mode = "own";
  host.MailHost = "imap.host.test";
  ASSERT_TRUE(state::Save(*m.panel->srv->store, mail::kDomainKind, "host.test", host));

  Reply r = m.panel->Do("GET", "/mail/config-v1.1.xml?emailaddress=a@EXAMPLE.TEST");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(has(r, "<hostname>panel.example.net</hostname><port>993</port><socketType>SSL"));
  EXPECT_TRUE(has(r, "<emailProvider id=\"example.test\">"));
  EXPECT_TRUE(has(r, "<username>%EMAILADDRESS%</username>"));
  EXPECT_TRUE(wellFormed(r.body)) << r.body;

  // An empty host or body means the request is sent without that option. The unserved address
  // comes with a served host to show that there is no second try by host, and the posted address
  // has mixed case, spaces and an "&" to show that it is trimmed and escaped but keeps its case.
  struct Case {
    const char* name;
    std::string method, path, host, body;
    int status;
    std::string want;
  } cases[] = {
      {"own host is the domain", "GET",
       "/.well-known/autoconfig/mail/config-v1.1.xml?emailaddress=x@own.test", "", "", 200,
       "<hostname>own.test</hostname>"},
      {"own host set", "GET", "/mail/config-v1.1.xml?emailaddress=x@host.test", "", "", 200,
       "<hostname>imap.host.test</hostname>"},
      {"host names the domain", "GET", "/mail/config-v1.1.xml", "autoconfig.example.test:8443", "",
       200, "<domain>example.test</domain>"},
      {"address wins over host", "GET", "/mail/config-v1.1.xml?emailaddress=x@nowhere.test",
       "autoconfig.example.test", "", 404, "no mail configuration for this address"},
      {"mail elsewhere", "GET", "/mail/config-v1.1.xml?emailaddress=x@ext.test", "", "", 404,
       "no mail configuration for this address"},
      {"autodiscover address", "POST", "/autodiscover/autodiscover.xml", "",
       "<Autodiscover><Request><emailaddress> Bo&b@Example.Test "
       "</emailaddress></Request></Autodiscover>",
       200, "<LoginName>Bo&amp;b@Example.Test</LoginName>"},
      {"autodiscover GET uses the host", "GET", "/Autodiscover/Autodiscover.xml",
       "autodiscover.example.test", "", 200, "<LoginName>%EMAILADDRESS%</LoginName>"},
      {"autodiscover unknown", "POST", "/autodiscover/autodiscover.xml", "",
       "<EMailAddress>a@nowhere.test</EMailAddress>", 404, "no mail configuration for this address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    if (!c.host.empty()) extra = {"-H", "Host: " + c.host};
    // Sent as text/xml and byte for byte, not as a form.
    if (!c.body.empty()) {
      extra.push_back("-H");
      extra.push_back("Content-Type: text/xml");
      extra.push_back("--data-binary");
      extra.push_back(c.body);
    }
    r = m.panel->Do(c.method, c.path, extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(has(r, c.want)) << r.body;
    // Parsed only for a 200, since the 404 is plain text.
    if (c.status == 200) {
      EXPECT_TRUE(wellFormed(r.body)) << r.body;
      EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    }
  }
}

}  // namespace
}  // namespace panel::server
