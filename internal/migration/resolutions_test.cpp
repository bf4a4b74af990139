/*
 * Checks both directions of the questions a migration leaves open. The first three tests take
 * decisions, keys such as "db.alice_shop" or "php.7.4" with values such as "skip" or "ver:8.3",
 * and follow them into exclusions, restore options and install tokens. The last two start from a
 * manifest, a report and the facts of the local server and check which rows are asked, with which
 * choices and which default. An admin and an owner get different answers from the same facts, so
 * several cases are run for both.
 */
#include "internal/migration/resolutions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/i18n/i18n.h"

namespace panel::migration {
namespace {

// The database names are not in alphabetical order, so a test can tell the manifest's order (the
// "db." rows) from the sorted order of a map's keys (the exclusions).
backup::Manifest manifestWith() {
  backup::Manifest m;
  m.Databases = {"alice_shop", "alice_blog", "alice_wiki"};
  m.PGDatabases = {"reports"};
  return m;
}

// Only the exact value "skip" excludes something: "Skip", "install", "asis" and "convert" leave
// the sets empty. Skipping the engine takes all three databases with it, even alice_shop, which
// has a "convert" of its own.
TEST(Resolutions, SkipsLeaveThingsOut) {
  struct Case {
    const char* name;
    Decisions d;
    std::vector<std::string> dbs, pgdbs, sites;
  } cases[] = {
      {"dbengine skip beats db. entries",
       {{"dbengine", "skip"}, {"db.alice_shop", "convert"}},
       {"alice_blog", "alice_shop", "alice_wiki"},
       {},
       {}},
      {"one database",
       {{"db.alice_blog", "skip"}, {"db.alice_shop", "asis"}},
       {"alice_blog"},
       {},
       {}},
      {"pg skip", {{"pg", "skip"}, {"pg", "skip"}}, {}, {"reports"}, {}},
      {"app skip",
       {{"app.shop.example", "skip"}, {"app.blog.example", "ver:20"}},
       {},
       {},
       {"shop.example"}},
      {"only skip exactly", {{"dbengine", "Skip"}, {"pg", "install"}}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backup::excludeSet ex = resolutionExclusions(manifestWith(), c.d);
    // A std::map is walked in key order, so the expected lists are sorted: alice_blog comes before
    // alice_shop although the manifest names them the other way round.
    auto keys = [](const std::map<std::string, bool>& m) {
      std::vector<std::string> out;
      for (const auto& [k, v] : m) out.push_back(k);
      return out;
    };
    EXPECT_EQ(keys(ex.DBs), c.dbs);
    EXPECT_EQ(keys(ex.PGDBs), c.pgdbs);
    EXPECT_EQ(keys(ex.Sites), c.sites);
  }
}

TEST(Resolutions, DecisionsBecomeRestoreOptions) {
  Decisions d = {{"db.alice_shop", "convert"},
                 {"db.alice_blog", "asis"},
                 {"php.7.4", "ver:8.3"},
                 {"php.8.0", "install:8.0"},
                 {"app.shop", "ver:22"},
                 {"app.blog", "skip"},
                 {"ip.shop.example", "192.0.2.5"},
                 {"ip.mode", "keep"},
                 {"ip.blog.example", ""},
                 {"plan.mode", "existing"},
                 {"plan.name", "gold"},
                 {"plan.newname", "  copy  "},
                 {"pass", "set"},
                 {"passval", " s3cret "},
                 {"lim.disk_mb", "500"},
                 {"cap.shell_access", "1"},
                 {"plan.fitoverride", "1"},
                 {"dns", "record"}};
  restore::RestoreOptions o;
  // An entry put in beforehand shows that ConvertDBs is replaced and not added to: "stale" must be
  // gone afterwards.
  o.ConvertDBs = {{"stale", true}};
  resolveApplyOpts(o, d);
  EXPECT_EQ(o.ConvertDBs, (std::map<std::string, bool>{{"alice_shop", true}}));
  // Only a "ver:" value remaps. "install:8.0" keeps the version the site already uses, so 8.0 gets
  // no entry.
  EXPECT_EQ(o.RemapPHP, (std::map<std::string, std::string>{{"7.4", "8.3"}}));
  EXPECT_EQ(o.RemapApp, (std::map<std::string, std::string>{{"shop", "22"}}));
  EXPECT_EQ(o.SkipSites, (std::map<std::string, bool>{{"blog", true}}));
  // Neither the empty address of blog.example nor the "ip.mode" key may turn into a remap.
  EXPECT_EQ(o.RemapIP, (std::map<std::string, std::string>{{"shop.example", "192.0.2.5"}}));
  EXPECT_EQ(o.PlanMap, "gold");
  // The new plan name is trimmed, while the password below keeps its outer spaces, since they may
  // be part of it.
  EXPECT_EQ(o.PlanRecreateAs, "copy");
  EXPECT_EQ(o.NewPassword, " s3cret ");
  // The limits and capabilities end up in one map, with their "lim." and "cap." prefixes cut off.
  EXPECT_EQ(o.PlanOverrides,
            (std::map<std::string, std::string>{{"disk_mb", "500"}, {"shell_access", "1"}}));
  EXPECT_TRUE(o.Override);

  restore::RestoreOptions empty;
  empty.Override = true;
  // Half an answer sets nothing: "pass" without "passval" gives no password, and a plan name gives
  // no PlanMap while the mode is "recreate".
  resolveAccountOpts(empty, {{"pass", "set"}, {"plan.mode", "recreate"}, {"plan.name", "gold"}});
  EXPECT_EQ(empty.NewPassword, "");
  EXPECT_EQ(empty.PlanMap, "");
  EXPECT_TRUE(empty.Override);  // kept as the run gave it
}

TEST(Resolutions, InstallsAndWhatAnOwnerMayNotAsk) {
  Decisions d = {{"dbengine", "install:mysql"},
                 {"pg", "install"},
                 {"dns", "install"},
                 {"php.7.4", "install:7.4"},
                 {"app.shop", "install"},
                 {"app.blog", "skip"},
                 {"plan.name", "gold"},
                 {"plan.mode", "existing"},
                 {"lim.disk_mb", "9"},
                 {"cap.ssh", "1"},
                 {"plan.fitoverride", "1"},
                 {"ip.a.example", "192.0.2.9"},
                 {"ip.b.example", "192.0.2.5"},
                 {"pass", "set"},
                 {"passval", "pw"}};
  std::vector<std::string> tokens = resolutionInstalls(d);
  // The test does not depend on the order of the tokens, so they are sorted before they are
  // compared.
  std::sort(tokens.begin(), tokens.end());
  // A bare "install" takes its name from the key, so "app.shop" gives "app:shop", while
  // "install:mysql" takes it from the value. "app.blog" is skipped and gives no token.
  EXPECT_EQ(tokens, (std::vector<std::string>{"app:shop", "dns", "engine:mysql", "pg", "php:7.4"}));

  restrictToOwner(d, {"192.0.2.5"});
  EXPECT_TRUE(resolutionInstalls(d).empty());
  EXPECT_EQ(d, (Decisions{{"app.blog", "skip"},
                          {"ip.b.example", "192.0.2.5"},
                          {"pass", "set"},
                          {"passval", "pw"}}));
  // Resolving what is left shows that the plan, its limits and the fit override have no effect
  // once the owner's restriction has been applied.
  restore::RestoreOptions o;
  resolveApplyOpts(o, d);
  EXPECT_EQ(o.PlanMap, "");
  EXPECT_TRUE(o.PlanOverrides.empty());
  EXPECT_FALSE(o.Override);
}

// Keeps the order of the options, so a comparison also checks the order in which they are offered.
std::vector<std::string> values(const MigrateResolution& r) {
  std::vector<std::string> out;
  for (const ResolutionOption& o : r.Options) out.push_back(o.Value);
  return out;
}

// Rows appear when no server is installed, when the family differs or when the local version is
// older. Versions compare by number: 10.6.1 is older than 10.11.6 because 6 is less than 11,
// though as text it would sort after it. The family compares without regard to case, as the
// "MariaDB" case shows.
TEST(ResolutionRows, DatabaseEngineRows) {
  auto T = i18n::For("en");
  backup::Manifest m = manifestWith();
  m.DBEngine = "mariadb 10.11.6";
  // Without PostgreSQL databases no row for them can mix into the expected keys.
  m.PGDatabases.clear();
  restore::RestoreReport none;
  struct Case {
    const char* name;
    LocalFacts here;
    bool admin;
    std::vector<std::string> keys;
    std::string detail, def;
  } cases[] = {
      {"no server",
       {},
       true,
       {"dbengine"},
       "3 databases to migrate, but no MySQL/MariaDB engine is installed here.",
       "install:mariadb"},
      {"no server, owner", {}, false, {"dbengine"}, "", "skip"},
      {"same family, newer here",
       {.DBEngine = "mariadb 11.4.2", .DBInstalled = true},
       true,
       {},
       "",
       ""},
      {"same family, equal",
       {.DBEngine = "MariaDB 10.11.6", .DBInstalled = true},
       true,
       {},
       "",
       ""},
      {"same family, older here",
       {.DBEngine = "mariadb 10.6.1", .DBInstalled = true},
       true,
       {"db.alice_shop", "db.alice_blog", "db.alice_wiki"},
       "From mariadb 10.11.6 to mariadb 10.6.1",
       "convert"},
      {"another family",
       {.DBEngine = "mysql 8.0.36", .DBInstalled = true},
       false,
       {"db.alice_shop", "db.alice_blog", "db.alice_wiki"},
       "From mariadb 10.11.6 to mysql 8.0.36",
       "convert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = migrateResolutions(m, none, c.admin, c.here, *T);
    std::vector<std::string> keys;
    for (const auto& r : rows) keys.push_back(r.Key);
    EXPECT_EQ(keys, c.keys);
    // The key check above does not end the test, so an empty result has to leave here before
    // rows[0] is read.
    if (rows.empty()) continue;
    // An empty detail in a case means that the text is not checked, not that it must be empty.
    if (!c.detail.empty()) {
      EXPECT_EQ(rows[0].Detail, c.detail);
    }
    EXPECT_EQ(rows[0].Default, c.def);
  }
  // A single database must give the singular wording.
  backup::Manifest one;
  one.Databases = {"a_x"};
  EXPECT_EQ(resolveDBEngine(one, true, {}, *T)[0].Detail,
            "1 database to migrate, but no MySQL/MariaDB engine is installed here.");
}

TEST(ResolutionRows, PHPAppsPostgresAndDNS) {
  auto T = i18n::For("en");
  restore::RestoreReport report;
  report.MissingPHP = {"7.4"};
  LocalFacts here{.DBInstalled = true, .NodeSeries = {"20", "22"}, .PHPSeries = {"8.1", "8.3"}};
  auto php = resolvePHP(report, here, *T);
  ASSERT_EQ(php.size(), 1u);
  EXPECT_EQ(php[0].Key, "php.7.4");
  // The installed versions come first and the install choice last, which is why index 2 is the
  // admin-only one. The default is the newest installed version.
  EXPECT_EQ(values(php[0]), (std::vector<std::string>{"ver:8.1", "ver:8.3", "install:7.4"}));
  EXPECT_EQ(php[0].Options[2].Label, "Install PHP 7.4");
  EXPECT_TRUE(php[0].Options[2].AdminOnly);
  EXPECT_EQ(php[0].Default, "ver:8.3");
  // With no PHP installed here there is nothing to remap to, so the default falls back to
  // installing the missing version.
  EXPECT_EQ(resolvePHP(report, {}, *T)[0].Default, "install:7.4");

  backup::Manifest m;
  // "node 22" is among the local series and needs no row, so three sites give two rows.
  m.Items = {{.Kind = "site", .Name = "shop", .App = "node 18"},
             {.Kind = "site", .Name = "ok", .App = "node 22"},
             {.Kind = "site", .Name = "py", .App = "python 3.12"}};
  m.PGDatabases = {"reports"};
  m.Zones = {"a.example", "b.example"};
  auto apps = resolveApps(m, true, here, *T);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].Key, "app.shop");
  EXPECT_EQ(apps[0].Label, "shop — node 18");
  EXPECT_EQ(values(apps[0]), (std::vector<std::string>{"install", "ver:20", "ver:22", "skip"}));
  EXPECT_EQ(apps[0].Default, "ver:22");
  EXPECT_EQ(apps[1].Key, "app.py");
  // No local series fits a Python app, so the default is to install for an admin and, below, to
  // skip for an owner.
  EXPECT_EQ(apps[1].Default, "install");
  EXPECT_EQ(resolveApps(m, false, here, *T)[1].Default, "skip");

  auto pg = resolvePG(m, false, here, *T);
  ASSERT_EQ(pg.size(), 1u);
  EXPECT_EQ(pg[0].Detail, "1 PostgreSQL database, but PostgreSQL isn't installed here.");
  EXPECT_EQ(pg[0].Default, "skip");
  auto dnsRows = resolveDNS(m, true, here, *T);
  ASSERT_EQ(dnsRows.size(), 1u);
  EXPECT_EQ(dnsRows[0].Label, "DNS zones");
  EXPECT_EQ(dnsRows[0].Detail, "2 zones, but no DNS engine is installed here.");
  EXPECT_EQ(dnsRows[0].Default, "install");
  // Once both services are installed, the same manifest raises no question about either.
  here.PGInstalled = here.DNSInstalled = true;
  EXPECT_TRUE(resolvePG(m, true, here, *T).empty());
  EXPECT_TRUE(resolveDNS(m, true, here, *T).empty());
}

}  // namespace
}  // namespace panel::migration
