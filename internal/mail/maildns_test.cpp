/*
 * Checks the mail DNS code at two levels. Table-driven cases call the builders, parsers and
 * validators directly and compare exact strings, including the length limits. The later tests run
 * applyMailDNS, applyMailAuthDNS and reapplyAllMailDNS against a real dns::Manager whose provider
 * keeps zones in memory, then read the zone back as "name type content" lines. Those tests depend
 * on call order, because each publish starts from the rows and the md.SPFRecord that the one
 * before it left behind.
 */
#include "internal/mail/maildns.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/mail/mailip.h"
#include "internal/netcfg/bind.h"
#include "internal/state/state.h"

namespace panel::mail {
namespace {

// The domain matches the zone that Zones creates, and the owner is the one ownerDefault looks for
// in BindAndMailAddress. SPF, DKIM and DMARC fields are left at their defaults, so each test sets
// just what it needs.
model::MailDomain domainOf(std::string mode, std::string host = "") {
  model::MailDomain md;
  md.Domain = "example.test";
  md.Owner = "alice";
  md.Mode = std::move(mode);
  md.MailHost = std::move(host);
  return md;
}

// Flattens records so that a mismatch prints readably. TTL and Locked are left out and therefore
// not compared.
std::vector<std::string> texts(const std::vector<dns::RR>& rows) {
  std::vector<std::string> out;
  for (const dns::RR& r : rows) out.push_back(r.Name + " " + r.Type + " " + r.Content);
  return out;
}

// Covers the apex, a trailing dot on either side, a label of several parts and names outside the
// zone. "otherexample.test" shares the zone's ending without a dot before it, so it must not count
// as a name below it.
TEST(MailDNS, LabelInZone) {
  struct Case {
    const char *host, *zone;
    std::optional<std::string> want;
  } cases[] = {
      {"example.test", "example.test", "@"},
      {"example.test.", "example.test", "@"},
      {"mail.example.test", "example.test.", "mail"},
      {"a.b.example.test", "example.test", "a.b"},
      {"otherexample.test", "example.test", std::nullopt},
      {"mail.other.test", "example.test", std::nullopt},
      {"Mail.Example.Test", "example.test", std::nullopt},  // exact comparison
      {"", "example.test", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in " + c.zone);
    EXPECT_EQ(labelInZone(c.host, c.zone), c.want);
  }
}

// Compares the full list for each mode, so the order of the records is checked as well as their
// content.
TEST(MailDNS, ModeRecords) {
  MailDNSFacts facts{.serverHost = "mx.panel.test", .mailIP = "192.0.2.10"};
  // The SRV entries end in a space on purpose: withHost takes that as the sign to append the
  // case's target, while the address records are used as they stand.
  const std::vector<std::string> discovery = {
      "autoconfig A 192.0.2.10", "autodiscover A 192.0.2.10", "_autodiscover._tcp SRV 0 0 443 ",
      "_imaps._tcp SRV 0 0 993 ", "_submission._tcp SRV 0 0 587 "};
  auto withHost = [&](std::vector<std::string> head, const std::string& host) {
    for (std::string d : discovery) head.push_back(d.ends_with(' ') ? d + host : d);
    return head;
  };
  // The first host has priority 0 and a trailing dot, the second a priority of 20 and no dot.
  // Expected are the default of 10, the given 20 and exactly one dot on both.
  model::MailDomain ext = domainOf("external");
  ext.ExtMX = {{.Host = "mx1.outside.test.", .Priority = 0},
               {.Host = "mx2.outside.test", .Priority = 20}};
  struct Case {
    const char* name;
    model::MailDomain md;
    MailDNSFacts facts;
    std::vector<std::string> want;
    std::set<std::string> labels;
  } cases[] = {
      {"server",
       domainOf("server"),
       facts,
       withHost({"@ MX 10 mx.panel.test."}, "mx.panel.test."),
       {}},
      {"own at the apex",
       domainOf("own"),
       facts,
       withHost({"@ MX 10 example.test."}, "example.test."),
       {}},
      {"own below the apex",
       domainOf("own", "mail.example.test"),
       facts,
       withHost({"@ MX 10 mail.example.test.", "mail A 192.0.2.10"}, "mail.example.test."),
       {"mail"}},
      {"own outside the zone",
       domainOf("own", "mx.elsewhere.test"),
       facts,
       withHost({"@ MX 10 mx.elsewhere.test."}, "mx.elsewhere.test."),
       {}},
      {"no mail address",
       domainOf("own", "mail.example.test"),
       {.serverHost = "mx.panel.test", .mailIP = ""},
       {"@ MX 10 mail.example.test."},
       {}},
      {"external", ext, facts, {"@ MX 10 mx1.outside.test.", "@ MX 20 mx2.outside.test."}, {}},
      {"off", domainOf("off"), facts, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, since mailModeRecords only adds to it and labels would otherwise
    // carry over.
    std::set<std::string> labels;
    EXPECT_EQ(texts(mailModeRecords(c.md, "example.test", c.facts, labels)), c.want);
    EXPECT_EQ(labels, c.labels);
  }
}

// The edges are 255 characters accepted and 256 refused. A tab at the end is trimmed away, while
// one between two mechanisms is refused and shown as \t.
TEST(MailDNS, SanitizeSPFExtra) {
  struct Case {
    std::string in, clean, err;
  } cases[] = {
      {"", "", ""},
      {"  include:_spf.example.net ip4:198.51.100.0/24\t",
       "include:_spf.example.net ip4:198.51.100.0/24", ""},
      {std::string(255, 'a'), std::string(255, 'a'), ""},
      {std::string(256, 'a'), "", "SPF additions are too long (max 255 characters)"},
      {"a\nb", "", "SPF additions must be a single line without quotes"},
      {"a\"b", "", "SPF additions must be a single line without quotes"},
      {"ip4:1.2.3.4\tmx", "", "SPF additions contain an invalid character: \"\\t\""},
      {"include:é.test", "", "SPF additions contain an invalid character: \"\\xc3\""},
      {"a;b", "", "SPF additions contain an invalid character: \";\""},
      {"redirect=_spf.example.net ?all", "redirect=_spf.example.net ?all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [clean, err] = sanitizeSPFExtra(c.in);
    EXPECT_EQ(clean, c.clean);
    EXPECT_EQ(err, c.err);
  }
}

// The key lengths subtract 18, the length of head, so that each total lands exactly on or next to
// a multiple of 255.
TEST(MailDNS, DKIMTXT) {
  const std::string head = "v=DKIM1; k=rsa; p=";
  struct Case {
    size_t keyLen;
    std::vector<size_t> pieces;  // empty: unquoted as it is
  } cases[] = {
      {255 - 18, {}},        // 255 bytes in all
      {256 - 18, {255, 1}},  // 256 bytes: one byte spills over
      {510 - 18, {255, 255}}, {511 - 18, {255, 255, 1}}, {392, {255, 155}},  // a 2048-bit key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyLen);
    std::string key(c.keyLen, 'K');
    std::string got = dkimTXT(key);
    if (c.pieces.empty()) {
      EXPECT_EQ(got, head + key);
      continue;
    }
    std::string joined;
    std::vector<size_t> sizes;
    // Walks the quoted pieces by hand: pos stands on an opening quote, end on the closing one, and
    // exactly one space may separate two pieces.
    size_t pos = 0;
    while (pos < got.size()) {
      ASSERT_EQ(got[pos], '"');
      size_t end = got.find('"', pos + 1);
      ASSERT_NE(end, std::string::npos);
      sizes.push_back(end - pos - 1);
      joined += got.substr(pos + 1, end - pos - 1);
      pos = end + 1;
      if (pos < got.size()) {
        ASSERT_EQ(got[pos], ' ');
        ++pos;
      }
    }
    // The sizes show where the text was cut; the joined text shows that no byte was lost or
    // repeated at a cut.
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(joined, head + key);
  }
}

TEST(MailDNS, DMARCAndSPFValues) {
  model::MailDomain md = domainOf("server");
  // The trailing dot must not reach the default report address, which is built as "postmaster@"
  // plus the domain.
  md.Domain = "example.test.";
  EXPECT_EQ(dmarcValue(md), "v=DMARC1; p=none; rua=mailto:postmaster@example.test; fo=1");
  md.DMARCPolicy = "reject";
  md.DMARCRua = "  Reports <dmarc@example.net> ";
  // The tag carries the bare address; the record keeps what was typed.
  EXPECT_EQ(dmarcValue(md), "v=DMARC1; p=reject; rua=mailto:dmarc@example.net; fo=1");
  EXPECT_EQ(dmarcRua(md), "Reports <dmarc@example.net>");

  // Besides plain and bracketed addresses, the refused inputs include one that tries to add a
  // second tag after a semicolon, an empty local part, an empty domain, a doubled dot and an
  // unclosed bracket.
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"a@example.net", "a@example.net"},
      {"Reports <a.b+x@example.net>", "a.b+x@example.net"},
      {"a@example.net; ruf=mailto:x@evil.test", std::nullopt},
      {"a b@example.net", std::nullopt},
      {"@example.net", std::nullopt},
      {"a@", std::nullopt},
      {"a..b@example.net", std::nullopt},
      {"<a@example.net", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseMailAddress(c.in), c.want);
  }

  // The spaces around the extra must vanish, leaving single spaces between mechanisms, and each
  // address gets ip4 or ip6 by its form.
  md.SPFExtra = " include:_spf.example.net ";
  EXPECT_EQ(spfValue(md, {"192.0.2.10", "2001:db8::1"}),
            "v=spf1 a mx ip4:192.0.2.10 ip6:2001:db8::1 include:_spf.example.net ~all");
  md.SPFExtra.clear();
  // With no addresses the value is still well formed; it is mailAuthRecords that declines to
  // publish SPF in that case.
  EXPECT_EQ(spfValue(md, {}), "v=spf1 a mx ~all");
}

// The setup changes step by step, and each expectation builds on the one before. At first only the
// main address is listed, although the host has more.
TEST(MailDNS, SPFAddresses) {
  config::Config cfg;
  cfg.Panel.MainIP = "192.0.2.10";
  model::MailDomain md = domainOf("server");
  EXPECT_EQ(spfIPs(cfg, md, {"192.0.2.11", "192.0.2.10"}, {"2001:db8::1"}),
            std::vector<std::string>{"192.0.2.10"});
  // With all addresses wanted, the main one comes first and is not repeated, even though the host
  // list names it second.
  md.SPFAllIPs = true;
  EXPECT_EQ(spfIPs(cfg, md, {"192.0.2.11", "192.0.2.10"}, {"2001:db8::1"}),
            (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  // The IPv6 address was passed in both earlier calls too; it appears only once IPv6 is enabled.
  cfg.Network.IPv6Enabled = true;
  EXPECT_EQ(spfIPs(cfg, md, {"192.0.2.11", "192.0.2.10"}, {"2001:db8::1"}),
            (std::vector<std::string>{"192.0.2.10", "192.0.2.11", "2001:db8::1"}));
  // No main address and no wish for all addresses gives an empty list, which makes mailAuthRecords
  // publish no SPF record.
  md.SPFAllIPs = false;
  cfg.Panel.MainIP = "";
  EXPECT_TRUE(spfIPs(cfg, md, {"192.0.2.11"}, {}).empty());
}

// The first half checks which posted bind values are stored, the second which address a mail
// domain gets from the stored value.
TEST(MailDNS, BindAndMailAddress) {
  config::Config cfg;
  cfg.Panel.MainIP = "192.0.2.10";
  std::vector<std::string> host = {"192.0.2.10", "192.0.2.11"};
  // An empty stored value means the input was not accepted: here an address missing from the host
  // list, an IPv6 address, loopback and blank input. The word "main" is trimmed and kept as a
  // word.
  struct Case {
    const char* posted;
    const char* stored;
  } binds[] = {{" main ", "main"}, {"192.0.2.11", "192.0.2.11"},
               {"192.0.2.99", ""}, {"2001:db8::1", ""},
               {"127.0.0.1", ""},  {"", ""}};
  for (const Case& c : binds) {
    SCOPED_TRACE(c.posted);
    EXPECT_EQ(netcfg::normServiceBind(c.posted, host), c.stored);
  }
  model::MailDomain md = domainOf("server");
  auto ownerDefault = [](const std::string& owner) { return owner == "alice" ? "192.0.2.50" : ""; };
  cfg.Network.MailBind = "192.0.2.11";
  EXPECT_EQ(mailIPForDomain(cfg, host, md, ownerDefault), "192.0.2.11");
  cfg.Network.MailBind = "192.0.2.99";  // an address the host no longer has
  // A stale bind falls back to the owner's default and not to the main address, although one is
  // set.
  EXPECT_EQ(mailIPForDomain(cfg, host, md, ownerDefault), "192.0.2.50");
  cfg.Network.MailBind = "main";
  EXPECT_EQ(mailIPForDomain(cfg, host, md, ownerDefault), "192.0.2.10");
  cfg.Panel.MainIP = "";
  // "main" without a main address also ends at the owner's default.
  EXPECT_EQ(mailIPForDomain(cfg, host, md, ownerDefault), "192.0.2.50");
}

// A DNS manager over zones kept in memory, with one zone example.test of alice.
struct Zones {
  // Declaration order matters here. The manager m uses the store, and its provider factory uses
  // zones, mu and calls, so they are declared before it and destroyed after it.
  base::TempDir root{"maildns-test"};
  std::unique_ptr<state::Store> store = std::move(*state::Store::Open(root.path()));
  std::map<std::string, std::string> zones;
  std::mutex mu;
  int calls = 0;
  dns::Manager m{*store,
                 [this](const dns::Record&,
                        const dns::Config&) -> base::Result<std::unique_ptr<dns::Provider>> {
                   return std::unique_ptr<dns::Provider>(
                       std::make_unique<dns::testing::MemoryEngine>(zones, mu, calls));
                 }};
  Zones() {
    dns::Record rec;
    rec.Family = "bind";
    EXPECT_TRUE(state::Save(*store, "dns", "server", rec));
    EXPECT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
    EXPECT_TRUE(m.CreateMasterZone("example.test", "alice"));
  }
  // Returns the editable rows only; locked ones are skipped so that expectations list just what
  // the writers and tests put in. It returns a value, which rules out the ASSERT macros, hence
  // EXPECT with an explicit return.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto recs = m.ZoneRecords("example.test");
    EXPECT_TRUE(recs) << (recs ? "" : recs.error().message());
    if (!recs) return out;
    for (const dns::RR& r : *recs)
      if (!r.Locked) out.push_back(r.Name + " " + r.Type + " " + r.Content);
    return out;
  }
  // Adds a row the way an administrator's edit would arrive, through the manager. TXT content is
  // given bare and reads back in quotes. A failed assertion leaves only this helper, not the
  // calling test.
  void add(const std::string& name, const std::string& type, const std::string& content) {
    ASSERT_TRUE(
        m.ModifyRecords("example.test", [&](std::vector<dns::RR>& rows) -> base::Result<void> {
          rows.push_back({.Name = name, .Type = type, .TTL = 300, .Content = content});
          return {};
        }));
  }
  bool has(const std::string& row) {
    auto all = rows();
    return std::find(all.begin(), all.end(), row) != all.end();
  }
};

// Four hand-made rows go in first. The challenge, the verification text and www must survive every
// publish, while the apex MX must be replaced by the first one.
TEST(MailDNS, WritersKeepEachOthersRecords) {
  Zones z;
  z.add("_acme-challenge", "TXT", "challenge-token");
  z.add("@", "TXT", "google-site-verification=abc");
  z.add("@", "MX", "5 hand.example.test.");
  z.add("www", "A", "192.0.2.80");
  MailDNSFacts facts{.serverHost = "mx.panel.test", .mailIP = "192.0.2.10"};
  model::MailDomain md = domainOf("own", "mail.example.test");
  md.SPF = true;
  md.DMARCPolicy = "quarantine";
  // With the 18-byte prefix this key makes a DKIM text of 410 bytes, so the record takes the split
  // form on its way through the manager.
  md.DKIMPublic = std::string(392, 'K');
  ASSERT_TRUE(applyMailDNS(z.m, md, "", facts));
  ASSERT_TRUE(applyMailAuthDNS(z.m, md, {"192.0.2.10"}));
  EXPECT_TRUE(z.has("_acme-challenge TXT \"challenge-token\""));
  EXPECT_TRUE(z.has("@ TXT \"google-site-verification=abc\""));
  EXPECT_TRUE(z.has("www A 192.0.2.80"));
  EXPECT_FALSE(z.has("@ MX 5 hand.example.test.")) << "the mail writer owns every apex MX";
  EXPECT_TRUE(z.has("@ MX 10 mail.example.test."));
  EXPECT_TRUE(z.has("mail A 192.0.2.10"));
  EXPECT_TRUE(z.has("_imaps._tcp SRV 0 0 993 mail.example.test."));
  EXPECT_TRUE(z.has("@ TXT \"v=spf1 a mx ip4:192.0.2.10 ~all\""));
  EXPECT_TRUE(
      z.has("_dmarc TXT \"v=DMARC1; p=quarantine; rua=mailto:postmaster@example.test; fo=1\""));

  // The mode writer again, with a new own host: the authentication records and the challenge
  // stay, the old host's address record goes.
  model::MailDomain moved = md;
  moved.MailHost = "smtp.example.test";
  // oldOwnHost(md) gives "mail.example.test", whose label "mail" is dropped, while "smtp" comes
  // from the new settings.
  ASSERT_TRUE(applyMailDNS(z.m, moved, oldOwnHost(md), facts));
  EXPECT_FALSE(z.has("mail A 192.0.2.10"));
  EXPECT_TRUE(z.has("smtp A 192.0.2.10"));
  EXPECT_TRUE(z.has("_acme-challenge TXT \"challenge-token\""));
  EXPECT_TRUE(z.has("@ TXT \"v=spf1 a mx ip4:192.0.2.10 ~all\""));

  // Off removes every mail mode record; SPF off and no DMARC policy remove theirs, the
  // unrelated apex TXT stays.
  ASSERT_TRUE(applyMailDNS(z.m, domainOf("off"), oldOwnHost(moved), facts));
  // This domain has no remembered SPF text. The zone's record is still recognised, because the
  // same address yields the same value even with SPF off. The DKIM row goes by its default name.
  model::MailDomain bare = domainOf("off");
  ASSERT_TRUE(applyMailAuthDNS(z.m, bare, {"192.0.2.10"}));
  EXPECT_EQ(z.rows(), (std::vector<std::string>{"_acme-challenge TXT \"challenge-token\"",
                                                "@ TXT \"google-site-verification=abc\"",
                                                "www A 192.0.2.80"}));
}

// Three domains cover a served one with a zone, one whose mode is "off", and one without a zone.
TEST(MailDNS, ReapplyAllPublishesServedZonesOnly) {
  Zones z;
  ASSERT_TRUE(z.m.CreateMasterZone("off.test", "alice"));
  std::vector<model::MailDomain> domains = {domainOf("server"), domainOf("off")};
  domains[1].Domain = "off.test";
  model::MailDomain missing = domainOf("server");
  missing.Domain = "nozone.test";
  domains.push_back(missing);
  base::StringWriter log;
  reapplyAllMailDNS(
      z.m, domains,
      [](const model::MailDomain&) {
        return MailDNSFacts{.serverHost = "mx.panel.test", .mailIP = "192.0.2.10"};
      },
      log);
  EXPECT_TRUE(z.has("@ MX 10 mx.panel.test."));
  // The loop runs over zones rather than domains, so nozone.test is never looked up and leaves no
  // error line.
  EXPECT_EQ(log.str(), "");
}

// The authentication writer replaces only the SPF record it wrote itself: an administrator's
// own SPF record stays, whatever the domain's SPF setting, and one the panel would publish
// beside it is held back and reported, since a domain holds one SPF record.
TEST(MailDNS, AuthWriterReplacesOnlyItsOwnSPFRecord) {
  const std::string hand = "v=spf1 include:_spf.mailer.test -all";
  const std::string ours = "v=spf1 a mx ip4:192.0.2.10 ~all";
  const std::string moved = "v=spf1 a mx ip4:192.0.2.20 ~all";
  std::vector<std::string> apex = {"@ TXT \"google-site-verification=abc\""};
  auto spf = [](const std::string& v) { return "@ TXT \"" + v + "\""; };
  // Takes the rows by value, so apex itself stays unchanged for the other cases.
  auto withSPF = [&](std::vector<std::string> rows, const std::string& v) {
    rows.push_back(spf(v));
    return rows;
  };
  struct Case {
    const char* name;
    bool handMade;                  // the zone holds the administrator's SPF record at the start
    bool spfOn;                     // the domain's SPF setting at the second publish
    const char* secondIP;           // the address the second publish lists
    std::vector<std::string> want;  // the zone's editable records after the second publish
    std::string kept;               // what the second publish reports as kept
    std::string remembered;         // md.SPFRecord after it
  } cases[] = {
      {"SPF off keeps the hand-made record", true, false, "192.0.2.10", withSPF(apex, hand), "",
       ""},
      {"SPF on keeps the hand-made record and holds the panel's back", true, true, "192.0.2.10",
       withSPF(apex, hand), hand, ""},
      {"a new address replaces the panel's own record", false, true, "192.0.2.20",
       withSPF(apex, moved), "", moved},
      {"SPF off removes the panel's own record after the address moved", false, false, "192.0.2.20",
       apex, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own manager and zone, so no SPF record leaks from one to the next.
    Zones z;
    z.add("@", "TXT", "google-site-verification=abc");
    if (c.handMade) z.add("@", "TXT", hand);
    model::MailDomain md = domainOf("server");
    md.SPF = true;
    // The first publish: the panel's record goes in unless a hand-made one stands.
    auto first = applyMailAuthDNS(z.m, md, {"192.0.2.10"});
    ASSERT_TRUE(first) << first.error().message();
    // With a hand-made record in place, the first publish must report it and remember nothing;
    // otherwise it remembers the text it wrote.
    EXPECT_EQ(first->keptSPF, c.handMade ? hand : "");
    EXPECT_EQ(md.SPFRecord, c.handMade ? "" : ours);
    md.SPF = c.spfOn;
    auto second = applyMailAuthDNS(z.m, md, {c.secondIP});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(z.rows(), c.want);
    EXPECT_EQ(second->keptSPF, c.kept);
    EXPECT_EQ(md.SPFRecord, c.remembered);
  }
}

// Calls spfInZone on hand-built rows, without a manager, so that bare and quoted texts can both be
// tried. With both kinds present it must report the panel's own and the foreign text together.
TEST(MailDNS, SPFInZoneTellsThePanelsRecordFromAHandMadeOne) {
  const std::string hand = "v=spf1 include:_spf.mailer.test -all";
  const std::string now = "v=spf1 a mx ip4:192.0.2.10 ~all";
  const std::string before = "v=spf1 a mx ip4:192.0.2.20 ~all";  // published before a move
  auto txt = [](std::string name, std::string text) {
    return dns::RR{.Name = std::move(name), .Type = "TXT", .Content = std::move(text)};
  };
  struct Case {
    const char* name;
    std::string remembered;  // md.SPFRecord
    std::vector<dns::RR> rows;
    bool own;
    std::string foreign;
  } cases[] = {
      {"no SPF record", "", {txt("@", "site-verification=1")}, false, ""},
      {"the value published now", "", {txt("@", now)}, true, ""},
      {"the value in quotes", "", {txt("@", "\"" + now + "\"")}, true, ""},
      {"the value the panel last published", before, {txt("@", before)}, true, ""},
      {"an older value the panel does not remember", "", {txt("@", before)}, false, before},
      {"a hand-made record", now, {txt("@", hand)}, false, hand},
      {"both", "", {txt("@", hand), txt("@", now)}, true, hand},
      {"an SPF text below the apex", "", {txt("mail", now)}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::MailDomain md = domainOf("server");
    md.SPF = true;
    // The remembered text decides the cases built on before: the same row is the panel's own when
    // remembered and foreign when not.
    md.SPFRecord = c.remembered;
    SPFInZone got = spfInZone(md, {"192.0.2.10"}, c.rows);
    EXPECT_EQ(got.own, c.own);
    EXPECT_EQ(got.foreign, c.foreign);
  }
}

}  // namespace
}  // namespace panel::mail
