/*
 * Checks the restore view at three levels: one archive item turned into one selectable item, a
 * whole report turned into a view, and the two form readers on plain strings. The first two run an
 * Engine over a Live fixture whose store is filled before the engine or the occupancy map is made.
 * Archives belong to alice and are restored to bob, so a name that should change with the account
 * shows up as a difference. The cases sit in tables, each with its expected result beside its
 * input.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/restore/restore.h"
#include "internal/restore/restore_testing.h"

namespace panel::restore {
namespace {

using testing::Live;
using testing::siteRecord;

// Calls fillRestoreItem directly, with the occupancy map and database set passed in, so the MySQL
// branch is covered without a MySQL server.
TEST(RestoreView, ItemsPerKind) {
  Live live;
  // One site held by a stranger and one by the target give the domain lookup both outcomes;
  // "new.example" in the table is the third, held by nobody.
  live.put("sites", "carol-example", siteRecord("carol-example", "carol.example", "carol"));
  live.put("sites", "bob-example", siteRecord("bob-example", "bob.example", "bob"));
  Engine e = live.engine();
  RestoreReport r;
  // Target and archive account must differ here, or "alice_logs" would keep its name and the
  // remapping would go unchecked.
  r.Target = "bob";
  r.Manifest.Account = "alice";
  occupancyMap here = domainOccupancy(*live.store);
  // bob already has bob_shop here (the MySQL list is the engine's; given here directly).
  std::set<std::string> dbs = {"bob_shop"};
  // The input item, whether its kind is accepted, and the full item expected. The first case
  // spells its domain "Carol.Example." to show that case and the trailing dot don't hide the
  // conflict, while Name keeps the archive's spelling.
  struct Case {
    backup::Item in;
    bool listed;
    RestoreItem want;
  } cases[] = {
      {{.Kind = "site", .Name = "Carol.Example.", .PHP = "8.2", .TLS = true},
       true,
       {.Kind = "site",
        .Name = "Carol.Example.",
        .Meta = "PHP 8.2 · TLS",
        .HasTLS = true,
        .ConflictOwner = "carol"}},
      {{.Kind = "site", .Name = "bob.example", .Size = 1536, .App = "node", .DBs = {"alice_wp"}},
       true,
       {.Kind = "site",
        .Name = "bob.example",
        .Size = "1.5 KiB",
        .Meta = "app node",
        .DBs = {"alice_wp"},
        .Owned = true}},
      {{.Kind = "site", .Name = "new.example"}, true, {.Kind = "site", .Name = "new.example"}},
      {{.Kind = "mailbox", .Name = "box@alice.example", .Domain = "alice.example"},
       true,
       {.Kind = "mailbox", .Name = "box@alice.example", .Domain = "alice.example"}},
      {{.Kind = "zone", .Name = "carol.example", .Zone = true},
       true,
       {.Kind = "zone", .Name = "carol.example", .Zone = true, .ConflictOwner = "carol"}},
      {{.Kind = "ftp", .Name = "bob_web"}, true, {.Kind = "ftp", .Name = "bob_web", .Owned = true}},
      {{.Kind = "ftp", .Name = "alice_web"}, true, {.Kind = "ftp", .Name = "alice_web"}},
      {{.Kind = "database", .Name = "alice_shop"},
       true,
       {.Kind = "database", .Name = "alice_shop", .Owned = true}},
      {{.Kind = "database", .Name = "alice_logs"},
       true,
       {.Kind = "database", .Name = "alice_logs", .Meta = "restores as bob_logs"}},
      {{.Kind = "database", .Name = "shop"}, true, {.Kind = "database", .Name = "shop"}},
      {{.Kind = "pgdatabase", .Name = "stats"},
       true,
       {.Kind = "pgdatabase", .Name = "stats", .Meta = "restores as bob_stats"}},
      {{.Kind = "cron", .Name = "x"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Kind + " " + c.in.Name);
    // A fresh item for each case, since fillRestoreItem leaves fields it has no value for as they
    // were.
    RestoreItem got;
    EXPECT_EQ(e.fillRestoreItem(c.in, r, here, dbs, got), c.listed);
    // For a refused kind such as "cron" the return value is the whole contract, so the item isn't
    // compared.
    if (c.listed) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Builds the view from one base report with three variations: nothing blocking, a domain conflict,
// and a finding of level "block".
TEST(RestoreView, BuildFromReport) {
  Live live;
  // zoe is stored before bob, while the view is expected to list bob first.
  for (const char* u : {"zoe", "bob"}) {
    model::Account a;
    a.Username = u;
    live.put(account::kKind, u, a);
  }
  Engine e = live.engine();
  RestoreReport r;
  r.Target = "bob";
  r.Manifest.Account = "alice";
  r.Manifest.Plan = "Gold";
  // The time carries an offset of 3600 seconds, and the view must show its own wall clock, 10:15,
  // not the UTC time 09:15.
  r.Manifest.Created = base::Time::FromCivil({2026, 12, 17, 10, 15, 0, 0}, 3600);
  r.Manifest.Databases = {"alice_shop"};
  r.ArchiveMB = 12;
  // A "warn" finding is in each case's report, so the first case also proves that a warning alone
  // doesn't block.
  r.Compat = {{"warn", "", "PHP", "8.1 missing"}};
  struct Case {
    const char* name;
    std::vector<DomainConflict> conflicts;
    std::vector<compatFinding> extra;
    std::vector<backup::Item> items;
    bool blocked, hasItems;
  } cases[] = {
      {"no items: an archive from before item restores", {}, {}, {}, false, false},
      {"a conflict",
       {{"carol.example", "site", "carol"}},
       {},
       {{.Kind = "site", .Name = "a.example"}},
       true,
       true},
      {"a blocking finding", {}, {{"block", "disk", "Disk", "full"}}, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Work on a copy: the lines below change the conflicts, findings and items, which would
    // otherwise leak into the next case.
    RestoreReport rc = r;
    rc.DomainConflicts = c.conflicts;
    // Appended, not assigned, so the base warning stays beside the case's own finding.
    rc.Compat.insert(rc.Compat.end(), c.extra.begin(), c.extra.end());
    rc.Manifest.Items = c.items;
    RestoreAnalysisView v = e.buildRestoreView(rc, "upload:abc");
    EXPECT_EQ(v.Ref, "upload:abc");
    EXPECT_EQ(v.Account, "alice");
    EXPECT_EQ(v.Created, "2026-12-17 10:15");
    EXPECT_EQ(v.PlanName, "Gold");
    EXPECT_EQ(v.ArchiveMB, 12);
    EXPECT_EQ(v.Accounts, (std::vector<std::string>{"bob", "zoe"}));
    // The manifest's plan "Gold" isn't among the plans here, yet PlanName above still shows it:
    // the name comes from the archive, the list from this server.
    EXPECT_EQ(v.Plans, (std::vector<std::string>{"Default"}));
    EXPECT_EQ(v.CleanMode, "replace");
    EXPECT_EQ(v.Blocked, c.blocked);
    EXPECT_EQ(v.HasItems, c.hasItems);
    EXPECT_EQ(v.Conflicts.size(), c.conflicts.size());
    // Comparing with the full item count works because the items in this table are all sites.
    EXPECT_EQ(v.SiteItems.size(), c.items.size());
    // Building a view never turns the override on, even when the report is blocked.
    EXPECT_FALSE(v.AllowOverride);
  }
}

TEST(RestoreForm, ParseItemClean) {
  // Three values parse fully or fall back to "replace" for the unknown mode "wipe". An empty name,
  // an empty kind and a value with one colon are dropped, and the last value has a colon inside
  // its mode.
  auto got = parseItemClean({"site:a.example:merge", "mailbox:box@a.example:skip",
                             "database:bob_shop:wipe", "site::merge", ":x:merge", "site:b.example",
                             "zone:c.example:merge:extra"});
  std::map<std::string, std::string> want = {{"site:a.example", "merge"},
                                             {"mailbox:box@a.example", "skip"},
                                             {"database:bob_shop", "replace"},
                                             {"zone:c.example", "replace"}};
  EXPECT_EQ(got, want);
  // Text without a colon and an empty string yield no entries and no failure.
  EXPECT_TRUE(parseItemClean({"nothing", ""}).empty());
}

// The table pins the limits: ".enc" comes off only in lower case, "sql" without its dot doesn't
// count, and an ending in a directory's name, as in "x.sql/dir.tar", says nothing about the file.
TEST(RestoreForm, IsSQLDumpName) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"shop.sql", true},      {"shop.SQL.GZ", true}, {"dir/shop.sql.gz.enc", true},
      {"shop.sql.enc", true},  {"bob.tar.gz", false}, {"shop.sql.bak", false},
      {"shop.sql.ENC", false}, {"sql", false},        {"x.sql/dir.tar", false},
  };
  // The file name is printed on failure, as the loop sets no trace.
  for (const Case& c : cases) EXPECT_EQ(isSQLDumpName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace panel::restore
