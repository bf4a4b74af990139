/*
 * Table-driven tests of the pure zone rules and of the DNS configuration types. They cover name
 * canonicalisation, host-name checks, serials, SOA text, default values, listen addresses and
 * engine titles. Dates are passed in or built from fixed civil times, so no result depends on the
 * day the tests run.
 */
#include "internal/dns/zone.h"

#include <gtest/gtest.h>

#include "internal/dns/config.h"

namespace panel::dns {
namespace {

TEST(Canon, TrimsLowersAndDropsOneDot) {
  EXPECT_EQ(canon("  Example.TEST. "), "example.test");
  EXPECT_EQ(canon("example.test"), "example.test");
  // Only one dot is removed, so a doubled dot stays visible and the host-name check can reject it.
  EXPECT_EQ(canon("example.test.."), "example.test.");
}

TEST(ValidHostname, AcceptsFullyQualifiedNamesOnly) {
  struct Case {
    const char* name;
    // Compared with has_value, so the table checks acceptance alone; the messages are checked
    // below it.
    bool ok;
  } cases[] = {
      {"ns1.example.test", true}, {"A-1.Example.TEST", true},
      {"example", false},         {"-a.example.test", false},
      {"a-.example.test", false}, {"a..test", false},
      {"a_b.test", false},        {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidHostname(c.name).has_value(), c.ok);
  }
  EXPECT_EQ(ValidHostname("").error().message(), "hostname is required");
  EXPECT_EQ(ValidHostname("example").error().message(),
            "invalid hostname \"example\" — use a fully-qualified name like ns1.example.com");
  // 250 letters and ".test" make 255 characters. The name fits the pattern, so it is the 253 limit
  // that rejects it.
  std::string longName(250, 'a');
  longName += ".test";
  EXPECT_FALSE(ValidHostname(longName));
}

// Each row gives the current serial, today's date and the serial expected next. The rows ending in
// 99 exercise the calendar step: 2024022899 moves to February 29th, 2023022899 to March 1st, and
// 2100 is not a leap year although it divides by 4. A serial already ahead of today is never moved
// back; it just goes on from its own date.
TEST(NextSerial, DateFormatFollowsTheCalendar) {
  struct Case {
    const char* name;
    uint32_t current, today, want;
  } cases[] = {
      {"new zone", 0, 20240115, 2024011500},
      {"earlier day", 2024011007, 20240115, 2024011500},
      {"same day", 2024011505, 20240115, 2024011506},
      {"day used up", 2024011599, 20240115, 2024011600},
      {"next day continues", 2024011600, 20240116, 2024011601},
      {"month end", 2024013199, 20240131, 2024020100},
      {"year end", 2024123199, 20241231, 2025010100},
      {"leap day", 2024022899, 20240228, 2024022900},
      {"no leap day", 2023022899, 20230228, 2023030100},
      {"leap day end", 2024022999, 20240229, 2024030100},
      {"century without leap day", 2100022899, 21000228, 2100030100},
      {"serial ahead of the calendar", 2030010199, 20240115, 2030010200},
      {"not a date", 3999999999, 20240115, 4000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextSerial(c.current, "date", c.today), c.want);
  }
  // Any other format is the date format.
  EXPECT_EQ(NextSerial(0, "", 20240115), 2024011500u);
}

// The counter ignores today: a serial left over from the date format simply goes up by one, and
// only 0 starts at the base value.
TEST(NextSerial, CounterFormatCountsUp) {
  EXPECT_EQ(NextSerial(0, "counter", 20240115), 1000000001u);
  EXPECT_EQ(NextSerial(2024011505, "counter", 20240115), 2024011506u);
}

TEST(NextSerial, TodayIsTheUTCDate) {
  // The offset is in seconds, one hour behind UTC, so the UTC date falls in the next year.
  auto t = base::Time::FromCivil({2024, 12, 31, 23, 30, 0, 0}, -3600);  // 2025-01-01 00:30 UTC
  EXPECT_EQ(DateNumber(t), 20250101u);
}

TEST(SOAContent, QualifiesNamesAndUsesTheTimers) {
  ZoneDefaults d = ZoneDefaults{}.WithBuiltins();
  // The primary already ends in a dot and the zone does not, yet both come out with exactly one.
  // The case of the primary is kept, as soaContent does not canonicalise.
  EXPECT_EQ(soaContent("NS1.example.test.", "example.test", 2024011500, d),
            "NS1.example.test. hostmaster.example.test. 2024011500 86400 7200 1209600 3600");
}

// A stored 0 is replaced by the builtin while a set value such as 600 survives; SerialFmt and
// Blocklist, left untouched here, are filled in as well.
TEST(ZoneDefaults, ZeroFieldsReadAsBuiltins) {
  ZoneDefaults stored;
  stored.MinTTL = 0;
  stored.DefaultTTL = 600;
  ZoneDefaults d = stored.WithBuiltins();
  EXPECT_EQ(d.MinTTL, 300);
  EXPECT_EQ(d.DefaultTTL, 600);
  EXPECT_EQ(d.SerialFmt, "date");
  EXPECT_EQ(d.Blocklist.size(), 7u);
}

// Loopback comes first and once, even when it is also listed. Configured listen addresses win over
// nameservers: when none of them is on the server, only loopback is left, although the
// nameserver's address is local. Without listen addresses the local nameserver addresses are used,
// and if there are none, every server address.
TEST(ListenSet, LoopbackFirstThenLocalCandidates) {
  const std::vector<std::string> server = {"192.0.2.1", "192.0.2.2"};
  struct Case {
    const char* name;
    std::vector<std::string> listen;
    std::vector<Nameserver> ns;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing configured", {}, {}, {"127.0.0.1", "192.0.2.1", "192.0.2.2"}},
      {"nameservers elsewhere",
       {},
       {{"ns1.x.test", "198.51.100.1"}},
       {"127.0.0.1", "192.0.2.1", "192.0.2.2"}},
      {"one local nameserver", {}, {{"ns1.x.test", "192.0.2.2"}}, {"127.0.0.1", "192.0.2.2"}},
      {"listen addresses gone", {"203.0.113.9"}, {{"ns1.x.test", "192.0.2.1"}}, {"127.0.0.1"}},
      {"duplicates and loopback",
       {"192.0.2.2", "127.0.0.1", "192.0.2.2"},
       {},
       {"127.0.0.1", "192.0.2.2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ListenIPs = c.listen;
    cfg.Nameservers = c.ns;
    EXPECT_EQ(cfg.ListenSet(server), c.want);
  }
}

// The mode shows in the title for PowerDNS but not for BIND in these cases, and an unknown family
// is its own title.
TEST(EngineRecord, Title) {
  auto title = [](std::string family, std::string mode) {
    Record r;
    r.Family = family;
    r.Mode = mode;
    return r.Title();
  };
  EXPECT_EQ(title("bind", "local"), "BIND 9");
  EXPECT_EQ(title("powerdns", "remote"), "PowerDNS (remote)");
  EXPECT_EQ(title("powerdns", "local"), "PowerDNS (local)");
  EXPECT_EQ(title("knot", ""), "knot");
}

}  // namespace
}  // namespace panel::dns
