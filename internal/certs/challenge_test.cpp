// The challenge records against real named in a private network: the zone lookup, the TXT
// edits the DNS callback makes, as dig sees them, and the names it refuses.

#include "internal/certs/challenge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/dns/bind_testing.h"
#include "internal/state/state.h"

namespace panel::certs {
namespace {

using dns::testing::Dig;
using dns::testing::InBindSandbox;

// Members are built in this order and destroyed in reverse, so the store outlives the manager that
// refers to it, and the directory outlives the store.
struct Panel {
  system::testing::TempDir root{"certs-test"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.str());
  dns::Manager m{*store};
  system::testing::FakeTools tools;

  // named serving example.test and shop.example.test (alice's) and bob.test (bob's).
  Panel() {
    // The server record and the fake systemctl are in place before applyBind runs, and the zones
    // are created after it. The checks are EXPECT because gtest's ASSERT macros return from the
    // function, which a constructor does not allow.
    dns::Record rec;
    rec.Family = "bind";
    rec.Mode = "local";
    rec.Service = "named";
    EXPECT_TRUE(state::Save(*store, "dns", "server", rec));
    EXPECT_TRUE(m.AddNameserver("ns1.example.test", "127.0.0.1"));
    tools.Add("systemctl", dns::testing::kFakeSystemctl);
    base::StringWriter log;
    auto r = m.applyBind(log, std::vector<std::string>{});
    EXPECT_TRUE(r) << log.str();
    EXPECT_TRUE(m.CreateMasterZone("example.test", "alice"));
    EXPECT_TRUE(m.CreateMasterZone("shop.example.test", "alice"));
    EXPECT_TRUE(m.CreateMasterZone("bob.test", "bob"));
  }
};

TEST(FindACMEZone, DeepestManagedZoneWins) {
  InBindSandbox([] {
    Panel p;
    struct Case {
      const char* name;
      ACMEZone want;
    };
    // The first name lies in both example.test and shop.example.test, so it shows that the deeper
    // zone is chosen. An empty want stands for not found, with Zone and Rel empty; "test" gets it
    // because a single label is never looked up.
    const Case cases[] = {
        {"_acme-challenge.www.shop.example.test",
         {"shop.example.test", "_acme-challenge.www", true}},
        {"_acme-challenge.example.test", {"example.test", "_acme-challenge", true}},
        {"shop.example.test", {"shop.example.test", "@", true}},
        {"a.b.example.test", {"example.test", "a.b", true}},
        {"_acme-challenge.other.test", {}},
        {"test", {}},
    };
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      ACMEZone z = findACMEZone(p.m, tc.name);
      EXPECT_EQ(z.Found, tc.want.Found);
      EXPECT_EQ(z.Zone, tc.want.Zone);
      EXPECT_EQ(z.Rel, tc.want.Rel);
    }
  });
}

TEST(ApplyChallenge, AddsAndRemovesOnlyTheValueAsDigSeesIt) {
  InBindSandbox([] {
    Panel p;
    Challenges allow;
    // Both domains reduce to one permitted name. The lease needs a variable of its own: as a
    // discarded temporary it would end at once, and the calls below would be forbidden.
    auto lease = allow.allowIssue({"www.shop.example.test", "*.www.shop.example.test"}, "alice");
    // The callback gets the name with its trailing dot, which applyChallenge drops before
    // comparing.
    const std::string fqdn = "_acme-challenge.www.shop.example.test.";
    const std::string name = "_acme-challenge.www.shop.example.test";
    // Another value under the name (the account's own, or a second validation) stays, quoted
    // or not.
    ASSERT_TRUE(p.m.ApplyRecords("shop.example.test", {{"_acme-challenge.www", "TXT", 60, "keep"},
                                                       {"www", "A", 0, "192.0.2.7"}}));
    auto ok = [](const ChallengeResult& r) { return r.code == ChallengeResult::OK; };
    // Returns the values as sorted lines, since the order of records in a DNS answer is not fixed.
    auto served = [&] {
      std::string out = Dig(name, "TXT");
      std::vector<std::string> lines;
      for (size_t pos = 0; pos < out.size();) {
        size_t nl = out.find('\n', pos);
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
      }
      std::sort(lines.begin(), lines.end());
      return lines;
    };
    using L = std::vector<std::string>;
    // The spaces are trimmed, so this add and the next carry the same value and must leave one
    // record.
    ASSERT_TRUE(ok(applyChallenge(p.m, allow, "add", fqdn, " v1 ")));
    ASSERT_TRUE(ok(applyChallenge(p.m, allow, "add", fqdn, "v1")));
    // dig prints TXT data in double quotes, hence the escaped ones here.
    EXPECT_EQ(served(), (L{"\"keep\"", "\"v1\""}));
    ASSERT_TRUE(ok(applyChallenge(p.m, allow, "add", fqdn, "v2")));
    EXPECT_EQ(served(), (L{"\"keep\"", "\"v1\"", "\"v2\""}));
    ASSERT_TRUE(ok(applyChallenge(p.m, allow, "rm", fqdn, "v1")));
    EXPECT_EQ(served(), (L{"\"keep\"", "\"v2\""}));
    ASSERT_TRUE(ok(applyChallenge(p.m, allow, "rm", fqdn, "v2")));
    // The callback can also remove a record it did not add, as long as the name is permitted and
    // the value matches.
    ASSERT_TRUE(ok(applyChallenge(p.m, allow, "rm", fqdn, "keep")));
    EXPECT_EQ(served(), L{});
    // The address record beside the challenge name must come through all the edits of the zone.
    auto rows = *p.m.ZoneRecords("shop.example.test");
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                            [](const dns::RR& r) { return r.Name == "www" && r.Type == "A"; }));
  });
}

