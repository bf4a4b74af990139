// The manager's zone logic against an in-memory engine that keeps each zone as the text the
// BIND engine would write, so reads and writes go through the same zone-file form.

#include "internal/dns/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/dns/bind.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/dns/userzone.h"
#include "internal/state/state.h"

namespace panel::dns {
namespace {

using testing::MemoryEngine;

// Gives each test a manager over a fresh temporary store, with an in-memory engine behind it. The
// factory makes a new MemoryEngine when the manager asks for one, so whatever must outlive a call
// sits here: the zones' texts, the mutex guarding them and the call counter. Tests build further
// engines or managers on the same three to look at, or change, the same zones. The member order
// matters: the manager goes first on destruction, then what it refers to, and the directory last.
struct Fixture {
  base::TempDir root{"dns-test"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  std::map<std::string, std::string> zones;
  std::mutex mu;
  int calls = 0;
  // The lambda captures the fixture's address, so a Fixture has to stay where it was built; the
  // mutex member already rules out copying and moving it.
  Manager m{*store,
            [this](const Record&, const Config&) -> base::Result<std::unique_ptr<Provider>> {
              return std::unique_ptr<Provider>(std::make_unique<MemoryEngine>(zones, mu, calls));
            }};

  // The engine record is saved straight to the store, so no installation runs. Turning either flag
  // off leaves out one precondition of zone creation. The checks are EXPECT because gtest's ASSERT
  // macros return from the function and can't be used in a constructor.
  explicit Fixture(bool engine = true, bool nameservers = true) {
    if (engine) {
      Record rec;
      rec.Family = "bind";
      EXPECT_TRUE(state::Save(*store, "dns", "server", rec));
    }
    if (nameservers) {
      EXPECT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
      EXPECT_TRUE(m.AddNameserver("ns2.panel.test", "192.0.2.2"));
    }
  }
  // Turns the zone's records into "name type content" texts, with " locked" after the panel's own.
  // A failed read is reported and gives an empty list instead of dereferencing the error.
  std::vector<std::string> rows(const std::string& zone) {
    std::vector<std::string> out;
    auto recs = m.ZoneRecords(zone);
    EXPECT_TRUE(recs);
    for (const auto& r : recs.value_or(std::vector<RR>{})) {
      // The SOA carries the serial, which rises with each apply, so it would spoil comparisons of
      // whole lists.
      if (r.Type != "SOA")
        out.push_back(r.Name + " " + r.Type + " " + r.Content + (r.Locked ? " locked" : ""));
    }
    return out;
  }
};

TEST(Manager, WhatAnotherManagerOfTheStoreWritesIsReadAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("example.test", "alice"));
  // These two reads make the first manager decode the configuration and the zone record before the
  // other one writes; without them the later checks could not catch a stale decoded copy.
  ASSERT_EQ(f.m.Config().Nameservers.size(), 2u);
  ASSERT_EQ(f.m.ZoneMeta("example.test")->Owner, "alice");
  // A second manager with decoded records of its own; only the store and the engine's zones are
  // shared, so news can reach the first manager through the store alone.
  Manager other{
      *f.store, [&f](const Record&, const Config&) -> base::Result<std::unique_ptr<Provider>> {
        return std::unique_ptr<Provider>(std::make_unique<MemoryEngine>(f.zones, f.mu, f.calls));
      }};
  ASSERT_TRUE(other.AddNameserver("ns3.panel.test", "192.0.2.3"));
  ASSERT_TRUE(other.Reassign("example.test", "bob"));
  EXPECT_EQ(f.m.Config().Nameservers.size(), 3u);
  EXPECT_EQ(f.m.ZoneMeta("example.test")->Owner, "bob");
  ASSERT_TRUE(other.DeleteZone("example.test"));
  EXPECT_FALSE(f.m.ZoneMeta("example.test"));
  // Comes last because it takes the engine away from both managers. It bypasses them, so the first
  // has to notice a record deleted in the store itself.
  ASSERT_TRUE(f.store->Delete("dns", "server"));
  EXPECT_FALSE(f.m.Installed());
}

// The shared list of every zone follows each change of the records, from this manager or from
// another of the same store, stays in name order whatever order the records are stored in, and
// a manager opened again on the store hands out the same list.
TEST(Manager, TheSharedZoneListFollowsTheRecords) {
  Fixture f;
  Manager other{
      *f.store, [&f](const Record&, const Config&) -> base::Result<std::unique_ptr<Provider>> {
        return std::unique_ptr<Provider>(std::make_unique<MemoryEngine>(f.zones, f.mu, f.calls));
      }};
  // Keeps the list's own order and does not sort, so the comparisons below check the order as well
  // as the contents.
  auto listed = [](const Manager& m) {
    std::vector<std::string> out;
    for (const Zone& z : *m.AllZones()) out.push_back(z.Name + ":" + z.Owner);
    return out;
  };
  using Names = std::vector<std::string>;
  // The cases are steps, not independent inputs: each change works on the records the earlier ones
  // left, and want is the whole list after it.
  struct Case {
    const char* name;
    std::function<base::Result<void>()> change;
    Names want;
  };
  const Case cases[] = {
      {"added here", [&] { return f.m.CreateMasterZone("b.test", "alice"); }, {"b.test:alice"}},
      {"added by the other",
       [&] { return other.CreateMasterZone("a.test", "bob"); },
       {"a.test:bob", "b.test:alice"}},
      {"owner changed",
       [&] { return other.Reassign("b.test", "carol"); },
       {"a.test:bob", "b.test:carol"}},
      {"renamed in its record, sorted by its new name",
       [&]() -> base::Result<void> {
         // Changes the name inside the record but saves it under the old key "a.test". Sorted by
         // key it would come before b.test; the expected list has it after, so the name in the
         // record decides.
         Zone z = *f.m.ZoneMeta("a.test");
         z.Name = "c.test";
         return state::Save(*f.store, "dnszones", "a.test", z);
       },
       {"b.test:carol", "c.test:bob"}},
      {"deleted", [&] { return f.m.DeleteZone("b.test"); }, {"c.test:bob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holding the old list keeps its memory in use, so a new list can't get the same address and
    // the pointer comparison at the end of the loop means what it says.
    auto before = f.m.AllZones();
    ASSERT_TRUE(c.change());
    EXPECT_EQ(listed(f.m), c.want);
    EXPECT_EQ(listed(other), c.want);
    // Compares shared pointers, not contents: two calls with no change between them must return
    // the very same object.
    EXPECT_EQ(f.m.AllZones(), f.m.AllZones()) << "one list while nothing changes";
    EXPECT_NE(f.m.AllZones(), before);
  }
  EXPECT_EQ(f.m.Zones("bob").size(), 1u);
  EXPECT_TRUE(f.m.Zones("carol").empty());
  // Needs no engine factory, since only the records are read. It starts with nothing decoded, so
  // its list comes from the store alone.
  Manager reopened{*f.store};
  EXPECT_EQ(listed(reopened), (Names{"c.test:bob"}));
}

TEST(Manager, ZoneNamesInAnyFormNameOneZone) {
  Fixture f;
  // Spaces around the name, capitals and the final dot are all dropped before the name is used as
  // a key, so the lookup by "example.test" finds this zone.
  ASSERT_TRUE(f.m.CreateMasterZone(" Example.TEST. ", "alice"));
  auto z = f.m.ZoneMeta("example.test");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Name, "example.test");
  EXPECT_EQ(z->Type, "master");
  EXPECT_EQ(f.m.Zones("alice").size(), 1u);
  EXPECT_TRUE(f.m.Zones("bob").empty());
  EXPECT_EQ(f.m.CreateMasterZone("bad_name.test", "").error().message(),
            "invalid zone name: invalid hostname \"bad_name.test\" — use a fully-qualified name "
            "like ns1.example.com");
}

TEST(Manager, RefusalsBeforeTheEngine) {
  // An engine without nameservers; the counter still at 0 shows that the refusal came before the
  // engine was used.
  Fixture noNS(true, false);
  EXPECT_EQ(noNS.m.CreateMasterZone("example.test", "").error().message(),
            "no nameservers configured — add them on the General tab before creating zones");
  EXPECT_EQ(noNS.calls, 0);
  Fixture noEngine(false, true);
  EXPECT_EQ(noEngine.m.CreateMasterZone("example.test", "").error().message(),
            "no DNS engine is active");
  Fixture f;
  EXPECT_EQ(f.m.CreateSlaveZone("s.test", "", {"nope"}).error().message(),
            "a slave zone needs at least one valid master IP");
  EXPECT_EQ(f.m.DeleteZone("none.test").error().message(),
            "zone none.test is not managed by the panel");
  EXPECT_EQ(f.m.ApplyRecords("none.test", {}).error().message(),
            "zone none.test is not managed by the panel");
  // The slave zone must exist for the next two checks; otherwise they would meet the "not managed"
  // refusal instead of the rule for slave zones.
  ASSERT_TRUE(f.m.CreateSlaveZone("s.test", "", {"192.0.2.9"}));
  EXPECT_EQ(f.m.SetZoneDNSSEC("s.test", true).error().message(),
            "DNSSEC is only available for master zones");
  EXPECT_EQ(f.m.Reassign("s.test", "alice").error().message(),
            "slave zones can't belong to an account");
  // Taken before both calls below: the final difference of exactly one is the DS query's, so the
  // refused retransfer must have added nothing.
  int before = f.calls;
  EXPECT_EQ(f.m.Retransfer("example.test").error().message(),
            "zone example.test is not managed by the panel");
  ASSERT_TRUE(f.m.ZoneDS("unmanaged.test"));  // asks the engine all the same
  EXPECT_EQ(f.calls, before + 1);
}

TEST(Manager, ApplyRecordsReplacesTheUserContentAndLocksTheOwnGlue) {
  Fixture f;
  // The system nameservers ns1 and ns2.panel.test lie inside this zone, so it has to publish their
  // addresses itself, and those rows are locked.
  ASSERT_TRUE(f.m.CreateMasterZone("panel.test", ""));
  ASSERT_TRUE(
      f.m.ApplyRecords("panel.test", {{"www", "A", 0, "192.0.2.10"}, {"ns1", "TXT", 0, "x"}}));
  // Two apex NS, two glue addresses and the two user rows. A user's TXT may share the name ns1
  // with the locked address, and its text x comes back quoted.
  EXPECT_EQ(f.rows("panel.test"),
            (std::vector<std::string>{"@ NS ns1.panel.test. locked", "@ NS ns2.panel.test. locked",
                                      "ns1 A 192.0.2.1 locked", "ns2 A 192.0.2.2 locked",
                                      "www A 192.0.2.10", "ns1 TXT \"x\""}));
  // An empty list is a valid whole content: it removes both user rows and leaves the 2 NS and 2
  // glue rows, hence four.
  ASSERT_TRUE(f.m.ApplyRecords("panel.test", {}));
  EXPECT_EQ(f.rows("panel.test").size(), 4u);
  EXPECT_EQ(f.m.ApplyRecords("panel.test", {{"x", "ALIAS", 0, "a.test"}}).error().message(),
            "ALIAS records require the PowerDNS engine (the active engine doesn't support them)");
}

TEST(SiteHosts, SyncPointsHostsOfTheOwnersZonesOnly) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("example.test", "alice"));
  ASSERT_TRUE(f.m.CreateMasterZone("shop.example.test", "alice"));
  ASSERT_TRUE(f.m.CreateMasterZone("blog.example.test", "bob"));
  ASSERT_TRUE(f.m.CreateSlaveZone("mirror.example.test", "", {"192.0.2.9"}));
  // Three types under one name, so that the syncs below can show that only the "A" record is
  // replaced or removed.
  ASSERT_TRUE(f.m.ApplyRecords("example.test", {{"www", "A", 0, "192.0.2.50"},
                                                {"www", "AAAA", 0, "2001:db8::1"},
                                                {"www", "MX", 0, "10 mail.example.test"}}));

