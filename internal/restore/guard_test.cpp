/*
 * Checks the ownership guard against one small set of live records written to a temporary
 * directory. Each test that needs records builds its own fixture, so changes made by one never
 * reach another. The occupancy map taken from that store feeds both the lookup checks and a table
 * of staged names, while the listing of staged resources reads the same store as if it were an
 * archive. The last test keeps one reader across several changes of the records, where its decoded
 * copies could go stale.
 */
#include "internal/restore/guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/dns/zone.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/restore/restore_testing.h"

namespace panel::restore {
namespace {

using testing::putRecord;
using testing::TempDir;

// The ID takes its copy of the domain before the next line moves the string away; the other way
// round it could end up empty.
model::Site site(std::string domain, std::string owner, std::vector<std::string> aliases = {}) {
  model::Site s;
  s.ID = domain;
  s.Domain = std::move(domain);
  s.Owner = std::move(owner);
  s.Aliases = std::move(aliases);
  return s;
}

// The type defaults to master because the guard records no other type of zone; a slave has to be
// asked for.
dns::Zone zone(std::string name, std::string owner, std::string type = "master") {
  dns::Zone z;
  z.Name = std::move(name);
  z.Owner = std::move(owner);
  z.Type = std::move(type);
  return z;
}

// This server: alice's site with an alias, carol's mail, dave's zone and a slave zone of erin.
struct Here {
  // Declared before the store, so the directory is destroyed after it.
  TempDir root{"restore-test"};
  std::unique_ptr<state::Store> store;
  Here() {
    putRecord(root.str(), "sites", "alice-example",
              site("alice.example", "alice", {"www.alice.example", "shared.example"}));
    // Its name is also an alias of the site above, which gives the tests one name with two
    // holders.
    model::MailDomain md;
    md.Domain = "shared.example";
    md.Owner = "carol";
    putRecord(root.str(), "maildomains", "shared.example", md);
    model::MailDomain cmd;
    cmd.Domain = "carol.example";
    cmd.Owner = "carol";
    putRecord(root.str(), "maildomains", "carol.example", cmd);
    model::Mailbox mb;
    mb.Address = "info@carol.example";
    mb.Owner = "carol";
    putRecord(root.str(), "mailboxes", "info_at_carol.example", mb);
    putRecord(root.str(), "dnszones", "dave.example", zone("dave.example", "dave"));
    putRecord(root.str(), "dnszones", "erin.example", zone("erin.example", "erin", "slave"));
    // The usual target of the conflict cases owns this zone, so names below it must stay free for
    // that target.
    putRecord(root.str(), "dnszones", "bob.example", zone("bob.example", "bob"));
    store = std::move(*state::Store::Open(root.str()));
  }
};

TEST(Guard, CanonNameTrimsLowersAndDropsOneDot) {
  // The outer blanks go first; otherwise the dot would not be the last character and would stay.
  EXPECT_EQ(canonName("  Shop.Example.  "), "shop.example");
  EXPECT_EQ(canonName("a.example.."), "a.example.");
  EXPECT_EQ(canonName("   "), "");
}

TEST(Guard, OccupancyKeepsTheFirstRecordOfAName) {
  Here h;
  occupancyMap m = domainOccupancy(*h.store);
  // The alias of alice's site comes before carol's mail domain of the same name.
  ASSERT_NE(m.find("shared.example"), nullptr);
  EXPECT_EQ(m.find("shared.example")->Owner, "alice");
  EXPECT_EQ(m.find("shared.example")->Kind, "site alias");
  EXPECT_EQ(m.find("erin.example"), nullptr) << "slave zones are not recorded";
  EXPECT_TRUE(m.ownedByTarget("ALICE.example.", "alice"));
  // A name nobody holds is not owned by the target, yet below it counts as restorable: the two
  // questions differ only there.
  EXPECT_FALSE(m.ownedByTarget("nobody.example", "alice"));
  EXPECT_TRUE(m.restorableBy("nobody.example", "bob"));
  EXPECT_FALSE(m.restorableBy("alice.example", "bob"));
}

TEST(Guard, ConflictsOfStagedNames) {
  Here h;
  occupancyMap m = domainOccupancy(*h.store);
  struct Case {
    const char* name;
    std::vector<stagedRes> staged;
    const char* target;
    // Holds the name as staged, not its canonical form, and in order, since the vectors are
    // compared whole.
    std::vector<DomainConflict> want;
  } cases[] = {
      {"capitals and a trailing dot",
       {{"ALICE.Example.", "site"}},
       "bob",
       {{"ALICE.Example.", "site", "alice"}}},
      {"the target's own name", {{"alice.example", "site"}}, "alice", {}},
      {"a name nobody holds", {{"new.example", "site"}}, "bob", {}},
      {"blank names never conflict", {{"   ", "site"}, {"", "mailbox"}}, "bob", {}},
      {"owner compared exactly",
       {{"alice.example", "site"}},
       "Alice",
       {{"alice.example", "site", "alice"}}},
      {"a name staged twice gives two conflicts",
       {{"shared.example", "site alias"}, {"shared.example", "mail domain"}},
       "bob",
       {{"shared.example", "site alias", "alice"}, {"shared.example", "mail domain", "alice"}}},
      {"a slave zone of another account does not block a master",
       {{"erin.example", "DNS zone"}},
       "bob",
       {}},
      {"a master zone does",
       {{"dave.example", "DNS zone"}},
       "bob",
       {{"dave.example", "DNS zone", "dave"}}},
      {"a mailbox whose domain is another's mail domain is no conflict by itself",
       {{"sales@carol.example", "mailbox"}},
       "bob",
       {}},
      {"a name inside another account's master zone",
       {{"shop.dave.example", "site"}, {"info@dave.example", "mailbox"}},
       "bob",
       {{"shop.dave.example", "site", "dave"}, {"info@dave.example", "mailbox", "dave"}}},
      {"a name inside the target's own zone", {{"shop.bob.example", "site"}}, "bob", {}},
      {"a staged zone above another account's names",
       {{"carol.example", "DNS zone"}},
       "bob",
       {{"carol.example", "DNS zone", "carol"}}},
      {"a staged zone above names of two accounts, once per account",
       {{"example", "DNS zone"}},
       "bob",
       {{"example", "DNS zone", "alice"},
        {"example", "DNS zone", "carol"},
        {"example", "DNS zone", "dave"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(domainConflicts(m, c.staged, c.target), c.want);
  }
}

TEST(Guard, StagedResourcesInGuardOrder) {
  Here h;
  auto staged = stagedResources(*h.store);
  std::vector<std::string> got;
  for (const stagedRes& s : staged) got.push_back(s.Kind + " " + s.Name);
  EXPECT_EQ(got,
            (std::vector<std::string>{"site alice.example", "site alias www.alice.example",
                                      "site alias shared.example", "mail domain carol.example",
                                      "mail domain shared.example", "mailbox info@carol.example",
                                      "DNS zone bob.example", "DNS zone dave.example"}));
}

TEST(Guard, RefusalText) {
  EXPECT_EQ(conflictRefusal({{"alice.example", "site", "alice"}}),
            "restore refused — 1 domain(s)/address(es) already belong to another account here:\n"
            "  • alice.example (site) — owned by \"alice\"\n"
            "Nothing was changed. Restore into the same account, or onto a server that doesn't "
            "host these names.");
}

}  // namespace
}  // namespace panel::restore

namespace panel::restore {
namespace {

TEST(Guard, ReaderSeesEveryChangeOfTheRecords) {
  // Must outlive the reader, which keeps a reference to its store.
  Here h;
  OccupancyReader reader(*h.store);
  // Building once before the changes lets the reader decode the old records, so the next build
  // proves that it notices new and deleted ones.
  EXPECT_EQ(reader.build().find("late.example"), nullptr);
  ASSERT_TRUE(state::Save(*h.store, "sites", "late-example", site("late.example", "carol")));
  ASSERT_TRUE(h.store->Delete("dnszones", "dave.example"));
  occupancyMap m = reader.build();
  ASSERT_NE(m.find("late.example"), nullptr);
  EXPECT_EQ(m.find("late.example")->Owner, "carol");
  EXPECT_EQ(m.find("dave.example"), nullptr);
  // A record that cannot be read leaves the rest of its kind in the map.
  testing::WriteFile(h.root.str() + "/state/sites/broken.toml", "domain = [", 0600);
  m = reader.build();
  EXPECT_NE(m.find("alice.example"), nullptr);
  EXPECT_NE(m.find("late.example"), nullptr);
}

}  // namespace
}  // namespace panel::restore
