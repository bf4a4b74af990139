/*
 * Tests the blocklist check without any network. Table-driven or deliberately slow BLResolver
 * functions replace the DNS lookups, so lookupBL and checkBlacklists run unchanged against known
 * answers. The cases cover the text helpers, the meaning of different answer codes, the order of
 * the rows and the behaviour when the lookups time out.
 */
#include "internal/mail/blocklist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace panel::mail {
namespace {

// A resolver answering from tables; names it does not know do not exist.
BLResolver tableResolver(std::map<std::string, std::vector<std::string>> a,
                         std::map<std::string, std::vector<std::string>> txt) {
  // The returned function keeps its own copy of the table, so it stays valid after tableResolver
  // returns. An unknown name gives an error rather than an empty list, as the ldns lookup does.
  auto from = [](std::map<std::string, std::vector<std::string>> m) {
    return [m](const std::string& name,
               std::chrono::milliseconds) -> base::Result<std::vector<std::string>> {
      auto it = m.find(name);
      if (it == m.end()) return base::Err("lookup {}: no such host", name);
      return it->second;
    };
  };
  return BLResolver{.A = from(std::move(a)), .TXT = from(std::move(txt))};
}

TEST(Blocklist, ZonesAndNames) {
  // The zone in the last line is commented out, so no entry remains and the built-in list is used.
  EXPECT_EQ(blacklistZones("# only comments\n\n   \n#zen.spamhaus.org"), defaultBlacklistZones());
  EXPECT_EQ(blacklistZones("  BL.Example.TEST \n#x\nother.test"),
            (std::vector<std::string>{"bl.example.test", "other.test"}));
  EXPECT_EQ(defaultBlacklistZones().size(), 8u);
  EXPECT_EQ(reverseIP("192.0.2.10"), "10.2.0.192");
  // Only IPv4 text is reversed; an IPv6 address comes back unchanged.
  EXPECT_EQ(reverseIP("2001:db8::1"), "2001:db8::1");
  struct Case {
    const char *zone, *want;
  } cases[] = {
      {"zen.spamhaus.org", "https://check.spamhaus.org/results/?query=192.0.2.10"},
      {"b.barracudacentral.org", "https://www.barracudacentral.org/rbl/removal-request"},
      {"bl.spamcop.net", "https://www.spamcop.net/bl.shtml?192.0.2.10"},
      {"dnsbl.sorbs.net", "https://www.sorbs.net/lookup.shtml?192.0.2.10"},
      {"dnsbl-1.uceprotect.net", "https://www.uceprotect.net/en/rblcheck.php?ipr=192.0.2.10"},
      {"bl.mailspike.net", "https://mailspike.org/iplookup.html"},
      {"psbl.surriel.com", "https://mxtoolbox.com/SuperTool.aspx?action=blacklist%3a192.0.2.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(delistURL(c.zone, "192.0.2.10"), c.want);
  }
}

TEST(Blocklist, Answers) {
  BLResolver res =
      tableResolver({{"10.2.0.192.listed.test", {"127.0.0.2"}},
                     {"10.2.0.192.bare.test", {"127.0.0.4", "10.9.9.9"}},
                     {"10.2.0.192.refused.test", {"127.255.255.254"}},
                     {"10.2.0.192.odd.test", {"10.0.0.1"}}},
                    {{"10.2.0.192.listed.test", {"Listed for spam, see the list's site"}}});
  struct Case {
    const char* zone;
    bool listed, unavailable;
    std::string detail;
    bool delist;
  } cases[] = {
      {"listed.test", true, false, "Listed for spam, see the list's site", true},
      {"bare.test", true, false, "127.0.0.4 10.9.9.9", true},
      {"refused.test", false, true,
       "resolver blocked by this list (needs a local caching DNS resolver) — code 127.255.255.254",
       false},
      {"odd.test", false, false, "", false},
      {"clean.test", false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    BLRow row = lookupBL(res, "192.0.2.10", c.zone);
    EXPECT_EQ(row.Listed, c.listed);
    EXPECT_EQ(row.Unavailable, c.unavailable);
    EXPECT_EQ(row.Detail, c.detail);
    EXPECT_EQ(!row.DelistURL.empty(), c.delist);
  }

  // Two addresses (one in IPv6 form) against three zones; an IPv6 address has no rows.
  auto rows = checkBlacklists(res, {"::ffff:192.0.2.10", "198.51.100.1", "2001:db8::1"},
                              {"odd.test", "listed.test", "bare.test"});
  // Two usable addresses times three zones make six rows.
  ASSERT_EQ(rows.size(), 6u);
  std::vector<std::string> order;
  for (const BLRow& r : rows) order.push_back(r.IP + " " + r.Zone);
  EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.10 bare.test", "192.0.2.10 listed.test",
                                             "192.0.2.10 odd.test", "198.51.100.1 bare.test",
                                             "198.51.100.1 listed.test", "198.51.100.1 odd.test"}));
}

// Eight zones that never answer: the lookups run side by side and all give up at the deadline.
TEST(Blocklist, TimeoutsEndTogether) {
  // The A lookup uses up its whole deadline before failing. TXT can stay empty because lookupBL
  // returns on the error before it gets that far.
  BLResolver slow{
      .A = [](const std::string&,
              std::chrono::milliseconds deadline) -> base::Result<std::vector<std::string>> {
        std::this_thread::sleep_for(deadline);
        return base::Err("timed out");
      },
      .TXT = {}};
  auto start = std::chrono::steady_clock::now();
  // Eight lookups fit under the gate of 12, so none waits for another and the whole run should
  // take about one second. With more zones than the gate admits, the run would take several
  // rounds.
  auto rows =
      checkBlacklists(slow, {"192.0.2.10"}, defaultBlacklistZones(), std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - start;
  // Proves the lookups' one deadline (1 s here): the eight zones one after another would take 8 s.
  EXPECT_LT(took, std::chrono::seconds(5));
  ASSERT_EQ(rows.size(), 8u);
  for (const BLRow& r : rows) {
    EXPECT_FALSE(r.Listed);
    // A time-out is reported in the detail but does not count as a listing.
    EXPECT_EQ(r.Detail, "lookup timed out");
  }
}

}  // namespace
}  // namespace panel::mail