  // The host is brought to lower case without its final dot, and everything in front of the zone
  // name becomes the label, here two levels deep.
  auto own = f.m.findOwnedZone("alice", "A.B.Example.Test.");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Zone, "example.test");
  EXPECT_EQ(own->Label, "a.b");
  // A host equal to the zone name has no label of its own and gets "@".
  EXPECT_EQ(f.m.findOwnedZone("alice", "example.test")->Label, "@");
  // Both example.test and shop.example.test are alice's and cover this host; the closer one wins.
  EXPECT_EQ(f.m.findOwnedZone("alice", "x.shop.example.test")->Zone, "shop.example.test");
  // A host in another owner's (or a slave) zone is no host of alice's, not even through her
  // parent zone.
  EXPECT_FALSE(f.m.findOwnedZone("alice", "www.blog.example.test"));
  EXPECT_FALSE(f.m.findOwnedZone("alice", "www.mirror.example.test"));
  EXPECT_EQ(f.m.ZoneCovering("www.blog.example.test")->Name, "blog.example.test");
  EXPECT_EQ(f.m.ZoneCovering("www.mirror.example.test")->Type, "slave");

  // The first two hosts lie in alice's zones, the last two in bob's zone and in a slave zone, so
  // the calls below must pass over half the list without an error.
  std::vector<std::string> hosts = {"www.example.test", "x.shop.example.test",
                                    "www.blog.example.test", "www.mirror.example.test"};
  EXPECT_EQ(f.m.SiteHostConflict("alice", hosts, "192.0.2.7"),
            (std::pair<std::string, std::string>{"www.example.test", "192.0.2.50"}));
  // An "A" record that already holds the wanted address is no conflict, so syncing the same site
  // again is not refused.
  EXPECT_EQ(f.m.SiteHostConflict("alice", hosts, "192.0.2.50"),
            (std::pair<std::string, std::string>{"", ""}));

