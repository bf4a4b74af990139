/*
 * Feeds user rows to validateRow and validateRecords and compares the normalised record, or the
 * exact error text, with what is expected. Single rows run through tables, one for names, types
 * and contents and one for the TTL. The list tests cover what a single row can't show: row numbers
 * across blank rows and the rule for CNAMEs. The message texts are part of the expectation, so
 * rewording one in records.cpp means changing it here too.
 */
#include "internal/dns/records.h"

#include <gtest/gtest.h>

namespace panel::dns {
namespace {

// validateRow reads just MinTTL from these defaults; the TTL cases below rely on it being 300.
const ZoneDefaults kDefaults = ZoneDefaults{}.WithBuiltins();

// Some cases worth tracing: 300 times "k" is plain text and is cut into strings of 255 and 45
// bytes. The quoted string of 256 times "q" is cut into 255 and 1, with "z" staying a string of
// its own. The text a\" b does not start with a quote, so it is plain text, and its backslash and
// its quote are both escaped.
TEST(ValidateRow, NormalisesOrRefusesEachType) {
  // The row in braces follows the field order of RR: name, type, TTL, content. Locked is left at
  // its default, and the TTL is not compared here.
  struct Case {
    const char* name;
    RR in;
    // For a refused row wantName and wantContent are not looked at.
    std::string wantName, wantType, wantContent;  // empty wantType: error expected
    // The whole message with its prefix. Rows run at index 0, so a prefix says "row 1"; the two
    // apex messages have none, and a bad name is left out of its prefix.
    std::string wantErr;
  } cases[] = {
      {"mx lower case gets a dot",
       {"@", "mx", 0, "10 mail.example.test"},
       "@",
       "MX",
       "10 mail.example.test.",
       ""},
      {"mx priority only",
       {"@", "MX", 0, "10"},
       "",
       "",
       "",
       "row 1 (@ MX): must be: <priority> <mail server>"},
      {"mx bad priority",
       {"@", "MX", 0, "x mail.test"},
       "",
       "",
       "",
       "row 1 (@ MX): priority must be a number"},
      {"a v4", {"www", "A", 0, "192.0.2.1"}, "www", "A", "192.0.2.1", ""},
      {"a v4-mapped v6", {"www", "A", 0, "::ffff:192.0.2.1"}, "www", "A", "::ffff:192.0.2.1", ""},
      {"aaaa v4-mapped",
       {"www", "AAAA", 0, "::ffff:192.0.2.1"},
       "",
       "",
       "",
       "row 1 (www AAAA): not a valid IPv6 address"},
      {"aaaa", {"www", "AAAA", 0, "2001:db8::1"}, "www", "AAAA", "2001:db8::1", ""},
      {"a bad",
       {"www", "A", 0, "300.1.1.1"},
       "",
       "",
       "",
       "row 1 (www A): not a valid IPv4 address"},
      {"cname",
       {"Blog.", "cname", 0, "www.example.test"},
       "blog",
       "CNAME",
       "www.example.test.",
       ""},
      {"cname not a host",
       {"blog", "CNAME", 0, "not a host"},
       "",
       "",
       "",
       "row 1 (blog CNAME): target must be a hostname"},
      {"txt wraps and escapes",
       {"@", "TXT", 0, "say \"hi\""},
       "@",
       "TXT",
       "\"say \\\"hi\\\"\"",
       ""},
      {"txt already quoted", {"@", "TXT", 0, "\"a\" \"b\""}, "@", "TXT", "\"a\" \"b\"", ""},
      {"txt backslash stays text", {"@", "TXT", 0, "a\\\" b"}, "@", "TXT", "\"a\\\\\\\" b\"", ""},
      {"txt over 255 bytes is cut into strings",
       {"k._domainkey", "TXT", 0, std::string(300, 'k')},
       "k._domainkey",
       "TXT",
       "\"" + std::string(255, 'k') + "\" \"" + std::string(45, 'k') + "\"",
       ""},
      {"quoted strings over 255 bytes are cut too",
       {"@", "TXT", 0, "\"" + std::string(256, 'q') + "\" \"z\""},
       "@",
       "TXT",
       "\"" + std::string(255, 'q') + "\" \"q\" \"z\"",
       ""},
      {"srv",
       {"_sip._tcp", "SRV", 0, "10 5 5060 sip.example.test"},
       "_sip._tcp",
       "SRV",
       "10 5 5060 sip.example.test.",
       ""},
      {"srv fields",
       {"_sip._tcp", "SRV", 0, "10 5 sip.example.test"},
       "",
       "",
       "",
       "row 1 (_sip._tcp SRV): must be: <priority> <weight> <port> <target>"},
      {"caa",
       {"@", "CAA", 0, "0 issue \"letsencrypt.org\""},
       "@",
       "CAA",
       "0 issue \"letsencrypt.org\"",
       ""},
      {"caa bad tag",
       {"@", "CAA", 0, "0 Issue x"},
       "",
       "",
       "",
       "row 1 (@ CAA): tag must be issue, issuewild or iodef"},
      {"sshfp", {"h", "SSHFP", 0, "4 2 ABCDEF01"}, "h", "SSHFP", "4 2 abcdef01", ""},
      {"sshfp range",
       {"h", "SSHFP", 0, "5 2 abcdef01"},
       "",
       "",
       "",
       "row 1 (h SSHFP): algorithm (1-4) and fingerprint type (1-2) must be those numbers"},
      {"tlsa", {"_443._tcp", "TLSA", 0, "3 1 1 ABCD"}, "_443._tcp", "TLSA", "3 1 1 abcd", ""},
      {"tlsa hex",
       {"_443._tcp", "TLSA", 0, "3 1 1 xyz"},
       "",
       "",
       "",
       "row 1 (_443._tcp TLSA): certificate data must be hexadecimal"},
      {"naptr",
       {"@", "NAPTR", 0, "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:a@b!\" ."},
       "@",
       "NAPTR",
       "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:a@b!\" .",
       ""},
      {"naptr target",
       {"@", "NAPTR", 0, "100 10 \"u\" \"E2U+sip\" \"x\" sip.example.test"},
       "@",
       "NAPTR",
       "100 10 \"u\" \"E2U+sip\" \"x\" sip.example.test.",
       ""},
      // A quote or parenthesis of the value's own stays inside its string.
      {"naptr string syntax",
       {"@", "NAPTR", 0, "100 10 u\"( \"E2U+sip\" \"x\" ."},
       "@",
       "NAPTR",
       "100 10 \"u\\\"(\" \"E2U+sip\" \"x\" .",
       ""},
      {"naptr extra fields",
       {"@", "NAPTR", 0, "100 10 \"u\" \"E2U\" \"x\" . ( ;"},
       "",
       "",
       "",
       "row 1 (@ NAPTR): must be: <order> <preference> \"<flags>\" \"<service>\" \"<regexp>\" "
       "<replacement>"},
      {"caa string syntax",
       {"@", "CAA", 0, "0 issue \"ca.test\" ( x"},
       "@",
       "CAA",
       "0 issue \"ca.test\\\" ( x\"",
       ""},
      {"ns below apex", {"sub", "NS", 0, "ns1.other.test"}, "sub", "NS", "ns1.other.test.", ""},
      {"ns at apex",
       {"@", "NS", 0, "ns1.other.test"},
       "",
       "",
       "",
       "apex (@) nameservers are managed by the panel — use Nameservers / vanity NS, not a "
       "record here (NS is for delegating a subdomain)"},
      {"cname at apex",
       {"", "CNAME", 0, "www.example.test"},
       "",
       "",
       "",
       "a CNAME is not allowed at the zone apex (@)"},
      {"soa not editable",
       {"@", "SOA", 0, "x"},
       "",
       "",
       "",
       "row 1: record type \"SOA\" is not allowed here"},
      {"wildcard", {"*.Dev.", "A", 0, "192.0.2.1"}, "*.dev", "A", "192.0.2.1", ""},
      {"star inside",
       {"a.*.b", "A", 0, "192.0.2.1"},
       "",
       "",
       "",
       "row 1 (A): invalid character '*' in name"},
      {"double dot",
       {"a..b", "A", 0, "192.0.2.1"},
       "",
       "",
       "",
       "row 1 (A): invalid name (empty label)"},
      {"lone dot", {".", "A", 0, "192.0.2.1"}, "", "", "", "row 1 (A): invalid name (empty label)"},
      {"non-ascii",
       {"bü", "A", 0, "192.0.2.1"},
       "",
       "",
       "",
       "row 1 (A): invalid character 'ü' in name"},
      {"line break",
       {"x", "TXT", 0, "a\nb"},
       "",
       "",
       "",
       "row 1 (x TXT): record content can't contain line breaks or control characters"},
  };
  for (const auto& c : cases) {
    // The cases share one loop, so a failure would not tell by itself which of them it came from.
    SCOPED_TRACE(c.name);
    auto v = validateRow(0, c.in, kDefaults);
    if (c.wantType.empty()) {
      // ASSERT rather than EXPECT, as the next line reads the error, which is there just when the
      // row was refused. A failed ASSERT leaves the test, so later cases don't run.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), c.wantErr);
      continue;
    }
    // Must hold before v-> is used below; on failure the message shows why the row was refused.
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->Row.Name, c.wantName);
    EXPECT_EQ(v->Row.Type, c.wantType);
    EXPECT_EQ(v->Row.Content, c.wantContent);
    EXPECT_FALSE(v->Row.Locked);
  }
}

// Zero, a negative value and 299 all lie below the minimum of 300 and are raised to it, while
// 604800 (a week) passes unchanged: the code sets no upper limit.
TEST(ValidateRow, RaisesTTLToTheMinimumOnly) {
  struct Case {
    int64_t in, want;
  } cases[] = {{0, 300}, {-5, 300}, {299, 300}, {604800, 604800}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = validateRow(0, {"www", "A", c.in, "192.0.2.1"}, kDefaults);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Row.TTL, c.want);
  }
}

