/*
 * Checks the two field tables against the English catalogue and the restore engine's setter, then
 * the two functions that read a plan's limits and an account's used capabilities by those keys.
 * The table test ties together what must change together: a new field needs a label, a setter and
 * new counts here.
 */
#include "internal/migration/planfields.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/i18n/i18n.h"

namespace panel::migration {
namespace {

TEST(PlanFields, TablesAreLabelledAndGrouped) {
  auto T = i18n::For("en");
  ASSERT_EQ(planLimitFields().size(), 21u);
  ASSERT_EQ(planCapFields().size(), 15u);
  // Gathers the keys of both tables in one set, so a key used twice, even across the tables,
  // leaves it short of 21 + 15 = 36.
  std::set<std::string_view> keys;
  for (const PlanLimitField& f : planLimitFields()) {
    keys.insert(f.Key);
    // A text equal to its own key is taken as a missing translation.
    EXPECT_NE(T->T(f.Label), f.Label) << f.Key;
    model::Plan p;
    // Every limit is a field a per-account override can set.
    EXPECT_EQ(setPlanField(p, f.Key, "1"), f.Group == "resources" ? "resources" : f.Key);
  }
  for (const PlanCapField& f : planCapFields()) {
    keys.insert(f.Key);
    EXPECT_NE(T->T(f.Label), f.Label) << f.Key;
    model::Plan p;
    EXPECT_NE(setPlanField(p, f.Key, "1"), "") << f.Key;
  }
  EXPECT_EQ(keys.size(), 36u);
  // Index 15 follows the 11 account limits and four MySQL ones, which pins the display order as
  // well as the group.
  EXPECT_EQ(planLimitFields()[15].Key, "pg_max_connections");
  EXPECT_EQ(planLimitFields()[15].Group, "mysql");
  EXPECT_EQ(T->T(planLimitFields()[0].Label), "Disk");
  EXPECT_EQ(T->T(planCapFields()[14].Label), "Add zones without delegation check");
}

TEST(PlanFields, LimitValuesByKey) {
  backup::PlanLimits l;
  l.DiskMB = 1000;
  l.PGMaxConnections = 7;
  l.IOWriteMBps = 30;
  auto vals = planLimitFieldVals(l);
  // Checked before the lookups, because [] on the map would itself add a missing key and hide its
  // absence.
  EXPECT_EQ(vals.size(), 21u);
  EXPECT_EQ(vals["disk_mb"], 1000);
  EXPECT_EQ(vals["pg_max_connections"], 7);
  EXPECT_EQ(vals["io_write_mbps"], 30);
  EXPECT_EQ(vals["max_sites"], 0);
}

TEST(PlanFields, FeaturesInUse) {
  // Sets the kind after the fact, so the cases name only the members that matter to the rules.
  auto site = [](backup::Item it) {
    it.Kind = "site";
    return it;
  };
  struct Case {
    const char* name;
    backup::Manifest m;
    std::set<std::string> want;
  } cases[] = {
      {"no items: the four counts only",
       [] {
         backup::Manifest m;
         m.Cron = 2;
         m.Databases = {"a_db"};
         m.PGDatabases = {"a_pg"};
         m.Zones = {"a.example"};
         return m;
       }(),
       {"allow_cron", "allow_mysql", "allow_postgres", "allow_dns_zones"}},
      {"the first rule per item decides",
       [&] {
         backup::Manifest m;
         m.Items = {site({.Name = "a", .App = "node20", .ApacheCustom = true, .FPMChildren = 4}),
                    site({.Name = "b", .App = "python3.11", .FPMChildren = 2}),
                    site({.Name = "c", .App = "python3.11"}), site({.Name = "d", .App = "nodejs"})};
         return m;
       }(),
       {"allow_vhost_custom", "allow_fpm_workers", "allow_python", "allow_node"}},
      {"vanity zones; a vanity flag on a site counts nothing",
       [&] {
         backup::Manifest m;
         m.Items = {{.Kind = "zone", .Name = "a.example", .Vanity = true},
                    site({.Name = "s", .Vanity = true})};
         return m;
       }(),
       {"allow_vanity_ns"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> got;
    // Keeps only keys that are on, since a key that is present but false means the same as an
    // absent one.
    for (const auto& [k, on] : accountFeatures(c.m))
      if (on) got.insert(k);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace panel::migration