  auto res = f.m.SyncSiteHosts("alice", hosts, "192.0.2.7", false);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Changed, (std::vector<std::string>{"example.test", "shop.example.test"}));
  auto rows = f.rows("example.test");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "www A 192.0.2.7"), 1);
  EXPECT_EQ(
      std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.starts_with("www A "); }), 1);
  EXPECT_EQ(f.rows("blog.example.test").size(), 2u);  // untouched

  res = f.m.SyncSiteHosts("alice", hosts, "192.0.2.7", true);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(f.rows("example.test"),
            (std::vector<std::string>{"@ NS ns1.panel.test. locked", "@ NS ns2.panel.test. locked",
                                      "www AAAA 2001:db8::1", "www MX 10 mail.example.test."}));

  // An IPv6 address can't be the content of an "A" record, so the sync fails with no zone changed.
  auto bad = f.m.SyncSiteHosts("alice", {"www.example.test"}, "2001:db8::9", false);
  ASSERT_FALSE(bad.Err);
  EXPECT_TRUE(bad.Changed.empty());
}

TEST(SiteHosts, ConcurrentChangesOfOneZoneLoseNothing) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("example.test", "alice"));
  // A throwaway engine on the fixture's zones reads the serial without going through the manager.
  uint32_t first = *MemoryEngine(f.zones, f.mu, f.calls).Serial("example.test");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = f.m.SyncSiteHosts("alice", {"h" + std::to_string(i) + ".example.test"}, "192.0.2.1",
                                 false);
      EXPECT_TRUE(r.Err);
    });
  }
  for (auto& t : threads) t.join();
  // The 2 apex NS plus one row per thread. Had two threads read the same state, the later write
  // would have dropped the other's host; a serial used twice would show in the next check.
  EXPECT_EQ(f.rows("example.test").size(), 2u + 8u);
  EXPECT_EQ(*MemoryEngine(f.zones, f.mu, f.calls).Serial("example.test"), first + 8);
}