TEST(ApplyChallenge, Refusals) {
  InBindSandbox([] {
    Panel p;
    Challenges allow;
    // Both leases stay in force for the whole table. The first is limited to zones owned by alice,
    // while the empty owner of the second lifts that limit, though not the limit to its own name.
    auto alice = allow.allowIssue({"www.example.test"}, "alice");
    auto admin = allow.allowIssue({"host.bob.test"}, "");
    struct Case {
      const char* name;
      std::string fqdn;
      std::string value;
      ChallengeResult::Code want;
    };
    // The codes also pin the order of the checks. A name without a zone gives NoZone although no
    // lease covers it, and the two bad values use a permitted name, since otherwise Forbidden
    // would be returned first.
    const Case cases[] = {
        {"asked for", "_acme-challenge.www.example.test", "abc", ChallengeResult::OK},
        {"administrator in any zone", "_acme-challenge.host.bob.test", "abc", ChallengeResult::OK},
        {"name not asked for", "_acme-challenge.mail.example.test", "abc",
         ChallengeResult::Forbidden},
        {"not a challenge name", "www.example.test", "abc", ChallengeResult::Forbidden},
        {"asked-for name in another owner's zone", "_acme-challenge.www.bob.test", "abc",
         ChallengeResult::Forbidden},
        {"no managed zone", "_acme-challenge.www.nowhere.test", "abc", ChallengeResult::NoZone},
        {"zone-file syntax in the value", "_acme-challenge.www.example.test",
         "a\" ; x IN A 1.2.3.4", ChallengeResult::BadValue},
        {"empty value", "_acme-challenge.www.example.test", " ", ChallengeResult::BadValue},
    };
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      EXPECT_EQ(applyChallenge(p.m, allow, "add", tc.fqdn, tc.value).code, tc.want);
    }
    EXPECT_EQ(applyChallenge(p.m, allow, "add", "_acme-challenge.www.nowhere.test", "abc").text,
              "no managed zone for _acme-challenge.www.nowhere.test");
    // Once the issue is over, nothing is allowed; a sweep allows any challenge name.
    { auto gone = std::move(alice); }
    // This name was accepted in the table, so only the end of the lease explains the refusal. The
    // lease was moved into a variable whose block has closed, which erased the entry; the
    // moved-from one has nothing left to release. The administrator's lease is still held but
    // names another host.
    EXPECT_EQ(applyChallenge(p.m, allow, "rm", "_acme-challenge.www.example.test", "abc").code,
              ChallengeResult::Forbidden);
    {
      // No record needs to exist for an "rm" to succeed: the edit then simply removes nothing.
      auto sweep = allow.allowSweep();
      EXPECT_EQ(applyChallenge(p.m, allow, "rm", "_acme-challenge.www.example.test", "abc").code,
                ChallengeResult::OK);
      // A sweep lifts the limits on host and owner, but the "_acme-challenge." prefix is still
      // required.
      EXPECT_EQ(applyChallenge(p.m, allow, "add", "www.example.test", "abc").code,
                ChallengeResult::Forbidden);
    }
    // The sweep's lease ended with the block above, so names nobody asked for are refused again.
    EXPECT_EQ(applyChallenge(p.m, allow, "add", "_acme-challenge.mail.example.test", "abc").code,
              ChallengeResult::Forbidden);
  });
}

// An "add" and an "rm" in a zone of 1,000 records, named's reload included.
TEST(ApplyChallenge, LargeZone) {
  InBindSandbox([] {
    Panel p;
    std::vector<dns::RR> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back({"h" + std::to_string(i), "A", 0, "192.0.2.1"});
    ASSERT_TRUE(p.m.ApplyRecords("example.test", rows));
    Challenges allow;
    auto lease = allow.allowIssue({"example.test"}, "alice");
    // The order matters: "add" creates the record that "rm" then has to find among the thousand
    // others. One lease covers both steps.
    for (const char* op : {"add", "rm"}) {
      SCOPED_TRACE(op);
      ASSERT_EQ(applyChallenge(p.m, allow, op, "_acme-challenge.example.test", "v").code,
                ChallengeResult::OK);
    }
  });
}

}  // namespace
}  // namespace panel::certs
