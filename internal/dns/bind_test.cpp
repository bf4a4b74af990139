#include "internal/dns/bind.h"

#include <gtest/gtest.h>

#include "internal/dns/bind_testing.h"
#include "internal/dns/zone.h"

namespace panel::dns {
namespace {

using testing::Capture;

const ZoneDefaults kDefaults = ZoneDefaults{}.WithBuiltins();

// named-checkconf over an options file on its own; returns its output, empty when it passes.
std::string checkconf(const std::string& options) {
  system::testing::TempDir dir("dns-test");
  system::testing::WriteFile(dir / "named.conf", options);
  std::string out = Capture("named-checkconf " + dir.str() + "/named.conf 2>&1; echo rc=$?");
  return out == "rc=0\n" ? "" : out;
}

TEST(BindOptions, AllZeroSectionUsesTheServerDefaults) {
  std::string o = renderBindOptions({"127.0.0.1"}, BindSettings::Defaults());
  EXPECT_EQ(o,
            "// Managed by Brelvane Panel — do not edit by hand.\n"
            "options {\n"
            "\tdirectory \"/var/cache/bind\";\n"
            "\tlisten-on port 53 { 127.0.0.1; };\n"
            "\tlisten-on-v6 { none; };\n"
            "\trecursion no;\n"
            "\tallow-query { any; };\n"
            "\tallow-transfer { none; };\n"
            "\tnotify yes;\n"
            "\tminimal-responses yes;\n"
            "\tversion none;\n"
            "\ttcp-clients 150;\n"
            "\tdnssec-validation no;\n"
            "};\n");
  EXPECT_EQ(checkconf(o), "");
}

TEST(BindOptions, StoredSettingsAreTakenAsTheyStand) {
  BindSettings s;
  s.AllowTransfer = "192.0.2.1,, 198.51.100.0/24 ";
  s.AlsoNotify = "192.0.2.7";
  s.RateLimit = 20;
  std::string o = renderBindOptions({"127.0.0.1", "192.0.2.1"}, s);
  EXPECT_NE(o.find("\tlisten-on port 53 { 127.0.0.1; 192.0.2.1; };\n"), std::string::npos);
  EXPECT_NE(o.find("\tallow-transfer { 192.0.2.1; 198.51.100.0/24; };\n"), std::string::npos);
  EXPECT_NE(o.find("\talso-notify { 192.0.2.7; };\n"), std::string::npos);
  EXPECT_NE(o.find("\tnotify no;\n\tminimal-responses no;\n"), std::string::npos);
  EXPECT_NE(o.find("\trate-limit { responses-per-second 20; };\n"), std::string::npos);
  EXPECT_EQ(o.find("version none"), std::string::npos);
  EXPECT_EQ(o.find("tcp-clients"), std::string::npos);
  EXPECT_EQ(checkconf(o), "");
}

TEST(BindOptions, AddressListsRefuseWhatBINDWouldRefuse) {
  struct Case {
    const char* list;
    bool networks;
    bool ok;
  } cases[] = {
      {"192.0.2.1, 2001:db8::1", false, true},
      {"192.0.2.0/24", true, true},
      {"192.0.2.0/24", false, false},
      {"192.0.2.1:53", true, false},
      {"ns1.example.test", true, false},
      {"192.0.2.0/33", true, false},
      {"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(checkAddressList("allow-transfer", c.list, c.networks).has_value(), c.ok);
    // What passes the check, BIND takes.
    if (c.ok) {
      BindSettings s = BindSettings::Defaults();
      s.AllowTransfer = c.list;
      EXPECT_EQ(checkconf(renderBindOptions({"127.0.0.1"}, s)), "");
    }
  }
  EXPECT_EQ(checkAddressList("also-notify", "192.0.2.1:53", false).error().message(),
            "also-notify: \"192.0.2.1:53\" is not an IP address (no port or host name)");
}

TEST(MasterZoneFile, HeadGlueAndRecordsPassNamedCheckzone) {
  std::vector<Nameserver> ns = {{"ns1.example.test", "192.0.2.1"},
                                {"ns.example.invalid", "192.0.2.2"},
                                {"example.test", "2001:db8::53"}};
  std::string head = buildMasterZoneFile("example.test", ns, 2024011500, kDefaults);
  EXPECT_EQ(head,
            "$TTL 3600\n"
            "@\tIN\tSOA\tns1.example.test. hostmaster.example.test. 2024011500 86400 7200 "
            "1209600 3600\n"
            "@\tIN\tNS\tns1.example.test.\n"
            "@\tIN\tNS\tns.example.invalid.\n"
            "@\tIN\tNS\texample.test.\n"
            "ns1\tIN\tA\t192.0.2.1\n"
            "@\tIN\tAAAA\t2001:db8::53\n");
  std::string body =
      recordLines({{"", "A", 0, "192.0.2.9"}, {"www", "TXT", 600, "\"a;b\""}}, kDefaults);
  EXPECT_EQ(body, "@\t3600\tIN\tA\t192.0.2.9\nwww\t600\tIN\tTXT\t\"a;b\"\n");

  system::testing::TempDir dir("dns-test");
  system::testing::WriteFile(dir / "db", head + body);
  EXPECT_EQ(Capture("named-checkzone -q example.test " + dir.str() + "/db; echo rc=$?"), "rc=0\n");
}

TEST(ZoneReader, ReadsRecordsAsTheFileMeansThem) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<RR> want;
  } cases[] = {
      {"owner inherited by an indented line",
       "www 300 IN A 192.0.2.1\n\tMX 10 mail\n",
       {{"www", "A", 300, "192.0.2.1"}, {"www", "MX", 3600, "10 mail"}}},
      {"quoted semicolon stays, comment goes",
       "txt IN TXT \"v=a; b\"  ; note\n",
       {{"txt", "TXT", 3600, "\"v=a; b\""}}},
      {"quoted text keeps its spaces and escapes",
       "t IN TXT \"a  \\\"b;\\\"\" \"c\"\n",
       {{"t", "TXT", 3600, "\"a  \\\"b;\\\"\" \"c\""}}},
      {"class before TTL", "www IN 300 A 192.0.2.1\n", {{"www", "A", 300, "192.0.2.1"}}},
      {"TTL with units and $TTL default",
       "$TTL 1h\na A 192.0.2.1\nb 1d IN A 192.0.2.2\n",
       {{"a", "A", 3600, "192.0.2.1"}, {"b", "A", 86400, "192.0.2.2"}}},
      {"$TTL applies", "$TTL 600\na A 192.0.2.1\n", {{"a", "A", 600, "192.0.2.1"}}},
      {"absolute owners in any case",
       "WWW.Example.Test. A 192.0.2.1\nEXAMPLE.test. MX 10 mx.other.test.\n",
       {{"www", "A", 3600, "192.0.2.1"}, {"@", "MX", 3600, "10 mx.other.test."}}},
      {"relative owner in capitals", "WWW A 192.0.2.1\n", {{"www", "A", 3600, "192.0.2.1"}}},
      {"$ORIGIN below the zone qualifies owners and targets",
       "$ORIGIN sub.example.test.\nwww CNAME web\n@ MX 10 mail\nx NS ns1\n",
       {{"www.sub", "CNAME", 3600, "web.sub.example.test."},
        {"sub", "MX", 3600, "10 mail.sub.example.test."},
        {"x.sub", "NS", 3600, "ns1.sub.example.test."}}},
      {"relative $ORIGIN",
       "$ORIGIN dev\nwww A 192.0.2.1\n$ORIGIN example.test.\napi A 192.0.2.2\n",
       {{"www.dev", "A", 3600, "192.0.2.1"}, {"api", "A", 3600, "192.0.2.2"}}},
      {"parentheses join lines",
       "@ IN SOA ns1.example.test. hostmaster.example.test. (\n  2024011500 ; serial\n  86400 "
       "7200\n  1209600 3600 )\n@ NS ns1.example.test.\nsub NS ns.other.test.\n",
       {{"@", "SOA", 3600,
         "ns1.example.test. hostmaster.example.test. 2024011500 86400 7200 1209600 3600", true},
        {"@", "NS", 3600, "ns1.example.test.", true},
        {"sub", "NS", 3600, "ns.other.test."}}},
      {"outside names stay absolute",
       "www.other.test. A 192.0.2.1\n",
       {{"www.other.test.", "A", 3600, "192.0.2.1"}}},
      {"$INCLUDE is not followed",
       "$INCLUDE /etc/passwd\na A 192.0.2.1\n",
       {{"a", "A", 3600, "192.0.2.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseZoneRecords("example.test", c.text), c.want);
  }
}

TEST(ZoneReader, EachZoneAndTextReadsAsItsOwnWhateverWasReadBefore) {
  const std::string absolute = "www.example.test. A 192.0.2.1\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(parseZoneRecords("example.test", "www A 192.0.2.1\n"),
              (std::vector<RR>{{"www", "A", 3600, "192.0.2.1"}}));
    EXPECT_EQ(parseZoneRecords("example.test", "www A 192.0.2.2\n"),
              (std::vector<RR>{{"www", "A", 3600, "192.0.2.2"}}));
    EXPECT_EQ(parseZoneRecords("example.test", absolute),
              (std::vector<RR>{{"www", "A", 3600, "192.0.2.1"}}));
    EXPECT_EQ(parseZoneRecords("other.test", absolute),
              (std::vector<RR>{{"www.example.test.", "A", 3600, "192.0.2.1"}}));
  }
}

TEST(ZoneReader, ReadsBackThePanelsOwnFileWithLocks) {
  std::vector<Nameserver> ns = {{"ns1.example.test", "192.0.2.1"}};
  std::vector<RR> recs = {{"www", "A", 300, "192.0.2.9"}, {"sub", "NS", 300, "ns.other.test."}};
  std::string text =
      buildMasterZoneFile("example.test", ns, 7, kDefaults) + recordLines(recs, kDefaults);
  auto got = parseZoneRecords("example.test", text);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Type, "SOA");
  EXPECT_TRUE(got[0].Locked);
  EXPECT_EQ(got[1], (RR{"@", "NS", 3600, "ns1.example.test.", true}));
  EXPECT_EQ(got[2], (RR{"ns1", "A", 3600, "192.0.2.1", false}));
  EXPECT_EQ(got[3], recs[0]);
  EXPECT_EQ(got[4], recs[1]);
}

// The challenge shortcut over files the panel writes: only a changed serial and challenge
// TXT records at names where named accepts them skip the second check; each verdict is held
// against the real named-checkzone.
TEST(ChallengeOnlyChange, OnlyChallengeRecordsNamedAcceptsSkipTheCheck) {
  std::vector<Nameserver> ns = {{"ns1.example.test", "192.0.2.1"}};
  std::vector<RR> base = {{"www", "A", 0, "192.0.2.9"},
                          {"alias", "CNAME", 0, "www.example.test."},
                          {"sub", "NS", 0, "ns.elsewhere.test."},
                          {"_acme-challenge.old", "TXT", 60, "\"keep\""}};
  auto file = [&](uint32_t serial, std::vector<RR> extra) {
    std::vector<RR> rows = base;
    rows.insert(rows.end(), extra.begin(), extra.end());
    return buildMasterZoneFile("example.test", ns, serial, kDefaults) + recordLines(rows, kDefaults);
  };
  auto txt = [](std::string name, std::string value) { return RR{name, "TXT", 60, value}; };
  std::string before = file(2024011500, {});
  struct Case {
    std::string name, after;
    bool skip, namedAccepts;
  } cases[] = {
      {"a token at the apex's name", file(2024011501, {txt("_acme-challenge", "\"abc-DEF_1\"")}),
       true, true},
      {"a token below", file(2024011501, {txt("_acme-challenge.www", "tok")}), true, true},
      {"the old token removed", buildMasterZoneFile("example.test", ns, 2024011501, kDefaults) +
                                    recordLines({base[0], base[1], base[2]}, kDefaults),
       true, true},
      {"the serial alone", file(2024011501, {}), true, true},
      {"another record", file(2024011501, {{"mail", "A", 0, "192.0.2.7"}}), false, true},
      {"a value with a space", file(2024011501, {txt("_acme-challenge", "\"a b\"")}), false,
       true},
      {"a value with a quote", file(2024011501, {txt("_acme-challenge", "\"a\\\"b\"")}), false,
       true},
      {"another TXT name", file(2024011501, {txt("_dmarc", "tok")}), false, true},
      {"beside a CNAME", file(2024011501, {{"_acme-challenge.x", "CNAME", 0, "www.example.test."},
                                           txt("_acme-challenge.x", "tok")}),
       false, false},
      {"below a delegation", file(2024011501, {txt("_acme-challenge.sub", "tok")}), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(challengeOnlyChange(before, c.after), c.skip);
    system::testing::TempDir dir("dns-test");
    system::testing::WriteFile(dir / "db", c.after);
    std::string rc =
        Capture("named-checkzone -q -i local example.test " + dir.str() + "/db; echo rc=$?");
    EXPECT_EQ(rc == "rc=0\n", c.namedAccepts) << rc;
  }
  EXPECT_FALSE(challengeOnlyChange(before, ""));
  EXPECT_FALSE(challengeOnlyChange("", before));
}

TEST(OwnerLabel, RelativeToTheZone) {
  EXPECT_EQ(ownerLabel("WWW.Example.TEST.", "example.test"), "www");
  EXPECT_EQ(ownerLabel("Example.Test", "example.test"), "@");
  EXPECT_EQ(ownerLabel("", "example.test"), "@");
  EXPECT_EQ(ownerLabel("www.other.test.", "example.test"), "www.other.test.");
  EXPECT_EQ(ownerLabel("WWW", "example.test"), "WWW");
}

}  // namespace
}  // namespace panel::dns
