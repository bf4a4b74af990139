/*
 * Drives the sender authentication page through posted forms and checks the HTML reply, the zone
 * records and the stored mail domain record. One test takes a domain through SPF, DMARC and DKIM
 * changes, a table of refused requests, SPF switched off and a failing apply. The other follows an
 * administrator's own SPF record through several publishes until it is removed. The steps inside a
 * test build on the state left by earlier ones, so they cannot be reordered freely.
 */
#include "internal/server/mail/mail_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/httpd/test_server.h"
#include "internal/server/mail/mail_pages_testing.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailDNSPages;
using servertest::has;
using servertest::Reply;

// The strings of a TXT record in zone-file form, joined.
std::string joinedTXT(const std::string& content) {
  std::string out;
  // Tracks whether the loop is between quotes. Text outside them is dropped, so "ab" "cd" gives
  // abcd, and content without quotes gives an empty string.
  bool in = false;
  for (char c : content) {
    if (c == '"')
      in = !in;
    else if (in)
      out += c;
  }
  return out;
}

// Returns a copy of the first record that matches both name and type. An unreadable zone and a
// missing record both give nullopt, so a caller cannot tell them apart.
std::optional<dns::RR> find(MailDNSPages& p, const std::string& zone, const std::string& name,
                            const std::string& type) {
  auto recs = p.m.ZoneRecords(zone);
  if (!recs) return std::nullopt;
  for (const dns::RR& r : *recs)
    if (r.Name == name && r.Type == type) return r;
  return std::nullopt;
}

