/*
 * Table tests for the name helpers and for the parts of the setup run that compute a result
 * without touching the host: the step count, the PHP package choice and the records of a new zone.
 * Most tests loop over named cases, and SCOPED_TRACE puts the case's name into a failure message.
 * A new rule is usually covered by adding a row, and the expected values are written out by hand
 * rather than computed.
 */
#include "internal/setup/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/setup/runner.h"
#include "internal/setup/selections.h"

namespace panel::setup {
namespace {

// The blanks go before the dot: "  panel.example.test. " is trimmed to "panel.example.test."
// first, and only then does its last character count as a trailing dot.
TEST(SetupNames, ParentDomainDropsTheFirstOfThreeOrMoreLabels) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"three labels", "panel.example.test", "example.test"},
      {"two labels stay", "example.test", "example.test"},
      {"four labels", "a.b.example.test", "b.example.test"},
      {"trailing dot and blanks", "  panel.example.test. ", "example.test"},
      {"one label", "localhost", "localhost"},
      {"empty", "  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parentDomain(c.in), c.want);
  }
}

// The rows cover both halves of setupDomain. With a matching zone the zone is the answer. Without
// one, panel.myexample.test falls back on its parent myexample.test, while "x.under_score" has
// only two labels, so parentDomain returns it whole and checkMasterDomain refuses it.
TEST(SetupNames, SetupDomainTakesTheLongestPanelZone) {
  struct Case {
    const char* name;
    const char* host;
    std::vector<std::string> zones;
    const char* want;
  } cases[] = {
      {"longest match wins",
       "panel.example.test",
       {"example.test", "panel.example.test"},
       "panel.example.test"},
      {"zone with trailing dot", "panel.example.test.", {"example.test."}, "example.test"},
      {"suffix without a dot is no parent",
       "panel.myexample.test",
       {"example.test"},
       "myexample.test"},
      {"first of equal length stays", "a.b.test", {"b.test", "b.test"}, "b.test"},
      {"no zones, two labels", "example.test", {}, "example.test"},
      {"no zones, four labels", "a.b.example.test", {}, "b.example.test"},
      {"a host of one label proposes nothing", "sb-browser", {}, ""},
      {"nor does one whose parent is no host name", "x.under_score", {}, ""},
      {"nor an empty one", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setupDomain(c.host, c.zones), c.want);
  }
}

// Both functions run on the same pair because they agree except on case: relLabel lower-cases its
// input and hostInDomain does not. NS1.Example.Test therefore has the label "ns1" and yet is not
// in example.test.
TEST(SetupNames, RelLabelAndHostInDomain) {
  struct Case {
    const char* name;
    const char* host;
    const char* domain;
    std::optional<std::string> label;
    bool inDomain;
  } cases[] = {
      {"apex", "example.test", "example.test", "@", true},
      {"below", "ns1.example.test", "example.test", "ns1", true},
      {"deeper", "a.b.example.test.", "example.test", "a.b", true},
      {"case folds for the label only", "NS1.Example.Test", "example.test", "ns1", false},
      {"outside", "ns1.other.test", "example.test", std::nullopt, false},
      {"suffix is no parent", "badexample.test", "example.test", std::nullopt, false},
      {"empty domain", "example.test", "", std::nullopt, false},
      {"empty name", "", "example.test", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relLabel(c.host, c.domain), c.label);
    EXPECT_EQ(hostInDomain(c.host, c.domain), c.inDomain);
  }
}

TEST(SetupNames, CleanIPsKeepsOnlyAddressesOnceInOrder) {
  std::vector<std::string> in = {
      " 192.0.2.10 ", "",  "192.0.2.10", "2001:db8::1", "junk", "192.0.2.300", "10.0.0.1; rm -rf /",
      "198.51.100.7", "\t"};
  EXPECT_EQ(cleanIPs(in), (std::vector<std::string>{"192.0.2.10", "2001:db8::1", "198.51.100.7"}));
}

TEST(SetupNames, CheckDomainRefusesWhatIsNoHostName) {
  EXPECT_TRUE(checkDomain("example.test"));
  for (const char* bad : {"", "../etc", "a b.test", "example.test\nx", "-x.test", "a..test",
                          "ex\"ample.test", "a/b"}) {
    SCOPED_TRACE(bad);
    auto r = checkDomain(bad);
    // An assertion rather than an expectation, since the next line reads error(), which a
    // successful result does not have.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid domain \"")) << r.error().message();
  }
}