// Record applies, a vanity change and a DNSSEC switch of one zone at once: every apply gets a
// serial of its own and neither change of the zone's metadata is lost.
TEST(ZoneLock, ChangesOfEveryKindAtOnceLoseNothing) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("example.test", "alice"));
  uint32_t first = *MemoryEngine(f.zones, f.mu, f.calls).Serial("example.test");
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // Each apply replaces the whole user content, so only the last writer's row survives and
    // counting rows would prove nothing; the serial tells whether each apply had its turn.
    threads.emplace_back([&, i] {
      EXPECT_TRUE(
          f.m.ApplyRecords("example.test", {{"h" + std::to_string(i), "A", 0, "192.0.2.9"}}));
    });
  }
  // This switch and the vanity change each rewrite the same zone record. Without a common lock
  // from read to write, the later save would put back the old value of the other's field.
  threads.emplace_back([&] { EXPECT_TRUE(f.m.SetZoneDNSSEC("example.test", true)); });
  threads.emplace_back([&] { EXPECT_TRUE(f.m.SetVanityNS("example.test", {})); });
  for (auto& t : threads) t.join();
  // Six applies and the re-application after the vanity change.
  EXPECT_EQ(*MemoryEngine(f.zones, f.mu, f.calls).Serial("example.test"), first + 7);
  auto z = f.m.ZoneMeta("example.test");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->DNSSEC);
  EXPECT_EQ(z->VanityNS, (std::vector<std::string>{"ns1.example.test", "ns2.example.test"}));
}