// The blank row in the middle is skipped but still counted, so the bad address at index 2 is
// reported as row 3, the place where the user sees it.
TEST(ValidateRecords, SkipsBlankRowsAndKeepsRowNumbers) {
  std::vector<RR> rows = {{"www", "A", 0, "192.0.2.1"}, {}, {"x", "A", 0, "bad"}};
  auto r = validateRecords(rows, "example.test", kDefaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "row 3 (x A): not a valid IPv4 address");
  // Without the bad row, one record and the blank row remain, and the result holds just the
  // record.
  rows.pop_back();
  auto ok = validateRecords(rows, "example.test", kDefaults);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
}

// Both rows are valid on their own; the conflict shows up when validateRecords compares the names
// of CNAMEs with those of the other records. The message has no row number, as it concerns a name
// rather than one row.
TEST(ValidateRecords, ACNAMEStandsAlone) {
  auto conflict =
      validateRecords({{"blog", "CNAME", 0, "www.example.test"}, {"blog", "TXT", 0, "x"}},
                      "example.test", kDefaults);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "\"blog\" has a CNAME and another record — a CNAME must be the only record at its "
            "name");
  // Two CNAMEs at one name pass: both names go into the same set, and nothing else is at "blog".
  EXPECT_TRUE(validateRecords(
      {{"blog", "CNAME", 0, "a.example.test"}, {"blog", "CNAME", 0, "b.example.test"}},
      "example.test", kDefaults));
}

}  // namespace
}  // namespace panel::dns