// The counts have to agree with the steps runSetupInstalls announces. The full plan has twelve:
// web, PHP, database, DNS server, master zone, mail server, mail domain, webmail, FTP, firewall,
// SSL certificate and webmail certificate.
TEST(SetupSteps, SetupTotalCountsEachPlannedStep) {
  setupSelections all;
  all.web = "nginx";
  all.php = true;
  all.db = "mariadb";
  all.dns = "bind";
  all.domain = "example.test";
  all.mail = true;
  all.webmail = true;
  all.ftp = true;
  all.firewall = "balanced";
  all.sslMode = "le";
  all.webmailCert = "le";
  setupSelections offFirewall = all;
  offFirewall.firewall = "off";
  // Clearing the domain takes away two steps, the master zone and the mail domain, hence 10
  // instead of 12.
  setupSelections noDomain = all;
  noDomain.domain = "";
  // Without mail, runSetupMailInstall returns before it announces webmail, so the certificate is
  // the one step left.
  setupSelections webmailOnly;
  webmailOnly.webmail = true;
  webmailOnly.webmailCert = "le";
  setupSelections own;
  own.sslMode = "own";
  struct Case {
    const char* name;
    setupSelections sel;
    int want;
  } cases[] = {
      {"nothing chosen plans one", {}, 1},
      {"everything", all, 12},
      {"firewall off is no step", offFirewall, 11},
      {"no domain: no zone, no mail domain", noDomain, 10},
      {"webmail certificate without mail", webmailOnly, 1},
      {"own certificate", own, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setupTotal(c.sel), c.want);
  }
}

// Sets the three fields latestPHPPackage reads; the others keep their defaults.
php::Version build(std::string series, std::string variant, std::string pkg) {
  php::Version v;
  v.Series = std::move(series);
  v.Variant = std::move(variant);
  v.Package = std::move(pkg);
  return v;
}

// A build with a variant can win only as the first entry. In the second row 8.4 is passed over
// because it is "zts", leaving plain 8.3. In the last row "8.9" beats "8.10", since text order
// compares "9" with "1".
TEST(SetupSteps, LatestPHPPackageTakesTheHighestPlainSeries) {
  struct Case {
    const char* name;
    std::vector<php::Version> builds;
    const char* want;
  } cases[] = {
      {"empty", {}, ""},
      {"plain beats thread-safe",
       {build("8.2", "", "panel-php82"), build("8.3", "", "panel-php83"),
        build("8.3", "zts", "panel-php83-zts"), build("8.4", "zts", "panel-php84-zts")},
       "panel-php83"},
      {"first entry stands when nothing later is plain and higher",
       {build("8.1", "zts", "panel-php81-zts")},
       "panel-php81-zts"},
      {"series compare as text", {build("8.10", "", "a"), build("8.9", "", "b")}, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(latestPHPPackage(c.builds), c.want);
  }
}

// Rows are expected in input order, the host first and then the nameservers. NS1.example.test.
// becomes the label ns1, so with the host's own address it repeats the first row and is dropped.
// The IPv6 case leaves the host's address empty, which drops the host's row.
TEST(SetupZone, MasterZoneRecords) {
  struct Case {
    const char* name;
    const char* host;
    const char* ip;
    std::vector<nsPair> ns;
    std::vector<std::string> want;  // name/type/content
  } cases[] = {
      {"host and two in-zone nameservers",
       "panel.example.test",
       "192.0.2.10",
       {{"ns1.example.test", "192.0.2.10"}, {"ns2.example.test", "192.0.2.11"}},
       {"panel/A/192.0.2.10", "ns1/A/192.0.2.10", "ns2/A/192.0.2.11"}},
      {"host equal to the domain is the apex",
       "example.test",
       "192.0.2.10",
       {},
       {"@/A/192.0.2.10"}},
      {"IPv6 nameserver is AAAA",
       "panel.example.test",
       "",
       {{"ns1.example.test", "2001:db8::53"}},
       {"ns1/AAAA/2001:db8::53"}},
      {"same label, type and address once",
       "ns1.example.test",
       "192.0.2.10",
       {{"NS1.example.test.", "192.0.2.10"}},
       {"ns1/A/192.0.2.10"}},
      {"out-of-zone host and nameserver get nothing",
       "panel.other.test",
       "192.0.2.10",
       {{"ns1.other.test", "192.0.2.10"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    // Name, type and content are joined into one string for comparison; TTL and lock are the same
    // for every record and are checked apart.
    for (const dns::RR& rr : masterZoneRecords("example.test", c.host, c.ip, c.ns)) {
      EXPECT_EQ(rr.TTL, 3600);
      EXPECT_FALSE(rr.Locked);
      got.push_back(rr.Name + "/" + rr.Type + "/" + rr.Content);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace panel::setup