// Writers that read, change and write one zone at once through ModifyRecords lose nothing; a
// change that fails applies nothing; the change sees no locked record.
TEST(ZoneLock, ModifyRecordsLosesNothingAndAppliesNothingOnError) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("example.test", "alice"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      EXPECT_TRUE(
          f.m.ModifyRecords("example.test", [i](std::vector<RR>& rows) -> base::Result<void> {
            for (const auto& r : rows) EXPECT_FALSE(r.Locked) << r.Name << " " << r.Type;
            // All threads add the same name and type with different texts, "v0" to "v7", so a lost
            // write shows as fewer than eight rows.
            rows.push_back({"_acme-challenge", "TXT", 60, "\"v" + std::to_string(i) + "\""});
            return {};
          }));
    });
  }
  for (auto& t : threads) t.join();
  auto before = f.rows("example.test");
  EXPECT_EQ(
      std::count_if(before.begin(), before.end(),
                    [](const std::string& r) { return r.starts_with("_acme-challenge TXT"); }),
      8);
  // Read after the rows above were fetched, so that any difference later belongs to the failing
  // change alone.
  int calls = f.calls;
  auto r = f.m.ModifyRecords("example.test", [](std::vector<RR>& rows) -> base::Result<void> {
    // Emptying the list before failing shows that the callback edits a working copy, which is
    // dropped on an error.
    rows.clear();
    return base::Err("changed my mind");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "changed my mind");
  EXPECT_EQ(f.calls, calls);
  EXPECT_EQ(f.rows("example.test"), before);
}