// SPF, DMARC and DKIM publish into the zone beside the mail records and a challenge; refused
// values save nothing; another account's domain, or one not served here, is refused.
TEST(MailAuthPage, PublishesAndRefuses) {
  MailDNSPages p;
  p.panel->AddAccount("alice");
  p.panel->AddAccount("bob");
  // This address is the ip4 mechanism expected in the SPF values below.
  ASSERT_TRUE(p.panel->srv->cfg.Update([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; }));
  p.zone("example.test", "alice");
  p.zone("bob.test", "bob");
  p.zone("ext.test", "alice");
  // The authentication page refuses a domain until its mail is set to be served here, so this has
  // to come first.
  Reply r = p.Post("alice", "mailsettings", Form({{"domain", "example.test"}, {"mode", "server"}}));
  ASSERT_TRUE(has(r, "Mail settings for example.test saved.")) << r.body;
  // Gives alice a domain of her own whose mail is elsewhere, needed for one of the refused cases.
  r = p.Post("alice", "mailsettings",
             Form({{"domain", "ext.test"}, {"mode", "external"}, {"ext_host", "mx.out.test"}}));
  ASSERT_TRUE(has(r, "saved.")) << r.body;
  ASSERT_TRUE(
      p.m.ModifyRecords("example.test", [](std::vector<dns::RR>& rows) -> base::Result<void> {
        // A TXT record unrelated to mail, added so that the next publish can be shown to leave it
        // in place.
        rows.push_back({.Name = "_acme-challenge", .Type = "TXT", .TTL = 60, .Content = "tok"});
        return {};
      }));

  // The spaces around the addition must not reach the published record.
  r = p.Post("alice", "mail-auth",
             Form({{"action", "spf"},
                   {"domain", "example.test"},
                   {"spf", "on"},
                   {"spf_extra", " include:_spf.example.net "}}));
  EXPECT_TRUE(has(r, "SPF record updated for example.test.")) << r.body;
  auto spf = find(p, "example.test", "@", "TXT");
  ASSERT_TRUE(spf);
  // The addition comes after the addresses and before the closing ~all. Only the main address is
  // listed, because spf_all_ips was not sent.
  EXPECT_EQ(joinedTXT(spf->Content), "v=spf1 a mx ip4:192.0.2.10 include:_spf.example.net ~all");
  EXPECT_TRUE(find(p, "example.test", "_acme-challenge", "TXT")) << "the challenge was dropped";
  EXPECT_TRUE(find(p, "example.test", "@", "MX")) << "the mail records were dropped";

  // "Reject" with a capital is not an accepted policy, so p=none is expected below.
  r = p.Post("alice", "mail-auth",
             Form({{"action", "dmarc"},
                   {"domain", "example.test"},
                   {"policy", "Reject"},
                   {"dmarc_rua", "Reports <dmarc@example.net>"}}));
  EXPECT_TRUE(has(r, "DMARC policy updated for example.test.")) << r.body;
  auto dmarc = find(p, "example.test", "_dmarc", "TXT");
  ASSERT_TRUE(dmarc);
  EXPECT_EQ(joinedTXT(dmarc->Content), "v=DMARC1; p=none; rua=mailto:dmarc@example.net; fo=1");
  // The store keeps the display name, while the published rua holds the bare address.
  EXPECT_EQ(p.record("example.test")->DMARCRua, "Reports <dmarc@example.net>");

  r = p.Post("alice", "mail-auth", Form({{"action", "dkim-generate"}, {"domain", "example.test"}}));
  EXPECT_TRUE(has(r, "DKIM key generated and published for example.test.")) << r.body;
  auto md = p.record("example.test");
  ASSERT_TRUE(md);
  // The form names no selector, so the default has been filled in.
  EXPECT_EQ(md->DKIMSelector, "mail");
  auto dkim = find(p, "example.test", "mail._domainkey", "TXT");
  ASSERT_TRUE(dkim);
  // An opening quote, 255 bytes and a closing quote make 257 characters; more than that means the
  // value went on into a further string.
  ASSERT_GT(dkim->Content.size(), 257u);
  // A single string in a TXT record holds at most 255 bytes. With the opening quote at index 0 the
  // text fills 1 to 255, so the closing quote must be at 256.
  EXPECT_EQ(dkim->Content.find('"', 1), 256u) << "the first string is 255 bytes";
  EXPECT_EQ(joinedTXT(dkim->Content), "v=DKIM1; k=rsa; p=" + md->DKIMPublic);
  // The published key is the public half of the stored private key.
  httpd::httptest::TempDir tmp;
  std::string keyFile = (tmp.path / "dkim.key").string();
  system::testing::WriteFile(keyFile, md->DKIMKey);
  // Derives the public key from the stored private one. The -w0 option turns off line wrapping, so
  // the output can be compared directly with DKIMPublic; openssl and base64 must be installed
  // where the test runs.
  auto pub = httpd::httptest::RunCommand("openssl pkey -in " + keyFile +
                                         " -pubout -outform DER | base64 -w0");
  EXPECT_EQ(pub.out, md->DKIMPublic);

  r = p.Post("alice", "mail-auth", Form({{"action", "dkim-remove"}, {"domain", "example.test"}}));
  EXPECT_TRUE(has(r, "DKIM signing disabled for example.test.")) << r.body;
  EXPECT_FALSE(find(p, "example.test", "mail._domainkey", "TXT"));
  // Removing the key clears the record in DNS but leaves the selector for the next key.
  EXPECT_EQ(p.record("example.test")->DKIMSelector, "mail");

  // Each row gives the account that posts, the form it sends and the error text the reply must
  // contain.
  struct Case {
    const char* name;
    std::string who, form, err;
  } refused[] = {
      {"tab in the SPF additions", "alice",
       Form({{"action", "spf"}, {"domain", "example.test"}, {"spf", "on"}, {"spf_extra", "a\tb"}}),
       "SPF additions contain an invalid character"},
      {"DMARC tag injection", "alice",
       Form({{"action", "dmarc"},
             {"domain", "example.test"},
             {"policy", "none"},
             {"dmarc_rua", "a@example.net; ruf=mailto:x@evil.test"}}),
       "The DMARC report address must be a valid email address."},
      {"another account's domain", "alice",
       Form({{"action", "spf"}, {"domain", "bob.test"}, {"spf", "on"}}),
       "Set this domain to on-server mail first"},
      {"a domain whose mail is elsewhere", "alice",
       Form({{"action", "spf"}, {"domain", "ext.test"}, {"spf", "on"}}),
       "Set this domain to on-server mail first"},
      {"a domain without a record", "bob",
       Form({{"action", "spf"}, {"domain", "bob.test"}, {"spf", "on"}}),
       "Set this domain to on-server mail first"},
  };
  // Relies on the SPF record published earlier in this test. Every refused case is compared with
  // this value, the ones aimed at other domains too.
  std::string before = joinedTXT(find(p, "example.test", "@", "TXT")->Content);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    r = p.Post(c.who, "mail-auth", c.form);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r, c.err)) << r.body;
    EXPECT_EQ(joinedTXT(find(p, "example.test", "@", "TXT")->Content), before);
    // The refused request for ext.test must not have created an apex TXT record there.
    EXPECT_FALSE(find(p, "ext.test", "@", "TXT"));
  }
  // The refused report address must not have replaced the one saved earlier.
  EXPECT_EQ(p.record("example.test")->DMARCRua, "Reports <dmarc@example.net>");

  // SPF on with every address, then off: the record goes, a hand-made apex TXT stays.
  ASSERT_TRUE(
      p.m.ModifyRecords("example.test", [](std::vector<dns::RR>& rows) -> base::Result<void> {
        // Shares the apex name and the TXT type with the SPF record, so removing by name and type
        // alone would lose it.
        rows.push_back({.Name = "@", .Type = "TXT", .TTL = 60, .Content = "site-verification=1"});
        return {};
      }));
  r = p.Post(
      "alice", "mail-auth",
      Form({{"action", "spf"}, {"domain", "example.test"}, {"spf", "on"}, {"spf_all_ips", "on"}}));
  // With spf_all_ips on, the server's second address is listed as well. The form sent no
  // spf_extra, so the earlier include is gone and ~all follows directly.
  EXPECT_TRUE(has(r, "ip4:192.0.2.10 ip4:192.0.2.11 ~all")) << r.body;
  // Without an spf field the form switches SPF off.
  r = p.Post("alice", "mail-auth", Form({{"action", "spf"}, {"domain", "example.test"}}));
  auto apex = find(p, "example.test", "@", "TXT");
  ASSERT_TRUE(apex);
  // find returns the first apex TXT record, so this also shows that no SPF record stands before
  // the hand-made one.
  EXPECT_EQ(joinedTXT(apex->Content), "site-verification=1");

  // A failed apply publishes nothing and says what stands.
  p.fail = true;
  r = p.Post("alice", "mail-auth",
             Form({{"action", "spf"}, {"domain", "example.test"}, {"spf", "on"}}));
  EXPECT_TRUE(has(r, "saved, but applying mail config failed: exim refused the configuration"));
  // The record is saved before apply runs, so the store already says SPF is on while the zone,
  // checked next, still has no SPF record.
  EXPECT_TRUE(p.record("example.test")->SPF);
  EXPECT_EQ(joinedTXT(find(p, "example.test", "@", "TXT")->Content), "site-verification=1");
}

