/*
 * Runs buildWorkRow against a fixture whose lambdas answer the manifest, plan and restore-analysis
 * calls from memory, so no source server is contacted. A test first changes the fixture's facts,
 * manifest or batch and then calls row(), because the lambdas read the members at call time. One
 * test compares the verdict and the status per area over a table of setups; the other checks the
 * notes, order and icons of the buttons and which local account receives the data.
 */
#include "internal/migration/workrows.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/i18n/i18n.h"

namespace panel::migration {
namespace {

// A source account with one site, and a destination with MariaDB, nginx and PHP 8.3.
struct workFixture {
  backup::Manifest m;
  MigrateServerInfo here, source;
  model::MigrationBatch batch;
  // Its lambdas capture this and its pointers aim at here and source, so a fixture has to stay
  // where it was built: a copy would still read the members of the first one.
  WorkRowEnv env;
  bool fetchFails = false;
  // Empty by default, so looking up "gold" fails in the baseline; the "ready" case still expects
  // the account area at "ok".
  std::vector<model::Plan> plans;
  workFixture() {
    m.Account = "alice";
    m.Plan = "gold";
    m.UncompMB = 42;
    m.Items = {{.Kind = "site", .Name = "shop.example"}};
    here.WebStack = source.WebStack = "nginx";
    // The engine is recorded here and again in env.local, so the cases that take MariaDB away
    // change both.
    here.DBEngine = "mariadb 10.11.6";
    env.local = {.DBEngine = "mariadb 10.11.6", .DBInstalled = true, .PHPSeries = {"8.3"}};
    env.compat = {.WebVariant = "nginx", .PHPSeries = {"8.3"}};
    // Searches plans when called, which lets a case push a plan after construction.
    env.compat.Plan = [this](std::string_view name) -> base::Result<model::Plan> {
      for (const model::Plan& p : plans)
        if (p.Name == name) return p;
      return base::Err("no such plan");
    };
    env.manifest = [this](std::string_view) -> base::Result<backup::Manifest> {
      if (fetchFails) return base::Err("fetch source manifest: connection refused");
      return m;
    };
    // Echoes the manifest and target and leaves the rest of the report at its defaults, so the
    // cases vary the other inputs instead.
    env.analyze = [](const backup::Manifest& man,
                     std::string_view target) -> base::Result<restore::RestoreReport> {
      restore::RestoreReport r;
      r.Manifest = man;
      r.Target = std::string(target);
      return r;
    };
    env.here = &here;
    env.source = &source;
  }
  // The defaults act as an administrator, for whom the batch's "target" answer counts.
  MigrateWorkRow row(std::string user = "root", bool admin = true) const {
    return buildWorkRow(env, user, "alice", admin, batch, *i18n::For("en"));
  }
};

// Reduces a row to key and status, so labels, notes and order are not compared, while a missing or
// extra area still fails the match.
std::map<std::string, std::string> statuses(const MigrateWorkRow& r) {
  std::map<std::string, std::string> out;
  for (const MigrateStack& s : r.Stacks) out[s.Key] = s.Status;
  return out;
}

TEST(WorkRows, AreasAndVerdicts) {
  struct Case {
    const char* name;
    std::function<void(workFixture&)> setup;
    std::string verdict;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"ready", [](workFixture&) {}, "ready", {{"account", "ok"}, {"web", "ok"}, {"files", "ok"}}},
      {"a tighter local plan asks for a choice",
       [](workFixture& f) {
         // The source plan allows 1000 MB and the local plan of the same name 500 MB, which turns
         // the account area to "choose" and the verdict to "decide".
         f.m.PlanLimits = backup::PlanLimits{.DiskMB = 1000};
         model::Plan p;
         p.Name = "gold";
         p.DiskMB = 500;
         f.plans.push_back(p);
       },
       "decide",
       {{"account", "choose"}, {"web", "ok"}, {"files", "ok"}}},
      {"a shell note alone is information",
       [](workFixture& f) {
         // The source plan grants shell access and the local one leaves it off. That gives "info",
         // which does not hold back a "ready" verdict.
         f.m.PlanLimits = backup::PlanLimits{.Caps = {{"shell_access", true}}};
         model::Plan p;
         p.Name = "gold";
         f.plans.push_back(p);
       },
       "ready",
       {{"account", "info"}, {"web", "ok"}, {"files", "ok"}}},
      {"databases without MariaDB here",
       [](workFixture& f) {
         f.here.DBEngine = "";
         f.env.local.DBInstalled = false;
         f.m.Databases = {"alice_shop"};
         // The item and the Databases entry give the account a MySQL area, which the baseline
         // lacks.
         f.m.Items.push_back({.Kind = "database", .Name = "alice_shop"});
       },
       "blocked",
       {{"account", "ok"}, {"web", "ok"}, {"mysql", "block"}, {"files", "ok"}}},
      {"the prerequisite settles it",
       [](workFixture& f) {
         f.here.DBEngine = "";
         f.env.local.DBInstalled = false;
         f.m.Databases = {"alice_shop"};
         f.m.Items.push_back({.Kind = "database", .Name = "alice_shop"});
         // Same setup as the case before, but the batch's server-wide answer to install MariaDB
         // brings the area back to "ok".
         f.batch.ServerPrereqs["dbengine"] = "install:mariadb";
       },
       "ready",
       {{"account", "ok"}, {"web", "ok"}, {"mysql", "ok"}, {"files", "ok"}}},
      {"the override lowers a block to a choice",
       [](workFixture& f) {
         f.here.DBEngine = "";
         f.env.local.DBInstalled = false;
         f.m.Databases = {"alice_shop"};
         f.m.Items.push_back({.Kind = "database", .Name = "alice_shop"});
         // Nothing is installed here, so the block is not settled, just lowered: "choose" still
         // leaves the verdict at "decide".
         f.batch.Override = true;
       },
       "decide",
       {{"account", "ok"}, {"web", "ok"}, {"mysql", "choose"}, {"files", "ok"}}},
      {"another web stack is no status; a certificate note is",
       [](workFixture& f) {
         f.source.WebStack = "apache";
         // The differing web stack alone would leave the area at "ok"; the certificate mode is
         // what raises it to "info".
         f.m.Items[0].TLSMode = "letsencrypt";
       },
       "ready",
       {{"account", "ok"}, {"web", "info"}, {"files", "ok"}}},
      {"no sites: no web button whatever the checks say; zones without a DNS engine ask",
       [](workFixture& f) {
         f.source.WebStack = "apache";
         // Replaces the item list, dropping the site, so the web button must vanish although the
         // web stacks still differ.
         f.m.Items = {{.Kind = "mailbox", .Name = "a@shop.example"}};
         f.m.Zones = {"shop.example"};
       },
       "decide",
       {{"account", "ok"}, {"mail", "ok"}, {"dns", "choose"}, {"files", "ok"}}},
      {"the manifest cannot be fetched",
       [](workFixture& f) { f.fetchFails = true; },
       "blocked",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps one setup from leaking into the next.
    workFixture f;
    c.setup(f);
    MigrateWorkRow r = f.row();
    EXPECT_EQ(r.Username, "alice");
    EXPECT_EQ(r.Verdict, c.verdict);
    EXPECT_EQ(statuses(r), c.want);
  }
}

TEST(WorkRows, ButtonsAndTargets) {
  workFixture f;
  f.m.Items.push_back({.Kind = "site", .Name = "blog.example"});
  f.m.Items.push_back({.Kind = "pgdatabase", .Name = "alice_pg"});
  f.here.PGEngine = "postgresql 16";
  f.batch.Overrides["alice"]["target"] = "alice2";
  MigrateWorkRow r = f.row();
  EXPECT_EQ(r.Target, "alice2");
  // Asserted rather than expected, since the lines below index up to Stacks[3].
  ASSERT_EQ(r.Stacks.size(), 4u);
  EXPECT_EQ(r.Stacks[0].Note, "plan gold");
  EXPECT_EQ(r.Stacks[1].Note, "2 sites");
  EXPECT_EQ(r.Stacks[2].Label, "PostgreSQL");
  // One database takes the singular, where the two sites above take the plural.
  EXPECT_EQ(r.Stacks[2].Note, "1 database");
  EXPECT_EQ(r.Stacks[3].Key, "files");
  EXPECT_EQ(r.Stacks[3].Note, "42 MB");
  EXPECT_EQ(r.Stacks[3].Icon, "\U0001F4C1");
  // An account owner always receives into their own account.
  EXPECT_EQ(f.row("bob", false).Target, "bob");
  // A target of blanks counts as no answer, so the account keeps its own name.
  f.batch.Overrides["alice"]["target"] = "  ";
  EXPECT_EQ(f.row().Target, "alice");
}

}  // namespace
}  // namespace panel::migration