TEST(UserZones, NamesOfOthersAndPublicSuffixesAreRefused) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("example.test", "alice"));
  ASSERT_TRUE(f.m.CreateMasterZone("deep.other.test", "bob"));
  // SetDefaults takes the whole set, so the current defaults are read first and only the blocklist
  // is changed.
  ZoneDefaults d = f.m.Defaults();
  d.Blocklist = {"Blocked.Test.", ""};
  ASSERT_TRUE(f.m.SetDefaults(d));
  // Ownership counts in both directions: bob may not go below alice's example.test, and alice may
  // not take other.test above bob's deep.other.test. The blocklist entry, written with capitals
  // and a final dot, covers the name and its subdomains, but notblocked.test merely ends in the
  // same letters and stays allowed.
  struct Case {
    const char* name;
    const char* user;
    const char* err;  // empty: allowed
  } cases[] = {
      {"Example.Test.", "alice", "you already manage example.test"},
      {"example.test", "bob", "zone example.test already exists"},
      {"shop.example.test", "bob", "shop.example.test lies within a zone managed by someone else"},
      {"shop.example.test", "alice", ""},
      {"other.test", "alice", "other.test holds a zone managed by someone else"},
      {"co.uk", "alice", "co.uk is a public suffix and can't be hosted as a zone"},
      {"github.io", "alice", "github.io is a public suffix and can't be hosted as a zone"},
      {"blocked.test", "alice", "blocked.test is not allowed by the administrator"},
      {"www.blocked.test", "alice", "www.blocked.test is not allowed by the administrator"},
      {"notblocked.test", "alice", ""},
      {"", "alice", "zone name is required"},
      {"-x.test", "alice", "invalid zone name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.m.ValidateUserZone(c.name, c.user);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
  // The registrable name is the public suffix plus one label: co.uk is the suffix, so
  // example.co.uk remains. A bare suffix comes back unchanged.
  EXPECT_EQ(Registrable("www.example.co.uk"), "example.co.uk");
  EXPECT_EQ(Registrable("co.uk"), "co.uk");
  EXPECT_EQ(Registrable("a.b.example.com"), "example.com");
}

TEST(VanityNS, ZonesPublishTheirOwnNamesWithTheSystemAddresses) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("client.test", "alice"));
  // The user's own ns1 address is there to collide with the default vanity label set below.
  ASSERT_TRUE(f.m.ApplyRecords("client.test",
                               {{"ns1", "A", 0, "198.51.100.1"}, {"www", "A", 0, "192.0.2.10"}}));
  EXPECT_EQ(f.m.SetVanityNS("client.test", {"dns_1"}).error().message(),
            "nameserver label \"dns_1\" may use only letters, digits and hyphens");
  // DNS allows 63 characters in a label, so 64 is the first length refused.
  EXPECT_EQ(f.m.SetVanityNS("client.test", {std::string(64, 'a')}).error().message(),
            "invalid nameserver label \"" + std::string(64, 'a') + "\"");
  EXPECT_EQ(f.m.SetVanityNS("client.test", {"-a"}).error().message(),
            "nameserver label \"-a\" can't start or end with a hyphen");

  // With no labels given, the names are ns1, ns2 and so on, one per system nameserver.
  ASSERT_TRUE(f.m.SetVanityNS("client.test", {}));
  EXPECT_EQ(f.m.ZoneMeta("client.test")->VanityNS,
            (std::vector<std::string>{"ns1.client.test", "ns2.client.test"}));
  EXPECT_EQ(f.rows("client.test"),
            (std::vector<std::string>{"@ NS ns1.client.test. locked",
                                      "@ NS ns2.client.test. locked", "ns1 A 192.0.2.1 locked",
                                      "ns2 A 192.0.2.2 locked", "www A 192.0.2.10"}));
  ASSERT_TRUE(f.m.SetVanityNS("client.test", {"a", "B", "c"}));
  EXPECT_EQ(f.rows("client.test"),
            (std::vector<std::string>{"@ NS a.client.test. locked", "@ NS b.client.test. locked",
                                      "a A 192.0.2.1 locked", "b A 192.0.2.2 locked",
                                      "www A 192.0.2.10"}));

  // A vanity zone is never stale; one still publishing an old set is, until it is moved.
  ASSERT_TRUE(f.m.CreateMasterZone("plain.test", "bob"));
  // Added after plain.test was created, so that zone still publishes two of now three nameservers
  // and becomes stale.
  ASSERT_TRUE(f.m.AddNameserver("ns3.panel.test", "192.0.2.3"));
  EXPECT_EQ(f.m.AddNameserver("NS3.panel.test.", "192.0.2.3").error().message(),
            "nameserver ns3.panel.test (192.0.2.3) already exists");
  // The report has client.test first and plain.test second; the indexes below rely on that.
  auto report = f.m.ClientNSReport();
  ASSERT_EQ(report.size(), 2u);
  EXPECT_TRUE(report[0].Vanity);
  EXPECT_FALSE(report[0].Stale);
  EXPECT_FALSE(report[1].Vanity);
  EXPECT_TRUE(report[1].Stale);
  base::StringWriter log;
  auto moved = f.m.UpdateClientNS(&log);
  ASSERT_TRUE(moved.Err);
  EXPECT_EQ(moved.Updated, (std::vector<std::string>{"plain.test"}));
  EXPECT_EQ(log.str(), "==> plain.test: [ns1.panel.test ns2.panel.test] → system nameservers\n");
  EXPECT_FALSE(f.m.ClientNSReport()[1].Stale);

  // The zone now gets all three system nameservers. Their hosts lie in panel.test, so no glue is
  // needed here, and the user's ns1 record replaced earlier does not return.
  ASSERT_TRUE(f.m.ClearVanityNS("client.test"));
  EXPECT_EQ(f.rows("client.test"),
            (std::vector<std::string>{"@ NS ns1.panel.test. locked", "@ NS ns2.panel.test. locked",
                                      "@ NS ns3.panel.test. locked", "www A 192.0.2.10"}));
}

}  // namespace
}  // namespace panel::dns