// An administrator's own SPF record survives every publish: with SPF on, the page keeps it, says
// so beside its flash and in the block's state, and publishes no second SPF record; once it is
// gone, the panel's goes in and shows as published.
TEST(MailAuthPage, KeepsAHandMadeSPFRecordAndSaysSo) {
  MailDNSPages p;
  p.panel->AddAccount("alice");
  ASSERT_TRUE(p.panel->srv->cfg.Update([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; }));
  p.zone("example.test", "alice");
  Reply r = p.Post("alice", "mailsettings", Form({{"domain", "example.test"}, {"mode", "server"}}));
  ASSERT_TRUE(has(r, "Mail settings for example.test saved.")) << r.body;
  // Ends in -all and names another include, so it cannot be mistaken for the panel's own value.
  const std::string hand = "v=spf1 include:_spf.mailer.test -all";
  // Replaces every apex TXT record with the given text, or just removes them when given nullopt. A
  // failing ASSERT in here leaves the lambda but not the test.
  auto setApexSPF = [&](std::optional<std::string> text) {
    ASSERT_TRUE(
        p.m.ModifyRecords("example.test", [&](std::vector<dns::RR>& rows) -> base::Result<void> {
          std::erase_if(rows, [](const dns::RR& rr) { return rr.Name == "@" && rr.Type == "TXT"; });
          if (text) rows.push_back({.Name = "@", .Type = "TXT", .TTL = 60, .Content = *text});
          return {};
        }));
  };
  // Returns all apex TXT records and not just the first, so comparing with a one-element list also
  // proves that no second SPF record was added.
  auto apexSPF = [&] {
    std::vector<std::string> out;
    auto recs = p.m.ZoneRecords("example.test");
    if (!recs) return out;
    for (const dns::RR& rr : *recs)
      if (rr.Name == "@" && rr.Type == "TXT") out.push_back(joinedTXT(rr.Content));
    return out;
  };
  setApexSPF(hand);
  // The heading is matched together with the pill right behind it, so a pill of the DKIM or DMARC
  // block cannot satisfy the check.
  const std::string spfHead = "id=\"mailauth-spf\">SPF</h2>";

  // The first pass turns SPF on in the stored record; the second publishes that record again and
  // ignores the spf field. Both must keep the hand-made record.
  for (const char* action : {"spf", "publish"}) {
    SCOPED_TRACE(action);
    r = p.Post("alice", "mail-auth",
               Form({{"action", action}, {"domain", "example.test"}, {"spf", "on"}}));
    // A kept record is a warning, so the status is not 422.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, "class=\"notice warn\"")) << r.body;
    EXPECT_TRUE(has(r, "holds an SPF record the panel did not write (" + hand + ")")) << r.body;
    EXPECT_EQ(apexSPF(), std::vector<std::string>{hand});
    // The block's state says the record is the administrator's, never "published".
    EXPECT_TRUE(has(r, spfHead + "<span class=\"pill warn\">hand-made record kept</span>"))
        << r.body;
    EXPECT_TRUE(has(r, "<code class=\"mono\">" + hand + "</code>")) << r.body;
  }
  // The panel has written no SPF record yet, so it must not have noted the administrator's as its
  // own.
  EXPECT_EQ(p.record("example.test")->SPFRecord, "");

  setApexSPF(std::nullopt);
  // No spf field is needed: SPF is still on in the stored record from the loop above.
  r = p.Post("alice", "mail-auth", Form({{"action", "publish"}, {"domain", "example.test"}}));
  EXPECT_TRUE(has(r, "Records published for example.test.")) << r.body;
  EXPECT_FALSE(has(r, "notice warn")) << r.body;
  EXPECT_TRUE(has(r, spfHead + "<span class=\"pill on\">published</span>")) << r.body;
  EXPECT_FALSE(has(r, "hand-made record kept")) << r.body;
  EXPECT_EQ(apexSPF(), std::vector<std::string>{"v=spf1 a mx ip4:192.0.2.10 ~all"});
  // The panel now remembers the record it wrote, which lets a later publish replace it.
  EXPECT_EQ(p.record("example.test")->SPFRecord, "v=spf1 a mx ip4:192.0.2.10 ~all");
}

}  // namespace
}  // namespace panel::server
